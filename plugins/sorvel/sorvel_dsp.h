// Sorvel's working values and its compressor: the stereo peak is smoothed, the static curve
// asks for a gain above the threshold, and the gain moves towards it by a constant number of
// decibels per sample (as many per attack or release time as the threshold lies below 0 dB).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dynamics.h"
#include "effect.h"
#include "param_table.h"

namespace veskar::sorvel {

enum Param : int32_t { kThreshold, kRatio, kAttack, kRelease, kMakeUp, kOutput, kNumParams };

/** Frames per stage of the interleaved recursions. */
inline constexpr int32_t kStage = 32;


/** Raw values and the working values derived from them: what a block reads. */
struct Settings {
    float thresholdRaw = defaultRaw(kThreshold);
    float ratioRaw = defaultRaw(kRatio);
    float attackRaw = defaultRaw(kAttack);
    float releaseRaw = defaultRaw(kRelease);
    float outputRaw = defaultRaw(kOutput);
    StaticCurve curve;  // threshold and slope; Sorvel has no knee
    double log2ThresholdGain = std::log2(static_cast<double>(curve.thresholdGain));  // for the fast curve
    float attackSamples = 0.0f;
    float releaseSamples = 0.0f;
    float attackCoef = 0.0f;
    float releaseCoef = 0.0f;
    float makeUpSwitch = defaultRaw(kMakeUp);
    float outputGain = 1.0f;
    float outputFactor = 1.0f;
    /** Counts the threshold changes that reset the gain memories; the audio thread compares. */
    uint32_t gainResetSerial = 0;

    /** The table's default raw value of a parameter (kTable, below). */
    static float defaultRaw(int32_t index);

    /** The values at construction, at the rate the instance starts with. */
    static Settings initial(float sampleRate) {
        Settings p;
        p.attackSamples = clampedSamples(0.02 * sampleRate);
        p.releaseSamples = clampedSamples(0.2 * sampleRate);
        p.attackCoef = logCoef(p.curve.thresholdDb, p.attackSamples);
        p.releaseCoef = logCoef(p.curve.thresholdDb, p.releaseSamples);
        return p;
    }

    /** Stores one parameter; sampleRate is the rate in force at the call. */
    void set(int32_t index, float v, float sampleRate) {
        switch (index) {
            case kThreshold:
                thresholdRaw = v;
                curve.setThresholdRaw(v);
                curve.updateKnee();
                log2ThresholdGain = std::log2(static_cast<double>(curve.thresholdGain));
                attackCoef = logCoef(curve.thresholdDb, attackSamples);
                releaseCoef = logCoef(curve.thresholdDb, releaseSamples);
                if (!(curve.thresholdDb < kGainResetDb)) ++gainResetSerial;
                break;
            case kRatio:
                ratioRaw = v;
                curve.slope = static_cast<float>(1.0f - std::sqrt(static_cast<double>(v)));
                curve.updateKnee();
                break;
            case kAttack: {
                attackRaw = v;
                const double v2 = static_cast<double>(v) * v;
                attackSamples = static_cast<float>(v2 * v2 * sampleRate);
                attackCoef = logCoef(curve.thresholdDb, attackSamples);
                break;
            }
            case kRelease:
                releaseRaw = v;
                releaseSamples = static_cast<float>(2.5f * static_cast<double>(v) * v * v * sampleRate);
                releaseCoef = logCoef(curve.thresholdDb, releaseSamples);
                break;
            case kMakeUp:
                makeUpSwitch = std::ceil(v);
                break;
            case kOutput:
                outputRaw = v;
                outputGain = v * 8.0f;
                break;
            default:
                break;
        }
        updateOutputFactor();
    }

