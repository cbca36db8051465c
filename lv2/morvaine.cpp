// Morvaine's LV2 edition.
#include "edition.h"
#include "morvaine.h"
#include "table_curve.h"

namespace veskar::lv2 {

// Builds one static record on first use, with a main input pair followed by a flagged side-chain
// pair.
const Edition& edition() {
    // Designated initialisers must follow the order in which Edition declares its members, or this
    // stops compiling.
    static const Edition e{
        .uri = VESKAR_LV2_URI("morvaine"),
        .lv2Class = "lv2:CompressorPlugin",
        .inputs = {{"in_l", "Left In"}, {"in_r", "Right In"}, {"sc_l", "Side-Chain Left", true}, {"sc_r", "Side-Chain Right", true}},
        .outputs = stereoOutputs(),
        .names = {},
        .latency = true,
        .growing = {{morvaine::kRmsSize, 1.0f}, {morvaine::kAttackStart, 0.0f}},
        .curve = &curveOf<morvaine::Morvaine>,
    };
    return e;
}

}  // namespace veskar::lv2
