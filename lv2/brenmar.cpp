// Brenmar's LV2 edition.
#include "edition.h"
#include "brenmar.h"
#include "table_curve.h"

namespace veskar::lv2 {

// Builds one static record on the first call and returns that same object afterwards, with the
// latency flag set and a curve supplied.
const Edition& edition() {
    static const Edition e{
        .uri = VESKAR_LV2_URI("brenmar"),
        .lv2Class = "lv2:LimiterPlugin",
        .inputs = stereoInputs(),
        .outputs = stereoOutputs(),
        .names = {},
        .latency = true,
        .curve = &curveOf<brenmar::Brenmar>,
    };
    return e;
}

}  // namespace veskar::lv2
