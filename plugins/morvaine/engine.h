// Morvaine's audio processing: side-chain, detector, look-ahead, gain computer, output stage.
// Free of host types: it reads one Settings copy per block and owns the audio-thread state.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "biquad.h"
#include "dynamics.h"
#include "fast_math.h"
#include "settings.h"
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

/** Gain the static curve asks for at a level above kneeLowGain: the straight knee line in dB,
 *  or the ratio line thresholdGain × (level / thresholdGain)^slope, divided by the level. */
inline float curveGain(const StaticCurve& c, float level) {
    if (level < c.kneeHighGain) {
        const float ld = static_cast<float>(fastLog(level) * kDbPerLog);
        const double db = static_cast<double>(c.kneeLowDb) +
                          (static_cast<double>(ld) - c.kneeLowDb) * static_cast<double>(c.kneeSlope);
        return static_cast<float>(fastExp(db * kLogPerDb)) / level;
    }
    const double g = c.thresholdGain;
    return static_cast<float>(
        g * fastExp(static_cast<double>(c.slope) * fastLog(static_cast<double>(level) / g)) / level);
}

/** The saturation of one wet sample: limited to ±1, then the normalised sine. */
inline float saturate(const SineSaturation& s, float w) {
    if (!(w > -1.0f)) w = -1.0f;
    if (!(w < 1.0f)) w = 1.0f;
    return static_cast<float>(fastSin(kPi * static_cast<double>(s.saturationAmount) * w) /
                              static_cast<double>(s.saturationNorm));
}

/**
 * The audio-thread state of one instance and the processing of a block. Held is the window
 * maximum (MaxQueue; RescanMax gives the reference). Only the audio entries call it: the
 * resets that setParameter and suspend ask for arrive as serials in the Settings.
 */
template <class Held = MaxQueue>
class Engine {
public:
    /** Frames per pass of the block-split path; sized for the stack-free scratch below. */
    static constexpr int32_t kChunk = 256;

    /** Runs one block: the resets asked for, then every frame, then the state guard. */
    template <bool Accumulate>
    void run(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        if (frames <= 0) return;
        beginBlock(s);
        if (s.feedMode == 1.0f) {
            runFrames<Accumulate>(s, in, out, frames);  // feedback: each frame needs the last
        } else {
            runChunks<Accumulate>(s, in, out, frames);
        }
        endBlock();
    }

    /** The plain per-frame reference of run (same resets, same guard). */
    template <bool Accumulate>
    void runReference(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        if (frames <= 0) return;
        beginBlock(s);
        runFrames<Accumulate>(s, in, out, frames);
        endBlock();
    }

    float currentGain() const { return currentGain_; }
    float targetGain() const { return targetGain_; }
    float envelope() const { return envelope_; }

private:
    /** The windows in use: lengths fitted to the buffers of this block's copy. */
    struct Windows {
        float* rms = nullptr;
        uint32_t rmsN = 0;
        float* delayed0 = nullptr;
        float* delayed1 = nullptr;
        float* levels = nullptr;
        uint32_t* order = nullptr;
        uint32_t lookN = 0;
    };

