// Quillet: a stereo parametric equaliser of three peaking bands, two shelves, a high-pass and
// an output gain.
#include <cstdint>

#include "equaliser.h"
#include "params.h"
#include "plugin.h"
#include "published.h"

namespace {

using veskar::quillet::Display;
using veskar::quillet::Output;
using veskar::quillet::Settings;

constexpr veskar::Identity kIdentity{"Quillet", veskar::fourCC("KSTV"), 2, 2};

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster)
        : Plugin(audioMaster, kIdentity, veskar::quillet::kParams, veskar::quillet::kNumParams),
          params_(Settings::atConstruction(getSampleRate())) {
        suspend();
    }

    void setParameter(int32_t index, float value) override {
        if (!isParamIndex(index)) return;
        const double rate = getSampleRate();  // the rate in force now designs the section
        params_.update([&](Settings& s) { s.set(index, value, rate); });
    }

    float getParameter(int32_t index) override {
        return params_.read([&](const Settings& s) { return s.get(index); });
    }

    void getParameterDisplay(int32_t index, char* text) override {
        if (!isParamIndex(index)) return;
        const Display d = params_.read([&](const Settings& s) { return s.display(index); });
        switch (d.kind) {
            case Display::Number: float2string(d.value, text); break;
            case Display::Off: writeText(text, "OFF"); break;
            case Display::Nothing: break;
        }
    }

    void suspend() override { equaliser_.suspend(); }

    void processReplacing(float** in, float** out, int32_t frames) override {
        if (frames <= 0) return;
        equaliser_.process(params_.acquire(), in, out, frames, Output::Replace);
    }
    void process(float** in, float** out, int32_t frames) override {
        if (frames <= 0) return;
        equaliser_.process(params_.acquire(), in, out, frames, Output::Accumulate);
    }

private:
    veskar::SharedParams<Settings> params_;
    veskar::quillet::Equaliser equaliser_;  // audio-thread state: touched by the audio entries and suspend
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
