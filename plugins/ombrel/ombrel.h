// Ombrel: mid/side in, left/right out, with mid and side gains, balance and swap. Its working
// values, parameter table, decoder and the description the shell's Effect builds it from.
#pragma once

#include <cmath>
#include <cstdint>

#include <limits>

#include "effect.h"

namespace veskar::ombrel {

enum Param : int32_t { kMid, kSide, kBalance, kSwap, kNumParams };

/** Raw values and the working values derived from them. */
struct Settings {
    float midRaw = defaultRaw(kMid);
    float midGain = 1.0f;
    float sideRaw = defaultRaw(kSide);
    float sideGain = 1.0f;
    float balanceRaw = defaultRaw(kBalance);
    float balance = 0.0f;
    /** The balance acts on one output only; multiplying the other by exactly 1 changes nothing.
     *  Worked out here, where the balance is set, rather than in every block. */
    float leftScale = 1.0f;
    float rightScale = 1.0f;
    float swapRaw = defaultRaw(kSwap);
    float swapSign = 1.0f;

    /** The table's default raw value of a parameter (kTable, below). */
    static float defaultRaw(int32_t index);

    void set(int32_t index, float v) {
        switch (index) {
            case kMid:
                midRaw = v;
                midGain = v * v * 4.0f;
                break;
            case kSide:
                sideRaw = v;
                sideGain = v * v * 4.0f * swapSign;
                break;
            case kBalance:
                balanceRaw = v;
                balance = v + v - 1.0f;
                leftScale = balance > 0.0f ? 1.0f - balance : 1.0f;
                rightScale = balance < 0.0f ? balance + 1.0f : 1.0f;
                break;
            case kSwap:
                swapRaw = v;
                // 1 - 2 ceil(raw) on 0..1: any value above 0 swaps. Kept to +1 or -1 beyond that
                // range (and for NaN, which leaves it off), so the switch never scales the side.
                swapSign = v > 0.0f ? -1.0f : 1.0f;
                sideGain = sideRaw * sideRaw * 4.0f * swapSign;
                break;
            default:
                break;
        }
    }
};

/** The parameter table; Swap reads "YES" for every raw value above 0. */
inline constexpr RawWord kSwapWords[] = {{"NO", -std::numeric_limits<float>::infinity(), 0.0f, true},
                                         {"YES", std::numeric_limits<float>::denorm_min(),
                                          std::numeric_limits<float>::infinity(), true}};

inline constexpr ParamTable<Settings, kNumParams> kTable = {{
    {"Mid", "dB", 0.5f, Format::Decibels, [](const Settings& s) { return Shown::number(s.midGain); },
     stored(&Settings::midRaw)},
    {"Side", "dB", 0.5f, Format::Decibels, [](const Settings& s) { return Shown::number(std::fabs(s.sideGain)); },
     stored(&Settings::sideRaw)},
    {"Balance", "%", 0.5f, Format::Float, [](const Settings& s) { return Shown::number(100.0f * s.balance); },
     stored(&Settings::balanceRaw), Curve::Linear},
    {"Swap Left/Right", "Mode", 0.0f, Format::Float,
     [](const Settings& s) { return Shown::text(s.swapSign == 1.0f ? "NO" : "YES"); }, stored(&Settings::swapRaw),
     Curve::Switch, kSwapWords},
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

/** The gains and balance factors one block decodes with. */
struct Decoder {
    float gm, gs, leftScale, rightScale;

    explicit Decoder(const Settings& p) : gm(p.midGain), gs(p.sideGain), leftScale(p.leftScale), rightScale(p.rightScale) {}
};

/** left = (mid·gm − side·gs)·leftScale, right = (side·gs + mid·gm)·rightScale; both inputs of a
 *  frame are read before either output. Built for AVX2 as well, chosen at load time. */
[[gnu::target_clones("avx2", "default")]] void decode(Decoder d, const float* mid, const float* side,
                                                      float* left, float* right, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        const float m = d.gm * mid[i];
        const float s = d.gs * side[i];
        left[i] = (m - s) * d.leftScale;
        right[i] = (s + m) * d.rightScale;
    }
}

[[gnu::target_clones("avx2", "default")]] void decodeAdding(Decoder d, const float* mid, const float* side,
                                                            float* left, float* right, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        const float m = d.gm * mid[i];
        const float s = d.gs * side[i];
        left[i] += (m - s) * d.leftScale;
        right[i] += (s + m) * d.rightScale;
    }
}

/** Ombrel as the shell's Effect builds it; it keeps no memories between blocks. */
struct Ombrel {
    using Settings = ombrel::Settings;
    struct State {};
    static constexpr Identity identity{"Ombrel", fourCC("OBRN"), 2, 2};
    static constexpr const auto& table = kTable;

    static Settings initial(double /*rate*/) { return Settings{}; }
    static void set(Settings& s, int32_t index, float raw, double /*rate*/) { s.set(index, raw); }
    static void reset(State&, double /*rate*/) {}
    template <Output O>
    static void process(const Settings& p, State&, float** in, float** out, int32_t frames) {
        if constexpr (O == Output::Accumulate) {
            decodeAdding(Decoder(p), in[0], in[1], out[0], out[1], frames);
        } else {
            decode(Decoder(p), in[0], in[1], out[0], out[1], frames);
        }
    }
};

}  // namespace veskar::ombrel
