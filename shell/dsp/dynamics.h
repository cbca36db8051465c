// Pieces the dynamics plug-ins share: the decibel convention, the peak envelope follower,
// the guard against non-finite samples, the sine saturation, the static compression curve and
// the gain smoothing laws.
//
// Every piece has a plain form that follows the arithmetic exactly. Where the plain form calls a
// costly libm function per sample there are fast forms (applyFast, gainAboveFast and the block
// forms) that give bit-identical results: they evaluate a series (fast_math.h's exact forms)
// and fall back to the plain form whenever its value lies too close to a float rounding boundary
// to be sure of the rounded result. The block forms (advanceChunk, applyBlock, targetBlock,
// runDetectorAndGain) work on chunks in loops that the compiler vectorises; the plug-ins build
// them three times, for SSE2, for AVX2 with FMA (VESKAR_TARGET_AVX2) and for AVX-512
// (VESKAR_TARGET_AVX512), and widestBuild picks one per instance. Exact arithmetic stays free of
// fused multiply-adds that would change it in every build (writeScaled, detail::unfused); the
// loop-carried chains of the FMA builds run on float estimates (advanceEstimate,
// quotientEstimate) that a vector pass checks against the exact step and mends.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cpu.h"
#include "fast_math.h"
#include "numbers.h"
#include "output.h"


namespace veskar {

/** Added to recursive signals so that silence never decays into denormals. */
inline constexpr double kDenormalGuard = 1e-30;

/** Frames a block loop handles at a time in its stack buffers. */
inline constexpr int32_t kChunk = 256;

/** out[i] = gain × v[i] for n ≤ kChunk samples; accumulating, the product is rounded to float
 *  before it is added (a separate pass, so that the compiler cannot fuse the two). */
template <Output O>
[[gnu::always_inline]] inline void writeScaled(float* out, const float* v, float gain, int32_t n) {
    if constexpr (O == Output::Accumulate) {
        float product[kChunk];
        for (int32_t i = 0; i < n; ++i) product[i] = gain * v[i];
        for (int32_t i = 0; i < n; ++i) out[i] += product[i];
    } else {
        for (int32_t i = 0; i < n; ++i) out[i] = gain * v[i];
    }
}

/** out[i] = v[i] for n samples, or out[i] += v[i]. */
template <Output O>
[[gnu::always_inline]] inline void writeBlock(float* out, const float* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) store<O>(out[i], v[i]);
}

/** Whether out[0 .. n − 1] either is one of the inputs a, b at the same frames or lies apart from
 *  both: then a loop that reads a[i] and b[i] before it writes out[i] may write each frame
 *  straight away, even vectorised, and never overwrites an input that it has still to read. */
inline bool writableBeside(const float* out, const float* a, const float* b, int32_t n) {
    const auto at = [](const float* p) { return reinterpret_cast<uintptr_t>(p); };
    const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(float);
    const auto apart = [&](const float* in) { return at(out) + bytes <= at(in) || at(in) + bytes <= at(out); };
    return (out == a || apart(a)) && (out == b || apart(b));
}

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

/** stereoPeak without a branch, for loops that the compiler vectorises; the same value, as
 *  largestFinite of the two magnitudes alone: where the peak is finite, either both magnitudes
 *  are and their larger is the peak, or the first is NaN and the peak is the second, which is
 *  also what largestFinite gives (a NaN or infinite second magnitude, or an infinite first one
 *  beside a finite second, make the peak itself not finite). */
