// Tavisk's LV2 edition.
#include "edition.h"
#include "tavisk_dsp.h"
#include "table_curve.h"

namespace veskar::lv2 {

const Edition& edition() {
    static const Edition e{
        .uri = VESKAR_LV2_URI("tavisk"),
        .lv2Class = "lv2:LimiterPlugin",
        .inputs = stereoInputs(),
        .outputs = stereoOutputs(),
        .names = {},
        .latency = false,
        .curve = &curveOf<tavisk::Tavisk>,
    };
    return e;
}

}  // namespace veskar::lv2
