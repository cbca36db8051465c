// Brenmar at its defaults and working hard (Threshold −12 dB, Release 50 ms), on the loud and the
// music-like signal, next to the limiter peers.
#include "bench_support.h"

namespace {

using veskar::bench::registerPluginCase;
using veskar::bench::Signal;

// Threshold raw 0.4 is −12 dB; Release raw 0.02^(1/3) is 2205 samples (50 ms) at 44.1 kHz.
constexpr float kThreshold12 = 0.4f;
constexpr float kRelease50 = 0.271441762f;

VESKAR_BENCH_CASES {
    registerPluginCase({"Brenmar defaults", "Brenmar", {}, Signal::Loud, false, false, "limiter"});
    registerPluginCase({"Brenmar -12 dB 50 ms", "Brenmar", {{"Threshold", kThreshold12}, {"Release", kRelease50}},
                        Signal::Loud, false, false, "limiter"});
    registerPluginCase({"Brenmar defaults (music)", "Brenmar", {}, Signal::Music, false, false, "limiter"});
    registerPluginCase({"Brenmar -12 dB 50 ms (music)", "Brenmar",
                        {{"Threshold", kThreshold12}, {"Release", kRelease50}}, Signal::Music, false, false,
                        "limiter"});
}

}  // namespace
