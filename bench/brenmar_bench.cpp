// Brenmar at its defaults and working hard (Threshold −12 dB, Release 50 ms), on every common
// signal, next to the limiter peers.
#include "bench_support.h"

namespace {

using veskar::bench::registerOnCommonSignals;
using veskar::bench::Signal;

// Threshold raw 0.4 is −12 dB; Release raw 0.02^(1/3) is 2205 samples (50 ms) at 44.1 kHz.
constexpr float kThreshold12 = 0.4f;
constexpr float kRelease50 = 0.271441762f;

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Brenmar defaults", "Brenmar", {}, Signal::Loud, false, false, "limiter"});
    registerOnCommonSignals({"Brenmar -12 dB 50 ms", "Brenmar",
                             {{"Threshold", kThreshold12}, {"Release", kRelease50}}, Signal::Loud, false, false,
                             "limiter"});
}

}  // namespace