inline float stereoPeakSelect(float a, float b) { return largestFinite(std::fabs(a), std::fabs(b)); }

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

    /** Envelopes from here up have levelOf(envelope) == levelOfLoud(envelope). */
    static constexpr float kLoudEnvelope = 0x1p-45f;

    /**
     * levelOf for an envelope of at least kLoudEnvelope, bit for bit, as a float square root: the
     * guard lies below half the spacing of doubles there, so subtracting it gives the envelope
     * back, and the square root rounded to double and then to float is the square root rounded
     * to float (53 bits are more than twice 24 plus 2). Eight lanes per instruction instead of
     * four, and a cheaper instruction.
     */
    static float levelOfLoud(float envelope) { return std::sqrt(envelope); }

    /** Whether every one of n envelopes is at least kLoudEnvelope (false for a NaN). */
    [[gnu::always_inline]] static bool allLoud(const float* envelope, int32_t n) {
        uint32_t quiet = 0;
        for (int32_t i = 0; i < n; ++i) quiet |= !(envelope[i] >= kLoudEnvelope);
        return quiet == 0;
    }

    /** level[i] = levelOf(envelope[i]) for n ≤ kChunk envelopes, bit for bit. */
    [[gnu::always_inline]] static void levelsOf(const float* envelope, float* level, int32_t n) {
        if (allLoud(envelope, n)) [[likely]] {
            for (int32_t i = 0; i < n; ++i) level[i] = levelOfLoud(envelope[i]);
        } else {
            for (int32_t i = 0; i < n; ++i) level[i] = levelOf(envelope[i]);
        }
    }

    /** Writes each frame's guarded stereo peak and (1 − c) × peak (exact in double) for n ≤
     *  kChunk frames; true when every such drive is at least 2^-46, which lets advanceLoud
     *  stand in for advance. With Round, also each drive rounded to float (for advanceEstimate),
     *  and true only where every rounded drive lies above 2^-46. */
    template <bool Round = false>
    [[gnu::always_inline]] bool prepareChunk(const float* a, const float* b, float* peak, double* drive,
                                             int32_t n, float* rounded = nullptr) const {
        const double in = detectorIn;
        unsigned quiet = 0;
        for (int32_t i = 0; i < n; ++i) {
            const float p = stereoPeakSelect(a[i], b[i]);
            peak[i] = p;
            drive[i] = in * p;
            if constexpr (Round) {
                // The rounded drive tested in its place, twice the lanes to an instruction: a
                // rounded drive above 2^-46 comes from a drive above it (2^-46 is a float), and
                // the few frames that this sends the longer way come out the same.
                rounded[i] = static_cast<float>(drive[i]);
                quiet |= !(rounded[i] > 0x1p-46f);
            } else {
                quiet |= drive[i] < 0x1p-46;
            }
        }
        return quiet == 0;
    }

    /**
     * An estimate of advanceLoud in one float fused multiply-add, c × envelope + the drive rounded
     * to float, rounded once: a quarter of the latency of the two conversions and the double
     * multiply-add on the loop-carried chain. It is advanceLoud's value except where that lies
     * within the drive's rounding error (2^-24 of the drive, which is (1 − c) times smaller than
     * the envelope) of a float rounding boundary, a frame in a few thousand; settleLoud mends
     * those. Only for builds with FMA: elsewhere a float fused multiply-add is a library call.
     */
    [[gnu::always_inline]] float advanceEstimate(float rounded, float envelope) const {
        return std::fma(-detectorFeedback, envelope, rounded);
    }

    // The callers' stack buffers are written for every frame before they are read; the
    // compiler cannot tell through the frame counts. (GCC's warning only.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    /**
     * Makes env[0 .. n − 1], run from start by advanceEstimate on loud frames, advanceLoud's
     * values bit for bit, and returns the last (start when n is 0): every value is checked
     * against advanceLoud of the one before it (a pass without a loop-carried chain, which the
     * compiler vectorises), and where one differs it is replaced and the estimates after it are
     * run again from it.
     */
    template <bool Fma, bool SlotBefore = false>
    [[gnu::always_inline]] float settleLoud(const double* drive, const float* rounded, float* env, int32_t n,
                                            float start) const {
        if (n <= 0) return start;  // a block of no frames
        uint32_t differ = 0;
        if constexpr (SlotBefore) {
            // env[-1] may be read (its value is not used): one loop for every frame, the first
            // taking start in its place, with no frame apart before the vector loop.
            for (int32_t i = 0; i < n; ++i) {
                const float before = i == 0 ? start : env[i - 1];
                differ |= std::bit_cast<uint32_t>(env[i]) != std::bit_cast<uint32_t>(advanceLoud<Fma>(drive[i], before));
            }
        } else {
            differ = std::bit_cast<uint32_t>(env[0]) != std::bit_cast<uint32_t>(advanceLoud<Fma>(drive[0], start));
            for (int32_t i = 1; i < n; ++i) {
                differ |= std::bit_cast<uint32_t>(env[i]) != std::bit_cast<uint32_t>(advanceLoud<Fma>(drive[i], env[i - 1]));
            }
        }
        if (differ != 0) [[unlikely]] {
            // After a few mends the rest of the chunk is only checked and mended frame by frame,
            // which is the exact chain itself: a signal that keeps landing near rounding
            // boundaries costs at most a few passes over the chunk, never one per frame.
            constexpr int kEstimatedRestarts = 4;
            int restarts = 0;
            float before = start;
            for (int32_t i = 0; i < n; ++i) {
                const float exact = advanceLoud<Fma>(drive[i], before);
                if (std::bit_cast<uint32_t>(env[i]) != std::bit_cast<uint32_t>(exact)) {
                    env[i] = exact;
                    if (restarts++ < kEstimatedRestarts) {
                        float e = exact;
                        for (int32_t j = i + 1; j < n; ++j) env[j] = e = advanceEstimate(rounded[j], e);
                    }
                }
                before = env[i];
            }
        }
        return env[n - 1];
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    /** The envelopes of n ≥ 0 loud frames from envelope (prepareChunk<Fma> said so), bit for bit
     *  advanceLoud's; returns the last. With Fma by estimates that settleLoud then makes exact. */
    template <bool Fma, bool SlotBefore = false>
    [[gnu::always_inline]] float advanceLoudChunk(const double* drive, const float* rounded, float* env, int32_t n,
                                                  float envelope) const {
        if constexpr (Fma) {
            const float start = envelope;
            for (int32_t i = 0; i < n; ++i) env[i] = envelope = advanceEstimate(rounded[i], envelope);
            return settleLoud<Fma, SlotBefore>(drive, rounded, env, n, start);
        } else {
            for (int32_t i = 0; i < n; ++i) env[i] = envelope = advanceLoud<Fma>(drive[i], envelope);
            return envelope;
        }
    }

    /**
     * advance for a frame whose drive (1 − c) × peak is at least 2^-46, bit for bit: the
     * envelope is never negative, so the guard lies below half a unit in the last place of the
     * sum and adding it changes nothing. With Fma the recursion is one fused multiply-add,
     * which is exact here because c × envelope, a product of two floats, is exact in double.
     */
    template <bool Fma>
    [[gnu::always_inline]] float advanceLoud(double drive, float envelope) const {
        const double c = -static_cast<double>(detectorFeedback);
        const double e = envelope;
        return static_cast<float>(Fma ? std::fma(c, e, drive) : drive + c * e);
    }

    /**
     * Whether the envelope stays where it is through n frames of these peaks: every peak is 0
     * and advance(0, envelope) gives envelope back, so that each frame gives it back again.
     * On digital silence the envelope settles on such a value (the guard over 1 − c, rounded)
     * and stays there, and the recursion need not run.
     */
    [[gnu::always_inline]] bool rests(const float* peak, int32_t n, float envelope) const {
        unsigned sound = 0;
        for (int32_t i = 0; i < n; ++i) sound |= peak[i] != 0.0f;
        return sound == 0 && advance(0.0f, envelope) == envelope;
    }

    /** advance over a chunk of n ≤ kChunk frames of two channels: writes each frame's guarded
     *  stereo peak and envelope and returns the last envelope; the same values, bit for bit. */
    template <bool Fma>
    [[gnu::always_inline]] float advanceChunk(const float* a, const float* b, float* peak, float* env, int32_t n,
                                              float envelope) const {
        double drive[kChunk];
        float rounded[kChunk];
        if (prepareChunk<Fma>(a, b, peak, drive, n, rounded)) [[likely]] {
            envelope = advanceLoudChunk<Fma>(drive, rounded, env, n, envelope);
        } else if (rests(peak, n, envelope)) {
            for (int32_t i = 0; i < n; ++i) env[i] = envelope;
        } else {
            for (int32_t i = 0; i < n; ++i) {
                envelope = advance(peak[i], envelope);
                env[i] = envelope;
            }
        }
        return envelope;
    }
};

