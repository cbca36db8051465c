// Ombrel's LV2 edition.
#include "edition.h"
#include "ombrel.h"
#include "table_curve.h"

namespace veskar::lv2 {

// Builds one static record on first use, pairing mid and side inputs with the stereo outputs, and
// leaves the latency flag off.
const Edition& edition() {
    static const Edition e{
        .uri = VESKAR_LV2_URI("ombrel"),
        .lv2Class = "lv2:MixerPlugin",
        .inputs = {{"in_mid", "Mid In"}, {"in_side", "Side In"}},
        .outputs = stereoOutputs(),
        .names = {},
        .latency = false,
        .curve = &curveOf<ombrel::Ombrel>,
    };
    return e;
}

}  // namespace veskar::lv2
