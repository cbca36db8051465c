// Brenmar's working values derived from the host's raw values, and its parameter table.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dynamics.h"
#include "param_table.h"

namespace veskar::brenmar {

enum Param : int32_t { kThreshold, kRelease, kCeiling, kNumParams };

/** Raw values and everything the audio loop reads, published to it as a whole. */
struct Settings {
    float thresholdRaw = defaultRaw(kThreshold);
    float releaseRaw = defaultRaw(kRelease);
    float ceilingRaw = defaultRaw(kCeiling);
    float thresholdGain = 1.0f;
    float releaseSamples = 0.0f;
    float releaseCoef = 0.0f;  // exp(−6 / 0 · ln2/6): never divided by while Release is 0
    float ceilingGain = 1.0f;
    float makeUpFactor = 1.0f;

    /** Stores one raw value and its working values; the make-up factor follows every call,
     *  whatever the index. sampleRate is the rate in force at the call. */
    void set(int32_t index, float v, float sampleRate) {
        switch (index) {
            case kThreshold:
                thresholdRaw = v;
                // raw × 20 − 20 in float, on purpose: Tavisk forms the same curve in double
                // (gainFromRaw), and the two gains differ on almost half of all raw values.
                thresholdGain = static_cast<float>(std::exp((v * 20.0f + -20.0f) * kLogPerDb));
                break;
            case kRelease:
                releaseRaw = v;
                releaseSamples = static_cast<float>(std::pow(static_cast<double>(v), 3.0) * 2.5 *
                                                    static_cast<double>(sampleRate));
                releaseCoef = static_cast<float>(std::exp((-6.0f / releaseSamples) * kLogPerDb));
                break;
            case kCeiling:
                ceilingRaw = v;
                // In float on purpose, as the threshold (Tavisk's ceiling is formed in double).
                ceilingGain = static_cast<float>(std::exp((v * 6.0f + -6.0f) * kLogPerDb));
                break;
            default:
                break;
        }
        makeUpFactor = ceilingGain / thresholdGain;
    }

    /** The table's default raw value of a parameter (kTable, below). */
    static float defaultRaw(int32_t index);
};

/** The parameter table. */
inline constexpr ParamTable<Settings, kNumParams> kTable = {{
    numberRow<Settings, &Settings::thresholdGain, &Settings::thresholdRaw>("Threshold", "dB", 1.0f, Format::Decibels,
                                                                            Curve::Linear),
    numberRow<Settings, &Settings::releaseSamples, &Settings::releaseRaw>("Release", "ms", 0.0f, Format::Milliseconds),
    numberRow<Settings, &Settings::ceilingGain, &Settings::ceilingRaw>("Ceiling", "dB", 1.0f, Format::Decibels,
                                                                        Curve::Linear),
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

}  // namespace veskar::brenmar