/** The audio side of a stereo loop that the peak follower drives: the follower, its envelope
 *  and which build of the loop runs. */
struct FollowerMemory {
    PeakFollower detector;
    float envelope = 0.0f;
    Build build = widestBuild();  // which build of the loop runs (tests choose narrower ones too)

    /** Clears the envelope and designs the follower for corner k at the current rate. */
    void resetFollower(double k, float sampleRate) {
        envelope = 0.0f;
        detector.design(k, sampleRate);
    }

    /** After a block: an envelope that is no longer finite starts again from 0. */
    void keepMemoriesFinite() { keepFinite(envelope, 0.0f); }
};

/** FollowerMemory with the gain that a smoothing loop carries from frame to frame. */
struct GainFollowerMemory : FollowerMemory {
    float currentGain = 1.0f;

    /** resetFollower, and the gain back at 1. */
    void resetGain(double k, float sampleRate) {
        currentGain = 1.0f;
        resetFollower(k, sampleRate);
    }

    /** After a block: an envelope or gain that is no longer finite starts again (0 and 1). */
    void keepMemoriesFinite() {
        keepFinite(envelope, 0.0f);
        keepFinite(currentGain, 1.0f);
    }
};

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
        float out;
        if (std::fabs(t) <= detail::kSinDomain &&
            detail::roundsSafely(detail::sinSeries(t) / saturationNorm, out)) [[likely]]
            return out;
        return apply(x);
    }
    /** y[i] = apply(x[i]) for n ≤ 2 × kChunk samples (both channels of a chunk), bit for bit;
     *  x and y must not overlap. */
    void applyBlock(const float* x, float* y, int32_t n) const;
};

