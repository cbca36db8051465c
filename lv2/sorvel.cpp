// Sorvel's LV2 edition.
#include "edition.h"
#include "sorvel_dsp.h"
#include "table_curve.h"

namespace veskar::lv2 {

const Edition& edition() {
    static const Edition e{
        .uri = VESKAR_LV2_URI("sorvel"),
        .lv2Class = "lv2:CompressorPlugin",
        .inputs = stereoInputs(),
        .outputs = stereoOutputs(),
        .names = {},
        .latency = false,
        .curve = &curveOf<sorvel::Sorvel>,
    };
    return e;
}

}  // namespace veskar::lv2
