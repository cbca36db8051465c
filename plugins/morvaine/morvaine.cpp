// Morvaine: stereo compressor with an external stereo side-chain (4 inputs, 2 outputs).
#include <cstdint>

#include "buffer_store.h"
#include "engine.h"
#include "effect.h"
#include "settings.h"

namespace veskar::morvaine {

/** Morvaine as the shell's Effect builds it. Its buffers come from the BufferStore of the
 *  instance, so setParameter and suspend are the instance's own (AVst below); set here is the
 *  same computation without buffers, for previewRaw. */
struct Morvaine {
    using Settings = morvaine::Settings;
    using State = Engine<>;
    static constexpr Identity identity{"Morvaine", fourCC("RNTW"), 4, 2};
    static constexpr const auto& table = kTable;

    static Settings initial(double rate) { return defaultSettings(rate); }
    static void set(Settings& s, int32_t index, float raw, double rate) {
        switch (index) {
            case kRmsSize:
                s.rmsRaw = raw;
                s.rmsLength = fitCount(rmsSamplesFor(raw, rate), fitCount(rate, kMaxWindowSlots));
                break;
            case kAttackStart: applyAttackStart(s, raw, rate); break;
            default: applyValue(s, index, raw, rate); break;
        }
        finishCall(s);
    }
    /** The engine clears its memories when it sees a new suspend request in the settings. */
    static void reset(State&, double /*rate*/) {}
    template <Output O>
    static void process(const Settings& s, State& engine, float** in, float** out, int32_t frames) {
        engine.run<O == Output::Accumulate>(s, in, out, frames);
    }
};

namespace {

class AVst final : public Effect<Morvaine> {
public:
    explicit AVst(vst::HostCallback audioMaster) : Effect(audioMaster) {
        settings_.update([&](Settings& m) { store_.replaceRms(m, 1); });  // the one-slot window
        suspend();
    }

    void setParameter(int32_t index, float value) override {
        const double fs = getSampleRate();
        Garbage garbage;  // freed when this call returns, outside the lock
        settings_.update([&](Settings& m) {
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
            store_.collect(settings_, garbage);
        });
    }

    void suspend() override {
        Garbage garbage;
        settings_.update([&](Settings& m) {
            // Fit the buffers to the lengths in use; on failure the larger ones stay.
            if (m.buffers.rmsCapacity != m.rmsLength) store_.replaceRms(m, m.rmsLength);
            if (m.buffers.lookAheadCapacity != m.lookAheadLength) {
                store_.replaceLookAhead(m, m.lookAheadLength);
            }
            ++m.suspendSerial;
            store_.collect(settings_, garbage);
        });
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

    BufferStore store_;  // under settings_'s lock
};

}  // namespace
}  // namespace veskar::morvaine

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new veskar::morvaine::AVst(audioMaster); }
