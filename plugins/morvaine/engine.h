// Morvaine's audio processing: side-chain, detector, look-ahead, gain computer, output stage.
// Free of host types: it reads one Settings copy per block and owns the audio-thread state.
#pragma once

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "biquad.h"
#include "dynamics.h"
#include "fast_math.h"
#include "settings.h"
#include "short_curve.h"
#include "window_max.h"

namespace veskar::morvaine {

/** A sample as the chain takes it: non-finite values become silence, so that no NaN or
 *  infinity from the host reaches a memory. */
inline float finiteOrZero(float x) { return std::fabs(x) <= FLT_MAX ? x : 0.0f; }

/** The side-chain source with the denormal guard added. */
inline float guarded(float x) { return static_cast<float>(static_cast<double>(x) + kDenormalGuard); }

/** Largest side-chain magnitude the detector accepts; anything beyond (or a filter that ran
 *  away) clears the filters. 2^50 keeps every square and window sum finite. */
inline constexpr float kSideChainCeiling = 1125899906842624.0f;

/** The static curve's terms for a block, with the logarithm of the threshold gain. */
struct CurveLaw {
    StaticCurve c;
    double logThreshold;
    CurveLaw(const StaticCurve& curve, double logThresholdGain) : c(curve), logThreshold(logThresholdGain) {}
    explicit CurveLaw(const StaticCurve& curve) : CurveLaw(curve, logGuarded(curve.thresholdGain)) {}

    /**
     * Gain the static curve asks for at a level above kneeLowGain: the straight knee line in
     * dB, or the ratio line thresholdGain × (level / thresholdGain)^slope, divided by the
     * level. Both take one logarithm and one exponential (the power as
     * exp(slope × (ln level − ln thresholdGain)), the same in double precision but for the last
     * place), and the choice between them is made without a branch, so that consecutive levels
     * overlap in the processor.
     */
    float gain(float level) const { return gainOf(c, logThreshold, level); }

    /** gain() of the curve c whose threshold gain has the logarithm logThreshold. */
    static float gainOf(const StaticCurve& c, double logThreshold, float level) {
        const double lv = level;
        const double ln = logGuarded(lv);
        const bool knee = level < c.kneeHighGain;
        const float ld = static_cast<float>(ln * kDbPerLog);
        const double kneeArg = (static_cast<double>(c.kneeLowDb) +
                                (static_cast<double>(ld) - c.kneeLowDb) * static_cast<double>(c.kneeSlope)) *
                               kLogPerDb;
        const double ratioArg = static_cast<double>(c.slope) * (ln - logThreshold);
        const double e = expGuarded(knee ? kneeArg : ratioArg);
        const float kneeGain = static_cast<float>(e) / level;
        const float ratioGain = static_cast<float>(static_cast<double>(c.thresholdGain) * e / lv);
        return knee ? kneeGain : ratioGain;
    }

    /** gainOf for the short-block path, whose frames wait on it: shortCurveGain's shorter
     *  chain, gainOf itself where that is in doubt (rare, so the branch is predicted). */
    [[gnu::always_inline]] static inline float gainShort(const StaticCurve& c, double logThreshold, float level) {
        float g;
        if (shortCurveGain(c, logThreshold, level, g)) [[likely]] return g;
        return gainOf(c, logThreshold, level);
    }

#if defined(__SSE2__)
    /** gain() of two levels at once, operation for operation; out receives both. */
    void gain(float level0, float level1, float* out) const {
        const __m128 lf = _mm_set_ps(0.0f, 0.0f, level1, level0);
        const Pair lv{_mm_cvtps_pd(lf)};
        if (!logInRange(lv)) {
            out[0] = gain(level0);
            out[1] = gain(level1);
            return;
        }
        const Pair ln = logPair(lv);
        const __m128d knee = _mm_cmplt_pd(lv.v, _mm_set1_pd(c.kneeHighGain));
        const Pair ld{_mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(ln.v, _mm_set1_pd(kDbPerLog))))};
        const Pair low = splat<Pair>(c.kneeLowDb);
        const Pair kneeArg = (low + (ld - low) * splat<Pair>(c.kneeSlope)) * splat<Pair>(kLogPerDb);
        const Pair ratioArg = splat<Pair>(c.slope) * (ln - splat<Pair>(logThreshold));
        const Pair arg{_mm_or_pd(_mm_and_pd(knee, kneeArg.v), _mm_andnot_pd(knee, ratioArg.v))};
        if (!expInRange(arg)) {
            out[0] = gain(level0);
            out[1] = gain(level1);
            return;
        }
        const Pair e = expPair(arg);
        const __m128 kneeGain = _mm_div_ps(_mm_cvtpd_ps(e.v), lf);
        const __m128 ratioGain = _mm_cvtpd_ps(((splat<Pair>(c.thresholdGain) * e) / lv).v);
        const __m128 kneeF = _mm_cmplt_ps(lf, _mm_set1_ps(c.kneeHighGain));
        const __m128 g = _mm_or_ps(_mm_and_ps(kneeF, kneeGain), _mm_andnot_ps(kneeF, ratioGain));
        _mm_storel_pi(reinterpret_cast<__m64*>(out), g);
    }
#endif
};

/** The saturation's terms for a block: the sine's scale and the normaliser's reciprocal (a
 *  multiplication is much cheaper than a division, and the two agree to a unit in the last
 *  place of a double, far below the float the result is rounded to). */
struct SaturationLaw {
    double scale;    // π × saturationAmount
    double inverse;  // 1 / saturationNorm
    explicit SaturationLaw(const Settings& s) : scale(s.saturationScale), inverse(s.saturationInverse) {}

    /** One wet sample: limited to ±1, then the normalised sine. */
    float apply(float w) const {
        if (!(w > -1.0f)) w = -1.0f;
        if (!(w < 1.0f)) w = 1.0f;
        return static_cast<float>(sinGuarded(scale * w) * inverse);
    }
};

/**
 * The audio-thread state of one instance and the processing of a block. Held is the window
 * maximum (BlockMax; RescanMax gives the reference). Only the audio entries call it: the
 * resets that setParameter and suspend ask for arrive as serials in the Settings.
 */
template <class Held = BlockMax>
class Engine {
public:
    /** Frames per pass of the block-split path; sized for the stack-free scratch below. */
    static constexpr int32_t kChunk = 256;

    /** Blocks shorter than this run frame by frame (runFew): the passes' set-up would cost
     *  more than they save. Measured: one and two frames are cheaper frame by frame, three and
     *  more in passes (the per-frame chain is bound by its latency, about 85 ns a frame, the
     *  passes overlap the frames). */
    static constexpr int32_t kFewFrames = 3;

    /** Runs one block: the resets asked for, then every frame, then the state guard. */
    template <Output O>
    [[gnu::always_inline]] inline void process(const Settings& s, const float* const* in, float* const* out,
                                               int32_t frames) {
#if defined(__SSE2__)
        // A block of one or two frames with nothing to set up goes straight to runFew, which
        // finishes it, with no frame of this function around the call: the cost of a call.
        if (frames > 0 && frames < kFewFrames && s.hostValuesInRange && unchanged(s)) [[likely]] {
            runFew<O>(s, in, out, frames);
            return;
        }
#endif
        processBlock<O>(s, in, out, frames);
    }

    /** process() of any block. */
    template <Output O>
    [[gnu::noinline]] void processBlock(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        if (frames <= 0) return;
        if (!unchanged(s)) beginBlock(s);
        // Host values outside 0..1 can make working values that are not finite, and samples
        // beyond the side-chain's ceiling infinite products; blocks of fewer than four frames
        // then take the per-frame reference, which decides what the outputs become, down to
        // the sign of a NaN.
        const int32_t passesFrom = s.hostValuesInRange ? kFewFrames : 4;
        if ((s.feedMode == 0.0f || s.feedMode == 2.0f) && frames >= passesFrom) {
            if (lanesLive_) lanesToMemory();
            runChunks<O>(s, in, out, frames);
        } else {
            // The source depends on the last frame, or the frames are too few.
#if defined(__SSE2__)
            if (s.hostValuesInRange) {
                runFew<O>(s, in, out, frames);  // endBlock included
                return;
            }
            if (lanesLive_) lanesToMemory();
            runFrames<O>(s, in, out, frames);
#else
            runFrames<O>(s, in, out, frames);
#endif
        }
        endBlock();
    }

    /** The plain per-frame reference of process (same resets, same guard). */
    template <Output O>
    void processReference(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        if (frames <= 0) return;
        if (lanesLive_) lanesToMemory();
        beginBlock(s);
        runFrames<O>(s, in, out, frames);
        endBlock();
    }

    /** The vector kernels beyond SSE2: 256-bit (AVX2), 512-bit (AVX-512F) where the processor
     *  has them, the narrower ones for what a group leaves over. */
    enum class Wide { None, Avx2, Avx512 };

    /** The widest kernels this processor runs. */
    static Wide widest() {
        if (!cpuHasAvx2Fma()) return Wide::None;
        // F alone would not do: the 512-bit kernels are built for F, VL, BW and DQ.
        if (cpuHasAvx512()) return Wide::Avx512;
        return Wide::Avx2;
    }

    /** Runs kernels no wider than most (tests compare each width). Results are the same at every width. */
    void useWide(Wide most) { wide_ = std::min(most, widest()); }
    Wide wide() const { return wide_; }

    float currentGain() const { return currentGain_; }
    float targetGain() const { return targetGain_; }
    float envelope() const { return envelope_; }
    float aboveCounter() const { return aboveCounter_; }
    float belowCounter() const { return belowCounter_; }
    float heldMax() const { return held_.heldMax; }
    float rmsSum() const { return rmsSum_; }
    int32_t holdCounter() const { return held_.holdCounter; }

private:
    /** The windows in use: lengths fitted to the buffers of this block's copy. */
    struct Windows {
        float* rms = nullptr;
        uint32_t rmsN = 0;
        double rmsInverse = 1.0;  // 1 / rmsN
        float* delayed0 = nullptr;
        float* delayed1 = nullptr;
        float* levels = nullptr;
        uint32_t* suffix = nullptr;
        uint32_t lookN = 0;
    };

    static Windows windowsOf(const Settings& s) {
        Windows w;
        w.rms = s.buffers.rms;
        w.rmsN = s.buffers.rms != nullptr ? std::min(s.rmsLength, s.buffers.rmsCapacity) : 0;
        w.rmsInverse = s.rmsInverse;  // rmsN is rmsLength whenever the window runs
        w.delayed0 = s.buffers.delayed0;
        w.delayed1 = s.buffers.delayed1;
        w.levels = s.buffers.levels;
        w.suffix = s.buffers.suffix;
        const bool haveLook = s.buffers.delayed0 != nullptr && s.buffers.delayed1 != nullptr &&
                              s.buffers.levels != nullptr && s.buffers.suffix != nullptr;
        w.lookN = haveLook ? std::min(s.lookAheadLength, s.buffers.lookAheadCapacity) : 0;
        return w;
    }

    void clearRms(const Windows& w) {
        if (w.rmsN > 0) std::memset(w.rms, 0, sizeof(float) * w.rmsN);
        rmsIndex_ = 0;
        rmsSum_ = 0.0f;
    }

    void clearLookAhead(const Windows& w) {
        if (w.lookN > 0) {
            std::memset(w.delayed0, 0, sizeof(float) * w.lookN);
            std::memset(w.delayed1, 0, sizeof(float) * w.lookN);
            std::memset(w.levels, 0, sizeof(float) * w.lookN);
            held_.restart(w.suffix, w.lookN);
        }
        writeIndex_ = 0;
    }

    void clearFilters() {
        for (auto& section : memory_) section[0] = section[1] = BiquadMemory{};
        std::memset(lanes_, 0, sizeof(lanes_));
    }

    /**
     * Whether a block's copy asks for nothing beginBlock would do: every reset serial as the last
     * block found it. The buffers and window lengths change only together with a serial (a
     * window's, or suspend's), so the windows of the last block still hold.
     */
    bool unchanged(const Settings& s) const {
#if defined(__SSE2__)
        // The first four serials as one vector each side: the Settings hold them in a row.
        static_assert(std::is_standard_layout_v<Settings> &&
                      offsetof(Settings, gainSerial) == offsetof(Settings, suspendSerial) + 4 &&
                      offsetof(Settings, counterSerial) == offsetof(Settings, suspendSerial) + 8 &&
                      offsetof(Settings, rmsSerial) == offsetof(Settings, suspendSerial) + 12);
        const __m128i now = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(reinterpret_cast<const char*>(&s) + offsetof(Settings, suspendSerial)));
        const __m128i seen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seen_.first));
        const bool same = _mm_movemask_epi8(_mm_cmpeq_epi32(now, seen)) == 0xffff;
        return same && s.lookAheadSerial == seen_.lookAhead && primed_;
#else
        const uint32_t differ =
            (s.suspendSerial ^ seen_.first[Seen::suspend]) | (s.gainSerial ^ seen_.first[Seen::gain]) |
            (s.counterSerial ^ seen_.first[Seen::counter]) | (s.rmsSerial ^ seen_.first[Seen::rms]) |
            (s.lookAheadSerial ^ seen_.lookAhead);
        return differ == 0 && primed_;
