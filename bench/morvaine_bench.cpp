// Morvaine at its defaults and at a heavy setting at four attack starts, on every common signal,
// next to the side-chain compressor peers; and the look-ahead's window maximum on steadily
// falling levels at 100 ms against 1 ms.
#include <string>
#include <utility>

#include "bench_support.h"

namespace {

using veskar::bench::PluginCase;
using veskar::bench::registerOnCommonSignals;
using veskar::bench::registerPluginCase;
using veskar::bench::Setting;
using veskar::bench::Signal;

// Threshold −30 dB, 4:1, 12 dB knee, "COMP", RMS 10 ms, low-pass 12.3 kHz, peaking +3 dB at
// 2.5 kHz, high-pass 86 Hz, look-ahead 100 ms, saturation 30 %, dry mix −6 dB.
const std::vector<Setting> kHeavy = {
    {"Threshold", 0.19753086f}, {"Ratio", 0.5625f},   {"Knee", 0.5f},      {"Envelope Detector", 0.5f},
    {"RMS Size", 0.2154435f},   {"Low-Pass", 0.8f},   {"Gain", 0.75f},     {"High-Pass", 0.15f},
    {"Attack Start", 0.0f},     {"Saturation", 0.3f}, {"Dry Mix", 0.25f},
};

std::vector<Setting> with(std::vector<Setting> base, std::initializer_list<Setting> more) {
    base.insert(base.end(), more);
    return base;
}

VESKAR_BENCH_CASES {
    registerOnCommonSignals({"Morvaine defaults", "Morvaine", {}, Signal::Loud, true, false, "sidechain"});
    // Attack Start raw 0 is 100 ms of look-ahead, 0.39228 about 1 ms, 0.5 none, 0.7 an attack
    // that starts 6.4 ms late.
    const std::pair<const char*, float> attackStarts[] = {
        {"-100 ms", 0.0f}, {"-1 ms", 0.39228f}, {"0", 0.5f}, {"+6.4 ms", 0.7f}};
    for (const auto& [name, raw] : attackStarts) {
        registerOnCommonSignals({std::string("Morvaine heavy, attack start ") + name, "Morvaine",
                                 with(kHeavy, {{"Attack Start", raw}}), Signal::Loud, true, false, "sidechain"});
    }
    registerPluginCase({"Morvaine heavy, SIDE", "Morvaine", with(kHeavy, {{"Feed", 1.0f}}), Signal::Loud,
                        true, false, "sidechain"});
    // The feedback feed reads the previous frame's output and runs frame by frame; a setting
    // apart, kept out of the cheapest and dearest.
    registerPluginCase({"Morvaine heavy, FBQ", "Morvaine", with(kHeavy, {{"Feed", 0.5f}}), Signal::Loud,
                        true, false, "sidechain", false});
    registerPluginCase({"Morvaine heavy, look-ahead 100 ms", "Morvaine", kHeavy, Signal::Falling,
                        true, false, "sidechain", false});
    registerPluginCase({"Morvaine heavy, look-ahead 1 ms", "Morvaine",
                        with(kHeavy, {{"Attack Start", 0.39228f}}), Signal::Falling, true, false, "sidechain", false});
}

}  // namespace
