// Sorvel at its defaults and at a working setting where the static curve runs on every loud
// frame (Threshold −30 dB, Ratio 4:1).
#include "bench_support.h"

namespace {

using veskar::bench::registerOnCommonSignals;
using veskar::bench::Signal;

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Sorvel defaults", "Sorvel", {}, Signal::Loud, false, false, "dynamics"});
    registerOnCommonSignals({"Sorvel -30 dB 4:1", "Sorvel", {{"Threshold", 16.0f / 81.0f}, {"Ratio", 0.5625f}},
                             Signal::Loud, false, false, "dynamics"});
}

}  // namespace
