// Tavisk's working values and its limiter. With Release at 0 the gain follows the smoothed peak
// and a clip catches what passes; with Release above 0 the frame's own peak counts too, the
// gain falls within the sample and recovers by 6 dB per release time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dynamics.h"
#include "effect.h"
#include "param_table.h"

namespace veskar::tavisk {

enum Param : int32_t { kThreshold, kRelease, kSaturation, kCeiling, kNumParams };

/** Frames per stage of the interleaved recursions. */
inline constexpr int32_t kStage = 32;
/** Blocks of up to this many frames run in stages of this length: one stage either way, and
 *  the passes built for it are quicker on so few frames (in the AVX2 build, by a third). */
inline constexpr int32_t kShortStage = 16;

/** The detector's corner, about 2π × 10 rad/s. */
inline constexpr double kDetectorK = 62.83185308;

/** Raw values and the working values derived from them: what a block reads. */
struct Settings {
    float thresholdRaw = defaultRaw(kThreshold);
    float thresholdGain = 1.0f;
    float releaseRaw = defaultRaw(kRelease);
    float releaseSamples = 0.0f;
    float releaseCoef = 0.0f;  // exp(−6 / 0 × ln2/6)
    float ceilingRaw = defaultRaw(kCeiling);
    float ceilingGain = 1.0f;
    SineSaturation saturation;
    float makeUpFactor = 1.0f;