namespace detail {

template <bool Short>
[[gnu::always_inline]] inline void saturateBlock(const SineSaturation& s, const float* x, float* y, int32_t n) {
    // The estimate only needs to lie within the margin: t and the division by the norm may be
    // rounded differently from the plain form.
    const double scale = static_cast<double>(s.saturationAmount) * kPi;
    const double inverseNorm = 1.0 / s.saturationNorm;
    constexpr double domain = Short ? kSinShortDomain : kSinDomain;
    uint32_t retry[2 * kChunk];  // as wide as a float: a byte array would widen the vector loop fourfold
    uint32_t any = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = x[i] * scale;
        const double v = sinSeries<Short>(t) * inverseNorm;
        const float hi = static_cast<float>(v * (1.0 + kRoundingMargin));
        const float lo = static_cast<float>(v * (1.0 - kRoundingMargin));
        const bool fast = (std::fabs(t) <= domain) & (hi == lo);
        y[i] = hi;
        retry[i] = !fast;
        any |= !fast;
    }
    if (any != 0) [[unlikely]] {
        for (int32_t i = 0; i < n; ++i) {
            if (retry[i]) y[i] = s.apply(x[i]);
        }
    }
}

}  // namespace detail

inline void SineSaturation::applyBlock(const float* x, float* y, int32_t n) const {
    // Samples are mostly within ±1 (the limiters clip before they saturate): the short series
    // serves amounts up to 0.25, and any sample beyond its domain is retried.
    if (std::fabs(static_cast<double>(saturationAmount)) * kPi <= detail::kSinShortDomain) {
        detail::saturateBlock<true>(*this, x, y, n);
    } else {
        detail::saturateBlock<false>(*this, x, y, n);
    }
}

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
            const double rise = detail::unfused((static_cast<double>(ld) - kneeLowDb) * kneeSlope);
            const float out = static_cast<float>(std::exp((kneeLowDb + rise) * kLogPerDb));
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
            float out;
            if (u >= 1.0 && u <= 1e30 && s >= 0.0 && s <= 1.0 &&
                detail::roundsSafely(thresholdGain * detail::powFast(u, s) / level, out)) [[likely]]
                return out;
        }
        return gainAbove(level);
    }

    /** target[i] = above(level[i]) ? gainAbove(level[i]) : 1 for n ≤ kChunk levels, bit for bit. */
    void targetBlock(const float* level, float* target, int32_t n) const {
        targetsOf([level](int32_t i) { return level[i]; }, target, n);
    }

    /** targetBlock of the levels that n ≥ 1 envelopes give (PeakFollower::levelOf), with
     *  log2Threshold = log2 thresholdGain (held by the caller, so that no block pays for it).
     *  Where no level reaches above the knee every target is 1 without the curve. */
    [[gnu::always_inline]] void targetBlockOfEnvelopes(const float* envelope, float* target, int32_t n,
                                                       double log2Threshold) const {
        float level[kChunk];
        PeakFollower::levelsOf(envelope, level, n);
        // Whether any level is above, as a vectorised reduction (a running maximum would be a
        // scalar chain: its NaN rule keeps the compiler from reordering it).
        uint32_t any = 0;
        for (int32_t i = 0; i < n; ++i) any |= above(level[i]);
        if (any == 0) {
            for (int32_t i = 0; i < n; ++i) target[i] = 1.0f;
        } else {
            targetsOf([&level](int32_t i) { return level[i]; }, target, n, log2Threshold);
        }
    }

    /** targetBlock with the levels given by levelAt(i). */
    template <class LevelAt>
    [[gnu::always_inline]] void targetsOf(LevelAt levelAt, float* target, int32_t n) const {
        targetsOf(levelAt, target, n, std::log2(static_cast<double>(thresholdGain)));
    }

    /** targetsOf with log2Threshold = log2 thresholdGain given. */
    template <class LevelAt>
    [[gnu::always_inline]] void targetsOf(LevelAt levelAt, float* target, int32_t n, double log2Threshold) const {
        // threshold × u^slope / level is u^(slope − 1) for u = level / threshold, that is
        // 2^((slope − 1) × log2 level − (slope − 1) × log2 threshold): no division but the
        // logarithm's. The estimate only needs to lie within the margin (fast_math.h bounds its
        // error for every float level and threshold). Levels from kneeHighGain up to 10^30 ×
        // threshold take it.
        const double s = slope;
        // A slope outside 0..1 sends every level to the plain form: no level lies at or below
        // minus infinity. (One bound for all lanes, instead of a flag that each lane would carry.)
        const bool slopeInRange = (s >= 0.0) & (s <= 1.0);
        const double highest = slopeInRange ? 1e30 * static_cast<double>(thresholdGain)
                                            : -std::numeric_limits<double>::infinity();
        const double exponent = s - 1.0;
        const double offset = -exponent * log2Threshold;
        const float low = kneeLowGain;
        // The logarithm takes normal levels alone (log2ShortOfFloat): a subnormal level at or
        // above a subnormal knee takes the plain form.
        const float high = kneeHighGain < std::numeric_limits<float>::min() ? std::numeric_limits<float>::min()
                                                                            : kneeHighGain;
        uint32_t retry[kChunk];  // as wide as a float: a byte array would widen the vector loop fourfold
        uint32_t any = 0;
        // The logarithms in a pass of their own: each loop's chain of dependent operations is
        // half as long, so that more levels are in flight at once.
        double power[kChunk];
        for (int32_t i = 0; i < n; ++i) power[i] = exponent * detail::log2ShortOfFloat(levelAt(i)) + offset;
        for (int32_t i = 0; i < n; ++i) {
            const float l = levelAt(i);
            const double v = detail::exp2Short(power[i]);
            const float hi = static_cast<float>(v * (1.0 + detail::kCurveMargin));
            const float lo = static_cast<float>(v * (1.0 - detail::kCurveMargin));
            const bool reduce = l > low;
            const bool fast = (l >= high) & (l <= highest) & (hi == lo);
            target[i] = reduce ? hi : 1.0f;
            const bool again = reduce & !fast;
            retry[i] = again;
            any |= again;
        }
        if (any != 0) [[unlikely]] {
            for (int32_t i = 0; i < n; ++i) {
                if (retry[i]) target[i] = gainAbove(levelAt(i));
            }
        }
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
    const float down = gain * attackCoef;
    const float up = gain / releaseCoef;
    const float attacked = down > target ? down : target;
    const float released = target > up ? up : target;
    return gain > target ? attacked : released;
}

