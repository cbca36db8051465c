// Morvaine: stereo compressor with an external stereo side-chain (4 inputs, 2 outputs).
#include <cstdint>

#include "morvaine.h"

namespace veskar::morvaine {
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