    /** Stores one parameter; sampleRate is the rate in force at the call. */
    void set(int32_t index, float v, float sampleRate) {
        switch (index) {
            case kThreshold:
                thresholdRaw = v;
                // In double on purpose: Brenmar forms the same curve in float, and the two
                // gains differ on almost half of all raw values.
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
                ceilingGain = gainFromRaw(v, 6.0f);  // in double on purpose, as the threshold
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
    {"Saturation", "%", 0.0f, Format::Float,
     [](const Settings& s) { return Shown::number(200.0f * s.saturation.saturationAmount); },
     derived<Settings>([](const Settings& s) { return s.saturation.saturationAmount + s.saturation.saturationAmount; }),
     Curve::Linear},
    numberRow<Settings, &Settings::ceilingGain, &Settings::ceilingRaw>("Ceiling", "dB", 1.0f, Format::Decibels,
                                                                        Curve::Linear),
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

/** The audio thread's memories. */
struct State : GainFollowerMemory {
    void reset(float sampleRate) { resetGain(kDetectorK, sampleRate); }
};

/** currentGain × x × makeUpFactor clipped at ±1, rounded to float. */
inline float boost(float gain, float x, float makeUp) {
    const double v = static_cast<double>(gain) * x * makeUp;
    if (v <= -1.0) return -1.0f;
    if (v >= 1.0) return 1.0f;
    return static_cast<float>(v);
}

/** The plain loop, one frame after the other with no stage or chunk: the reference the fast
 *  loop is compared with. Both inputs of a frame are read before its outputs are written, so
 *  the buffers may be shared. */
template <Output O>
void processReference(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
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
        store<O>(out0[i], p.ceilingGain * l);
        store<O>(out1[i], p.ceilingGain * r);
    }
    s.keepMemoriesFinite();
}

// lr is written for every frame of the chunk before they are read; the compiler cannot
// tell through the loop bound. (GCC's warning only; clang has no such group.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/** The output stage of a chunk: boost and clip, saturate, scale by the ceiling. */
template <Output O, bool Saturate>
[[gnu::always_inline]] inline void emitChunk(const Settings& p, const float* a, const float* b, const float* g,
                                             float* out0, float* out1, int32_t n) {
    float lr[2 * kChunk], saturated[2 * kChunk];  // left in 0 .. n − 1, right in n .. 2n − 1
    for (int32_t i = 0; i < n; ++i) {
        lr[i] = boost(g[i], a[i], p.makeUpFactor);
        lr[n + i] = boost(g[i], b[i], p.makeUpFactor);
    }
    const float* v = lr;
    if constexpr (Saturate) {
        p.saturation.applyBlock(lr, saturated, 2 * n);
        v = saturated;
    }
    // Only now are outputs written: the chunk's inputs have all been read.
    writeScaled<O>(out0, v, p.ceilingGain, n);
    writeScaled<O>(out1, v + n, p.ceilingGain, n);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/** The target gains of a chunk from its peaks and envelopes. */
template <bool Release>
[[gnu::always_inline]] inline void chunkTargets(float threshold, const float* peak, const float* env, float* target,
                                                int32_t n) {
    const auto targets = [&](auto levelOf) __attribute__((always_inline)) {
        for (int32_t i = 0; i < n; ++i) {
            const float smoothed = levelOf(env[i]);
            float level = smoothed;
            if constexpr (Release) level = peak[i] > smoothed ? peak[i] : smoothed;
            const float reduced = threshold / level;
            target[i] = level > threshold ? reduced : 1.0f;
        }
    };
    // Float square roots where every envelope is loud.
    if (PeakFollower::allLoud(env, n)) [[likely]] {
        targets([](float e) { return PeakFollower::levelOfLoud(e); });
    } else {
        targets([](float e) { return PeakFollower::levelOf(e); });
    }
}

/** The chunked loop. With Release the envelope and gain recursions run interleaved in a scalar
 *  loop; everything else runs in passes over each chunk that the compiler vectorises. */
template <Output O, bool Release, bool Saturate, bool Fma>
[[gnu::always_inline]] inline void runChunks(const Settings& p, State& s, const float* in0, const float* in1,
                                             float* out0, float* out1, int32_t frames) {
    const float threshold = p.thresholdGain;
    if constexpr (Release) {
        const float releaseCoef = p.releaseCoef;
        // Both inlined, so that they are built for the loop's instruction set.
        const auto targets = [threshold](const float* peak, const float* env, float* target, int32_t n)
                                 __attribute__((always_inline)) {
                                     chunkTargets<true>(threshold, peak, env, target, n);
                                 };
        const auto emit = [&](int32_t pos, const float* g, int32_t n) __attribute__((always_inline)) {
            emitChunk<O, Saturate>(p, in0 + pos, in1 + pos, g, out0 + pos, out1 + pos, n);
        };
        const auto step = [releaseCoef](float gain, float target) {
            const float q = gain / releaseCoef;
            return gain > target ? target : (target > q ? q : target);
        };
        if (releaseCoef >= 0.0f && releaseCoef <= 1.0f) [[likely]] {
            // gain / releaseCoef then never falls below the gain, and the rule reduces to the
            // smaller of that and the target.
            // An estimate of the division, which the driver checks against step (Verify).
            // Release times above a few milliseconds take the one-instruction form (NearOne) on
            // blocks long enough for the chain to matter.
            const SplitInverse inverse(releaseCoef);
            const auto run = [&](auto nearOne, auto stage) __attribute__((always_inline)) {
                const auto fastStep = [inverse](float gain, float target, uint32_t&) {
                    return selectLess(quotientEstimate<Fma, decltype(nearOne)::value>(gain, inverse), target);
                };
                runDetectorAndGain<Fma, decltype(stage)::value, true>(s.detector, s.envelope, s.currentGain, in0, in1,
                                                                      frames, targets, fastStep, step, emit);
            };
            if (frames <= kShortStage) {
                run(std::false_type{}, std::integral_constant<int32_t, kShortStage>{});
            } else if (Fma && inverse.nearOne()) {
                run(std::bool_constant<Fma>{}, std::integral_constant<int32_t, kStage>{});
            } else {
                run(std::false_type{}, std::integral_constant<int32_t, kStage>{});
            }
        } else {
            const auto fastStep = [&step](float gain, float target, uint32_t&) { return step(gain, target); };
            runDetectorAndGain<Fma, kStage>(s.detector, s.envelope, s.currentGain, in0, in1, frames, targets, fastStep,
                                            step, emit);
        }
    } else {
        float peak[kChunk], env[kChunk], g[kChunk];
        for (int32_t pos = 0; pos < frames; pos += kChunk) {
            const int32_t n = frames - pos < kChunk ? frames - pos : kChunk;
            s.envelope = s.detector.advanceChunk<Fma>(in0 + pos, in1 + pos, peak, env, n, s.envelope);
            chunkTargets<false>(threshold, peak, env, g, n);
            emitChunk<O, Saturate>(p, in0 + pos, in1 + pos, g, out0 + pos, out1 + pos, n);
            s.currentGain = g[n - 1];
        }
    }
    s.keepMemoriesFinite();
}

/** The chunked loop in one build, with or without FMA; process runs it through runBuild. */
struct Chunked {
    template <Output O, bool Fma>
    [[gnu::always_inline]] static void run(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
                                           float* out1, int32_t frames) {
        const bool release = p.releaseSamples != 0.0f;
        if (p.saturation.active()) {
            if (release) {
                runChunks<O, true, true, Fma>(p, s, in0, in1, out0, out1, frames);
            } else {
                runChunks<O, false, true, Fma>(p, s, in0, in1, out0, out1, frames);
            }
        } else if (release) {
            runChunks<O, true, false, Fma>(p, s, in0, in1, out0, out1, frames);
        } else {
            runChunks<O, false, false, Fma>(p, s, in0, in1, out0, out1, frames);
        }
    }
};

/** The loop the plug-in runs: the same results as processReference, bit for bit. */
template <Output O>
inline constexpr StereoLoop<Settings, State> process = &runChosenBuild<Chunked, O, Settings, State>;

/** Tavisk as the shell's Effect builds it. */
struct Tavisk : StereoEffect<Settings, State, kTable, process<Output::Replace>, process<Output::Accumulate>> {
    static constexpr Identity identity{"Tavisk", fourCC("TVK5"), 2, 2};
};

}  // namespace veskar::tavisk
