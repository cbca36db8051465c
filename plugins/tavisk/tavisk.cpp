// Tavisk: stereo peak limiter with threshold, release, saturation and ceiling.
#include <cstdint>

#include "plugin.h"
#include "published.h"
#include "tavisk_dsp.h"

namespace {

using namespace veskar::tavisk;

constexpr veskar::Identity kIdentity{"Tavisk", veskar::fourCC("TVK5"), 2, 2};

constexpr veskar::ParamInfo kParams[kNumParams] = {
    {"Threshold", "dB", 1.0f},
    {"Release", "ms", 0.0f},
    {"Saturation", "%", 0.0f},
    {"Ceiling", "dB", 1.0f},
};

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster)
        : Plugin(audioMaster, kIdentity, kParams, kNumParams) {
        suspend();
    }

    void suspend() override { state_.reset(getSampleRate()); }

    void setParameter(int32_t index, float value) override {
        if (!isParamIndex(index)) return;
        const float rate = getSampleRate();
        params_.update([&](Params& p) { p.set(index, value, rate); });
    }

    float getParameter(int32_t index) override {
        return params_.read([&](const Params& p) { return p.get(index); });
    }

    void getParameterDisplay(int32_t index, char* text) override {
        if (!isParamIndex(index)) return;
        const Params p = params_.read([](const Params& v) { return v; });
        switch (index) {
            case kThreshold: dB2string(p.thresholdGain, text); break;
            case kRelease: ms2string(p.releaseSamples, text); break;
            case kSaturation: float2string(200.0f * p.saturation.saturationAmount, text); break;
            case kCeiling: dB2string(p.ceilingGain, text); break;
            default: break;
        }
    }

    void processReplacing(float** in, float** out, int32_t frames) override {
        veskar::tavisk::process<false>(params_.acquire(), state_, in[0], in[1], out[0], out[1], frames);
    }
    void process(float** in, float** out, int32_t frames) override {
        veskar::tavisk::process<true>(params_.acquire(), state_, in[0], in[1], out[0], out[1], frames);
    }

private:
    veskar::SharedParams<Params> params_;
    State state_;  // audio thread and suspend only
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
