// Pieces the dynamics plug-ins share: the decibel convention, the peak envelope follower,
// the guard against non-finite samples, the sine saturation, the static compression curve and
// the gain smoothing laws.
//
// Every piece has a plain form that follows the arithmetic exactly and, where the plain form
// calls a costly libm function per sample, a fast form (suffix Fast) that gives bit-identical
// results: it evaluates a polynomial and falls back to the plain form whenever its value lies
// too close to a float rounding boundary to be sure of the rounded result.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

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

/** The limiters' gain curves: raw 0..1 spans −rangeDb..0 dB, exp((raw × range − range) × ln2/6). */
inline float gainFromRaw(float raw, float rangeDb) {
    return dbToGain(static_cast<double>(raw) * rangeDb - rangeDb);
}

// ---------------------------------------------------------------------------------------------
// Non-finite input guard

/** True for a finite magnitude (false for NaN and infinity). */
inline bool finiteMagnitude(float magnitude) {
    return magnitude <= std::numeric_limits<float>::max();
}

/** The larger finite value of two magnitudes, 0 when neither is finite. */
inline float largestFinite(float a, float b) {
    const float fa = finiteMagnitude(a) ? a : 0.0f;
    const float fb = finiteMagnitude(b) ? b : 0.0f;
    return fa > fb ? fa : fb;
}

/**
 * Keeps a non-finite sample out of a detector: a peak that is not finite is replaced by the
 * larger finite magnitude of the frame (0 if there is none). One compare for finite frames,
 * which it leaves untouched, so the detector memories can never become NaN or infinite.
 */
inline float guardPeak(float peak, float magnitude0, float magnitude1) {
    if (finiteMagnitude(peak)) [[likely]]
        return peak;
    return largestFinite(magnitude0, magnitude1);
}

/** The frame's stereo peak max(|a|, |b|), guarded against non-finite samples. */
inline float stereoPeak(float a, float b) {
    const float ma = std::fabs(a);
    const float mb = std::fabs(b);
    return guardPeak(ma > mb ? ma : mb, ma, mb);
}

/** Resets a memory that is no longer finite (for once per block, after the loop). */
inline void keepFinite(float& memory, float fallback) {
    if (!(std::fabs(memory) <= std::numeric_limits<float>::max())) [[unlikely]]
        memory = fallback;
}

// ---------------------------------------------------------------------------------------------
// Detector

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
        envelope = advance(peak, envelope);
        return levelOf(envelope);
    }

    /** The next envelope value (the loop-carried half of run). */
    float advance(float peak, float envelope) const {
        return static_cast<float>(static_cast<double>(detectorIn) * peak -
                                  static_cast<double>(detectorFeedback) * envelope +
                                  kDenormalGuard);
    }

    /** The detected level of an envelope value: sqrt(envelope − guard), rounded to float. */
    static float levelOf(float envelope) {
        return static_cast<float>(std::sqrt(static_cast<double>(envelope) - kDenormalGuard));
    }
};

// ---------------------------------------------------------------------------------------------
// Exact fast evaluation

