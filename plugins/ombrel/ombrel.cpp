// Ombrel: mid/side in, left/right out, with mid and side gains, balance and swap.
#include <cmath>
#include <cstdint>

#include "plugin.h"
#include "published.h"

namespace {

constexpr veskar::Identity kIdentity{"Ombrel", veskar::fourCC("OBRN"), 2, 2};

enum Param : int32_t { kMid, kSide, kBalance, kSwap, kNumParams };

constexpr veskar::ParamInfo kParams[kNumParams] = {
    {"Mid", "dB", 0.5f},
    {"Side", "dB", 0.5f},
    {"Balance", "%", 0.5f},
    {"Swap Left/Right", "Mode", 0.0f},
};

/** Raw values and the working values derived from them. */
struct Values {
    float midRaw = 0.5f;
    float midGain = 1.0f;
    float sideRaw = 0.5f;
    float sideGain = 1.0f;
    float balanceRaw = 0.5f;
    float balance = 0.0f;
    float swapRaw = 0.0f;
    float swapSign = 1.0f;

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

/** The gains and balance factors one block decodes with. The balance acts on one output only;
 *  multiplying the other by exactly 1 changes nothing. */
struct Decoder {
    float gm, gs, leftScale, rightScale;

    explicit Decoder(const Values& p)
        : gm(p.midGain),
          gs(p.sideGain),
          leftScale(p.balance > 0.0f ? 1.0f - p.balance : 1.0f),
          rightScale(p.balance < 0.0f ? p.balance + 1.0f : 1.0f) {}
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

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster)
        : Plugin(audioMaster, kIdentity, kParams, kNumParams) {}

    void setParameter(int32_t index, float value) override {
        if (!isParamIndex(index)) return;
        params_.update([&](Values& p) { p.set(index, value); });
    }

    float getParameter(int32_t index) override {
        return params_.read([&](const Values& p) {
            switch (index) {
                case kMid: return p.midRaw;
                case kSide: return p.sideRaw;
                case kBalance: return p.balanceRaw;
                case kSwap: return p.swapRaw;
                default: return 0.0f;
            }
        });
    }

    void getParameterDisplay(int32_t index, char* text) override {
        if (!isParamIndex(index)) return;
        const Values p = params_.read([](const Values& v) { return v; });
        switch (index) {
            case kMid: dB2string(p.midGain, text); break;
            case kSide: dB2string(std::fabs(p.sideGain), text); break;
            case kBalance: float2string(100.0f * p.balance, text); break;
            case kSwap: writeText(text, p.swapSign == 1.0f ? "NO" : "YES"); break;
            default: break;
        }
    }

    void processReplacing(float** in, float** out, int32_t frames) override {
        decode(Decoder(params_.acquire()), in[0], in[1], out[0], out[1], frames);
    }
    void process(float** in, float** out, int32_t frames) override {
        decodeAdding(Decoder(params_.acquire()), in[0], in[1], out[0], out[1], frames);
    }

private:
    veskar::SharedParams<Values> params_;
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
