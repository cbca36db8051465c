// Tavisk's working values and its limiter. With Release at 0 the gain follows the smoothed peak
// and a clip catches what passes; with Release above 0 the frame's own peak counts too, the
// gain falls within the sample and recovers by 6 dB per release time.
#pragma once

#include <cstdint>

#include "dynamics.h"

namespace veskar::tavisk {

enum Param : int32_t { kThreshold, kRelease, kSaturation, kCeiling, kNumParams };

/** The detector's corner, about 2π × 10 rad/s. */
inline constexpr double kDetectorK = 62.83185308;

/** Raw values and the working values derived from them: what a block reads. */
struct Params {
    float thresholdRaw = 1.0f;
    float thresholdGain = 1.0f;
    float releaseRaw = 0.0f;
    float releaseSamples = 0.0f;
    float releaseCoef = 0.0f;  // exp(−6 / 0 × ln2/6)
    float ceilingRaw = 1.0f;
    float ceilingGain = 1.0f;
    SineSaturation saturation;
    float makeUpFactor = 1.0f;

    /** Stores one parameter; sampleRate is the rate in force at the call. */
    void set(int32_t index, float v, float sampleRate) {
        switch (index) {
            case kThreshold:
                thresholdRaw = v;
                thresholdGain = gainFromRaw(v, 20.0f);
                break;
            case kRelease:
                releaseRaw = v;
                releaseSamples = static_cast<float>(2.5f * static_cast<double>(v) * v * v * sampleRate);
                // 6 dB, a doubling of the gain, per releaseSamples frames.
                releaseCoef = static_cast<float>(std::exp(-6.0f / static_cast<double>(releaseSamples) * kLogPerDb));
                break;
            case kSaturation:
                saturation.set(v);
                break;
            case kCeiling:
                ceilingRaw = v;
                ceilingGain = gainFromRaw(v, 6.0f);
                break;
            default:
                break;
        }
        makeUpFactor = ceilingGain / thresholdGain;
    }

    float get(int32_t index) const {
        switch (index) {
            case kThreshold: return thresholdRaw;
            case kRelease: return releaseRaw;
            case kSaturation: return saturation.saturationAmount + saturation.saturationAmount;
            case kCeiling: return ceilingRaw;
            default: return 0.0f;
        }
    }
};

/** The audio thread's memories. */
struct State {
    PeakFollower detector;
    float envelope = 0.0f;
    float currentGain = 1.0f;

    void reset(float sampleRate) {
        envelope = 0.0f;
        currentGain = 1.0f;
        detector.design(kDetectorK, sampleRate);
    }
};

/** currentGain × x × makeUpFactor clipped at ±1, rounded to float. */
inline float boost(float gain, float x, float makeUp) {
    const double v = static_cast<double>(gain) * x * makeUp;
    if (v <= -1.0) return -1.0f;
    if (v >= 1.0) return 1.0f;
    return static_cast<float>(v);
}

template <bool Accumulate>
inline void store(float* out, int32_t i, float v) {
    if constexpr (Accumulate) {
        out[i] += v;
    } else {
        out[i] = v;
    }
}

/** The plain loop, one frame after the other exactly as the algorithm reads. Both inputs of a
 *  frame are read before its outputs are written, so the buffers may be shared. */
template <bool Accumulate>
void processReference(const Params& p, State& s, const float* in0, const float* in1, float* out0,
                      float* out1, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        const float left = in0[i];
        const float right = in1[i];
        const float peak = stereoPeak(left, right);
        const float smoothed = s.detector.run(peak, s.envelope);
        float level = smoothed;
        if (p.releaseSamples != 0.0f) level = peak > smoothed ? peak : smoothed;
        const float target = level > p.thresholdGain ? p.thresholdGain / level : 1.0f;
        if (p.releaseSamples == 0.0f) {
            s.currentGain = target;
        } else if (s.currentGain > target) {
            s.currentGain = target;
        } else {
            const float q = s.currentGain / p.releaseCoef;
            s.currentGain = target > q ? q : target;
        }
        float l = boost(s.currentGain, left, p.makeUpFactor);
        float r = boost(s.currentGain, right, p.makeUpFactor);
        if (p.saturation.active()) {
            l = p.saturation.apply(l);
            r = p.saturation.apply(r);
        }
        store<Accumulate>(out0, i, p.ceilingGain * l);
        store<Accumulate>(out1, i, p.ceilingGain * r);
    }
    keepFinite(s.envelope, 0.0f);
    keepFinite(s.currentGain, 1.0f);
}

template <bool Accumulate, bool Release, bool Saturate>
void run(const Params& p, State& s, const float* in0, const float* in1, float* out0, float* out1,
         int32_t frames) {
    const PeakFollower detector = s.detector;
    const float threshold = p.thresholdGain;
    const float releaseCoef = p.releaseCoef;
    const float makeUp = p.makeUpFactor;
    const float ceiling = p.ceilingGain;
    const SineSaturation saturation = p.saturation;
    float envelope = s.envelope;
    float gain = s.currentGain;
    for (int32_t i = 0; i < frames; ++i) {
        const float left = in0[i];
        const float right = in1[i];
        const float peak = stereoPeak(left, right);
        envelope = detector.advance(peak, envelope);
        const float smoothed = PeakFollower::levelOf(envelope);
        float level = smoothed;
        if constexpr (Release) level = peak > smoothed ? peak : smoothed;
        const float target = level > threshold ? threshold / level : 1.0f;
        if constexpr (Release) {
            const float q = gain / releaseCoef;
            gain = gain > target ? target : (target > q ? q : target);
        } else {
            gain = target;
        }
        float l = boost(gain, left, makeUp);
        float r = boost(gain, right, makeUp);
        if constexpr (Saturate) {
            l = saturation.applyFast(l);
            r = saturation.applyFast(r);
        }
        store<Accumulate>(out0, i, ceiling * l);
        store<Accumulate>(out1, i, ceiling * r);
    }
    s.envelope = envelope;
    s.currentGain = gain;
    keepFinite(s.envelope, 0.0f);
    keepFinite(s.currentGain, 1.0f);
}

/** The loop the plug-in runs: the same results as processReference, bit for bit. */
template <bool Accumulate>
void process(const Params& p, State& s, const float* in0, const float* in1, float* out0,
             float* out1, int32_t frames) {
    const bool release = p.releaseSamples != 0.0f;
    if (p.saturation.active()) {
        if (release) {
            run<Accumulate, true, true>(p, s, in0, in1, out0, out1, frames);
        } else {
            run<Accumulate, false, true>(p, s, in0, in1, out0, out1, frames);
        }
    } else if (release) {
        run<Accumulate, true, false>(p, s, in0, in1, out0, out1, frames);
    } else {
        run<Accumulate, false, false>(p, s, in0, in1, out0, out1, frames);
    }
}

}  // namespace veskar::tavisk