/** a < b ? a : b, and a > b ? a : b: what the minimum and maximum instructions give, and what
 *  compilers turn into them, straight from registers (or memory) on a loop-carried chain. For a
 *  NaN operand the result is not to be relied on: the compiler may swap the operands of these
 *  instructions (it does under -fno-trapping-math with some instrumentation), and only then do
 *  they differ. */
inline float selectLess(float a, float b) {
    return a < b ? a : b;
}
inline float selectGreater(float a, float b) {
    return a > b ? a : b;
}

/** Whether smoothGainLogBounded may stand in for smoothGainLog: both coefficients in 0..1, as
 *  every host value in 0..1 gives. The targets must not be NaN either (selectLess). */
inline bool logCoefsBounded(float attackCoef, float releaseCoef) {
    return attackCoef >= 0.0f && attackCoef <= 1.0f && releaseCoef >= 0.0f && releaseCoef <= 1.0f;
}

/** 1 / divisor (in double), the same as the sum of two floats, high + low, and 1 / divisor − 1
 *  rounded to float (rise), for quotientEstimate. */
struct SplitInverse {
    double whole = 1.0;
    float high = 1.0f;
    float low = 0.0f;
    float rise = 0.0f;

    explicit SplitInverse(float divisor)
        : whole(1.0 / static_cast<double>(divisor)),
          high(static_cast<float>(whole)),
          low(std::isfinite(whole) ? static_cast<float>(whole - high) : 0.0f),
          rise(static_cast<float>(whole - 1.0)) {}

    /** Rises up to this serve the one-instruction estimate (quotientEstimate<true, true>). */
    static constexpr float kNearOne = 0x1p-11f;

    /** Whether the divisor lies just below 1, as the release coefficients of times above a few
     *  milliseconds do: 0 ≤ rise ≤ kNearOne (false for NaN). */
    bool nearOne() const { return rise >= 0.0f && rise <= kNearOne; }
};

