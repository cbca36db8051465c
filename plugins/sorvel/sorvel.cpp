// Sorvel: compact stereo compressor with threshold, ratio, attack, release, make-up and output.
#include <cstdint>

#include "plugin.h"
#include "published.h"
#include "sorvel_dsp.h"

namespace {

using namespace veskar::sorvel;

constexpr veskar::Identity kIdentity{"Sorvel", veskar::fourCC("RNTS"), 2, 2};

constexpr veskar::ParamInfo kParams[kNumParams] = {
    {"Threshold", "dB", 1.0f},       {"Ratio", ":1", 0.0f},
    {"Attack", "ms", 0.37606031f},   {"Release", "ms", 0.43088692f},
    {"Make-Up", "Mode", 0.0f},       {"Output", "dB", 0.125f},
};

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster)
        : Plugin(audioMaster, kIdentity, kParams, kNumParams),
          params_(Params::initial(getSampleRate())) {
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
            case kThreshold: dB2string(p.curve.thresholdGain, text); break;
            case kRatio:
                if (p.curve.slope > 0.0f) {
                    float2string(1.0f / p.curve.slope, text);
                } else {
                    writeText(text, "oo");
                }
                break;
            case kAttack: ms2string(p.attackSamples, text); break;
            case kRelease: ms2string(p.releaseSamples, text); break;
            case kMakeUp:
                if (p.makeUpSwitch == 0.0f) writeText(text, "OFF");
                if (p.makeUpSwitch == 1.0f) writeText(text, "ON");
                break;
            case kOutput: dB2string(p.outputGain, text); break;
            default: break;
        }
    }

    void processReplacing(float** in, float** out, int32_t frames) override {
        veskar::sorvel::process<false>(params_.acquire(), state_, in[0], in[1], out[0], out[1], frames);
    }
    void process(float** in, float** out, int32_t frames) override {
        veskar::sorvel::process<true>(params_.acquire(), state_, in[0], in[1], out[0], out[1], frames);
    }

private:
    veskar::SharedParams<Params> params_;
    State state_;  // audio thread and suspend only
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