    static Windows windowsOf(const Settings& s) {
        Windows w;
        w.rms = s.buffers.rms;
        w.rmsN = s.buffers.rms != nullptr ? std::min(s.rmsLength, s.buffers.rmsCapacity) : 0;
        w.delayed0 = s.buffers.delayed0;
        w.delayed1 = s.buffers.delayed1;
        w.levels = s.buffers.levels;
        w.order = s.buffers.order;
        const bool haveLook = s.buffers.delayed0 != nullptr && s.buffers.delayed1 != nullptr &&
                              s.buffers.levels != nullptr && s.buffers.order != nullptr;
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
            held_.restart(w.order, w.lookN);
        }
        writeIndex_ = 0;
    }

    void clearFilters() {
        for (auto& section : memory_) section[0] = section[1] = BiquadMemory{};
    }

    void beginBlock(const Settings& s) {
        win_ = windowsOf(s);
        if (s.suspendSerial != seenSuspend_) {
            seenSuspend_ = s.suspendSerial;
            clearFilters();
            held_.holdCounter = 0;  // heldMax stays
            clearRms(win_);
            clearLookAhead(win_);
            seenRms_ = s.rmsSerial;
            seenLookAhead_ = s.lookAheadSerial;
            envelope_ = 0.0f;
            targetGain_ = 1.0f;
            currentGain_ = 1.0f;
            belowCounter_ = 0.0f;
        }
        if (s.rmsSerial != seenRms_) {
            seenRms_ = s.rmsSerial;
            clearRms(win_);
        }
        if (s.lookAheadSerial != seenLookAhead_) {
            seenLookAhead_ = s.lookAheadSerial;
            clearLookAhead(win_);
        }
        if (s.gainSerial != seenGain_) {
            seenGain_ = s.gainSerial;
            targetGain_ = 1.0f;
            currentGain_ = 1.0f;
        }
        if (s.counterSerial != seenCounter_) {
            seenCounter_ = s.counterSerial;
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
        if (!std::isfinite(envelope_)) envelope_ = 0.0f;
        if (!std::isfinite(rmsSum_)) clearRms(win_);
        if (!std::isfinite(held_.heldMax)) held_.heldMax = 0.0f;
        if (!std::isfinite(currentGain_)) currentGain_ = 1.0f;
        if (!std::isfinite(targetGain_)) targetGain_ = 1.0f;
        if (!std::isfinite(wet0_)) wet0_ = 0.0f;
        if (!std::isfinite(wet1_)) wet1_ = 0.0f;
    }

    /** Side-chain source and filters of one frame; x0, x1 are the frame's main samples. */
    void sideChain(const Settings& s, float x0, float x1, float sc2, float sc3, float& s0, float& s1) {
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

    /** Peak, envelope, RMS window and look-ahead of one frame; replaces x0, x1 by the delayed
     *  samples when the look-ahead is active and returns the level. */
    float detect(const Settings& s, float s0, float s1, float& x0, float& x1) {
        const float p0 = std::fabs(s0);
        const float p1 = std::fabs(s1);
        const float p = p0 > p1 ? p0 : p1;
        float level = p;
        if (s.detectorMode >= 1.0f && s.listenMode == 0.0f) {
            float sm = s.detector.run(p, envelope_);
            if (!(sm >= 0.0f)) sm = 0.0f;  // a NaN envelope (NaN smoothing) reads as silence
            if (s.detectorMode == 1.0f) {
                level = sm;
            } else if (s.detectorMode == 2.0f) {
                level = sm > p ? sm : p;
            }
        }
        if (win_.rmsN > 1) {
            const uint32_t n = win_.rmsN;
            float* buffer = win_.rms;
            double d = static_cast<double>(rmsSum_) - buffer[rmsIndex_];
            if (!(d > 0.0)) d = 0.0;
            const float square = level * level;
            buffer[rmsIndex_] = square;
            const double sum = d + square;
            rmsSum_ = static_cast<float>(sum);
            rmsIndex_ = rmsIndex_ + 1 == n ? 0 : rmsIndex_ + 1;
            level = static_cast<float>(std::sqrt(sum / n));
        }
        if (win_.lookN > 1) {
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
            level = held_.push(win_.levels, win_.order, n, w, wn);
        }
        return level;
    }

    /** Attack-start counters and the target gain; curve is called only when it applies. */
    template <class Curve>
    void target(const Settings& s, float level, Curve&& curve) {
        const float x = s.attackStartSamples;
        if (aboveCounter_ > 0.0f) aboveCounter_ += 1.0f;
        if (!(level > s.curve.kneeLowGain)) {
            targetGain_ = 1.0f;
            belowCounter_ += 1.0f;
            if (belowCounter_ > x) aboveCounter_ = 0.0f;
        } else {
            belowCounter_ = 0.0f;
            if (!(aboveCounter_ > 0.0f)) aboveCounter_ += 1.0f;
            if (aboveCounter_ > x) targetGain_ = curve();
        }
        currentGain_ = smoothGain(currentGain_, targetGain_, s.attackCoef, s.attackShape,
                                  s.releaseCoef, s.releaseShape);
    }

    template <bool Accumulate>
    static void emit(float* out, int32_t i, float v) {
        if constexpr (Accumulate) {
            out[i] += v;
        } else {
            out[i] = v;
        }
    }

    /** Every stage frame by frame, as the chain is defined. */
    template <bool Accumulate>
    void runFrames(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        const float* in0 = in[0];
        const float* in1 = in[1];
        const float* in2 = in[2];
        const float* in3 = in[3];
        float* out0 = out[0];
        float* out1 = out[1];
        for (int32_t i = 0; i < frames; ++i) {
            float x0 = finiteOrZero(in0[i]);
            float x1 = finiteOrZero(in1[i]);
            float s0, s1;
            sideChain(s, x0, x1, in2[i], in3[i], s0, s1);
            const float level = detect(s, s0, s1, x0, x1);
            target(s, level, [&] { return curveGain(s.curve, level); });
            const float g = currentGain_;
            float o0, o1;
            if (s.listenMode == 0.0f) {
                float w0 = x0 * g * s.outputFactor;
                float w1 = x1 * g * s.outputFactor;
                if (s.saturation.active()) {
                    w0 = saturate(s.saturation, w0);
                    w1 = saturate(s.saturation, w1);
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
            emit<Accumulate>(out0, i, o0);
            emit<Accumulate>(out1, i, o1);
        }
    }

    /**
     * The same chain in passes over chunks of frames, for every feed but "FBQ" (whose source
     * is the previous frame's output): the recursive side-chain and detector first, then the
     * static curve of every frame (independent frames, so the compiler can interleave them),
     * then the counters and smoothing, then the output stage. Every input sample of a chunk is
     * read before any output of it is written, so shared input and output buffers are safe.
     */
    template <bool Accumulate>
    void runChunks(const Settings& s, const float* const* in, float* const* out, int32_t frames) {
        for (int32_t pos = 0; pos < frames; pos += kChunk) {
            const int32_t n = std::min(kChunk, frames - pos);
            const float* in0 = in[0] + pos;
            const float* in1 = in[1] + pos;
            const float* in2 = in[2] + pos;
            const float* in3 = in[3] + pos;
            for (int32_t i = 0; i < n; ++i) {
                float x0 = finiteOrZero(in0[i]);
                float x1 = finiteOrZero(in1[i]);
                float s0, s1;
                sideChain(s, x0, x1, in2[i], in3[i], s0, s1);
                level_[i] = detect(s, s0, s1, x0, x1);
                main0_[i] = x0;
                main1_[i] = x1;
                side0_[i] = s0;
                side1_[i] = s1;
            }
            curvePass(s.curve, n);
            for (int32_t i = 0; i < n; ++i) {
                target(s, level_[i], [&] { return curve_[i]; });
                gain_[i] = currentGain_;
            }
            float* out0 = out[0] + pos;
            float* out1 = out[1] + pos;
            if (s.listenMode == 0.0f) {
                outputPass<Accumulate>(s, out0, out1, n);
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    emit<Accumulate>(out0, i, side0_[i]);
                    emit<Accumulate>(out1, i, side1_[i]);
                }
                wet0_ = main0_[n - 1];
                wet1_ = main1_[n - 1];
            }
        }
    }

    /** curveGain of every frame above the knee; the others get 1 and are never used. */
    void curvePass(const StaticCurve& c, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const float level = level_[i];
            curve_[i] = level > c.kneeLowGain ? curveGain(c, level) : 1.0f;
        }
    }

    template <bool Accumulate>
    void outputPass(const Settings& s, float* out0, float* out1, int32_t n) {
        const float factor = s.outputFactor;
        const float dry = s.dryGain;
        float w0 = 0.0f, w1 = 0.0f;
        if (s.saturation.active()) {
            for (int32_t i = 0; i < n; ++i) {
                const float x0 = main0_[i];
                const float x1 = main1_[i];
                w0 = saturate(s.saturation, x0 * gain_[i] * factor);
                w1 = saturate(s.saturation, x1 * gain_[i] * factor);
                emit<Accumulate>(out0, i, dry * x0 + w0);
                emit<Accumulate>(out1, i, dry * x1 + w1);
            }
        } else {
            for (int32_t i = 0; i < n; ++i) {
                const float x0 = main0_[i];
                const float x1 = main1_[i];
                w0 = x0 * gain_[i] * factor;
                w1 = x1 * gain_[i] * factor;
                emit<Accumulate>(out0, i, dry * x0 + w0);
                emit<Accumulate>(out1, i, dry * x1 + w1);
            }
        }
        wet0_ = w0;
        wet1_ = w1;
    }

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
    uint32_t seenSuspend_ = 0;
    uint32_t seenGain_ = 0;
    uint32_t seenCounter_ = 0;
    uint32_t seenRms_ = 0;
    uint32_t seenLookAhead_ = 0;

    // Scratch of the block-split path.
    alignas(64) float level_[kChunk];
    alignas(64) float curve_[kChunk];
    alignas(64) float gain_[kChunk];
    alignas(64) float main0_[kChunk];
    alignas(64) float main1_[kChunk];
    alignas(64) float side0_[kChunk];
    alignas(64) float side1_[kChunk];
};

}  // namespace veskar::morvaine
