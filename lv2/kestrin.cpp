// Kestrin's LV2 edition.
#include "edition.h"
#include "kestrin_dsp.h"
#include "table_curve.h"

namespace veskar::lv2 {

// Passes URI, class and curve to stereoEdition once, then returns the same static record.
const Edition& edition() {
    static const Edition e = stereoEdition(VESKAR_LV2_URI("kestrin"), "lv2:LimiterPlugin", &curveOf<kestrin::Kestrin>);
    return e;
}

}  // namespace veskar::lv2