/**
 * An estimate of gain / divisor rounded to float, for a loop-carried chain whose results are
 * checked afterwards (runDetectorAndGain's Verify): with Fma, gain × high + gain × low in one
 * fused multiply-add (a multiply and the multiply-add, 7 cycles, where converting to double and
 * back takes 9); otherwise gain × (1 / divisor) in double, rounded. Both are the quotient except
 * where it lies within about 2^-47 of a float rounding boundary.
 *
 * With Fma and NearOne (for a divisor that nearOne() accepts), gain + gain × rise in one fused
 * multiply-add, 4 cycles: rise is within 2^-24 × rise of 1 / divisor − 1, so the estimate is the
 * quotient except where that lies within about rise × 2^-24 of the gain from a rounding boundary,
 * at most about 1.5 × rise of all gains (one frame in 1400 at kNearOne, fewer the longer the
 * release); the checks mend those.
 */
template <bool Fma, bool NearOne = false>
[[gnu::always_inline]] inline float quotientEstimate(float gain, const SplitInverse& inverse) {
    if constexpr (Fma && NearOne) {
        return std::fma(gain, inverse.rise, gain);
    } else if constexpr (Fma) {
        return std::fma(gain, inverse.high, gain * inverse.low);
    } else {
        return static_cast<float>(static_cast<double>(gain) * inverse.whole);
    }
}

/** smoothGainLogBounded with the release division estimated by quotientEstimate: nearly
 *  always its value, for a loop whose gains are checked afterwards. */
template <bool Fma, bool NearOne = false>
[[gnu::always_inline]] inline float smoothGainLogBoundedEstimate(float gain, float target, float attackCoef,
                                                                 const SplitInverse& inverseRelease) {
    const float down = gain * attackCoef;
    const float up = quotientEstimate<Fma, NearOne>(gain, inverseRelease);
    return selectLess(up, selectGreater(down, target));
}

/**
 * smoothGainLog for a gain that is not negative, a target that is not NaN and coefficients in
 * 0..1, bit for bit, as min(up, max(down, target)): down never exceeds the gain and up never falls below it, so the
 * step that does not apply always yields the target. Two selects that map onto min and max
 * instructions, instead of a branch on a comparison that flips often.
 */
inline float smoothGainLogBounded(float gain, float target, float attackCoef, float releaseCoef) {
    const float down = gain * attackCoef;
    const float up = gain / releaseCoef;
    return selectLess(up, selectGreater(down, target));
}

// ---------------------------------------------------------------------------------------------
// Block driver for a detector followed by a gain recursion

/** Whether a gain recursion stays at gain through n frames: every target is the gain and one
 *  step from it to itself gives it back (setting miss as each of those frames would). */
template <class FastStep>
[[gnu::always_inline]] inline bool holds(float gain, const float* target, int32_t n, FastStep&& fastStep,
                                         uint32_t& miss) {
    // The first target alone first: where the gain moves, it nearly always differs there.
    if (n > 0 && !(target[0] == gain)) return false;
    unsigned differ = 0;
    for (int32_t i = 0; i < n; ++i) differ |= !(target[i] == gain);
    if (differ != 0) return false;
    uint32_t stepMiss = 0;
    if (!(fastStep(gain, gain, stepMiss) == gain)) return false;
    miss |= stepMiss;
    return true;
}

/** Whether gains[j] is step(gains[j − 1], target[j]) for each of n ≥ 1 frames, bit for bit, with
 *  start before the first: a pass without a loop-carried chain, which the compiler vectorises.
 *  With SlotBefore, gains[-1] must be readable (its value is not used). */
template <bool SlotBefore = false, class Step>
[[gnu::always_inline]] inline bool stepsHold(Step&& step, float start, const float* target, const float* gains,
                                             int32_t n) {
    uint32_t differ = 0;
    if constexpr (SlotBefore) {
        // gains[-1] may be read (its value is not used): one loop for every frame, the first
        // taking start in its place, with no frame apart before the vector loop.
        for (int32_t j = 0; j < n; ++j) {
            const float before = j == 0 ? start : gains[j - 1];
            differ |= std::bit_cast<uint32_t>(gains[j]) != std::bit_cast<uint32_t>(step(before, target[j]));
        }
    } else {
        differ = std::bit_cast<uint32_t>(gains[0]) != std::bit_cast<uint32_t>(step(start, target[0]));
        for (int32_t j = 1; j < n; ++j) {
            differ |= std::bit_cast<uint32_t>(gains[j]) != std::bit_cast<uint32_t>(step(gains[j - 1], target[j]));
        }
    }
    return differ == 0;
}

