// Tavisk at its defaults and at a working setting (Release 100 ms, Saturation 50 %).
#include "bench_support.h"

namespace {

using veskar::bench::registerOnCommonSignals;
using veskar::bench::Signal;

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Tavisk defaults", "Tavisk", {}, Signal::Loud, false, false, "limiter"});
    // 2.5 × raw³ × 44100 = 4410 samples: raw = 0.04^(1/3).
    registerOnCommonSignals({"Tavisk release 100 ms sat 50%", "Tavisk", {{"Release", 0.34199519f}, {"Saturation", 0.5f}},
                             Signal::Loud, false, false, "limiter"});
    // Threshold raw 0.4 is −12 dB, where the loud signal is limited all the time, as the peer
    // limiters are set.
    registerOnCommonSignals({"Tavisk -12 dB release 100 ms sat 50%", "Tavisk",
                             {{"Threshold", 0.4f}, {"Release", 0.34199519f}, {"Saturation", 0.5f}}, Signal::Loud,
                             false, false, "limiter"});
}

}  // namespace