#endif
    }

    void beginBlock(const Settings& s) {
        primed_ = true;
        win_ = windowsOf(s);
        // A faint envelope's level lies at or below 2^-23 in "COMP" (EnvelopeLaw::faint), so at
        // or below the knee's low end (2^-23 at least for host values in range, still checked);
        // where only the gain computer reads the level, the short-block path then skips it.
        faintIsQuiet_ = envelopeRuns(s) && modeOf(s) == Mode::Comp && win_.rmsN <= 1 && win_.lookN <= 1 &&
                        s.curve.kneeLowGain >= 0x1p-23f;
        few_ = FewPlan::of(s);
        if (s.suspendSerial != seen_.first[Seen::suspend]) {
            seen_.first[Seen::suspend] = s.suspendSerial;
            clearFilters();
            held_.holdCounter = 0;  // heldMax stays
            clearRms(win_);
            clearLookAhead(win_);
            seen_.first[Seen::rms] = s.rmsSerial;
            seen_.lookAhead = s.lookAheadSerial;
            envelope_ = 0.0f;
            targetGain_ = 1.0f;
            currentGain_ = 1.0f;
            belowCounter_ = 0.0f;
        }
        if (s.rmsSerial != seen_.first[Seen::rms]) {
            seen_.first[Seen::rms] = s.rmsSerial;
            clearRms(win_);
        }
        if (s.lookAheadSerial != seen_.lookAhead) {
            seen_.lookAhead = s.lookAheadSerial;
            clearLookAhead(win_);
        }
        if (s.gainSerial != seen_.first[Seen::gain]) {
            seen_.first[Seen::gain] = s.gainSerial;
            targetGain_ = 1.0f;
            currentGain_ = 1.0f;
        }
        if (s.counterSerial != seen_.first[Seen::counter]) {
            seen_.first[Seen::counter] = s.counterSerial;
            aboveCounter_ = 0.0f;
            belowCounter_ = 0.0f;
        }
        // Every length change comes with a reset request; these only keep indices in range.
        if (rmsIndex_ >= win_.rmsN) rmsIndex_ = 0;
        if (writeIndex_ >= win_.lookN) writeIndex_ = 0;
    }

    /** Non-finite state can only come from non-finite working values (host values far outside
     *  0..1); it is cleared so that the chain recovers once the values are sane again. */
    void endBlock() {
#if defined(__SSE2__)
        // x − x is 0 for every finite x and NaN otherwise: one test first, as nearly every
        // block finds every value finite.
        const __m128 a = _mm_setr_ps(envelope_, rmsSum_, held_.heldMax, currentGain_);
        const __m128 b = _mm_setr_ps(targetGain_, wet0_, wet1_, 0.0f);
        const __m128 d = _mm_or_ps(_mm_sub_ps(a, a), _mm_sub_ps(b, b));
        if (_mm_movemask_ps(_mm_cmpneq_ps(d, _mm_setzero_ps())) == 0) return;
#endif
        if (!std::isfinite(envelope_)) envelope_ = 0.0f;
        if (!std::isfinite(rmsSum_)) clearRms(win_);
        if (!std::isfinite(held_.heldMax)) held_.heldMax = 0.0f;
        if (!std::isfinite(currentGain_)) currentGain_ = 1.0f;
        if (!std::isfinite(targetGain_)) targetGain_ = 1.0f;
        if (!std::isfinite(wet0_)) wet0_ = 0.0f;
        if (!std::isfinite(wet1_)) wet1_ = 0.0f;
    }

    /** The side-chain source of one frame, the denormal guard added; x0, x1 are the frame's
     *  main samples. */
    void source(const Settings& s, float x0, float x1, float sc2, float sc3, float& s0, float& s1) const {
        if (s.feedMode == 0.0f) {
            s0 = guarded(x0);
            s1 = guarded(x1);
        } else if (s.feedMode == 1.0f) {
            s0 = guarded(wet0_);
            s1 = guarded(wet1_);
        } else if (s.feedMode == 2.0f) {
            s0 = guarded(finiteOrZero(sc2));
            s1 = guarded(finiteOrZero(sc3));
        } else {
            s0 = sideChain0_;
            s1 = sideChain1_;
        }
    }

    /** The side-chain sections of one frame. A result that is not finite, or beyond the
     *  ceiling, clears every section and reads as silence. */
    void filter(const Settings& s, float& s0, float& s1) {
        if (s.lowPassRaw < 1.0f) {
            s0 = runSection(s.lowPass, memory_[0][0], s0);
            s1 = runSection(s.lowPass, memory_[0][1], s1);
        }
        if (gainSectionRuns(s.peaking)) {
            s0 = runSection(s.peaking, memory_[1][0], s0);
            s1 = runSection(s.peaking, memory_[1][1], s1);
        }
        if (s.highPassRaw > 0.0f) {
            s0 = runHighPassSection(s.highPass, memory_[2][0], s0);
            s1 = runHighPassSection(s.highPass, memory_[2][1], s1);
        }
        if (!(std::fabs(s0) <= kSideChainCeiling && std::fabs(s1) <= kSideChainCeiling)) {
            clearFilters();
            s0 = 0.0f;
            s1 = 0.0f;
        }
        sideChain0_ = s0;
        sideChain1_ = s1;
    }

    /** Whether the envelope runs: "COMP", "LIMIT" (and larger modes) while listening to "OUT". */
    static bool envelopeRuns(const Settings& s) { return s.detectorMode >= 1.0f && s.listenMode == 0.0f; }

    /** What the envelope makes of the smoothed peak: "COMP", "LIMIT", or the peak itself. */
    enum class Mode { Comp, Limit, Peak };
    static Mode modeOf(const Settings& s) {
        return s.detectorMode == 1.0f ? Mode::Comp : s.detectorMode == 2.0f ? Mode::Limit : Mode::Peak;
    }

    /** The envelope's terms, copied out of the settings so that they stay in registers. */
    struct EnvelopeLaw {
        double in, feedback;  // detectorIn, detectorFeedback
        explicit EnvelopeLaw(const Settings& s) : in(s.detector.detectorIn), feedback(s.detector.detectorFeedback) {}

        /** The envelope step of one frame: the level the detector mode makes of the peak p. */
        template <Mode M>
        float level(float p, float& envelope) const {
            step(p, envelope);
            return finish<M>(p, envelope);
        }

        /** The envelope's recurrence on the peak p (a float's value). */
        void step(double p, float& envelope) const {
            // From 2^-40 up the guard is below half a unit in the last place of the double sum,
            // so adding it changes nothing; skipping it there shortens the recurrence.
            const double sum = in * p - feedback * envelope;
            envelope = static_cast<float>(std::fabs(sum) >= 0x1p-40 ? sum : sum + kDenormalGuard);
        }

        /** step() without the guard, for a caller that checks afterwards that every sum stayed
         *  clear of it (from 2^-40 up the two are the same). */
        void stepClear(double p, float& envelope) const { envelope = static_cast<float>(in * p - feedback * envelope); }

        /** The level of the detector mode from the peak p and the smoothed peak sm. */
        template <Mode M>
        static float ofMode(float p, float sm) {
            if constexpr (M == Mode::Comp) return sm;
            if constexpr (M == Mode::Limit) return sm > p ? sm : p;
            return p;
        }

        /** Whether the envelope is below 2^-46, as digital silence leaves it: its level in
         *  "COMP" (finish) then lies at or below 2^-23. */
        static bool faint(float envelope) { return envelope < 0x1p-46f; }

        /** The level of the detector mode from the peak p and the envelope step() left. */
        template <Mode M>
        static float finish(float p, float envelope) {
            // sqrt(envelope − guard) rounded to float. From 2^-46 up the guard vanishes when it
            // is subtracted in double, and the float square root of a float is the double one
            // rounded, so the single-precision instruction gives the same result, much faster.
            float sm = envelope >= 0x1p-46f ? std::sqrt(envelope)
                                            : static_cast<float>(std::sqrt(static_cast<double>(envelope) - kDenormalGuard));
            sm = sm > 0.0f ? sm : 0.0f;  // a NaN envelope (NaN smoothing) reads as silence
            return ofMode<M>(p, sm);
        }
        static float finish(Mode m, float p, float envelope) {
            if (m == Mode::Comp) return finish<Mode::Comp>(p, envelope);
            if (m == Mode::Limit) return finish<Mode::Limit>(p, envelope);
            return finish<Mode::Peak>(p, envelope);
        }
        float level(Mode m, float p, float& envelope) const {
            step(p, envelope);
            return finish(m, p, envelope);
        }
    };

    /** The RMS window step of one frame; returns the sum before it is rounded for storage. */
    static double rmsStep(float level, float* buffer, uint32_t n, uint32_t& index, float& sum) {
        double d = static_cast<double>(sum) - buffer[index];
        d = d > 0.0 ? d : 0.0;  // never below zero (NaN included)
        return rmsPush(d, level, buffer, n, index, sum);
    }

    /** The rest of the RMS window step, from the sum less the oldest square, clamped. */
    static double rmsPush(double d, float level, float* buffer, uint32_t n, uint32_t& index, float& sum) {
        const float square = level * level;
        buffer[index] = square;
        const double next = d + square;
        sum = static_cast<float>(next);
        index = index + 1 == n ? 0 : index + 1;
        return next;
    }

    /** sqrt(sum / n) rounded to float; multiplying by 1 / n (a double) instead of dividing
     *  differs by at most a unit in the last place of the double, far below the float. */
    static float rmsLevel(double sum, double inverseN) { return static_cast<float>(std::sqrt(sum * inverseN)); }

    /** Peak, envelope and RMS window of one frame. */
    float frontLevel(const Settings& s, float s0, float s1) {
        const float p0 = std::fabs(s0);
        const float p1 = std::fabs(s1);
        const float p = p0 > p1 ? p0 : p1;
        float level = envelopeRuns(s) ? EnvelopeLaw(s).level(modeOf(s), p, envelope_) : p;
        if (win_.rmsN > 1) level = rmsLevel(rmsStep(level, win_.rms, win_.rmsN, rmsIndex_, rmsSum_), win_.rmsInverse);
        return level;
    }

    /** The look-ahead of one frame: stores the frame, replaces x0, x1 by the samples of n − 1
     *  frames ago and returns the window maximum. */
    float lookAhead(const Settings& s, float s0, float s1, float& x0, float& x1, float level) {
        const uint32_t n = win_.lookN;
        const uint32_t w = writeIndex_;
        if (s.listenMode == 0.0f) {
            win_.delayed0[w] = x0;
            win_.delayed1[w] = x1;
        } else {
            win_.delayed0[w] = s0;
            win_.delayed1[w] = s1;
        }
        win_.levels[w] = level;
        const uint32_t wn = w + 1 == n ? 0 : w + 1;
        writeIndex_ = wn;
        x0 = win_.delayed0[wn];
        x1 = win_.delayed1[wn];
        return held_.push(win_.levels, win_.suffix, n, w, wn);
    }

    /** The gain computer's terms, copied out of the settings so that they stay in registers. */
    struct GainLaw {
        float hold, kneeLowGain, attackCoef, attackShape, releaseCoef, releaseShape;
        bool steady;  // a gain at its target stays there (releaseHoldsTarget)
        GainLaw(const Settings& s, bool allowSteady)
            : hold(s.attackStartSamples), kneeLowGain(s.curve.kneeLowGain), attackCoef(s.attackCoef),
              attackShape(s.attackShape), releaseCoef(s.releaseCoef), releaseShape(s.releaseShape),
              steady(allowSteady && releaseHoldsTarget(s)) {}
    };

    /** The gain computer's state: attack-start counters, target and smoothed gain. */
    struct GainState {
        float above, below, targetGain, current;

        /** Counters and target gain of one frame; curve is called only when it applies. */
        template <class Curve>
        void target(const GainLaw& law, float level, Curve&& curve) {
            counters(law, level, curve);
            // At its target the gain stays unless the release law can move it off (a release
            // coefficient outside its normal range); skipping the step then changes nothing.
            if (!(current == targetGain && law.steady)) {
                current = smoothGain(current, targetGain, law.attackCoef, law.attackShape, law.releaseCoef,
                                     law.releaseShape);
            }
        }

        /** The counters and the target gain of target(), without the smoothing. */
        template <class Curve>
        void counters(const GainLaw& law, float level, Curve&& curve) {
            if (above > 0.0f) above += 1.0f;
            if (!(level > law.kneeLowGain)) {
                targetGain = 1.0f;
                below += 1.0f;
                if (below > law.hold) above = 0.0f;
            } else {
                below = 0.0f;
                if (!(above > 0.0f)) above += 1.0f;
                if (above > law.hold) targetGain = curve();
            }
        }
    };

    /** Whether a gain equal to its target stays there: the release step from the target
     *  overshoots it (LOG coefficient in [0, 1), LIN coefficient not negative) or does nothing. */
    static bool releaseHoldsTarget(const Settings& s) {
        if (s.releaseShape == 0.0f) return s.releaseCoef >= 0.0f && s.releaseCoef < 1.0f;
        if (s.releaseShape == 1.0f) return s.releaseCoef >= 0.0f;
        return true;
    }

    /**
     * One frame's smoothing of the gain towards target, as GainState::target does it, where
     * previous is the frame before's target. Nearly always the gain has just reached that target
     * (it follows the target closely, or rests at 1): the step is then taken from previous, so
     * that it does not wait for the gain, on a branch that long runs make predictable; LOG
     * shapes take it without the branch between attack and release. The same bits give the
     * same step (a gain of −0 against a target of +0 does not).
     */
    [[gnu::always_inline]] static inline float follow(const GainLaw& law, bool log, float current, float previous,
                                                      float target) {
        if (std::bit_cast<uint32_t>(current) == std::bit_cast<uint32_t>(previous)) [[likely]] {
            if (previous == target && law.steady) return previous;
            return log ? smoothGainLog(previous, target, law.attackCoef, law.releaseCoef)
                       : smoothGain(previous, target, law.attackCoef, law.attackShape, law.releaseCoef,
                                    law.releaseShape);
        }
        if (current == target && law.steady) return current;
        return smoothGain(current, target, law.attackCoef, law.attackShape, law.releaseCoef, law.releaseShape);
    }

    GainState gain() const { return {aboveCounter_, belowCounter_, targetGain_, currentGain_}; }
    void setGain(const GainState& g) {
        aboveCounter_ = g.above;
        belowCounter_ = g.below;
        targetGain_ = g.targetGain;
        currentGain_ = g.current;
    }

