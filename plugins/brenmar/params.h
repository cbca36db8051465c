// Brenmar's parameter table and the working values derived from the host's raw values.
#pragma once

#include <cmath>
#include <cstdint>

#include "dynamics.h"
#include "plugin.h"

namespace veskar::brenmar {

enum Param : int32_t { kThreshold, kRelease, kCeiling, kNumParams };

inline constexpr ParamInfo kParams[kNumParams] = {
    {"Threshold", "dB", 1.0f},
    {"Release", "ms", 0.0f},
    {"Ceiling", "dB", 1.0f},
};

/** Raw values and everything the audio loop reads, published to it as a whole. */
struct Params {
    float thresholdRaw = 1.0f;
    float releaseRaw = 0.0f;
    float ceilingRaw = 1.0f;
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
                ceilingGain = static_cast<float>(std::exp((v * 6.0f + -6.0f) * kLogPerDb));
                break;
            default:
                break;
        }
        makeUpFactor = ceilingGain / thresholdGain;
    }

    /** The raw value getParameter answers; 0 for an index outside the table. */
    float raw(int32_t index) const {
        switch (index) {
            case kThreshold: return thresholdRaw;
            case kRelease: return releaseRaw;
            case kCeiling: return ceilingRaw;
            default: return 0.0f;
        }
    }
};

}  // namespace veskar::brenmar
