// Lunder's LV2 edition: left/right in, mid/side out, no controls.
#include "edition.h"

namespace veskar::lv2 {

const Edition& edition() {
    static const Edition e{
        .uri = VESKAR_LV2_URI("lunder"),
        .lv2Class = "lv2:MixerPlugin",
        .inputs = stereoInputs(),
        .outputs = {{"out_mid", "Mid Out"}, {"out_side", "Side Out"}},
        .names = {},
        .latency = false,
        .curve = nullptr,
    };
    return e;
}

}  // namespace veskar::lv2