#if defined(__SSE2__)
    /** Two floats in the low lanes. */
    static __m128 lanePair(float a, float b) { return _mm_unpacklo_ps(_mm_set_ss(a), _mm_set_ss(b)); }
    static float lane1(__m128 v) { return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1)); }

    /** finiteOrZero of each lane. */
    static __m128 finiteLanes(__m128 x) {
        const __m128 abs = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
        return _mm_and_ps(x, _mm_cmple_ps(abs, _mm_set1_ps(FLT_MAX)));
    }

    /** guarded() of each lane. */
    static __m128 guardedLanes(__m128 x) { return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(x), _mm_set1_pd(kDenormalGuard))); }

    static __m128d magnitudes(__m128d v) { return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL))); }

    /** guardedLanes() of the low lanes, as doubles. From 2^-50 up the guard is far below half a
     *  unit in the last place of the float, so such a sample is its own guarded value; a branch,
     *  not a select, lets the sections start on the samples without waiting for the guard's
     *  conversions (audio nearly always takes it, digital silence never). */
    static __m128d guardedPair(__m128 x) {
        const __m128d d = _mm_cvtps_pd(x);
        if (_mm_movemask_pd(_mm_cmpge_pd(magnitudes(d), _mm_set1_pd(0x1p-50))) == 3) [[likely]] {
            return d;
        }
        return _mm_cvtps_pd(guardedLanes(x));
    }

    /** runSection of both channels at once on the lanes m of a section (x1, x2, y1, y2), its
     *  coefficients read from memory; x the inputs. Returns the outputs, rounded to float. */
    static __m128d laneSection(const LaneCoefs& c, double (&m)[4][2], __m128d x) {
        const __m128d x1 = _mm_load_pd(m[0]), x2 = _mm_load_pd(m[1]), y1 = _mm_load_pd(m[2]), y2 = _mm_load_pd(m[3]);
        __m128d acc = _mm_mul_pd(_mm_load_pd(c.b0), x);
        acc = _mm_add_pd(acc, _mm_mul_pd(_mm_load_pd(c.b1), x1));
        acc = _mm_add_pd(acc, _mm_mul_pd(_mm_load_pd(c.b2), x2));
        acc = _mm_sub_pd(acc, _mm_mul_pd(_mm_load_pd(c.a1), y1));
        acc = _mm_sub_pd(acc, _mm_mul_pd(_mm_load_pd(c.a2), y2));
        const __m128d y = _mm_cvtps_pd(_mm_cvtpd_ps(acc));
        _mm_store_pd(m[1], x1);
        _mm_store_pd(m[0], x);
        _mm_store_pd(m[3], y1);
        _mm_store_pd(m[2], y);
        return y;
    }

    /** EnvelopeLaw::finish's smoothed peak for one frame: from 2^-46 up its square root is
     *  positive, so only the other branch, away from the chain audio takes, clears what is not. */
    static float smoothedPeak(float envelope) {
        if (envelope >= 0x1p-46f) [[likely]] return std::sqrt(envelope);
        const float sm = static_cast<float>(std::sqrt(static_cast<double>(envelope) - kDenormalGuard));
        return sm > 0.0f ? sm : 0.0f;  // a NaN envelope (NaN smoothing) reads as silence
    }

    /** rmsStep, its clamp at zero (NaN included) as one maximum instruction, operand order kept. */
    static double rmsStepFew(float level, float* buffer, uint32_t n, uint32_t& index, float& sum) {
        const double d = _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(static_cast<double>(sum) - buffer[index]), _mm_setzero_pd()));
        return rmsPush(d, level, buffer, n, index, sum);
    }

    /**
     * What the short-block path does with a block's copy, as bits of one word worked out by
     * beginBlock (every change of the settings comes with a reset serial, so a block that skips
     * it has the plan of the last), so that each frame tests a bit where it would compare a
     * setting (a float, with its NaN case) again. The sections still test their own settings:
     * measured, taking those from the plan made a 1-frame call about 3 ns dearer.
     */
    struct FewPlan {
        enum : uint32_t {
            kFeedMain = 1u << 0,       // feedMode "FF": the main pair
            kFeedSide = 1u << 1,       // "SIDE": the side-chain pair
            kFeedWet = 1u << 2,        // the last frame's wet pair; none of the three: the last side-chain
            kEnvelope = 1u << 3,       // envelopeRuns
            kComp = 1u << 4,           // modeOf, where the envelope runs
            kLimit = 1u << 5,
            kLogShapes = 1u << 6,      // attack and release both LOG: smoothGainLog, a select between them
            kListenOut = 1u << 7,     // listenMode "OUT": the output stage
            kSaturation = 1u << 8,    // saturation active, its scale within the sine's domain
            kSaturationWide = 1u << 9,  // saturation active, beyond it
        };
        static uint32_t of(const Settings& s) {
            uint32_t p = 0;
            if (s.feedMode == 0.0f) {
                p |= kFeedMain;
            } else if (s.feedMode == 2.0f) {
                p |= kFeedSide;
            } else if (s.feedMode == 1.0f) {
                p |= kFeedWet;
            }
            if (envelopeRuns(s)) {
                p |= kEnvelope;
                const Mode m = modeOf(s);
                if (m == Mode::Comp) p |= kComp;
                if (m == Mode::Limit) p |= kLimit;
            }
            if (s.attackShape == 0.0f && s.releaseShape == 0.0f) p |= kLogShapes;
            if (s.listenMode == 0.0f) p |= kListenOut;
            if (s.saturation.active()) {
                const SaturationLaw law(s);
                p |= law.scale >= -detail::kSinDomain && law.scale <= detail::kSinDomain ? kSaturation : kSaturationWide;
            }
            return p;
        }
    };

    /**
     * One frame of runFrames, operation for operation, for blocks too short for the passes:
     * both channels of the sources, the side-chain sections and the output stage in the two
     * lanes of one register, the sections' memories in lanes_ and their coefficients read from
     * the settings' lane copies. The settings are read where they are used, so that a block of
     * one frame does no set-up it does not need.
     */
    template <Output O>
    [[gnu::always_inline]] inline void fewFrame(const Settings& s, const float* const* in, float* const* out, int32_t i) {
        __m128 x = finiteLanes(lanePair(in[0][i], in[1][i]));
        // The side-chain as doubles holding floats' values: the guarded source, then each
        // section's output, so that the chain converts only where the reference rounds.
        const uint32_t plan = few_;
        __m128d v;
        if (plan & FewPlan::kFeedMain) {
            v = guardedPair(x);
        } else if (plan & FewPlan::kFeedSide) {
            v = guardedPair(finiteLanes(lanePair(in[2][i], in[3][i])));
        } else if (plan & FewPlan::kFeedWet) {
            v = guardedPair(lanePair(wet0_, wet1_));
        } else {
            v = _mm_cvtps_pd(lanePair(sideChain0_, sideChain1_));
        }
        if (s.lowPassRaw < 1.0f) v = laneSection(s.lowPassLanes, lanes_[0], v);
        if (gainSectionRuns(s.peaking)) v = laneSection(s.peakingLanes, lanes_[1], v);
        if (s.highPassRaw > 0.0f) {
            v = laneSection(s.highPassLanes, lanes_[2], v);
            _mm_store_pd(lanes_[2][2], roundToFloat(_mm_add_pd(v, _mm_set1_pd(1e-30))));  // runHighPassSection's guard
        }
        __m128d mag = magnitudes(v);
        if ((_mm_movemask_pd(_mm_cmpnle_pd(mag, _mm_set1_pd(kSideChainCeiling))) & 3) != 0) {
            clearFilters();
            v = mag = _mm_setzero_pd();
        }
        const __m128 side = _mm_cvtpd_ps(v);
        sideChain0_ = _mm_cvtss_f32(side);
        sideChain1_ = lane1(side);

        // Peak, envelope and RMS window (frontLevel), look-ahead, gain computer.
        const double pd = _mm_cvtsd_f64(_mm_max_sd(mag, _mm_unpackhi_pd(mag, mag)));
        const float p = static_cast<float>(pd);
        float level = p;
        if (plan & FewPlan::kEnvelope) {
            const EnvelopeLaw law(s);
            law.step(pd, envelope_);
            // 0 stands in for a level at or below the knee's low end that nothing else reads
            // (faintIsQuiet_), so that silence does not wait for the square root.
            if (faintIsQuiet_ && EnvelopeLaw::faint(envelope_)) {
                level = 0.0f;
            } else if (plan & FewPlan::kComp) {
                level = smoothedPeak(envelope_);
            } else if (plan & FewPlan::kLimit) {
                const float sm = smoothedPeak(envelope_);
                level = sm > p ? sm : p;
            } else {
                level = p;
            }
        }
        if (win_.rmsN > 1) level = rmsLevel(rmsStepFew(level, win_.rms, win_.rmsN, rmsIndex_, rmsSum_), win_.rmsInverse);
        if (win_.lookN > 1) {
            float x0 = _mm_cvtss_f32(x), x1 = lane1(x);
            level = lookAhead(s, sideChain0_, sideChain1_, x0, x1, level);
            x = lanePair(x0, x1);
        }
        GainState g = gain();
        g.counters(GainLaw(s, false), level, [&] { return CurveLaw::gainShort(s.curve, s.logThresholdGain, level); });
        if (plan & FewPlan::kLogShapes) {
            g.current = smoothGainLog(g.current, g.targetGain, s.attackCoef, s.releaseCoef);
        } else {
            g.current = smoothGain(g.current, g.targetGain, s.attackCoef, s.attackShape, s.releaseCoef, s.releaseShape);
        }
        setGain(g);

        __m128 o;
        if (plan & FewPlan::kListenOut) {
            __m128 w = _mm_mul_ps(_mm_mul_ps(x, _mm_set1_ps(g.current)), _mm_set1_ps(s.outputFactor));
            if (plan & FewPlan::kSaturation) {
                const SaturationLaw law(s);
                w = _mm_min_ps(_mm_max_ps(w, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));  // apply()'s limits
                const Pair arg{_mm_mul_pd(_mm_set1_pd(law.scale), _mm_cvtps_pd(w))};
                w = _mm_cvtpd_ps(_mm_mul_pd(sinPair(arg).v, _mm_set1_pd(law.inverse)));
            } else if (plan & FewPlan::kSaturationWide) {
                const SaturationLaw law(s);
                w = lanePair(law.apply(_mm_cvtss_f32(w)), law.apply(lane1(w)));
            }
            wet0_ = _mm_cvtss_f32(w);
            wet1_ = lane1(w);
            o = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(s.dryGain), x), w);
        } else {
            wet0_ = _mm_cvtss_f32(x);
            wet1_ = lane1(x);
            o = side;
        }
        store<O>(out[0][i], _mm_cvtss_f32(o));
        store<O>(out[1][i], lane1(o));
    }

    /** Whether every sample of the block's main pair lies within the side-chain's ceiling, and
     *  of its side-chain pair where the feed reads it (sideChain, "SIDE"); no other feed reads
     *  the side-chain inputs, on either path. */
    static bool moderate(const float* const* in, bool sideChain, int32_t frames) {
        auto within = [frames](const float* x) {
            bool all = true;
            for (int32_t i = 0; i < frames; ++i) all &= std::fabs(x[i]) <= kSideChainCeiling;
            return all;
        };
        return within(in[0]) && within(in[1]) && (!sideChain || (within(in[2]) && within(in[3])));
    }

    /** moderate() of a block of one frame, on the lanes of one register. */
    static bool moderateFrame(const float* const* in, bool sideChain) {
        auto within = [](const float* a, const float* b) {
            const __m128 mag = _mm_and_ps(lanePair(*a, *b), _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
            return (_mm_movemask_ps(_mm_cmple_ps(mag, _mm_set1_ps(kSideChainCeiling))) & 3) == 3;
        };
        return within(in[0], in[1]) && (!sideChain || within(in[2], in[3]));
    }

    /**
     * runFrames and endBlock for blocks too short for the passes, and for the feeds that need
     * the last frame: in the AVX2 encoding where the processor has it (three-operand
     * instructions need no copies), the same operations either way. A block whose samples are
     * not all moderate() takes the per-frame reference (fewFallback).
     */
    template <Output O>
    void runFew(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        if (!lanesLive_) lanesFromMemory();
        if (wide_ != Wide::None) return runFewAvx2<O>(s, in, out, frames);
        return runFewSse2<O>(s, in, out, frames);
    }

    // Each build has everything it calls inlined into it (flatten), so that no helper is left
    // out of line in the other encoding.
    template <Output O>
    __attribute__((target("avx2"), flatten)) void runFewAvx2(const Settings& s, const float* const* in,
                                                              float* const* out, int32_t frames) {
        runFewFrames<O>(s, in, out, frames);
    }

    template <Output O>
    __attribute__((flatten)) void runFewSse2(const Settings& s, const float* const* in, float* const* out,
                                            int32_t frames) {
        runFewFrames<O>(s, in, out, frames);
    }

    template <Output O>
    [[gnu::always_inline]] inline void runFewFrames(const Settings& s, const float* const* in, float* const* out,
                                                    int32_t frames) {
        const bool sideChain = (few_ & FewPlan::kFeedSide) != 0;
        if (frames == 1) {
            if (!moderateFrame(in, sideChain)) [[unlikely]] return fewFallback<O>(s, in, out, frames);
            fewFrame<O>(s, in, out, 0);
        } else {
            if (!moderate(in, sideChain, frames)) [[unlikely]] return fewFallback<O>(s, in, out, frames);
            for (int32_t i = 0; i < frames; ++i) fewFrame<O>(s, in, out, i);
        }
        endBlock();  // here, where the values just computed are still in registers
    }

    /** A short block with samples beyond the side-chain's ceiling: the per-frame reference. */
    template <Output O>
    [[gnu::noinline, gnu::cold]] void fewFallback(const Settings& s, const float* const* in, float* const* out,
                                                  int32_t frames) {
        lanesToMemory();
        runFrames<O>(s, in, out, frames);
        endBlock();
    }
#endif

    /** The sections' memories as the short-block path holds them: per section x1, x2, y1, y2,
     *  each for both channels (channel 0 first), as doubles. While lanesLive_, these and not
     *  memory_ are the sections' state. */
    alignas(16) double lanes_[3][4][2]{};
    bool lanesLive_ = false;

    void lanesFromMemory() {
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 2; ++c) {
                lanes_[k][0][c] = memory_[k][c].x1;
                lanes_[k][1][c] = memory_[k][c].x2;
                lanes_[k][2][c] = memory_[k][c].y1;
                lanes_[k][3][c] = memory_[k][c].y2;
            }
        }
        lanesLive_ = true;
    }

    /** The lanes back into memory_, for the paths that read it. */
    void lanesToMemory() {
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 2; ++c) {
                memory_[k][c].x1 = static_cast<float>(lanes_[k][0][c]);
                memory_[k][c].x2 = static_cast<float>(lanes_[k][1][c]);
                memory_[k][c].y1 = static_cast<float>(lanes_[k][2][c]);
                memory_[k][c].y2 = static_cast<float>(lanes_[k][3][c]);
            }
        }
        lanesLive_ = false;
    }

    /** Every stage frame by frame, as the chain is defined. */
    template <Output O>
    void runFrames(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        const float* in0 = in[0];
        const float* in1 = in[1];
        const float* in2 = in[2];
        const float* in3 = in[3];
        float* out0 = out[0];
        float* out1 = out[1];
        const CurveLaw curveLaw(s.curve, s.logThresholdGain);
        for (int32_t i = 0; i < frames; ++i) {
            float x0 = finiteOrZero(in0[i]);
            float x1 = finiteOrZero(in1[i]);
            float s0, s1;
            source(s, x0, x1, in2[i], in3[i], s0, s1);
            filter(s, s0, s1);
            float level = frontLevel(s, s0, s1);
            if (win_.lookN > 1) level = lookAhead(s, s0, s1, x0, x1, level);
            GainState state = gain();
            state.target(GainLaw(s, false), level, [&] { return curveLaw.gain(level); });
            setGain(state);
            const float g = currentGain_;
            float o0, o1;
            if (s.listenMode == 0.0f) {
                float w0 = x0 * g * s.outputFactor;
                float w1 = x1 * g * s.outputFactor;
                if (s.saturation.active()) {
                    const SaturationLaw law(s);
                    w0 = law.apply(w0);
                    w1 = law.apply(w1);
                }
                wet0_ = w0;
                wet1_ = w1;
                o0 = s.dryGain * x0 + w0;
                o1 = s.dryGain * x1 + w1;
            } else {
                wet0_ = x0;
                wet1_ = x1;
                o0 = s0;
                o1 = s1;
            }
            store<O>(out0[i], o0);
            store<O>(out1[i], o1);
        }
    }

    /**
     * The same chain in passes over chunks of frames, for the feeds whose source does not
     * depend on the chain's own past ("FF" and "SIDE"): sources; side-chain, envelope and RMS
     * window; look-ahead; static curve; counters and smoothing; output stage. Every input
     * sample of a chunk is read before any output of it is written, so shared input and
     * output buffers are safe.
     *
     * The passes other than the front are plain loops over the chunk, which the compiler
     * vectorises: in the encodings beyond SSE2 where the processor has them they take wider
     * vectors, with the same operations on every sample. The front, a chain of recurrences
     * that the narrow encoding suits best (measured), stays out of line in it.
     */
    /** Blocks from this length up take the wide copies of the chunk loop where the look-ahead
     *  runs, and the gain pass its steps four at a time (logSteps); shorter ones spend more on
     *  the loops' set-up than the wider vectors save (measured at 16 frames). */
    static constexpr int32_t kWideChunks = 32;

    /** Without look-ahead, blocks from this length up take the wide copies of the chunk loop
     *  (measured at 16 frames: 2 to 4 % cheaper without look-ahead, 1 to 3 % dearer with it). */
    static constexpr int32_t kWideChunksPlain = 16;

    template <Output O>
    void runChunks(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
#if defined(__SSE2__)
        const bool wide = frames >= (win_.lookN > 1 ? kWideChunks : kWideChunksPlain);
        if (wide && wide_ == Wide::Avx512) return runChunksAvx512<O>(s, in, out, frames);
        if (wide && wide_ == Wide::Avx2) return runChunksAvx2<O>(s, in, out, frames);
#endif
        chunks<O>(s, in, out, frames);
    }

