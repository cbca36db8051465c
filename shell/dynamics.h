// Pieces the dynamics plug-ins share: the decibel convention, the peak envelope follower,
// the sine saturation, the static compression curve and the gain smoothing laws.
#pragma once

#include <cmath>
#include <cstdint>

namespace veskar {

/** ln 2 / 6: decibels to natural-log units, so that 6 dB is exactly a doubling. */
inline constexpr double kLogPerDb = 0.11552453;
/** 6 / ln 2: natural-log units to decibels. */
inline constexpr double kDbPerLog = 8.656170245;
/** Added to recursive signals so that silence never decays into denormals. */
inline constexpr double kDenormalGuard = 1e-30;
inline constexpr double kPi = 3.141592654;

/** Linear gain of a level in decibels, rounded to float. */
inline float dbToGain(double db) { return static_cast<float>(std::exp(db * kLogPerDb)); }
/** Decibels of a linear gain (not rounded). */
inline double gainToDb(double gain) { return std::log(gain) * kDbPerLog; }

/** One-pole smoother of the stereo peak: envelope = (1 − c)·p + c·envelope + guard. */
struct PeakFollower {
    float detectorIn = 0.0f;        // 1 − c
    float detectorFeedback = -0.0f; // −c

    /** c = exp(−k / fs), rounded to float before 1 − c and −c are formed. */
    void design(double k, double sampleRate) {
        const float c = static_cast<float>(std::exp(-k / sampleRate));
        detectorIn = 1.0f - c;
        detectorFeedback = -c;
    }

    /** Advances the envelope by one frame's peak and returns sqrt(envelope − guard). */
    float run(float peak, float& envelope) const {
        envelope = static_cast<float>(static_cast<double>(detectorIn) * peak -
                                      static_cast<double>(detectorFeedback) * envelope +
                                      kDenormalGuard);
        return static_cast<float>(std::sqrt(static_cast<double>(envelope) - kDenormalGuard));
    }
};

/** Normalised sine saturation: ±1 stays ±1, smaller values are lifted. Off while amount is 0. */
struct SineSaturation {
    float saturationAmount = 0.0f;  // raw × 0.5
    float saturationNorm = 1.0f;    // sin(π × amount)

    void set(float raw) {
        saturationAmount = raw * 0.5f;
        saturationNorm = static_cast<float>(std::sin(static_cast<double>(raw * 0.5f) * kPi));
    }
    bool active() const { return saturationAmount != 0.0f; }
    float apply(float x) const {
        return static_cast<float>(std::sin(static_cast<double>(saturationAmount) * x * kPi) /
                                  saturationNorm);
    }
};

/** The static curve of the compressors: unity below the knee, a straight knee line in dB,
 *  then the ratio line thresholdDb + (input − thresholdDb) × slope. */
struct StaticCurve {
    float thresholdDb = -0.1f;
    float thresholdGain = 0.98851401f;
    float slope = 1.0f;
    float kneeHalfWidth = 0.0f;
    float kneeLowDb = -0.1f;
    float kneeHighDb = -0.1f;
    float kneeLowGain = 0.98851401f;
    float kneeHighGain = 0.98851401f;
    float kneeSlope = 1.0f;

    /** Recomputes the knee bounds and slope from thresholdDb, slope and kneeHalfWidth. */
    void updateKnee() {
        kneeLowDb = thresholdDb - kneeHalfWidth;
        kneeHighDb = thresholdDb + kneeHalfWidth;
        kneeLowGain = dbToGain(kneeLowDb);
        kneeHighGain = dbToGain(kneeHighDb);
        const double width = static_cast<double>(kneeHighDb) - kneeLowDb;
        kneeSlope = width != 0.0
                        ? static_cast<float>(((static_cast<double>(kneeHighDb) - thresholdDb) * slope +
                                              kneeHalfWidth) /
                                             width)
                        : (1.0f + slope) * 0.5f;
    }

    /** True when a level is above the knee's lower bound and the curve reduces gain. */
    bool above(float level) const { return level > kneeLowGain; }

    /** Target gain for a level above kneeLowGain (positive). */
    float gainAbove(float level) const {
        if (level < kneeHighGain) {
            const float ld = static_cast<float>(gainToDb(level));
            const float out = static_cast<float>(
                std::exp((static_cast<double>(kneeLowDb) +
                          (static_cast<double>(ld) - kneeLowDb) * kneeSlope) *
                         kLogPerDb));
            return out / level;
        }
        return static_cast<float>(thresholdGain *
                                  std::pow(static_cast<double>(level) / thresholdGain, slope) / level);
    }
};

/** Shapes of attack and release: constant dB per frame, or constant amplitude per frame. */
enum : int32_t { kShapeLog = 0, kShapeLin = 1 };

/** Per-frame gain step of one attack or release time: LOG exp(thresholdDb / samples · ln2/6),
 *  LIN (1 − thresholdGain) / samples. */
inline float smoothingCoef(float shape, float thresholdDb, float thresholdGain, float samples) {
    if (shape == 1.0f) return static_cast<float>((1.0 - thresholdGain) / samples);
    return static_cast<float>(std::exp(static_cast<double>(thresholdDb) / samples * kLogPerDb));
}

/** Moves gain towards target by one frame's attack or release step without overshoot. A
 *  shape other than LOG or LIN leaves the gain where it is. */
inline float smoothGain(float gain, float target, float attackCoef, float attackShape,
                        float releaseCoef, float releaseShape) {
    if (gain > target) {
        if (attackShape == 0.0f) {
            const float next = gain * attackCoef;
            return next > target ? next : target;
        }
        if (attackShape == 1.0f) {
            const float next = gain - attackCoef;
            return next > target ? next : target;
        }
        return gain;
    }
    if (releaseShape == 0.0f) {
        const float next = gain / releaseCoef;
        return target > next ? next : target;
    }
    if (releaseShape == 1.0f) {
        const float next = gain + releaseCoef;
        return target > next ? next : target;
    }
    return gain;
}

}  // namespace veskar
