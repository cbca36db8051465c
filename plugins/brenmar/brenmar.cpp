// Brenmar: a stereo maximiser that scales whole half-waves through a one-second delay line.
#include <cstdint>
#include <new>

#include "maximiser.h"
#include "params.h"
#include "plugin.h"
#include "published.h"

namespace {

using veskar::brenmar::kCeiling;
using veskar::brenmar::kNumParams;
using veskar::brenmar::kParams;
using veskar::brenmar::kRelease;
using veskar::brenmar::kThreshold;
using veskar::brenmar::Maximiser;
using veskar::brenmar::Output;
using veskar::brenmar::Params;

constexpr veskar::Identity kIdentity{"Brenmar", veskar::fourCC("BRNQ"), 2, 2};

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster)
        : Plugin(audioMaster, kIdentity, kParams, kNumParams) {
        if (!maximiser_.resize(veskar::brenmar::lengthForRate(getSampleRate()))) throw std::bad_alloc();
        setInitialDelay(maximiser_.latency());
        suspend();
    }

    void setParameter(int32_t index, float value) override {
        const float rate = getSampleRate();
        params_.update([&](Params& p) { p.set(index, value, rate); });
    }

    float getParameter(int32_t index) override {
        return params_.read([&](const Params& p) { return p.raw(index); });
    }

    void getParameterDisplay(int32_t index, char* text) override {
        if (!isParamIndex(index)) return;
        const Params p = params_.read([](const Params& v) { return v; });
        switch (index) {
            case kThreshold: dB2string(p.thresholdGain, text); break;
            case kRelease: ms2string(p.releaseSamples, text); break;
            case kCeiling: dB2string(p.ceilingGain, text); break;
            default: break;
        }
    }

    /** Clears the delay line; resizes it (and reports the new latency) when the truncated rate
     *  changed. If the new buffers cannot be had, the old ones and their latency stay. */
    void suspend() override {
        if (maximiser_.resize(veskar::brenmar::lengthForRate(getSampleRate()))) {
            setInitialDelay(maximiser_.latency());
        }
        maximiser_.reset();
    }

    void processReplacing(float** in, float** out, int32_t frames) override {
        maximiser_.process<Output::Replace>(params_.acquire(), in[0], in[1], out[0], out[1], frames);
    }
    void process(float** in, float** out, int32_t frames) override {
        maximiser_.process<Output::Accumulate>(params_.acquire(), in[0], in[1], out[0], out[1], frames);
    }

private:
    veskar::SharedParams<Params> params_;
    Maximiser maximiser_;
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