#if defined(__SSE2__)
    template <Output O>
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"), flatten)) void runChunksAvx512(
        const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        chunks<O>(s, in, out, frames);
    }

    template <Output O>
    __attribute__((target("avx2"), flatten)) void runChunksAvx2(const Settings& s, const float* const* in,
                                                               float* const* out, int32_t frames) {
        chunks<O>(s, in, out, frames);
    }
#endif

    template <Output O>
    [[gnu::always_inline]] inline void chunks(const Settings& s, const float* const* in, float* const* out,
                                              int32_t frames) {
        lastLevel_ = std::numeric_limits<float>::quiet_NaN();
        for (int32_t pos = 0; pos < frames; pos += kChunk) {
            const int32_t n = std::min(kChunk, frames - pos);
            sources(s, in, pos, n);
            if (!fastFront(s, n)) slowFront(s, n);
            if (win_.lookN > 1) lookAheadPass(s, n);
            int32_t last;
            if (runsAreShort(s, n, last)) {
                denseCurvePass(s, n, last);
                gainPass(s, n, [this](int32_t i) { return denseGain_[i]; }, denseGain_);
            } else {
                curvePass(s, n);
                gainPass(s, n, [this](int32_t i) { return runGain_[run_[i]]; });
            }
            float* out0 = out[0] + pos;
            float* out1 = out[1] + pos;
            if (s.listenMode == 0.0f) {
                outputPass<O>(s, out0, out1, n);
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    store<O>(out0[i], side_[2 * i]);
                    store<O>(out1[i], side_[2 * i + 1]);
                }
                wet0_ = main0_[n - 1];
                wet1_ = main1_[n - 1];
            }
        }
    }

    /** The look-ahead of a chunk: the delay lines moved in bulk, the window maximum for the
     *  chunk at once where the window is short (BlockMax::pushRun), else in spans that end
     *  where the ring's cycle does. Inlined by force: past the inliner's size limit it would
     *  stay out of the wide chunk loops and run in the narrowest encoding. */
    [[gnu::always_inline]] inline void lookAheadPass(const Settings& s, int32_t n) {
        const uint32_t len = win_.lookN;
        const uint32_t w = writeIndex_;
        const bool listen = s.listenMode != 0.0f;
        if (listen) {
            for (int32_t i = 0; i < n; ++i) {
                delayIn0_[i] = side_[2 * i];
                delayIn1_[i] = side_[2 * i + 1];
            }
        }
        const float* src0 = listen ? delayIn0_ : main0_;
        const float* src1 = listen ? delayIn1_ : main1_;
        delay(win_.delayed0, src0, main0_, n, len, w);
        delay(win_.delayed1, src1, main1_, n, len, w);

        if constexpr (requires { held_.pushRun(level_, level_, n, win_.levels, win_.suffix, len, w, holdScratch_); }) {
            if (Held::runsAtOnce(n, len)) {
                writeIndex_ = held_.pushRun(level_, level_, n, win_.levels, win_.suffix, len, w, holdScratch_);
                return;
            }
        }
        Held held = held_;
        uint32_t at = w;
        for (int32_t i = 0; i < n;) {
            const int32_t span = std::min(n - i, static_cast<int32_t>(len - at));
            if constexpr (requires { held.pushSpan(level_, level_, span, win_.levels, win_.suffix, len, at); }) {
                held.pushSpan(level_ + i, level_ + i, span, win_.levels, win_.suffix, len, at);
            } else {
                for (int32_t k = 0; k < span; ++k) {
                    const uint32_t slot = at + static_cast<uint32_t>(k);
                    win_.levels[slot] = level_[i + k];
                    level_[i + k] = held.push(win_.levels, win_.suffix, len, slot, slot + 1 == len ? 0 : slot + 1);
                }
            }
            i += span;
            at = at + static_cast<uint32_t>(span) == len ? 0 : at + static_cast<uint32_t>(span);
        }
        held_ = held;
        writeIndex_ = at;
    }

    /**
     * The delay line of one channel for a chunk: frame i comes out as the sample stored len − 1
     * frames before it. Those still in the ring are read before the chunk's samples are stored
     * over them; the rest come straight from the chunk. out may be src.
     */
    static void delay(float* ring, const float* src, float* out, int32_t n, uint32_t len, uint32_t w) {
        const auto count = static_cast<uint32_t>(n);
        const uint32_t lag = len - 1;
        if (count <= lag) {
            // A chunk shorter than the line, as short blocks are: frame i takes the slot after
            // its own (w + 1 + i), then stores its sample in its own; each slot is read before
            // it is stored over, in one pass and no library call. The frames up to the ring's
            // end, the one that reads slot 0 and stores in the last, and the rest from slot 0.
            const uint32_t upToEnd = std::min(count, lag - w);
            shiftThrough(ring + w + 1, src, out, upToEnd);
            if (upToEnd < count) {
                const float old = ring[0];
                ring[lag] = src[upToEnd];
                out[upToEnd] = old;
                shiftThrough(ring + 1, src + upToEnd + 1, out + upToEnd + 1, count - upToEnd - 1);
            }
            return;
        }
        const uint32_t fromRing = std::min(count, lag);
        alignas(64) float stash[kChunk];
        ringCopy(stash, ring, len, w + 1 == len ? 0 : w + 1, fromRing);  // samples still in the ring
        // The chunk's samples into the ring, frame i at slot w + i; only the last len survive.
        const uint32_t first = count > len ? count - len : 0;
        uint32_t slot = (w + first) % len;
        for (uint32_t i = first; i < count;) {
            const uint32_t piece = std::min(count - i, len - slot);
            std::memcpy(ring + slot, src + i, sizeof(float) * piece);
            i += piece;
            slot = slot + piece == len ? 0 : slot + piece;
        }
        if (count > fromRing) std::memmove(out + fromRing, src, sizeof(float) * (count - fromRing));
        std::memcpy(out, stash, sizeof(float) * fromRing);
    }

    /** For k below m: the sample at from[k] to out[k], and src[k] into from[k − 1] after from[k]
     *  was read (out may be src). */
    static void shiftThrough(float* from, const float* src, float* out, uint32_t m) {
        float* const to = from - 1;
        uint32_t k = 0;
#if defined(__SSE2__)
        for (; k + 4 <= m; k += 4) {
            const __m128 old = _mm_loadu_ps(from + k);
            _mm_storeu_ps(to + k, _mm_loadu_ps(src + k));
            _mm_storeu_ps(out + k, old);
        }
#endif
        for (; k < m; ++k) {
            const float old = from[k];
            to[k] = src[k];
            out[k] = old;
        }
    }

    /** count floats from a ring of len slots, starting at slot from, into dst. */
    static void ringCopy(float* dst, const float* ring, uint32_t len, uint32_t from, uint32_t count) {
        const uint32_t head = std::min(count, len - from);
        std::memcpy(dst, ring + from, sizeof(float) * head);
        std::memcpy(dst + head, ring, sizeof(float) * (count - head));
    }

    /** Counters and smoothing of a chunk, their state held in locals; curveAt(i) is the curve's
     *  gain of frame i, read only for frames above the knee. */
    template <class CurveAt>
    void gainPass(const Settings& s, int32_t n, CurveAt curveAt, const float* dense = nullptr) {
        const GainLaw law(s, true);
        GainState g = gain();
        if (law.hold <= 0.0f) {
            gainPassWithoutHold(law, g, n, curveAt, dense);
        } else {
            const bool log = law.attackShape == 0.0f && law.releaseShape == 0.0f;
            for (int32_t i = 0; i < n; ++i) {
                const float previous = g.targetGain;
                g.counters(law, level_[i], [&] { return curveAt(i); });
                g.current = follow(law, log, g.current, previous, g.targetGain);
                gain_[i] = g.current;
            }
        }
        setGain(g);
    }

    /**
     * The gain pass when Attack Start holds nothing (zero or look-ahead): every frame above
     * the knee then takes the curve's gain and every other frame 1, whatever the counters say.
     * The counters are not stepped frame by frame but set to where stepping would take them:
     * the length of the last run above (or below) the knee, continuing the previous count when
     * the whole chunk is one run; a float count stops at 2^24. dense, where given, holds the
     * curve's gain of every frame (curveAt(i) is dense[i]).
     */
    template <class CurveAt>
    void gainPassWithoutHold(const GainLaw& law, GainState& g, int32_t n, CurveAt curveAt,
                             [[maybe_unused]] const float* dense) {
        float target = g.targetGain;
        float current = g.current;
        const float knee = law.kneeLowGain;
        bool was = level_[0] > knee;
        int32_t start = 0;  // first frame of the last run above or below the knee
        const bool log = law.attackShape == 0.0f && law.releaseShape == 0.0f;
#if defined(__SSE2__)
        // Where the look-ahead has just stored the levels one by one, the vector loads of
        // denseTargetSteps would wait for those stores: the targets are then made frame by frame.
        const bool denseSteps = log && dense != nullptr && win_.lookN <= 1 && n >= kDenseSteps;
        if (log && (n >= kWideChunks || denseSteps)) {
            // The targets first (targets_[i + 1] is frame i's, targets_[0] the last chunk's),
            // then every frame's step from the previous target four at a time, then the gain
            // frame by frame, which takes that step wherever it holds the previous target.
            targets_[0] = target;
            if (denseSteps) {
                denseTargetSteps(law, dense, n, start, was);
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    const bool above = level_[i] > knee;
                    start = above != was ? i : start;
                    was = above;
                    targets_[i + 1] = above ? curveAt(i) : 1.0f;
                }
                for (int32_t k = n + 1; k < n + 4; ++k) targets_[k] = 1.0f;  // the rest of the last group
                logSteps(law, n);
            }
            for (int32_t i = 0; i < n; ++i) {
                const float previous = targets_[i];
                const float next = targets_[i + 1];
                if (std::bit_cast<uint32_t>(current) == std::bit_cast<uint32_t>(previous)) [[likely]] {
                    current = steps_[i];
                } else if (!(current == next && law.steady)) {
                    current = smoothGain(current, next, law.attackCoef, law.attackShape, law.releaseCoef,
                                         law.releaseShape);
                }
                gain_[i] = current;
            }
            target = targets_[n];
        } else
#endif
        {
            for (int32_t i = 0; i < n; ++i) {
                const bool above = level_[i] > knee;
                start = above != was ? i : start;
                was = above;
                const float previous = target;
                target = above ? curveAt(i) : 1.0f;
                current = follow(law, log, current, previous, target);
                gain_[i] = current;
            }
        }
        g.targetGain = target;
        g.current = current;

        const bool above = was;
        const int32_t run = n - start;
        constexpr double kLast = 16777216.0;  // 2^24: a float count that reaches it stays
        auto count = [&](float from) { return static_cast<float>(std::min(static_cast<double>(from) + run, kLast)); };
        if (above) {
            g.above = run == n ? count(g.above > 0.0f ? g.above : 0.0f) : static_cast<float>(run);
            g.below = 0.0f;
        } else {
            g.below = run == n ? count(g.below) : static_cast<float>(run);
            g.above = 0.0f;
        }
    }

#if defined(__SSE2__)
    /** Chunks from this length whose curve gains lie in one array, with no look-ahead, take
     *  their targets and steps in vectors (denseTargetSteps); others from kWideChunks make
     *  their targets frame by frame and the steps in logSteps. */
    static constexpr int32_t kDenseSteps = 16;

    /**
     * The targets of a chunk as targets_[i + 1] (targets_[0] already the last chunk's) and
     * their steps as steps_ (logSteps' law), four frames at a time from level_ and the curve's
     * gains dense[i], each group's previous targets taken from its own vector and the last of
     * the group before: the scalar targets' stores, which the steps' vector loads would wait
     * for, never happen. Lanes past the chunk's end take the target 1. start and was come out
     * as the frame-by-frame search leaves them: the first frame of the last run above or below
     * the knee, and whether the last frame lies above it.
     */
    void denseTargetSteps(const GainLaw& law, const float* dense, int32_t n, int32_t& start, bool& was) {
        const __m128 knee = _mm_set1_ps(law.kneeLowGain), one = _mm_set1_ps(1.0f);
        const __m128 attack = _mm_set1_ps(law.attackCoef), release = _mm_set1_ps(law.releaseCoef);
        const __m128 steady = _mm_castsi128_ps(_mm_set1_epi32(law.steady ? -1 : 0));
        const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
        __m128 before = _mm_set1_ps(targets_[0]);
        unsigned wasBit = was ? 1u : 0u;
        for (int32_t i = 0; i < n; i += 4) {
            const __m128 inside = _mm_castsi128_ps(_mm_cmplt_epi32(_mm_add_epi32(lane, _mm_set1_epi32(i)), _mm_set1_epi32(n)));
            const __m128 above = _mm_and_ps(_mm_cmpgt_ps(_mm_load_ps(level_ + i), knee), inside);
            const __m128 target = _mm_or_ps(_mm_and_ps(above, _mm_loadu_ps(dense + i)), _mm_andnot_ps(above, one));
            const __m128 gain = _mm_move_ss(_mm_shuffle_ps(target, target, _MM_SHUFFLE(2, 1, 0, 0)), before);
            before = _mm_shuffle_ps(target, target, _MM_SHUFFLE(3, 3, 3, 3));
            _mm_storeu_ps(targets_ + i + 1, target);
            const __m128 attacked = _mm_max_ps(_mm_mul_ps(gain, attack), target);  // as logSteps
            const __m128 released = _mm_min_ps(_mm_div_ps(gain, release), target);
            const __m128 falling = _mm_cmpgt_ps(gain, target);
            __m128 step = _mm_or_ps(_mm_and_ps(falling, attacked), _mm_andnot_ps(falling, released));
            const __m128 stays = _mm_and_ps(steady, _mm_cmpeq_ps(gain, target));
            step = _mm_or_ps(_mm_and_ps(stays, gain), _mm_andnot_ps(stays, step));
            _mm_store_ps(steps_ + i, step);
            // Where a frame's side of the knee differs from its predecessor's, a run starts.
            const int32_t count = std::min(4, n - i);
            const unsigned within = (1u << count) - 1u;
            const auto a = static_cast<unsigned>(_mm_movemask_ps(above));
            const unsigned changed = (a ^ ((a << 1) | wasBit)) & within;
            if (changed != 0) start = i + std::bit_width(changed) - 1;
            wasBit = (a >> (count - 1)) & 1u;
        }
        was = wasBit != 0;
    }

    /**
     * steps_[i] = follow()'s step for a gain at the previous target targets_[i] towards
     * targets_[i + 1] with both shapes LOG, for frames 0..n − 1, four at a time: the target
     * itself where the two are equal and the gain stays there, else smoothGainLog, its
     * selections as the minimum and maximum instructions make them (a > b ? a : b and
     * a < b ? a : b, the first operand taken only when the comparison holds).
     */
    void logSteps(const GainLaw& law, int32_t n) {
        const __m128 attack = _mm_set1_ps(law.attackCoef), release = _mm_set1_ps(law.releaseCoef);
        const __m128 steady = _mm_castsi128_ps(_mm_set1_epi32(law.steady ? -1 : 0));
        for (int32_t i = 0; i < n; i += 4) {  // steps_ and targets_ have room for the last group
            const __m128 gain = _mm_loadu_ps(targets_ + i);
            const __m128 target = _mm_loadu_ps(targets_ + i + 1);
            const __m128 attacked = _mm_max_ps(_mm_mul_ps(gain, attack), target);  // down > target ? down : target
            const __m128 released = _mm_min_ps(_mm_div_ps(gain, release), target);  // up < target ? up : target
            const __m128 falling = _mm_cmpgt_ps(gain, target);
            __m128 step = _mm_or_ps(_mm_and_ps(falling, attacked), _mm_andnot_ps(falling, released));
            const __m128 stays = _mm_and_ps(steady, _mm_cmpeq_ps(gain, target));
            step = _mm_or_ps(_mm_and_ps(stays, gain), _mm_andnot_ps(stays, step));
            _mm_store_ps(steps_ + i, step);
        }
    }
