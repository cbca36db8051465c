// Morvaine: stereo compressor with an external stereo side-chain (4 inputs, 2 outputs).
#include <cstddef>
#include <cstdint>

#include "buffer_store.h"
#include "engine.h"
#include "plugin.h"
#include "published.h"
#include "settings.h"

namespace {

using namespace veskar::morvaine;

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster)
        : Plugin(audioMaster, kIdentity, kParams, kNumParams),
          params_(defaultSettings(getSampleRate())) {
        params_.update([&](Settings& m) { store_.replaceRms(m, 1); });  // the one-slot window
        suspend();
    }

    void setParameter(int32_t index, float value) override {
        const double fs = getSampleRate();
        Garbage garbage;  // freed when this call returns, outside the lock
        params_.update([&](Settings& m) {
            switch (index) {
                case kRmsSize: fitRmsWindow(m, store_, value, fs); break;
                case kAttackStart:
                    // The host is told the delay the look-ahead in use gives the audio (n − 1
                    // frames for a window of n, none for one slot or less), also when it could
                    // not grow, so that its delay compensation lines the output up exactly.
                    fitLookAhead(m, store_, value, fs);
                    setInitialDelay(m.lookAheadLength > 1 ? static_cast<int32_t>(m.lookAheadLength) - 1 : 0);
                    break;
                default:
                    if (isParamIndex(index)) applyValue(m, index, value, fs);
                    break;
            }
            finishCall(m);
            store_.collect(params_, garbage);
        });
    }

    float getParameter(int32_t index) override {
        return params_.read([&](const Settings& s) -> float {
            switch (index) {
                case kThreshold: return s.thresholdRaw;
                case kRatio: return s.ratioRaw;
                case kKnee: return s.kneeRaw;
                case kAttackStart: return 0.5f + s.attackStartOffset;
                case kAttack: return s.attackRaw;
                case kAttackShape: return s.attackShape;
                case kRelease: return s.releaseRaw;
                case kReleaseShape: return s.releaseShape;
                case kEnvelopeDetector: return 0.5f * s.detectorMode;
                case kSmoothenEnvelope: return s.smoothRaw;
                case kRmsSize: return s.rmsRaw;
                case kLowPass: return s.lowPassRaw;
                case kPeak: return s.peakRaw;
                case kWidth: return veskar::rawFromWidth(s.peaking.width);
                case kGain: return s.gainRaw;
                case kHighPass: return s.highPassRaw;
                case kListen: return s.listenMode;
                case kFeed: return 0.5f * s.feedMode;
                case kMakeUp: return s.makeUpSwitch;
                case kOutput: return s.outputRaw;
                case kSaturation: return 2.0f * s.saturation.saturationAmount;
                case kDryMix: return s.dryRaw;
                default: return 0.0f;
            }
        });
    }

    void getParameterDisplay(int32_t index, char* text) override {
        if (!isParamIndex(index)) return;
        const Settings s = params_.read([](const Settings& v) { return v; });
        switch (index) {
            case kThreshold: dB2string(s.curve.thresholdGain, text); break;
            case kRatio:
                if (s.curve.slope > 0.0f) {
                    float2string(1.0f / s.curve.slope, text);
                } else {
                    writeText(text, "oo");
                }
                break;
            case kKnee: float2string(2.0f * s.curve.kneeHalfWidth, text); break;
            case kAttackStart: ms2string(s.attackStartSamples, text); break;
            case kAttack: ms2string(s.attackSamples, text); break;
            case kAttackShape: shapeText(s.attackShape, text); break;
            case kRelease: ms2string(s.releaseSamples, text); break;
            case kReleaseShape: shapeText(s.releaseShape, text); break;
            case kEnvelopeDetector: word(s.detectorMode, {"DISTR", "COMP", "LIMIT"}, text); break;
            case kSmoothenEnvelope: float2string(100.0f * s.smoothRaw, text); break;
            case kRmsSize:
                if (s.rmsLength <= 1) {
                    writeText(text, "PEAK");
                } else {
                    ms2string(static_cast<float>(s.rmsLength), text);
                }
                break;
            case kLowPass:
                if (s.lowPassRaw < 1.0f) {
                    float2string(s.lowPass.frequency, text);
                } else if (s.lowPassRaw == 1.0f) {
                    writeText(text, "OFF");
                }
                break;
            case kPeak: float2string(s.peaking.frequency, text); break;
            case kWidth: float2string(s.peaking.width, text); break;
            case kGain:
                if (s.peaking.gainDb == 0.0f) {
                    writeText(text, "OFF");
                } else {
                    float2string(s.peaking.gainDb, text);
                }
                break;
            case kHighPass:
                if (s.highPassRaw > 0.0f) {
                    float2string(s.highPass.frequency, text);
                } else if (s.highPassRaw == 0.0f) {
                    writeText(text, "OFF");
                }
                break;
            case kListen: word(s.listenMode, {"OUT", "DET+F"}, text); break;
            case kFeed: word(s.feedMode, {"FF", "FBQ", "SIDE"}, text); break;
            case kMakeUp: word(s.makeUpSwitch, {"OFF", "ON"}, text); break;
            case kOutput: dB2string(s.outputGain, text); break;
            case kSaturation: float2string(200.0f * s.saturation.saturationAmount, text); break;
            case kDryMix: dB2string(s.dryGain, text); break;
            default: break;
        }
    }

    void suspend() override {
        Garbage garbage;
        params_.update([&](Settings& m) {
            // Fit the buffers to the lengths in use; on failure the larger ones stay.
            if (m.buffers.rmsCapacity != m.rmsLength) store_.replaceRms(m, m.rmsLength);
            if (m.buffers.lookAheadCapacity != m.lookAheadLength) {
                store_.replaceLookAhead(m, m.lookAheadLength);
            }
            ++m.suspendSerial;
            store_.collect(params_, garbage);
        });
    }

    void processReplacing(float** inputs, float** outputs, int32_t frames) override {
        engine_.run<false>(params_.acquire(), inputs, outputs, frames);
    }

    /** Adds the result to the outputs, as every accumulating entry of the family does. */
    void process(float** inputs, float** outputs, int32_t frames) override {
        engine_.run<true>(params_.acquire(), inputs, outputs, frames);
    }

    bool getInputProperties(int32_t index, vst::VstPinProperties* properties) override {
        return pairPins(index, properties);
    }
    bool getOutputProperties(int32_t index, vst::VstPinProperties* properties) override {
        return pairPins(index, properties);
    }

private:
    /** Even pins start a stereo pair (main 0+1, side-chain 2+3, output 0+1). */
    static bool pairPins(int32_t index, vst::VstPinProperties* properties) {
        if (index % 2 == 0) properties->flags |= vst::kVstPinIsStereo;
        return true;
    }

    /** The word for a whole-number switch value; a value without one leaves the text. */
    template <std::size_t N>
    static void word(float value, const char* const (&words)[N], char* text) {
        for (std::size_t i = 0; i < N; ++i) {
            if (value == static_cast<float>(i)) {
                writeText(text, words[i]);
                return;
            }
        }
    }

    static void shapeText(float shape, char* text) { word(shape, {"LOG", "LIN"}, text); }

    veskar::SharedParams<Settings> params_;
    BufferStore store_;  // under params_'s lock
    Engine<> engine_;    // audio thread only
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