namespace detail {

/** Half the width, relative, of the interval that the fast forms must place on one side of a
 *  float rounding boundary; far above their error and that of libm (both below 1e-14). */
inline constexpr double kRoundingMargin = 1e-12;

/** Rounds y to float into out and tells whether every value within the margin around y rounds
 *  to the same float (false also for NaN): if not, the caller evaluates the plain form. */
inline bool roundsSafely(double y, float& out) {
    const float hi = static_cast<float>(y * (1.0 + kRoundingMargin));
    const float lo = static_cast<float>(y * (1.0 - kRoundingMargin));
    out = hi;
    return hi == lo;
}

/** sin(t) for |t| ≤ 2 from its Taylor series to t^23 (truncation below 3e-18). */
inline double sinSeries(double t) {
    constexpr double c3 = -1.0 / 6.0;
    constexpr double c5 = c3 / -20.0;
    constexpr double c7 = c5 / -42.0;
    constexpr double c9 = c7 / -72.0;
    constexpr double c11 = c9 / -110.0;
    constexpr double c13 = c11 / -156.0;
    constexpr double c15 = c13 / -210.0;
    constexpr double c17 = c15 / -272.0;
    constexpr double c19 = c17 / -342.0;
    constexpr double c21 = c19 / -420.0;
    constexpr double c23 = c21 / -506.0;
    const double z = t * t;
    double p = c23;
    p = p * z + c21;
    p = p * z + c19;
    p = p * z + c17;
    p = p * z + c15;
    p = p * z + c13;
    p = p * z + c11;
    p = p * z + c9;
    p = p * z + c7;
    p = p * z + c5;
    p = p * z + c3;
    return t * (1.0 + z * p);  // keeps the sign of a zero
}

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // exact in k × kLn2Hi, |k| < 2^11
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;

/** ln(u) for a positive normal u, within a few units of the last place. */
inline double logPositive(double u) {
    uint64_t bits = std::bit_cast<uint64_t>(u);
    double e = static_cast<double>(static_cast<int64_t>(bits >> 52) - 1023);
    bits = (bits & UINT64_C(0x000FFFFFFFFFFFFF)) | UINT64_C(0x3FF0000000000000);
    double m = std::bit_cast<double>(bits);  // [1, 2)
    if (m > 1.4142135623730951) {
        m *= 0.5;
        e += 1.0;
    }
    // ln m = 2 atanh(w), w = (m − 1) / (m + 1), |w| ≤ 0.1716: the series to w^19 is exact to 1e-17.
    const double w = (m - 1.0) / (m + 1.0);
    const double w2 = w * w;
    double p = 1.0 / 19.0;
    p = p * w2 + 1.0 / 17.0;
    p = p * w2 + 1.0 / 15.0;
    p = p * w2 + 1.0 / 13.0;
    p = p * w2 + 1.0 / 11.0;
    p = p * w2 + 1.0 / 9.0;
    p = p * w2 + 1.0 / 7.0;
    p = p * w2 + 1.0 / 5.0;
    p = p * w2 + 1.0 / 3.0;
    const double lnm = 2.0 * w + 2.0 * w * (w2 * p);
    return e * kLn2Hi + (e * kLn2Lo + lnm);
}

/** exp(y) for |y| ≤ 700, within a few units of the last place. */
inline double expBounded(double y) {
    constexpr double kInvLn2 = 1.4426950408889634;
    constexpr double kShifter = 6755399441055744.0;  // 1.5 × 2^52: adding it rounds to integer
    const double k = (y * kInvLn2 + kShifter) - kShifter;
    const double r = (y - k * kLn2Hi) - k * kLn2Lo;  // |r| ≤ 0.347
    // Taylor series to r^14: truncation below 1e-18.
    double p = 1.0 / 87178291200.0;
    p = p * r + 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    const double er = 1.0 + (r + r * (r * p));
    const uint64_t scale = static_cast<uint64_t>(static_cast<int64_t>(k) + 1023) << 52;
    return er * std::bit_cast<double>(scale);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Saturation

/** Normalised sine saturation: ±1 stays ±1, smaller values are lifted. Off while amount is 0. */
struct SineSaturation {
    float saturationAmount = 0.0f;  // raw × 0.5
    float saturationNorm = 1.0f;    // sin(π × amount)

    void set(float raw) {
        saturationAmount = raw * 0.5f;
        saturationNorm = static_cast<float>(std::sin(static_cast<double>(raw * 0.5f) * kPi));
    }
    bool active() const { return saturationAmount != 0.0f; }
    /** sin(amount × x × π) / norm, rounded to float. */
    float apply(float x) const {
        return static_cast<float>(std::sin(static_cast<double>(saturationAmount) * x * kPi) /
                                  saturationNorm);
    }
    /** apply(x), bit for bit, without a libm call for nearly every x. */
    float applyFast(float x) const {
        const double t = static_cast<double>(saturationAmount) * x * kPi;
        if (std::fabs(t) <= 2.0) [[likely]] {
            float out;
            if (detail::roundsSafely(detail::sinSeries(t) / saturationNorm, out)) [[likely]]
                return out;
        }
        return apply(x);
    }
};

// ---------------------------------------------------------------------------------------------
// Compressor static curve, make-up and gain smoothing

/** The compressors' threshold: 90 × raw^(1/4) − 90 dB, rounded to float, at most −0.1 dB
 *  (NaN and raw values above 1 give −0.1). */
inline float compressorThresholdDb(float raw) {
    const float db = static_cast<float>(90.0f * std::sqrt(std::sqrt(static_cast<double>(raw))) - 90.0f);
    return db < -0.1f ? db : -0.1f;
}

/** A compressor threshold at or above this resets the gain memories to 1. */
inline constexpr float kGainResetDb = -0.5f;

/** The gain reduction of the static curve at full scale, exp((t − t·slope) × ln2/6), rounded to
 *  float: make-up divides the output by it. */
inline float fullScaleReduction(float thresholdDb, float slope) {
    return dbToGain(static_cast<double>(thresholdDb) - static_cast<double>(thresholdDb) * slope);
}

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

    /** Sets thresholdDb from a raw value and thresholdGain from it (the knee is not updated). */
    void setThresholdRaw(float raw) {
        thresholdDb = compressorThresholdDb(raw);
        thresholdGain = dbToGain(thresholdDb);
    }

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

    /** gainAbove(level), bit for bit; the ratio line without a libm call for nearly every level. */
    float gainAboveFast(float level) const {
        if (level >= kneeHighGain) [[likely]] {
            const double u = static_cast<double>(level) / thresholdGain;
            const double s = slope;
            if (u >= 1.0 && u <= 1e30 && s >= 0.0 && s <= 1.0) [[likely]] {
                const double p = detail::expBounded(s * detail::logPositive(u));
                float out;
                if (detail::roundsSafely(thresholdGain * p / level, out)) [[likely]]
                    return out;
            }
        }
        return gainAbove(level);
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

/** smoothGain with both shapes LOG. */
inline float smoothGainLog(float gain, float target, float attackCoef, float releaseCoef) {
    if (gain > target) {
        const float next = gain * attackCoef;
        return next > target ? next : target;
    }
    const float next = gain / releaseCoef;
    return target > next ? next : target;
}

}  // namespace veskar