#endif

    /** The main samples and the guarded side-chain sources of a chunk. */
    void sources(const Settings& s, const float* const* in, int32_t pos, int32_t n) {
        const float* in0 = in[0] + pos;
        const float* in1 = in[1] + pos;
        for (int32_t i = 0; i < n; ++i) {
            main0_[i] = finiteOrZero(in0[i]);
            main1_[i] = finiteOrZero(in1[i]);
        }
        if (s.feedMode == 2.0f) {
            const float* in2 = in[2] + pos;
            const float* in3 = in[3] + pos;
            for (int32_t i = 0; i < n; ++i) {
                source_[2 * i] = guarded(finiteOrZero(in2[i]));
                source_[2 * i + 1] = guarded(finiteOrZero(in3[i]));
            }
        } else {
            for (int32_t i = 0; i < n; ++i) {
                source_[2 * i] = guarded(main0_[i]);
                source_[2 * i + 1] = guarded(main1_[i]);
            }
        }
    }

    /** The side-chain, envelope and RMS window of a chunk frame by frame, into level_. */
    [[gnu::noinline]] void slowFront(const Settings& s, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            float s0 = source_[2 * i];
            float s1 = source_[2 * i + 1];
            filter(s, s0, s1);
            side_[2 * i] = s0;
            side_[2 * i + 1] = s1;
            level_[i] = frontLevel(s, s0, s1);
        }
    }

#if defined(__SSE2__)
    static __m128d roundToFloat(__m128d v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
    static __m128d pair(float c0, float c1) { return _mm_set_pd(c1, c0); }

    /** A running section's coefficients (its lane copy: each float coefficient as a double in
     *  both lanes, ready to load), or an exact pass-through for a skipped one. */
    struct Coefs {
        __m128d b0, b1, b2, a1, a2;
        Coefs(const LaneCoefs& c, bool runs) {
            if (runs) {
                b0 = _mm_load_pd(c.b0);
                b1 = _mm_load_pd(c.b1);
                b2 = _mm_load_pd(c.b2);
                a1 = _mm_load_pd(c.a1);
                a2 = _mm_load_pd(c.a2);
            } else {
                b0 = _mm_set1_pd(1.0);
                b1 = b2 = a1 = a2 = _mm_setzero_pd();
            }
        }
    };

    /** runSection for both channels at once: x, x1, x2 the inputs, y1, y2 the outputs; the
     *  result in double, and rounded to float in the low lanes of f. */
    static __m128d section(const Coefs& c, __m128d x, __m128d x1, __m128d x2, __m128d y1, __m128d y2, __m128& f) {
        __m128d acc = _mm_mul_pd(c.b0, x);
        acc = _mm_add_pd(acc, _mm_mul_pd(c.b1, x1));
        acc = _mm_add_pd(acc, _mm_mul_pd(c.b2, x2));
        acc = _mm_sub_pd(acc, _mm_mul_pd(c.a1, y1));
        acc = _mm_sub_pd(acc, _mm_mul_pd(c.a2, y2));
        f = _mm_cvtpd_ps(acc);
        return _mm_cvtps_pd(f);
    }
    static __m128d section(const Coefs& c, __m128d x, __m128d x1, __m128d x2, __m128d y1, __m128d y2) {
        __m128 f;
        return section(c, x, x1, x2, y1, y2, f);
    }

    /** The history one section hands the next: its output is the next one's input. Two
     *  running neighbours agree once both have run for two frames; a skipped side takes the
     *  other's. Fails when both run and disagree (just after a section was switched). */
    static bool joint(const BiquadMemory (&out)[2], bool outRuns, const BiquadMemory (&in)[2], bool inRuns,
                      __m128d& h1, __m128d& h2) {
        if (outRuns && inRuns) {
            for (int c = 0; c < 2; ++c) {
                if (!(out[c].y1 == in[c].x1 && out[c].y2 == in[c].x2)) return false;
            }
        }
        const BiquadMemory(&m)[2] = outRuns ? out : in;
        if (outRuns) {
            h1 = pair(m[0].y1, m[1].y1);
            h2 = pair(m[0].y2, m[1].y2);
        } else if (inRuns) {
            h1 = pair(m[0].x1, m[1].x1);
            h2 = pair(m[0].x2, m[1].x2);
        } else {
            h1 = h2 = _mm_setzero_pd();
        }
        return true;
    }

    static void lanes(__m128d v, float& c0, float& c1) {
        const __m128 f = _mm_cvtpd_ps(v);
        c0 = _mm_cvtss_f32(f);
        c1 = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
    }

    [[gnu::noinline]] bool fastFront(const Settings& s, int32_t n) {
        if (restingFront(s, n)) return true;
        const bool filters = s.lowPassRaw < 1.0f || gainSectionRuns(s.peaking) || s.highPassRaw > 0.0f;
        return filters ? frontWith<true>(s, n) : frontWith<false>(s, n);
    }

    template <bool Filters>
    bool frontWith(const Settings& s, int32_t n) {
        const bool rms = win_.rmsN > 1;
        if (!envelopeRuns(s)) {
            return rms ? frontOf<Filters, false, Mode::Peak, true>(s, n) : frontOf<Filters, false, Mode::Peak, false>(s, n);
        }
        switch (modeOf(s)) {
            case Mode::Comp:
                return rms ? frontOf<Filters, true, Mode::Comp, true>(s, n) : frontOf<Filters, true, Mode::Comp, false>(s, n);
            case Mode::Limit:
                return rms ? frontOf<Filters, true, Mode::Limit, true>(s, n) : frontOf<Filters, true, Mode::Limit, false>(s, n);
            default:
                return rms ? frontOf<Filters, true, Mode::Peak, true>(s, n) : frontOf<Filters, true, Mode::Peak, false>(s, n);
        }
    }

    /** What a pass of pipelinedFront came to: done; undone for the frame-by-frame path (a
     *  side-chain value beyond the ceiling); or, where it left the guards out, undone because a
     *  value came near enough to zero for a guard to matter. */
    enum class FrontResult { Done, Undone, Faint };

    /**
     * The pipelined front without the per-frame guard tests (the high-pass memory's and the
     * envelope's) while the values stay clear of them, which audio nearly always does; a chunk
     * where one did not is run again with the tests, and so is the next, until a chunk stays
     * clear again.
     */
    template <bool Filters, bool Env, Mode M, bool Rms>
    bool frontOf(const Settings& s, int32_t n) {
        if (!faintFront_) {
            const FrontResult r = pipelinedFront<Filters, Env, M, Rms, false>(s, n);
            if (r != FrontResult::Faint) return r == FrontResult::Done;
        }
        return pipelinedFront<Filters, Env, M, Rms, true>(s, n) == FrontResult::Done;
    }

    /**
     * The front of a chunk whose sources are all one value (digital silence reads as the
     * denormal guard) while the chain sits where that value keeps it: one frame run as the
     * reference runs it, from copies of the state, leaves every section's memory, the envelope,
     * the RMS window (every slot already holding the frame's square) and its sum as they were,
     * so every frame of the chunk gives the same side-chain and level. Then only the RMS write
     * position moves on. False, with nothing changed, otherwise.
     */
    bool restingFront(const Settings& s, int32_t n) {
        const float first = source_[0];
        // The first two frames in one comparison: audio differs there, and a short block is
        // then told apart for the price of a few instructions.
        if (n >= 2 && _mm_movemask_ps(_mm_cmpneq_ps(_mm_load_ps(source_), _mm_set1_ps(first))) != 0) return false;
        unsigned differ = 0;
        // In groups, so that a chunk of audio, whose second value already differs, is told
        // apart at once.
        for (int32_t k = 0; k < 2 * n;) {
            for (const int32_t end = std::min(2 * n, k + 16); k < end; ++k) differ |= !(source_[k] == first);
            if (differ != 0) return false;
        }
        BiquadMemory memory[3][2];
        std::memcpy(memory, memory_, sizeof(memory));
        float s0 = first, s1 = first;
        if (s.lowPassRaw < 1.0f) {
            s0 = runSection(s.lowPass, memory[0][0], s0);
            s1 = runSection(s.lowPass, memory[0][1], s1);
        }
        if (gainSectionRuns(s.peaking)) {
            s0 = runSection(s.peaking, memory[1][0], s0);
            s1 = runSection(s.peaking, memory[1][1], s1);
        }
        if (s.highPassRaw > 0.0f) {
            s0 = runHighPassSection(s.highPass, memory[2][0], s0);
            s1 = runHighPassSection(s.highPass, memory[2][1], s1);
        }
        if (!(std::fabs(s0) <= kSideChainCeiling && std::fabs(s1) <= kSideChainCeiling)) return false;
        if (std::memcmp(memory, memory_, sizeof(memory)) != 0) return false;
        const float p0 = std::fabs(s0);
        const float p1 = std::fabs(s1);
        const float p = p0 > p1 ? p0 : p1;
        float envelope = envelope_;
        float level = envelopeRuns(s) ? EnvelopeLaw(s).level(modeOf(s), p, envelope) : p;
        if (std::bit_cast<uint32_t>(envelope) != std::bit_cast<uint32_t>(envelope_)) return false;
        if (win_.rmsN > 1) {
            const uint32_t square = std::bit_cast<uint32_t>(level * level);
            for (uint32_t k = 0; k < win_.rmsN; ++k) differ |= std::bit_cast<uint32_t>(win_.rms[k]) != square;
            if (differ != 0) return false;
            float sum = rmsSum_;
            uint32_t index = rmsIndex_;
            const double next = rmsStep(level, win_.rms, win_.rmsN, index, sum);  // stores the square its slot holds
            if (std::bit_cast<uint32_t>(sum) != std::bit_cast<uint32_t>(rmsSum_)) return false;
            level = rmsLevel(next, win_.rmsInverse);
            rmsIndex_ = static_cast<uint32_t>((static_cast<uint64_t>(rmsIndex_) + static_cast<uint64_t>(n)) % win_.rmsN);
        }
        for (int32_t i = 0; i < n; ++i) {
            side_[2 * i] = s0;
            side_[2 * i + 1] = s1;
            level_[i] = level;
        }
        sideChain0_ = s0;
        sideChain1_ = s1;
        return true;
    }

    /** How many frames each stage of pipelinedFront lags the iteration: low-pass, peaking,
     *  high-pass, envelope, RMS window. A stage runs before the one that feeds it within an
     *  iteration, so each lags its source by at least one; two where the source's result
     *  takes longest to arrive (measured: this set is the fastest, also at short blocks). */
    static constexpr int32_t kStage[5] = {0, 1, 3, 5, 6};

    /** rmsLevel() of four sums at a time (the 256-bit square root has twice the throughput);
     *  returns how many frames it did. */
    __attribute__((target("avx2"))) static int32_t rmsLevelsAvx2(const double* sum, float* level, int32_t n, double inverseN) {
        const __m256d inverse = _mm256_set1_pd(inverseN);
        int32_t k = 0;
        for (; k + 4 <= n; k += 4) {
            _mm_storeu_ps(level + k, _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_mul_pd(_mm256_loadu_pd(sum + k), inverse))));
        }
        return k;
    }

    /**
     * Side-chain, envelope and RMS window of a chunk in one software-pipelined loop: iteration
     * i runs the low-pass on frame i and each later stage on an earlier frame (kStage): the
     * peaking section on i − 1, the high-pass on i − 3, the envelope on i − 5 and the RMS
     * window on i − 6. Each stage reads what the stage before stored in an earlier iteration,
     * so the five recurrences overlap instead of forming one long chain per frame. Both
     * channels share one vector; each section keeps its own output history in registers and
     * reads its inputs back from the stage before. A skipped section is an exact pass-through whose memory is left as it was.
     * If a side-chain value comes out non-finite or beyond the ceiling, the chunk is undone
     * (Undone), so that the frame-by-frame path clears the sections at exactly that frame.
     *
     * Guards false leaves out two tests per frame: whether the high-pass output lies below 2^-70
     * (where its memory takes the denormal guard) and whether the envelope's sum lies below
     * 2^-40 (where the envelope takes the guard, and its level the guarded square root). The
     * smallest high-pass magnitude and the smallest envelope of the chunk are kept instead, and
     * a chunk in which either came below those bounds is undone (Faint). An envelope of 2^-39
     * or more comes from a sum above 2^-40 and has a plain square root above zero. A NaN
     * envelope stays NaN to the end of the chunk, and a NaN high-pass output fails the ceiling
     * test. With Guards, faintFront_ records whether the chunk would have passed without them.
     */
    template <bool Filters, bool Env, Mode M, bool Rms, bool Guards>
    FrontResult pipelinedFront(const Settings& s, int32_t n) {
        const bool runLp = s.lowPassRaw < 1.0f;
        const bool runPk = gainSectionRuns(s.peaking);
        const bool runHp = s.highPassRaw > 0.0f;
        // x: source history; a: low-pass output = peaking input; b: peaking output = high-pass
        // input; c: high-pass output (guarded).
        __m128d x1 = _mm_setzero_pd(), x2 = _mm_setzero_pd(), a1, a2, b1, b2;
        __m128d c1 = _mm_setzero_pd(), c2 = _mm_setzero_pd();
        if (runLp) {
            x1 = pair(memory_[0][0].x1, memory_[0][1].x1);
            x2 = pair(memory_[0][0].x2, memory_[0][1].x2);
        }
        if (!joint(memory_[0], runLp, memory_[1], runPk, a1, a2)) return FrontResult::Undone;
        if (!joint(memory_[1], runPk, memory_[2], runHp, b1, b2)) return FrontResult::Undone;
        if (runHp) {
            c1 = pair(memory_[2][0].y1, memory_[2][1].y1);
            c2 = pair(memory_[2][0].y2, memory_[2][1].y2);
        }
        const Coefs lp(s.lowPassLanes, runLp), pk(s.peakingLanes, runPk), hp(s.highPassLanes, runHp);
        // Outputs of the low-pass and peaking sections by frame, two frames of history first.
        double* const ya = stageA_ + 4;
        double* const yb = stageB_ + 4;
        _mm_store_pd(ya - 2, a1);
        _mm_store_pd(ya - 4, a2);
        _mm_store_pd(yb - 2, b1);
        _mm_store_pd(yb - 4, b2);

        float envelope = envelope_;
        float rmsSum = rmsSum_;
        uint32_t rmsIndex = rmsIndex_;
        float* const rms = win_.rms;
        const uint32_t rmsN = win_.rmsN;
        const uint32_t saved = Rms ? std::min(static_cast<uint32_t>(n), rmsN) : 0;
        // For undoing the chunk, each frame's RMS step keeps the square its slot held: those of
        // the first `saved` frames are the window as the chunk found it.

        const EnvelopeLaw law(s);
        const __m128 absMaskF = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
        const __m128d guard = _mm_set1_pd(kDenormalGuard);
        // Below this the high-pass memory takes the guard; a skipped section's never does (a
        // NaN, the only value that fails the test then, is the same NaN with the guard added).
        const __m128d small = _mm_set1_pd(runHp ? 0x1p-70 : -1.0);
        if (n % 2 != 0) side_[2 * n] = side_[2 * n + 1] = 0.0f;  // the check below reads whole vectors
        float* const levels = Rms ? peak_ : level_;  // the RMS window reads the envelope's levels from peak_
        // The smallest high-pass magnitudes (as doubles or floats: the two low lanes; the upper
        // two floats stay 0) and the smallest envelope.
        __m128d faintHp = _mm_set1_pd(FLT_MAX);
        __m128 faintHpF = _mm_set1_ps(FLT_MAX);
        float faintEnv = FLT_MAX;
        // Where only the envelope reads the peak ("COMP" without the guards), the high-pass
        // stage hands it over as a double, which the envelope multiplies without a conversion.
        constexpr bool kDoublePeak = Filters && Env && M == Mode::Comp && !Guards;

        // Which stages an iteration runs: all (Steady); those that have a frame yet, iteration
        // D of the first kDepth (Fill); those that still have one, iteration n + D (Drain); or
        // either, tested (Any). The first three are known when the loop is compiled.
        enum Road { Steady, Fill, Drain, Any };
        auto iteration = [&]<Road R, int32_t D>(int32_t i) __attribute__((always_inline)) {
            const auto live = [&](int32_t stage) {
                if constexpr (R == Steady) {
                    return true;
                } else if constexpr (R == Fill) {
                    return D >= kStage[stage];
                } else if constexpr (R == Drain) {
                    return D < kStage[stage];
                } else {
                    return i >= kStage[stage] && i - kStage[stage] < n;
                }
            };
            if constexpr (Rms) {
                if (live(4)) {
                    const int32_t f = i - kStage[4];
                    rmsSaved_[f] = rms[rmsIndex];
                    sum_[f] = rmsStep(peak_[f], rms, rmsN, rmsIndex, rmsSum);
                }
            }
            if (live(3)) {
                const int32_t f = i - kStage[3];
                if constexpr (!Env) {
                    levels[f] = peak_[f];
                } else if constexpr (Guards) {
                    levels[f] = law.template level<M>(peak_[f], envelope);
                    faintEnv = envelope < faintEnv ? envelope : faintEnv;
                } else if constexpr (kDoublePeak) {
                    law.stepClear(peakD_[f], envelope);
                    faintEnv = envelope < faintEnv ? envelope : faintEnv;
                    levels[f] = std::sqrt(envelope);
                } else {
                    const float p = peak_[f];
                    law.stepClear(p, envelope);
                    faintEnv = envelope < faintEnv ? envelope : faintEnv;
                    levels[f] = EnvelopeLaw::template ofMode<M>(p, std::sqrt(envelope));
                }
            }
            if (!Filters && live(2)) {  // every section skipped: the sources pass as they are
                const int32_t f = i - kStage[2];
                const __m128 v = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(source_ + 2 * f)));
                _mm_store_sd(reinterpret_cast<double*>(side_ + 2 * f), _mm_castps_pd(v));
                const __m128 a = _mm_and_ps(v, absMaskF);
                peak_[f] = _mm_cvtss_f32(_mm_max_ss(a, _mm_shuffle_ps(a, a, 1)));  // p0 > p1 ? p0 : p1
            }
            if (Filters && live(2)) {  // high-pass
                const int32_t f = i - kStage[2];
                __m128 v;
                const __m128d y = section(hp, _mm_load_pd(yb + 2 * f), _mm_load_pd(yb + 2 * f - 2),
                                          _mm_load_pd(yb + 2 * f - 4), c1, c2, v);
                c2 = c1;
                if constexpr (Guards) {
                    // The guarded memory float(y + 1e-30) is y itself from 2^-70 up (the guard is
                    // below half a unit of y's last place), which keeps the recurrence short.
                    const bool large = _mm_movemask_pd(_mm_cmpge_pd(_mm_and_pd(y, absMask), small)) == 3;
                    c1 = large ? y : roundToFloat(_mm_add_pd(y, guard));
                } else {
                    c1 = y;
                }
                _mm_store_sd(reinterpret_cast<double*>(side_ + 2 * f), _mm_castps_pd(v));
                if constexpr (kDoublePeak) {
                    // y holds v's values: the peak as the double the envelope reads.
                    const __m128d a = _mm_and_pd(y, absMask);
                    faintHp = _mm_min_pd(faintHp, a);
                    _mm_store_sd(peakD_ + f, _mm_max_sd(a, _mm_unpackhi_pd(a, a)));  // p0 > p1 ? p0 : p1
                } else {
                    const __m128 a = _mm_and_ps(v, absMaskF);
                    faintHpF = _mm_min_ps(faintHpF, a);  // y is v's value
                    peak_[f] = _mm_cvtss_f32(_mm_max_ss(a, _mm_shuffle_ps(a, a, 1)));  // p0 > p1 ? p0 : p1
                }
            }
            if (Filters && live(1)) {  // peaking
                const int32_t f = i - kStage[1];
                const __m128d y = section(pk, _mm_load_pd(ya + 2 * f), _mm_load_pd(ya + 2 * f - 2),
                                          _mm_load_pd(ya + 2 * f - 4), b1, b2);
                b2 = b1;
                b1 = y;
                _mm_store_pd(yb + 2 * f, y);
            }
            if (Filters && live(0)) {  // low-pass
                const __m128d x = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(source_ + 2 * i))));
                const __m128d y = section(lp, x, x1, x2, a1, a2);
                x2 = x1;
                x1 = x;
                a2 = a1;
                a1 = y;
                _mm_store_pd(ya + 2 * i, y);
            }
        };
        constexpr int32_t kDepth = kStage[4];
        if (n >= kDepth) {
            // The fill and the drain written out, each iteration with just its stages: at short
            // blocks they are a large part of the loop.
            [&]<int32_t... D>(std::integer_sequence<int32_t, D...>) {
                (iteration.template operator()<Fill, D>(D), ...);
            }(std::make_integer_sequence<int32_t, kDepth>{});
            for (int32_t i = kDepth; i < n; ++i) iteration.template operator()<Steady, 0>(i);
            [&]<int32_t... D>(std::integer_sequence<int32_t, D...>) {
                (iteration.template operator()<Drain, D>(n + D), ...);
            }(std::make_integer_sequence<int32_t, kDepth>{});
        } else {
            for (int32_t i = 0; i < n + kDepth; ++i) iteration.template operator()<Any, 0>(i);
        }

        // A value beyond the ceiling (or NaN, which fails every comparison) in any frame.
        const __m128 ceilingF = _mm_set1_ps(kSideChainCeiling);
        __m128 over = _mm_setzero_ps();
        for (int32_t k = 0; k < 2 * n; k += 4) {
            over = _mm_or_ps(over, _mm_cmpnle_ps(_mm_and_ps(_mm_load_ps(side_ + k), absMaskF), ceilingF));
        }
        // Whether the guards would have acted, or might have (a NaN envelope).
        const bool faint = (runHp && (_mm_movemask_pd(_mm_cmplt_pd(faintHp, _mm_set1_pd(0x1p-70))) != 0 ||
                                      (_mm_movemask_ps(_mm_cmplt_ps(faintHpF, _mm_set1_ps(0x1p-70f))) & 3) != 0)) ||
                           (Env && !(faintEnv >= 0x1p-39f && envelope == envelope));
        const bool overflow = _mm_movemask_ps(over) != 0;
        if (overflow || (!Guards && faint)) {
            for (uint32_t k = 0, j = rmsIndex_; k < saved; ++k, j = j + 1 == rmsN ? 0 : j + 1) rms[j] = rmsSaved_[k];
            if (!overflow) {
                faintFront_ = true;
                return FrontResult::Faint;
            }
            return FrontResult::Undone;
        }
        if constexpr (Guards) faintFront_ = faint;
        auto store = [](BiquadMemory (&m)[2], __m128d v1, __m128d v2, __m128d w1, __m128d w2) {
            lanes(v1, m[0].x1, m[1].x1);
            lanes(v2, m[0].x2, m[1].x2);
            lanes(w1, m[0].y1, m[1].y1);
            lanes(w2, m[0].y2, m[1].y2);
        };
        const __m128d aLast = _mm_load_pd(ya + 2 * n - 2), aBefore = _mm_load_pd(ya + 2 * n - 4);
        const __m128d bLast = _mm_load_pd(yb + 2 * n - 2), bBefore = _mm_load_pd(yb + 2 * n - 4);
        if (runLp) store(memory_[0], x1, x2, a1, a2);
        if (runPk) store(memory_[1], aLast, aBefore, b1, b2);
        if (runHp) store(memory_[2], bLast, bBefore, c1, c2);
        sideChain0_ = side_[2 * n - 2];
        sideChain1_ = side_[2 * n - 1];
        envelope_ = envelope;
        rmsSum_ = rmsSum;
        rmsIndex_ = rmsIndex;
        if constexpr (Rms) {
            int32_t k = wide_ == Wide::Avx512 ? rmsLevelsAvx512(sum_, level_, n, win_.rmsInverse) : 0;
            if (wide_ != Wide::None) k += rmsLevelsAvx2(sum_ + k, level_ + k, n - k, win_.rmsInverse);
            const __m128d inverse = _mm_set1_pd(win_.rmsInverse);
            for (; k + 2 <= n; k += 2) {
                const __m128 r = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_mul_pd(_mm_loadu_pd(sum_ + k), inverse)));
                _mm_storel_pi(reinterpret_cast<__m64*>(level_ + k), r);
            }
            for (; k < n; ++k) level_[k] = rmsLevel(sum_[k], win_.rmsInverse);
        }
        return FrontResult::Done;
    }
