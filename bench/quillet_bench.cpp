// Quillet at its defaults (every stage off) and with all six sections on. Its names repeat
// ("Gain", "Width"), so the settings go by index.
#include "bench_support.h"

namespace {

using veskar::bench::registerOnCommonSignals;
using veskar::bench::Signal;

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Quillet defaults", "Quillet", {}, Signal::Loud, false, false, "eq"});
    // High-pass at 30 Hz, low shelf +6, bands -6/+6/-6, high shelf +6 dB.
    registerOnCommonSignals({"Quillet six sections", "Quillet",
                             {{"#0", 0.1013771f}, {"#2", 0.75f}, {"#5", 0.25f}, {"#8", 0.75f}, {"#11", 0.25f},
                             {"#13", 0.75f}},
                             Signal::Loud, false, false, "eq"});
}

}  // namespace
