// Kestrin's working values and its limiter: the stereo peak is smoothed, the signal divided by
// the larger of the detected level and the threshold gain, clipped at ±1, optionally saturated
// and scaled by the ceiling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dynamics.h"
#include "effect.h"
#include "param_table.h"

namespace veskar::kestrin {

enum Param : int32_t { kThreshold, kCeiling, kSaturation, kNumParams };


/** Raw values and the working values derived from them: what a block reads. */
struct Settings {
    float thresholdRaw = defaultRaw(kThreshold);
    float thresholdGain = 1.0f;
    float ceilingRaw = defaultRaw(kCeiling);
    float ceilingGain = 1.0f;
    SineSaturation saturation;

    void set(int32_t index, float v) {
        switch (index) {
            case kThreshold:
                thresholdRaw = v;
                thresholdGain = gainFromRaw(v, 20.0f);
                break;
            case kCeiling:
                ceilingRaw = v;
                ceilingGain = gainFromRaw(v, 6.0f);
                break;
            case kSaturation:
                saturation.set(v);
                break;
            default:
                break;
        }
    }

    /** The table's default raw value of a parameter (kTable, below). */
    static float defaultRaw(int32_t index);
};

/** The parameter table. */
inline constexpr ParamTable<Settings, kNumParams> kTable = {{
    numberRow<Settings, &Settings::thresholdGain, &Settings::thresholdRaw>("Threshold", "dB", 1.0f, Format::Decibels,
                                                                            Curve::Linear),
    numberRow<Settings, &Settings::ceilingGain, &Settings::ceilingRaw>("Out Ceiling", "dB", 1.0f, Format::Decibels,
                                                                        Curve::Linear),
    {"Saturation", "%", 0.0f, Format::Float,
     [](const Settings& s) { return Shown::number(200.0f * s.saturation.saturationAmount); },
     derived<Settings>([](const Settings& s) { return s.saturation.saturationAmount + s.saturation.saturationAmount; }),
     Curve::Linear},
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

/** The audio thread's memories. */
struct State : FollowerMemory {
    void reset(float sampleRate) { resetFollower(kDetectorK, sampleRate); }
};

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
        const float level = s.detector.run(peak, s.envelope);
        const float divisor = level > p.thresholdGain ? level : p.thresholdGain;
        float l = left / divisor;
        float r = right / divisor;
        l = l > 1.0f ? 1.0f : (l < -1.0f ? -1.0f : l);
        r = r > 1.0f ? 1.0f : (r < -1.0f ? -1.0f : r);
        if (p.saturation.active()) {
            l = p.saturation.apply(l);
            r = p.saturation.apply(r);
        }
        store<O>(out0[i], p.ceilingGain * l);
        store<O>(out1[i], p.ceilingGain * r);
    }
    s.keepMemoriesFinite();
}

/** The chunked loop: the envelope recursion alone in a scalar pass, then everything that does
 *  not feed back in passes over the chunk that the compiler vectorises. */
template <Output O, bool Saturate, bool Fma>
[[gnu::always_inline]] inline void runChunks(const Settings& p, State& s, const float* in0, const float* in1,
                                             float* out0, float* out1, int32_t frames) {
    const PeakFollower detector = s.detector;
    const float threshold = p.thresholdGain;
    const float ceiling = p.ceilingGain;
    float envelope = s.envelope;
    float peak[kChunk], env[kChunk], lr[2 * kChunk], saturated[2 * kChunk];  // right from lr + n
    for (int32_t pos = 0; pos < frames; pos += kChunk) {
        const int32_t n = frames - pos < kChunk ? frames - pos : kChunk;
        const float* a = in0 + pos;
        const float* b = in1 + pos;
        envelope = detector.advanceChunk<Fma>(a, b, peak, env, n, envelope);
        const auto divide = [&](auto levelOf) __attribute__((always_inline)) {
            for (int32_t i = 0; i < n; ++i) {
                const float level = levelOf(env[i]);
                const float divisor = level > threshold ? level : threshold;
                float x = a[i] / divisor;
                float y = b[i] / divisor;
                x = x > 1.0f ? 1.0f : x;
                x = x < -1.0f ? -1.0f : x;
                y = y > 1.0f ? 1.0f : y;
                y = y < -1.0f ? -1.0f : y;
                lr[i] = x;
                lr[n + i] = y;
            }
        };
        // The levels in the same pass: float square roots where every envelope is loud.
        if (PeakFollower::allLoud(env, n)) [[likely]] {
            divide([](float e) { return PeakFollower::levelOfLoud(e); });
        } else {
            divide([](float e) { return PeakFollower::levelOf(e); });
        }
        const float* v = lr;
        if constexpr (Saturate) {
            p.saturation.applyBlock(lr, saturated, 2 * n);
            v = saturated;
        }
        // Only now are outputs written: the chunk's inputs have all been read.
        writeScaled<O>(out0 + pos, v, ceiling, n);
        writeScaled<O>(out1 + pos, v + n, ceiling, n);
    }
    s.envelope = envelope;
    s.keepMemoriesFinite();
}

/** The chunked loop in one build, with or without FMA; process runs it through runBuild. */
struct Chunked {
    template <Output O, bool Fma>
    [[gnu::always_inline]] static void run(const Settings& p, State& s, const float* in0, const float* in1, float* out0,
                                           float* out1, int32_t frames) {
        if (p.saturation.active()) {
            runChunks<O, true, Fma>(p, s, in0, in1, out0, out1, frames);
        } else {
            runChunks<O, false, Fma>(p, s, in0, in1, out0, out1, frames);
        }
    }
};

/** The loop the plug-in runs: the same results as processReference, bit for bit. */
template <Output O>
inline constexpr StereoLoop<Settings, State> process = &runChosenBuild<Chunked, O, Settings, State>;

/** Kestrin as the shell's Effect builds it. */
struct Kestrin : StereoEffect<Settings, State, kTable, process<Output::Replace>, process<Output::Accumulate>> {
    static constexpr Identity identity{"Kestrin", fourCC("TVK4"), 2, 2};
};

}  // namespace veskar::kestrin