#else
    bool fastFront(const Settings&, int32_t) { return false; }
#endif

    /** The curve's gain of every frame above the knee as runGain_[run_[i]] (frames at or below
     *  it never use theirs). Each distinct level above the knee is computed once per run of it:
     *  most frames repeat the one before while the look-ahead holds its maximum, and levels
     *  below the knee are skipped. The runs are found without branches, and their gains
     *  computed two at a time. */
    void curvePass(const Settings& s, int32_t n) {
        const CurveLaw law(s.curve, s.logThresholdGain);  // a local copy stays in registers
        const float knee = law.c.kneeLowGain;
        float last = lastLevel_;  // the last level above the knee
        int32_t k = 0;            // runs that start in this chunk; run 0 continues the previous chunk's
        for (int32_t i = 0; i < n; ++i) {
            const float level = level_[i];
            const bool above = level > knee;
            k += above && !(level == last) ? 1 : 0;
            last = above ? level : last;
            runLevel_[k] = last;
            run_[i] = static_cast<int16_t>(k);
        }
        runGain_[0] = lastCurve_;
        curveGains(law, runLevel_, runGain_, 1, k);
        lastLevel_ = last;
        lastCurve_ = runGain_[k];
    }

    /** runsAreShort's word for levels it left to denseCurvePass. */
    static constexpr int32_t kLevelsLeft = -2;
    /** Chunks shorter than this, without look-ahead, have runsAreShort prepare denseCurvePass's
     *  levels in the same pass (measured at 16 frames); longer ones count alone, which the
     *  compiler vectorises eight frames wide (measured at the defaults at 512 frames). */
    static constexpr int32_t kFusedRunSearch = 32;

    /** Whether more than half the frames of a chunk start a run of a level above the knee (as
     *  curvePass counts them; the first frame is counted as a start): the curve is then cheaper
     *  for every frame than once per run after the search for runs. Without look-ahead the
     *  levels seldom repeat; below the knee no curve is needed at all. In the same pass, the
     *  levels denseCurvePass takes: denseLevel_[i] is level_[i] above the knee and 1 at or
     *  below it, and last the last frame above the knee (−1 for none), or kLevelsLeft. */
    bool runsAreShort(const Settings& s, int32_t n, int32_t& last) {
        int32_t starts = 0;
        if (win_.lookN > 1 || n >= kFusedRunSearch) {
            // The look-ahead has just stored the levels one by one, which a vector load would
            // have to wait for; and a longer chunk, whose levels are seldom dense where no
            // look-ahead runs (the defaults, say), counts in the compiler's widest loop rather
            // than prepare levels it would not use: the levels left to denseCurvePass.
            const float knee = s.curve.kneeLowGain;
            starts = level_[0] > knee ? 1 : 0;
            for (int32_t i = 1; i < n; ++i) starts += (level_[i] > knee) & !(level_[i] == level_[i - 1]);
            last = kLevelsLeft;
            return 2 * starts > n;
        }
        last = -1;
#if defined(__SSE2__)
        // Four frames at a time; each frame's predecessor comes from the vector before (a NaN
        // for the first frame, which equals nothing, so that it counts as a start). Lanes past
        // the chunk's end take part but are masked out of the counts (the scratch arrays have
        // room for them).
        const __m128 knee = _mm_set1_ps(s.curve.kneeLowGain), one = _mm_set1_ps(1.0f);
        __m128 before = _mm_castsi128_ps(_mm_set1_epi32(-1));
        for (int32_t i = 0; i < n; i += 4) {
            const __m128 v = _mm_load_ps(level_ + i);
            const __m128 previous = _mm_move_ss(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 0)), before);
            before = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
            const __m128 above = _mm_cmpgt_ps(v, knee);
            _mm_store_ps(denseLevel_ + i, _mm_or_ps(_mm_and_ps(above, v), _mm_andnot_ps(above, one)));
            const int within = n - i >= 4 ? 15 : (1 << (n - i)) - 1;
            const int a = _mm_movemask_ps(above) & within;
            starts += std::popcount(static_cast<unsigned>(a & _mm_movemask_ps(_mm_cmpneq_ps(v, previous))));
            if (a != 0) last = i + std::bit_width(static_cast<unsigned>(a)) - 1;
        }
#else
        const float knee = s.curve.kneeLowGain;
        for (int32_t i = 0; i < n; ++i) {
            const bool above = level_[i] > knee;
            starts += above & (i == 0 || !(level_[i] == level_[i - 1]));
            denseLevel_[i] = above ? level_[i] : 1.0f;
            last = above ? i : last;
        }