/**
 * Makes gains[0 .. n − 1], run from start by fastStep, step's values bit for bit, and returns
 * the last (start when n is 0): each gain is checked against step of the one before it, and
 * where one differs it is replaced and the estimates after it are run again from it. After a
 * few of those the rest is only checked and mended frame by frame, which is the exact chain
 * itself. The check of a frame does not wait for the one before unless that was mended.
 */
template <class Step, class FastStep>
[[gnu::always_inline]] inline float mendSteps(Step&& step, FastStep&& fastStep, float start, const float* target,
                                              float* gains, int32_t n) {
    constexpr int kEstimatedRestarts = 4;
    int restarts = 0;
    float before = start;
    for (int32_t j = 0; j < n; ++j) {
        const float exact = step(before, target[j]);
        if (std::bit_cast<uint32_t>(gains[j]) != std::bit_cast<uint32_t>(exact)) {
            gains[j] = exact;
            if (restarts++ < kEstimatedRestarts) {
                float g = exact;
                uint32_t ignored = 0;  // every gain after is checked here anyway
                for (int32_t k = j + 1; k < n; ++k) gains[k] = g = fastStep(g, target[k], ignored);
            }
        }
        before = gains[j];
    }
    return before;
}

/**
 * Runs a block of two channels through the peak follower and a gain recursion in stages of
 * kStage frames (short, so that little of a block runs unpaired, but long enough for the
 * vectorised target pass), with the two recursions of consecutive stages interleaved in one
 * loop: the envelope of stage j + 1 advances beside the gain of stage j, so that their
 * latencies overlap instead of adding up.
 *   targets(peak, env, target, n)  turns a stage's peaks and envelopes into targets, each
 *                                  frame's from its own peak and envelope alone;
 *   fastStep(gain, target, miss)   is one frame of the gain recursion; it may set miss when
 *                                  its result is not to be trusted;
 *   step(gain, target)             is the same frame done plainly; a chunk with a miss is
 *                                  redone with it before its outputs are emitted; with Verify,
 *                                  every chunk's gains are also checked against it (stepsHold)
 *                                  and mended where they differ (mendSteps), so that fastStep
 *                                  may be an estimate that is nearly always right;
 *   emit(pos, gains, n)            writes the outputs of the frames pos .. pos + n − 1, a chunk
 *                                  of up to kChunk frames whose gains are all known.
 * Inputs are read before the outputs of the same frames are emitted, so buffers may be shared.
 * An envelope at rest on silence (PeakFollower::rests) and a gain that holds its target (holds)
 * are copied instead of recomputed: the same values, without the recursions' latency. With Fma,
 * loud envelopes advance by PeakFollower::advanceEstimate and are settled after each stage.
 * With WholeCheck, Verify checks every gain of a chunk in one loop (stepsHold's SlotBefore):
 * shorter for Sorvel's short blocks, a little longer for Tavisk's.
 */
template <bool Fma, int32_t kStage, bool Verify = false, bool WholeCheck = false, class Targets, class FastStep,
          class Step, class Emit>
