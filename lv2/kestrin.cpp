// Kestrin's LV2 edition.
#include "edition.h"
#include "kestrin_dsp.h"
#include "table_curve.h"

namespace veskar::lv2 {

const Edition& edition() {
    static const Edition e{
        .uri = VESKAR_LV2_URI("kestrin"),
        .lv2Class = "lv2:LimiterPlugin",
        .inputs = stereoInputs(),
        .outputs = stereoOutputs(),
        .names = {},
        .latency = false,
        .curve = &curveOf<kestrin::Kestrin>,
    };
    return e;
}

}  // namespace veskar::lv2