#endif
        return 2 * starts > n;
    }

    /** The curve's gain of every frame as denseGain_[i], for a chunk whose levels seldom repeat:
     *  no search for runs, every level through the widest kernel (runsAreShort prepared them, a
     *  level at or below the knee, whose gain is never read, as 1 so that it stays within the
     *  fast forms' range). The last level above the knee (frame last) and its gain carry on to
     *  a next chunk that takes runs. */
    void denseCurvePass(const Settings& s, int32_t n, int32_t last) {
        const CurveLaw law(s.curve, s.logThresholdGain);
        if (last == kLevelsLeft) {
            const float knee = law.c.kneeLowGain;
            last = -1;
            for (int32_t i = 0; i < n; ++i) {
                const bool above = level_[i] > knee;
                denseLevel_[i] = above ? level_[i] : 1.0f;
                last = above ? i : last;
            }
        }
        curveGains(law, denseLevel_, denseGain_, 0, n - 1);
        if (last >= 0) {
            lastLevel_ = level_[last];
            lastCurve_ = denseGain_[last];
        }
    }

    /** gain[i] = law.gain(level[i]) for i from j up to k, the widest kernels first. */
    void curveGains(const CurveLaw& law, const float* level, float* gain, int32_t j, int32_t k) const {
#if defined(__SSE2__)
        if (wide_ == Wide::Avx512) j = curveGainsAvx512(law, level, gain, j, k);
        if (wide_ != Wide::None) j = curveGainsAvx2(law, level, gain, j, k);
        for (; j + 1 <= k; j += 2) law.gain(level[j], level[j + 1], gain + j);
#endif
        for (; j <= k; ++j) gain[j] = law.gain(level[j]);
    }

    template <Output O>
    void outputPass(const Settings& s, float* out0, float* out1, int32_t n) {
        const float factor = s.outputFactor;
        const float dry = s.dryGain;
        float w0 = 0.0f, w1 = 0.0f;
        if (s.saturation.active()) {
            const SaturationLaw law(s);
#if defined(__SSE2__)
            if (law.scale >= -detail::kSinDomain && law.scale <= detail::kSinDomain) {
                saturatedOutput<O>(s, law, out0, out1, n);
                return;
            }
#endif
            for (int32_t i = 0; i < n; ++i) {
                const float x0 = main0_[i];
                const float x1 = main1_[i];
                w0 = law.apply(x0 * gain_[i] * factor);
                w1 = law.apply(x1 * gain_[i] * factor);
                store<O>(out0[i], dry * x0 + w0);
                store<O>(out1[i], dry * x1 + w1);
            }
        } else {
            for (int32_t i = 0; i < n; ++i) {
                const float x0 = main0_[i];
                const float x1 = main1_[i];
                w0 = x0 * gain_[i] * factor;
                w1 = x1 * gain_[i] * factor;
                store<O>(out0[i], dry * x0 + w0);
                store<O>(out1[i], dry * x1 + w1);
            }
        }
        wet0_ = w0;
        wet1_ = w1;
    }