    /** Make-up adds back the static curve's reduction at full scale, −thresholdDb × (1 − slope). */
    void updateOutputFactor() {
        outputFactor = makeUpSwitch == 0.0f
                           ? outputGain
                           : outputGain / fullScaleReduction(curve.thresholdDb, curve.slope);
    }

private:
    static float clampedSamples(double samples) {
        return static_cast<float>(samples > 0.0 ? samples : 0.0);
    }
    static float logCoef(float thresholdDb, float samples) {
        return smoothingCoef(static_cast<float>(kShapeLog), thresholdDb, 0.0f, samples);
    }
};

/** The parameter table. */
inline constexpr ParamTable<Settings, kNumParams> kTable = {{
    {"Threshold", "dB", 1.0f, Format::Decibels,
     [](const Settings& s) { return Shown::number(s.curve.thresholdGain); }, stored(&Settings::thresholdRaw)},
    {"Ratio", ":1", 0.0f, Format::Float,
     [](const Settings& s) { return ratioShown(s.curve.slope); }, stored(&Settings::ratioRaw), Curve::Other,
     kInfiniteRatio},
    numberRow<Settings, &Settings::attackSamples, &Settings::attackRaw>("Attack", "ms", 0.37606031f,
                                                                         Format::Milliseconds),
    numberRow<Settings, &Settings::releaseSamples, &Settings::releaseRaw>("Release", "ms", 0.43088692f,
                                                                           Format::Milliseconds),
    {"Make-Up", "Mode", 0.0f, Format::Float,
     [](const Settings& s) { return wordOf(s.makeUpSwitch, kOffOn); }, stored(&Settings::makeUpSwitch),
     Curve::Switch, kOffOnByCeiling},
    numberRow<Settings, &Settings::outputGain, &Settings::outputRaw>("Output", "dB", 0.125f, Format::Decibels),
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

/** The audio thread's memories. */
struct State : GainFollowerMemory {
    uint32_t gainResetSerial = 0;  // the last reset of Settings this state has applied

    void reset(float sampleRate) { resetGain(kDetectorK, sampleRate); }

    /** At block start: applies a threshold reset asked for since the last block. */
    void follow(const Settings& p) {
        if (p.gainResetSerial != gainResetSerial) {
            gainResetSerial = p.gainResetSerial;
            currentGain = 1.0f;
        }
    }
};

/** currentGain × x × outputFactor, rounded to float. */
inline float output(float gain, float x, float factor) {
    return static_cast<float>(static_cast<double>(gain) * x * factor);
}

/** One frame after the other with no stage or chunk; with Fast the static curve takes its fast
 *  form (StaticCurve::gainAboveFast), the same value bit for bit. Both inputs of a frame are
 *  read before its outputs are written, so the buffers may be shared. */
template <Output O, bool Fast>
void processFrames(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
                   float* out1, int32_t frames) {
    s.follow(p);
    for (int32_t i = 0; i < frames; ++i) {
        const float left = in0[i];
        const float right = in1[i];
        const float level = s.detector.run(stereoPeak(left, right), s.envelope);
        const float target =
            p.curve.above(level) ? (Fast ? p.curve.gainAboveFast(level) : p.curve.gainAbove(level)) : 1.0f;
        s.currentGain = smoothGain(s.currentGain, target, p.attackCoef, kShapeLog, p.releaseCoef,
                                   kShapeLog);
        store<O>(out0[i], output(s.currentGain, left, p.outputFactor));
        store<O>(out1[i], output(s.currentGain, right, p.outputFactor));
    }
    s.keepMemoriesFinite();
}

/** The plain loop: the reference the fast loop is compared with. */
template <Output O>
void processReference(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
                      float* out1, int32_t frames) {
    processFrames<O, false>(p, s, in0, in1, out0, out1, frames);
}

/** Blocks shorter than this run frame by frame: the stages' set-up would cost more than they
 *  save. */
inline constexpr int32_t kFewFrames = 4;

/** The chunked loop: the envelope and gain recursions interleaved in a scalar loop; the static
 *  curve and the output in passes over each chunk that the compiler vectorises. */
template <Output O, bool Fma, bool Bounded, bool NearOne = false>
[[gnu::always_inline]] inline void runChunks(const Settings& p, const SplitInverse& inverseRelease, State& s,
                                             const float* in0, const float* in1, float* out0, float* out1,
                                             int32_t frames) {
    const StaticCurve curve = p.curve;
    const float attackCoef = p.attackCoef;
    const float releaseCoef = p.releaseCoef;
    const double factor = p.outputFactor;
    // Inlined, as emit below, so that the curve is built for the loop's instruction set.
    const double log2Threshold = p.log2ThresholdGain;
    const auto targets = [&curve, log2Threshold](const float*, const float* env, float* target, int32_t n)
                             __attribute__((always_inline)) {
                                 curve.targetBlockOfEnvelopes(env, target, n, log2Threshold);
                             };
    // Bounded, the same step as its minimum and maximum: the gains never fall below 0 (they start
    // at 1 and every step multiplies by a coefficient in 0..1 or its inverse or takes a target,
    // which the curve never makes negative or NaN); the check of a chunk's gains, one frame
    // after the other, loses the selects of the branch.
    const auto step = [attackCoef, releaseCoef](float gain, float target) {
        return Bounded ? smoothGainLogBounded(gain, target, attackCoef, releaseCoef)
                       : smoothGainLog(gain, target, attackCoef, releaseCoef);
    };
    // Bounded, an estimate that the driver checks against step (Verify).
    const auto fastStep = [=](float gain, float target, uint32_t&) {
        return Bounded ? smoothGainLogBoundedEstimate<Fma, NearOne>(gain, target, attackCoef, inverseRelease)
                       : smoothGainLog(gain, target, attackCoef, releaseCoef);
    };
    const auto emit = [&](int32_t pos, const float* g, int32_t n) __attribute__((always_inline)) {
        const float* a = in0 + pos;
        const float* b = in1 + pos;
        float* y0 = out0 + pos;
        float* y1 = out1 + pos;
        if (writableBeside(y0, a, b, n) && writableBeside(y1, a, b, n) && y0 != y1 &&
            writableBeside(y0, y1, y1, n)) [[likely]] {
            // Each frame's inputs are read before its outputs are written, no output overwrites
            // an input of a later frame and the two outputs lie apart: no copy through the stack.
            // GCC is told so; clang checks the overlap itself where it vectorises (a forced
            // vectorisation fails, as a warning, in builds that keep it from vectorising).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
            for (int32_t i = 0; i < n; ++i) {
                const double gain = g[i];
                const float left = a[i];
                const float right = b[i];
                store<O>(y0[i], static_cast<float>(gain * left * factor));
                store<O>(y1[i], static_cast<float>(gain * right * factor));
            }
            return;
        }
        float o0[kChunk], o1[kChunk];
        for (int32_t i = 0; i < n; ++i) {
            o0[i] = static_cast<float>(static_cast<double>(g[i]) * a[i] * factor);
            o1[i] = static_cast<float>(static_cast<double>(g[i]) * b[i] * factor);
        }
        // Only now are outputs written: the chunk's inputs have all been read.
        writeBlock<O>(out0 + pos, o0, n);
        writeBlock<O>(out1 + pos, o1, n);
    };
    runDetectorAndGain<Fma, kStage, Bounded, true>(s.detector, s.envelope, s.currentGain, in0, in1, frames, targets, fastStep, step,
                                    emit);
    s.keepMemoriesFinite();
}

/** The chunked loop in one build, with or without FMA; process runs it through runBuild. */
struct Chunked {
    template <Output O, bool Fma>
    [[gnu::always_inline]] static void run(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
                                           float* out1, int32_t frames) {
        // A NaN slope (ratio host value below 0 or NaN) makes the targets NaN, which the bounded
        // step's minimum and maximum do not order reliably.
        const bool targetsOrdered = !std::isnan(p.curve.slope);
        const SplitInverse inverseRelease(p.releaseCoef);
        if (logCoefsBounded(p.attackCoef, p.releaseCoef) && targetsOrdered) [[likely]] {
            // Release times above a few milliseconds take the one-instruction estimate (NearOne).
            if (Fma && inverseRelease.nearOne()) {
                runChunks<O, Fma, true, Fma>(p, inverseRelease, s, in0, in1, out0, out1, frames);
            } else {
                runChunks<O, Fma, true>(p, inverseRelease, s, in0, in1, out0, out1, frames);
            }
        } else {
            runChunks<O, Fma, false>(p, inverseRelease, s, in0, in1, out0, out1, frames);
        }
    }
};

/** The loop the plug-in runs: the same results as processReference, bit for bit. */
template <Output O>
void process(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
             float* out1, int32_t frames) {
    if (frames < kFewFrames) {
        processFrames<O, true>(p, s, in0, in1, out0, out1, frames);
        return;
    }
    s.follow(p);
    runChosenBuild<Chunked, O>(p, s, in0, in1, out0, out1, frames);
}

/** Sorvel as the shell's Effect builds it. */
struct Sorvel : StereoEffect<Settings, State, kTable, &process<Output::Replace>, &process<Output::Accumulate>> {
    static constexpr Identity identity{"Sorvel", fourCC("RNTS"), 2, 2};
};

}  // namespace veskar::sorvel
