// Kestrin at its defaults and at a working setting (Threshold −12 dB, Saturation 50 %).
#include "bench_support.h"

namespace {

using veskar::bench::registerOnCommonSignals;
using veskar::bench::Signal;

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Kestrin defaults", "Kestrin", {}, Signal::Loud, false, false, "limiter"});
    registerOnCommonSignals({"Kestrin -12 dB sat 50%", "Kestrin", {{"Threshold", 0.4f}, {"Saturation", 0.5f}},
                             Signal::Loud, false, false, "limiter"});
}

}  // namespace