[[gnu::always_inline]] inline void runDetectorAndGain(const PeakFollower& detector, float& envelope, float& gain,
                                                      const float* in0, const float* in1, int32_t frames,
                                                      Targets&& targets, FastStep&& fastStep, Step&& step,
                                                      Emit&& emit) {
    static_assert(kChunk % kStage == 0);
    float chunkTarget[2][kChunk], gainSlots[kChunk + 1];
    gainSlots[0] = 0.0f;  // the slot before the gains that stepsHold may read
    float* const gains = gainSlots + 1;
    // Always written before they are read; the compiler cannot tell. The envelopes have a slot
    // before them, as the gains, for settleLoud's SlotBefore.
    float peak[kStage] = {}, envSlots[kStage + 1] = {};
    float* const env = envSlots + 1;
    double drive[kStage];
    float rounded[kStage];
    const auto stageAt = [frames](int32_t pos) { return frames - pos < kStage ? frames - pos : kStage; };
    const auto targetsAt = [&chunkTarget](int32_t pos) { return &chunkTarget[(pos / kChunk) & 1][pos % kChunk]; };

    // A stage whose envelope rests has the same peak (0) and envelope in every frame, and so the
    // same target: one frame's is worked out and copied.
    const auto stageTargets = [&](bool resting, float* target, int32_t n) __attribute__((always_inline)) {
        if (resting) {
            targets(peak, env, target, 1);
            for (int32_t j = 1; j < n; ++j) target[j] = target[0];
        } else {
            targets(peak, env, target, n);
        }
    };

    // The first stage's envelope on its own.
    const int32_t first = stageAt(0);
    bool resting = false;
    if (detector.prepareChunk<Fma>(in0, in1, peak, drive, first, rounded)) {
        envelope = detector.advanceLoudChunk<Fma, WholeCheck>(drive, rounded, env, first, envelope);
    } else if (detector.rests(peak, first, envelope)) {
        for (int32_t i = 0; i < first; ++i) env[i] = envelope;
        resting = true;
    } else {
        for (int32_t i = 0; i < first; ++i) env[i] = envelope = detector.advance(peak[i], envelope);
    }
    stageTargets(resting, targetsAt(0), first);

    float chunkStartGain = gain;
    uint32_t miss = 0;
    for (int32_t pos = 0; pos < frames; pos += kStage) {
        const int32_t n = stageAt(pos);
        const int32_t next = pos + n;
        const int32_t ahead = next < frames ? stageAt(next) : 0;  // never more than n
        const float* t = targetsAt(pos);
        float* g = gains + pos % kChunk;
        // Frames of this stage whose gains are known: all of them where the gain holds, and then
        // the envelope of the next stage advances alone, its chain the only one in the loop.
        int32_t i = 0;
        if (holds(gain, t, n, fastStep, miss)) {
            for (; i < n; ++i) g[i] = gain;
        }
        resting = false;
        if (ahead > 0) {
            if (detector.prepareChunk<Fma>(in0 + next, in1 + next, peak, drive, ahead, rounded)) [[likely]] {
                const float stageStart = envelope;
                const auto advance = [&](int32_t j) __attribute__((always_inline)) {
                    env[j] = envelope = Fma ? detector.advanceEstimate(rounded[j], envelope)
                                            : detector.advanceLoud<Fma>(drive[j], envelope);
                };
                if (i < ahead) {
                    for (; i < ahead; ++i) {
                        advance(i);
                        g[i] = gain = fastStep(gain, t[i], miss);
                    }
                } else {
                    for (int32_t j = 0; j < ahead; ++j) advance(j);
                }
                if constexpr (Fma) {
                    // A whole stage as a constant count: its vector passes need no remainder.
                    // With WholeCheck the last stage's envelopes are checked in one loop, where
                    // the latency of the check is what the block waits for.
                    if (ahead != kStage) {
                        envelope = detector.settleLoud<Fma, WholeCheck>(drive, rounded, env, ahead, stageStart);
                    } else if (WholeCheck && next + ahead == frames) {
                        envelope = detector.settleLoud<Fma, true>(drive, rounded, env, kStage, stageStart);
                    } else {
                        envelope = detector.settleLoud<Fma>(drive, rounded, env, kStage, stageStart);
                    }
                }
            } else if (detector.rests(peak, ahead, envelope)) {
                for (int32_t j = 0; j < ahead; ++j) env[j] = envelope;
                resting = true;
            } else if (i < ahead) {
                for (; i < ahead; ++i) {
                    env[i] = envelope = detector.advance(peak[i], envelope);
                    g[i] = gain = fastStep(gain, t[i], miss);
                }
            } else {
                for (int32_t j = 0; j < ahead; ++j) env[j] = envelope = detector.advance(peak[j], envelope);
            }
        }
        for (; i < n; ++i) g[i] = gain = fastStep(gain, t[i], miss);
        if (ahead == kStage) {
            stageTargets(resting, targetsAt(next), kStage);
        } else if (ahead > 0) {
            stageTargets(resting, targetsAt(next), ahead);
        }
        if (next % kChunk == 0 || next == frames) {
            const int32_t start = (next - 1) / kChunk * kChunk;
            const float* ct = targetsAt(start);
            if (miss != 0) [[unlikely]] {
                gain = chunkStartGain;
                for (int32_t j = 0; j < next - start; ++j) gains[j] = gain = step(gain, ct[j]);
                miss = 0;
            } else if constexpr (Verify) {
                if (!stepsHold<WholeCheck>(step, chunkStartGain, ct, gains, next - start)) [[unlikely]] {
                    gain = mendSteps(step, fastStep, chunkStartGain, ct, gains, next - start);
                }
            }
            emit(start, gains, next - start);
            chunkStartGain = gain;
        }
    }
}

}  // namespace veskar