#if defined(__SSE2__)
    /** The saturated output in three passes: the wet samples limited to ±1 (four at a time),
     *  the normalised sines (both channels of a frame in one vector, as SaturationLaw::apply
     *  computes them; |scale| ≤ detail::kSinDomain, so sinGuarded never falls back), and the dry
     *  mix; with 512-bit vectors, in one (saturatedOutputAvx512). */
    template <Output O>
    void saturatedOutput(const Settings& s, const SaturationLaw& law, float* out0, float* out1, int32_t n) {
        const float factor = s.outputFactor;
        const float dry = s.dryGain;
        if (wide_ == Wide::Avx512) return saturatedOutputAvx512<O>(factor, dry, law.scale, law.inverse, out0, out1, n);
        {
            // As in SaturationLaw::apply: (x × g) × factor, then limited to ±1 (NaN to −1).
            const __m128 f = _mm_set1_ps(factor), lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
            int32_t i = 0;
            for (; i + 4 <= n; i += 4) {
                const __m128 g = _mm_load_ps(gain_ + i);
                const __m128 w0 = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_mul_ps(_mm_load_ps(main0_ + i), g), f), lo), hi);
                const __m128 w1 = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_mul_ps(_mm_load_ps(main1_ + i), g), f), lo), hi);
                _mm_store_ps(wet_ + 2 * i, _mm_unpacklo_ps(w0, w1));
                _mm_store_ps(wet_ + 2 * i + 4, _mm_unpackhi_ps(w0, w1));
            }
            for (; i < n; ++i) {
                float w0 = main0_[i] * gain_[i] * factor;
                float w1 = main1_[i] * gain_[i] * factor;
                w0 = w0 > -1.0f ? w0 : -1.0f;
                w1 = w1 > -1.0f ? w1 : -1.0f;
                wet_[2 * i] = w0 < 1.0f ? w0 : 1.0f;
                wet_[2 * i + 1] = w1 < 1.0f ? w1 : 1.0f;
            }
        }
        for (int32_t k = 2 * n; k < 2 * kChunk + 8 && k % 8 != 0; ++k) wet_[k] = 0.0f;  // the unused rest of the last vector
        const __m128d scale = _mm_set1_pd(law.scale);
        const __m128d inverse = _mm_set1_pd(law.inverse);
        auto sine = [&](__m128d x) { return _mm_mul_pd(sinPair(Pair{x}).v, inverse); };
        if (wide_ == Wide::Avx2) {
            sineAvx2(wet_, (n + 3) / 4, law.scale, law.inverse);
        } else {
        // Two frames per iteration, so that the processor has two independent chains at hand.
        const int32_t pairs = (n + 1) / 2;  // wet_ has room for an even number of frames
        for (int32_t j = 0; j < pairs; ++j) {
            const __m128 w = _mm_load_ps(wet_ + 4 * j);
            const __m128d a = sine(_mm_mul_pd(scale, _mm_cvtps_pd(w)));
            const __m128d b = sine(_mm_mul_pd(scale, _mm_cvtps_pd(_mm_movehl_ps(w, w))));
            _mm_store_ps(wet_ + 4 * j, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
        }
        }
        {
            const __m128 d = _mm_set1_ps(dry);
            int32_t i = 0;
            for (; i + 4 <= n; i += 4) {
                const __m128 a = _mm_load_ps(wet_ + 2 * i), b = _mm_load_ps(wet_ + 2 * i + 4);
                const __m128 w0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 w1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
                __m128 o0 = _mm_add_ps(_mm_mul_ps(d, _mm_load_ps(main0_ + i)), w0);
                __m128 o1 = _mm_add_ps(_mm_mul_ps(d, _mm_load_ps(main1_ + i)), w1);
                if constexpr (O == Output::Accumulate) {
                    o0 = _mm_add_ps(_mm_loadu_ps(out0 + i), o0);
                    o1 = _mm_add_ps(_mm_loadu_ps(out1 + i), o1);
                }
                _mm_storeu_ps(out0 + i, o0);
                _mm_storeu_ps(out1 + i, o1);
            }
            for (; i < n; ++i) {
                store<O>(out0[i], dry * main0_[i] + wet_[2 * i]);
                store<O>(out1[i], dry * main1_[i] + wet_[2 * i + 1]);
            }
        }
        wet0_ = wet_[2 * n - 2];
        wet1_ = wet_[2 * n - 1];
    }

    /** The normalised sines of groups of four frames (both channels) in 256-bit vectors, in
     *  place: scale × w, then sinGuarded's polynomial operation for operation, times inverse. */
    __attribute__((target("avx2"), always_inline)) static inline __m256d sine4(__m256d x, __m256d inv) {
        using detail::kSinFit;
        const __m256d z = _mm256_mul_pd(x, x);
        const __m256d z2 = _mm256_mul_pd(z, z);
        const __m256d z4 = _mm256_mul_pd(z2, z2);
        const __m256d q0 = _mm256_add_pd(_mm256_set1_pd(kSinFit[0]), _mm256_mul_pd(_mm256_set1_pd(kSinFit[1]), z));
        const __m256d q1 = _mm256_add_pd(_mm256_set1_pd(kSinFit[2]), _mm256_mul_pd(_mm256_set1_pd(kSinFit[3]), z));
        const __m256d q2 = _mm256_add_pd(_mm256_set1_pd(kSinFit[4]), _mm256_mul_pd(_mm256_set1_pd(kSinFit[5]), z));
        const __m256d q3 = _mm256_add_pd(_mm256_set1_pd(kSinFit[6]), _mm256_mul_pd(_mm256_set1_pd(kSinFit[7]), z));
        const __m256d r0 = _mm256_add_pd(q0, _mm256_mul_pd(q1, z2));
        const __m256d r1 = _mm256_add_pd(q2, _mm256_mul_pd(q3, z2));
        const __m256d q = _mm256_add_pd(r0, _mm256_mul_pd(r1, z4));
        return _mm256_mul_pd(_mm256_add_pd(x, _mm256_mul_pd(_mm256_mul_pd(x, z), q)), inv);
    }

    /** The arithmetic of curveGainsAvx2, and fast_math.h's estrin() over up to twelve
     *  coefficients in 256-bit vectors (a missing one as 0, which for the finite arguments it
     *  gets gives estrin's value, where a last odd coefficient stands alone). */
    struct Avx2Math {
        __attribute__((target("avx2"), always_inline)) static inline __m256d set(double v) {
            return _mm256_set1_pd(v);
        }
        __attribute__((target("avx2"), always_inline)) static inline __m256d add(__m256d a, __m256d b) {
            return _mm256_add_pd(a, b);
        }
        __attribute__((target("avx2"), always_inline)) static inline __m256d sub(__m256d a, __m256d b) {
            return _mm256_sub_pd(a, b);
        }
        __attribute__((target("avx2"), always_inline)) static inline __m256d mul(__m256d a, __m256d b) {
            return _mm256_mul_pd(a, b);
        }
        __attribute__((target("avx2"), always_inline)) static inline __m256d estrin(const double* c, int n,
                                                                                  __m256d x) {
            const auto kc = [c, n](int i) { return i < n ? c[i] : 0.0; };
            const __m256d x2 = mul(x, x), x4 = mul(x2, x2), x8 = mul(x4, x4);
            const __m256d q0 = add(set(kc(0)), mul(set(kc(1)), x)), q1 = add(set(kc(2)), mul(set(kc(3)), x));
            const __m256d q2 = add(set(kc(4)), mul(set(kc(5)), x)), q3 = add(set(kc(6)), mul(set(kc(7)), x));
            const __m256d q4 = add(set(kc(8)), mul(set(kc(9)), x)), q5 = add(set(kc(10)), mul(set(kc(11)), x));
            const __m256d r0 = add(q0, mul(q1, x2)), r1 = add(q2, mul(q3, x2)), r2 = add(q4, mul(q5, x2));
            return add(add(r0, mul(r1, x4)), mul(r2, x8));
        }
    };

    /** CurveLaw::gain of the levels from j up to k, four at a time in 256-bit vectors, operation
     *  for operation (logGuarded, expGuarded and their Estrin polynomials as fast_math.h writes them);
     *  returns the first level left for the narrower forms. A group with a lane outside the
     *  fast forms' range is left to them too. */
    __attribute__((target("avx2"))) static int32_t curveGainsAvx2(const CurveLaw& law, const float* level,
                                                                 float* gain, int32_t j, int32_t k) {
        using namespace detail;
        using V = Avx2Math;
        static_assert(std::size(kLogSeries) == 11 && std::size(kExpSeries) == 12);
        const StaticCurve& c = law.c;
        for (; j + 3 <= k; j += 4) {
            const __m128 lf = _mm_loadu_ps(level + j);
            const __m256d lv = _mm256_cvtps_pd(lf);
            const __m256d inLog = _mm256_and_pd(_mm256_cmp_pd(lv, V::set(kLogMin), _CMP_GE_OQ),
                                                _mm256_cmp_pd(lv, V::set(kLogMax), _CMP_LE_OQ));
            if (_mm256_movemask_pd(inLog) != 15) break;
            // logGuarded
            const __m256i bits = _mm256_castpd_si256(lv);
            __m256i mantissa = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffLL)),
                                               _mm256_set1_epi64x(0x3ff0000000000000LL));
            const __m256d halve = _mm256_cmp_pd(_mm256_castsi256_pd(mantissa), V::set(kMantissaSplit), _CMP_GT_OQ);
            mantissa = _mm256_sub_epi64(mantissa, _mm256_and_si256(_mm256_castpd_si256(halve), _mm256_set1_epi64x(1LL << 52)));
            const __m256d field = _mm256_castsi256_pd(
                _mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x4330000000000000LL)));
            const __m256d e = V::add(V::sub(field, V::set(4503599627371519.0)), _mm256_and_pd(halve, V::set(1.0)));
            const __m256d m = _mm256_castsi256_pd(mantissa);
            const __m256d sm = _mm256_div_pd(V::sub(m, V::set(1.0)), V::add(m, V::set(1.0)));
            const __m256d z = V::mul(sm, sm);
            const __m256d twoS = V::add(sm, sm);
            const __m256d ln = V::add(V::mul(e, V::set(kLn2Hi)),
                                   V::add(twoS, V::add(V::mul(V::mul(twoS, z), V::estrin(kLogSeries, 11, z)), V::mul(e, V::set(kLn2Lo)))));
            // The argument of the exponential: the knee line or the ratio line.
            const __m256d knee = _mm256_cmp_pd(lv, V::set(c.kneeHighGain), _CMP_LT_OQ);
            const __m256d ld = _mm256_cvtps_pd(_mm256_cvtpd_ps(V::mul(ln, V::set(kDbPerLog))));
            const __m256d low = V::set(c.kneeLowDb);
            const __m256d kneeArg = V::mul(V::add(low, V::mul(V::sub(ld, low), V::set(c.kneeSlope))), V::set(kLogPerDb));
            const __m256d ratioArg = V::mul(V::set(c.slope), V::sub(ln, V::set(law.logThreshold)));
            const __m256d arg = _mm256_blendv_pd(ratioArg, kneeArg, knee);
            const __m256d inExp = _mm256_and_pd(_mm256_cmp_pd(arg, V::set(-kExpLimit), _CMP_GT_OQ),
                                                _mm256_cmp_pd(arg, V::set(kExpLimit), _CMP_LT_OQ));
            if (_mm256_movemask_pd(inExp) != 15) break;
            // expGuarded
            const __m256d t = V::add(V::mul(arg, V::set(kLog2e)), V::set(kRoundShift));
            const __m256d nd = V::sub(t, V::set(kRoundShift));
            const __m256d r = V::sub(V::sub(arg, V::mul(nd, V::set(kLn2Hi))), V::mul(nd, V::set(kLn2Lo)));
            const __m256d poly = V::add(V::add(V::mul(V::mul(r, r), V::estrin(kExpSeries, 12, r)), r), V::set(1.0));
            const __m256i scale = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(1023)), 52);
            const __m256d ex = V::mul(poly, _mm256_castsi256_pd(scale));
            // Each line's division only where a lane takes that line: a group seldom has both.
            const __m128 kneeF = _mm_cmplt_ps(lf, _mm_set1_ps(c.kneeHighGain));
            const int inKnee = _mm_movemask_ps(kneeF);
            const __m128 kneeGain = inKnee != 0 ? _mm_div_ps(_mm256_cvtpd_ps(ex), lf) : _mm_setzero_ps();
            const __m128 ratioGain =
                inKnee != 15 ? _mm256_cvtpd_ps(_mm256_div_pd(V::mul(V::set(c.thresholdGain), ex), lv)) : _mm_setzero_ps();
            _mm_storeu_ps(gain + j, _mm_or_ps(_mm_and_ps(kneeF, kneeGain), _mm_andnot_ps(kneeF, ratioGain)));
        }
        return j;
    }

    __attribute__((target("avx2"))) static void sineAvx2(float* wet, int32_t groups, double scale, double inverse) {
        const __m256d sc = _mm256_set1_pd(scale), inv = _mm256_set1_pd(inverse);
        for (int32_t j = 0; j < groups; ++j) {
            const __m256d a = sine4(_mm256_mul_pd(sc, _mm256_cvtps_pd(_mm_load_ps(wet + 8 * j))), inv);
            const __m256d b = sine4(_mm256_mul_pd(sc, _mm256_cvtps_pd(_mm_load_ps(wet + 8 * j + 4))), inv);
            _mm_store_ps(wet + 8 * j, _mm256_cvtpd_ps(a));
            _mm_store_ps(wet + 8 * j + 4, _mm256_cvtpd_ps(b));
        }
    }

    // GCC 12 reports the undefined pass-through operand inside its own 512-bit conversion and
    // square-root intrinsics as maybe uninitialised; the operand is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    /** Avx2Math's arithmetic in 512-bit vectors, for the kernels below. */
    struct Avx512Math {
        __attribute__((target("avx512f"), always_inline)) static inline __m512d set(double v) {
            return _mm512_set1_pd(v);
        }
        __attribute__((target("avx512f"), always_inline)) static inline __m512d add(__m512d a, __m512d b) {
            return _mm512_add_pd(a, b);
        }
        __attribute__((target("avx512f"), always_inline)) static inline __m512d sub(__m512d a, __m512d b) {
            return _mm512_sub_pd(a, b);
        }
        __attribute__((target("avx512f"), always_inline)) static inline __m512d mul(__m512d a, __m512d b) {
            return _mm512_mul_pd(a, b);
        }
        __attribute__((target("avx512f"), always_inline)) static inline __m512d estrin(const double* c, int n,
                                                                                     __m512d x) {
            const auto kc = [c, n](int i) { return i < n ? c[i] : 0.0; };
            const __m512d x2 = mul(x, x), x4 = mul(x2, x2), x8 = mul(x4, x4);
            const __m512d q0 = add(set(kc(0)), mul(set(kc(1)), x)), q1 = add(set(kc(2)), mul(set(kc(3)), x));
            const __m512d q2 = add(set(kc(4)), mul(set(kc(5)), x)), q3 = add(set(kc(6)), mul(set(kc(7)), x));
            const __m512d q4 = add(set(kc(8)), mul(set(kc(9)), x)), q5 = add(set(kc(10)), mul(set(kc(11)), x));
            const __m512d r0 = add(q0, mul(q1, x2)), r1 = add(q2, mul(q3, x2)), r2 = add(q4, mul(q5, x2));
            return add(add(r0, mul(r1, x4)), mul(r2, x8));
        }
    };

    /** curveGainsAvx2 eight levels at a time in 512-bit vectors, operation for operation; the
     *  lane masks take the place of the comparisons' all-ones lanes. */
    __attribute__((target("avx512f"))) static int32_t curveGainsAvx512(const CurveLaw& law, const float* level,
                                                                     float* gain, int32_t j, int32_t k) {
        using namespace detail;
        using V = Avx512Math;
        const StaticCurve& c = law.c;
        for (; j + 7 <= k; j += 8) {
            // In halves: the levels come from 128-bit stores just made (the run search's), which
            // a 256-bit load would wait to see written, a half is handed on from its store.
            const __m256 lf = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(level + j)),
                                                   _mm_loadu_ps(level + j + 4), 1);
            const __m512d lv = _mm512_cvtps_pd(lf);
            const __mmask8 inLog = _mm512_cmp_pd_mask(lv, V::set(kLogMin), _CMP_GE_OQ) &
                                   _mm512_cmp_pd_mask(lv, V::set(kLogMax), _CMP_LE_OQ);
            if (inLog != 0xFF) break;
            // logGuarded
            const __m512i bits = _mm512_castpd_si512(lv);
            __m512i mantissa = _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi64(0x000fffffffffffffLL)),
                                               _mm512_set1_epi64(0x3ff0000000000000LL));
            const __mmask8 halve = _mm512_cmp_pd_mask(_mm512_castsi512_pd(mantissa), V::set(kMantissaSplit), _CMP_GT_OQ);
            mantissa = _mm512_mask_sub_epi64(mantissa, halve, mantissa, _mm512_set1_epi64(1LL << 52));
            const __m512d field = _mm512_castsi512_pd(
                _mm512_or_si512(_mm512_srli_epi64(bits, 52), _mm512_set1_epi64(0x4330000000000000LL)));
            const __m512d e = V::add(V::sub(field, V::set(4503599627371519.0)), _mm512_maskz_mov_pd(halve, V::set(1.0)));
            const __m512d m = _mm512_castsi512_pd(mantissa);
            const __m512d sm = _mm512_div_pd(V::sub(m, V::set(1.0)), V::add(m, V::set(1.0)));
            const __m512d z = V::mul(sm, sm);
            const __m512d twoS = V::add(sm, sm);
            const __m512d ln = V::add(V::mul(e, V::set(kLn2Hi)),
                                   V::add(twoS, V::add(V::mul(V::mul(twoS, z), V::estrin(kLogSeries, 11, z)), V::mul(e, V::set(kLn2Lo)))));
            // The argument of the exponential: the knee line or the ratio line.
            const __mmask8 knee = _mm512_cmp_pd_mask(lv, V::set(c.kneeHighGain), _CMP_LT_OQ);
            const __m512d ld = _mm512_cvtps_pd(_mm512_cvtpd_ps(V::mul(ln, V::set(kDbPerLog))));
            const __m512d low = V::set(c.kneeLowDb);
            const __m512d kneeArg = V::mul(V::add(low, V::mul(V::sub(ld, low), V::set(c.kneeSlope))), V::set(kLogPerDb));
            const __m512d ratioArg = V::mul(V::set(c.slope), V::sub(ln, V::set(law.logThreshold)));
            const __m512d arg = _mm512_mask_blend_pd(knee, ratioArg, kneeArg);
            const __mmask8 inExp = _mm512_cmp_pd_mask(arg, V::set(-kExpLimit), _CMP_GT_OQ) &
                                   _mm512_cmp_pd_mask(arg, V::set(kExpLimit), _CMP_LT_OQ);
            if (inExp != 0xFF) break;
            // expGuarded
            const __m512d t = V::add(V::mul(arg, V::set(kLog2e)), V::set(kRoundShift));
            const __m512d nd = V::sub(t, V::set(kRoundShift));
            const __m512d r = V::sub(V::sub(arg, V::mul(nd, V::set(kLn2Hi))), V::mul(nd, V::set(kLn2Lo)));
            const __m512d poly = V::add(V::add(V::mul(V::mul(r, r), V::estrin(kExpSeries, 12, r)), r), V::set(1.0));
            const __m512i scale = _mm512_slli_epi64(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1023)), 52);
            const __m512d ex = V::mul(poly, _mm512_castsi512_pd(scale));
            // Each line's division only where a lane takes that line: a group seldom has both.
            const __m256 kneeF = _mm256_cmp_ps(lf, _mm256_set1_ps(c.kneeHighGain), _CMP_LT_OQ);
            const int inKnee = _mm256_movemask_ps(kneeF);
            const __m256 kneeGain = inKnee != 0 ? _mm256_div_ps(_mm512_cvtpd_ps(ex), lf) : _mm256_setzero_ps();
            const __m256 ratioGain = inKnee != 0xFF ? _mm512_cvtpd_ps(_mm512_div_pd(V::mul(V::set(c.thresholdGain), ex), lv))
                                                    : _mm256_setzero_ps();
            _mm256_storeu_ps(gain + j, _mm256_blendv_ps(ratioGain, kneeGain, kneeF));
        }
        return j;
    }

    /** The normalised sine of eight values as sine4 computes four, operation for operation. */
    __attribute__((target("avx512f"), always_inline)) static inline __m512d sine8(__m512d x, __m512d inv) {
        using detail::kSinFit;
        using V = Avx512Math;
        const __m512d z = V::mul(x, x);
        const __m512d z2 = V::mul(z, z);
        const __m512d z4 = V::mul(z2, z2);
        const __m512d q0 = V::add(V::set(kSinFit[0]), V::mul(V::set(kSinFit[1]), z));
        const __m512d q1 = V::add(V::set(kSinFit[2]), V::mul(V::set(kSinFit[3]), z));
        const __m512d q2 = V::add(V::set(kSinFit[4]), V::mul(V::set(kSinFit[5]), z));
        const __m512d q3 = V::add(V::set(kSinFit[6]), V::mul(V::set(kSinFit[7]), z));
        const __m512d r0 = V::add(q0, V::mul(q1, z2));
        const __m512d r1 = V::add(q2, V::mul(q3, z2));
        const __m512d q = V::add(r0, V::mul(r1, z4));
        return V::mul(V::add(x, V::mul(V::mul(x, z), q)), inv);
    }

    /**
     * saturatedOutput's three passes in one, eight frames of a channel to a vector: the limits,
     * the sines and the dry mix as those passes compute them, the wet samples kept in registers
     * (no round trip through memory, whose narrower stores a wide load would wait for). The
     * last group's frames past n are computed from the scratch beyond the chunk and not stored.
     */
    template <Output O>
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void saturatedOutputAvx512(
        float factor, float dry, double scale, double inverse, float* out0, float* out1, int32_t n) {
        const __m256 f = _mm256_set1_ps(factor), lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f);
        const __m256 d = _mm256_set1_ps(dry);
        const __m512d sc = _mm512_set1_pd(scale), inv = _mm512_set1_pd(inverse);
        auto wet = [&](__m256 x, __m256 g) __attribute__((target("avx512f,avx512vl"), always_inline)) {
            const __m256 w = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_mul_ps(x, g), f), lo), hi);
            return _mm512_cvtpd_ps(sine8(_mm512_mul_pd(sc, _mm512_cvtps_pd(w)), inv));
        };
        for (int32_t i = 0; i < n; i += 8) {
            const __mmask8 within = n - i >= 8 ? 0xFF : static_cast<__mmask8>((1u << (n - i)) - 1);
            const __m256 g = _mm256_load_ps(gain_ + i);
            const __m256 x0 = _mm256_load_ps(main0_ + i), x1 = _mm256_load_ps(main1_ + i);
            const __m256 w0 = wet(x0, g), w1 = wet(x1, g);
            __m256 o0 = _mm256_add_ps(_mm256_mul_ps(d, x0), w0);
            __m256 o1 = _mm256_add_ps(_mm256_mul_ps(d, x1), w1);
            if constexpr (O == Output::Accumulate) {
                o0 = _mm256_add_ps(_mm256_maskz_loadu_ps(within, out0 + i), o0);
                o1 = _mm256_add_ps(_mm256_maskz_loadu_ps(within, out1 + i), o1);
            }
            _mm256_mask_storeu_ps(out0 + i, within, o0);
            _mm256_mask_storeu_ps(out1 + i, within, o1);
            if (i + 8 >= n) {
                alignas(32) float last0[8], last1[8];
                _mm256_store_ps(last0, w0);
                _mm256_store_ps(last1, w1);
                wet0_ = last0[n - 1 - i];
                wet1_ = last1[n - 1 - i];
            }
        }
    }

    /** rmsLevelsAvx2 eight sums at a time. */
    __attribute__((target("avx512f"))) static int32_t rmsLevelsAvx512(const double* sum, float* level, int32_t n,
                                                                    double inverseN) {
        const __m512d inverse = _mm512_set1_pd(inverseN);
        int32_t k = 0;
        for (; k + 8 <= n; k += 8) {
            _mm256_storeu_ps(level + k, _mm512_cvtpd_ps(_mm512_sqrt_pd(_mm512_mul_pd(_mm512_loadu_pd(sum + k), inverse))));
        }
        return k;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

    Wide wide_ = widest();

    // Side-chain.
    BiquadMemory memory_[3][2]{};  // low-pass, peaking, high-pass × channel
    float sideChain0_ = 0.0f;
    float sideChain1_ = 0.0f;
    float wet0_ = 0.0f;
    float wet1_ = 0.0f;

    // Detector.
    float envelope_ = 0.0f;
    float rmsSum_ = 0.0f;
    uint32_t rmsIndex_ = 0;
    uint32_t writeIndex_ = 0;
    Held held_;
    Windows win_;

    // Gain computer.
    float targetGain_ = 1.0f;
    float currentGain_ = 1.0f;
    float aboveCounter_ = 0.0f;
    float belowCounter_ = 0.0f;

    // Reset requests already carried out.
    bool primed_ = false;  // a block has run beginBlock
    bool faintIsQuiet_ = false;  // beginBlock's finding for the block's copy
    uint32_t few_ = 0;           // FewPlan::of the block's copy, by beginBlock
    bool faintFront_ = false;    // the last chunk's front came near enough to zero for its guards to act
    struct Seen {
        static constexpr int suspend = 0, gain = 1, counter = 2, rms = 3;
        uint32_t first[4] = {};  // those four serials, in the Settings' order
        uint32_t lookAhead = 0;
    } seen_;

    // Scratch of the block-split path.
    float lastLevel_ = 0.0f;  // the curve pass's last level and its gain
    float lastCurve_ = 1.0f;
    alignas(64) double sum_[kChunk];
    alignas(64) double stageA_[2 * kChunk + 4];  // low-pass outputs by frame, two frames of history first
    alignas(64) double stageB_[2 * kChunk + 4];  // peaking outputs likewise
    alignas(64) float peak_[kChunk];             // high-pass peaks, then envelope levels
    alignas(64) double peakD_[kChunk];           // high-pass peaks as doubles, for "COMP"
    alignas(64) float rmsSaved_[kChunk];
    alignas(64) float source_[2 * kChunk];  // guarded side-chain sources, both channels side by side
    alignas(64) float level_[kChunk];
    alignas(64) float runLevel_[kChunk + 1];
    alignas(64) float runGain_[kChunk + 1];
    alignas(64) int16_t run_[kChunk];
    alignas(64) float denseLevel_[kChunk];  // the dense curve pass's levels and gains
    alignas(64) float denseGain_[kChunk];
    alignas(64) float gain_[kChunk];
    alignas(64) float targets_[kChunk + 4];  // the gain pass's targets, the last chunk's first
    alignas(64) float steps_[kChunk];        // and the steps from each to the next
    alignas(64) float main0_[kChunk];
    alignas(64) float main1_[kChunk];
    alignas(64) float side_[2 * kChunk + 2];  // the filtered side-chain, both channels of each frame side by side
    alignas(64) float wet_[2 * kChunk + 8];  // both channels of each frame, side by side
    alignas(64) float delayIn0_[kChunk];
    alignas(64) float delayIn1_[kChunk];
    alignas(64) float holdScratch_[4 * window_pass::kScratch];  // BlockMax::pushRun's
};

}  // namespace veskar::morvaine
