// Lunder and Ombrel: the mid/side pair should cost little more than copying the block.
#include "bench_support.h"

namespace {

using veskar::bench::registerOnCommonSignals;

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Lunder", "Lunder", {}, veskar::bench::Signal::Loud, false, false, "ms"});
    registerOnCommonSignals({"Ombrel", "Ombrel", {}, veskar::bench::Signal::Loud, false, false, "ms"});
    registerOnCommonSignals({"Ombrel balance 0.75, swap", "Ombrel", {{"Balance", 0.75f}, {"Swap Left/Right", 1.0f}},
                             veskar::bench::Signal::Loud, false, false, "ms"});
}

}  // namespace
