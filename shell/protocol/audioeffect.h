// Our VST 2.3 base classes: they own the AEffect record and route host calls to virtuals.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "vst_abi.h"

/** The plug-in side of the VST 2 protocol: the record, the dispatcher and the defaults. */
class AudioEffect {
public:
    AudioEffect(vst::HostCallback audioMaster, int32_t numPrograms, int32_t numParams);
    virtual ~AudioEffect();

    AudioEffect(const AudioEffect&) = delete;
    AudioEffect& operator=(const AudioEffect&) = delete;

    /** The record handed to the host; it leads back to this instance through `object`. */
    vst::AEffect* getAeffect() { return &cEffect; }

    /** Answers one dispatcher opcode; opcodes it does not know answer 0. */
    virtual intptr_t dispatcher(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);

    virtual void setParameter(int32_t index, float value);
    virtual float getParameter(int32_t index);
    virtual void process(float** inputs, float** outputs, int32_t sampleFrames);
    virtual void processReplacing(float** inputs, float** outputs, int32_t sampleFrames);

    virtual void open() {}
    virtual void close() {}
    virtual void suspend() {}
    virtual void resume() {}
    /** The rates the layer takes from a host. No host runs below 1 Hz, where every time would be
     *  shorter than a sample and every filter frequency far beyond half the rate, nor anywhere
     *  near twice 768 kHz, the highest rate hosts offer; far above it the 32-bit filter
     *  coefficients round to poles on the unit circle and a filter never forgets. */
    static constexpr float kMinSampleRate = 1.0f;
    static constexpr float kMaxSampleRate = 1536000.0f;
    /** Stores the rate; a rate that is not a number from kMinSampleRate to kMaxSampleRate is
     *  ignored. */
    virtual void setSampleRate(float rate) {
        if (rate >= kMinSampleRate && rate <= kMaxSampleRate) sampleRate.store(rate, std::memory_order_relaxed);
    }
    virtual void setBlockSize(int32_t size) { blockSize.store(size, std::memory_order_relaxed); }

    virtual void setProgram(int32_t program);
    virtual int32_t getProgram() { return curProgram; }
    virtual void setProgramName(char* /*name*/) {}
    virtual void getProgramName(char* name) { name[0] = '\0'; }
    virtual void getParameterLabel(int32_t /*index*/, char* /*label*/) {}
    virtual void getParameterDisplay(int32_t /*index*/, char* /*text*/) {}
    virtual void getParameterName(int32_t /*index*/, char* /*text*/) {}

    /** The last rate the host set, 44100 before that. Safe from any thread. */
    float getSampleRate() const { return sampleRate.load(std::memory_order_relaxed); }
    int32_t getBlockSize() const { return blockSize.load(std::memory_order_relaxed); }

    void setNumInputs(int32_t inputs) { cEffect.numInputs = inputs; }
    void setNumOutputs(int32_t outputs) { cEffect.numOutputs = outputs; }
    void setUniqueID(int32_t id) { cEffect.uniqueID = id; }
    void canProcessReplacing(bool state = true);
    /** Stores the processing delay in the record; the host is not told. */
    void setInitialDelay(int32_t delay);

    virtual void dB2string(float value, char* text);
    virtual void ms2string(float samples, char* text);
    virtual void float2string(float value, char* text);
    virtual void Hz2string(float samples, char* text);
    virtual void long2string(int32_t value, char* text);

protected:
    /**
     * Points the record's two audio entries at Final's own processReplacing and process, called
     * without a virtual call and with the channel pointers checked for exactly Inputs and
     * Outputs channels: the cost of a call a host pays before the first frame. Final declares
     * both final; the generic entries stay where the record's counts are others.
     */
    template <class Final, int32_t Inputs, int32_t Outputs>
    void bindAudioEntries() noexcept;

    /**
     * Runs on every switch-on: when the rate differs from the one of the last switch-on (44100
     * for a new instance), sets every parameter again to its own value at the current rate and
     * suspends, so that nothing computed at the old rate survives; then remembers the rate.
     * May allocate; the host never switches on during a block.
     */
    void switchOnAtRate();

    vst::AEffect cEffect{};
    vst::HostCallback audioMaster;
    std::atomic<float> sampleRate{44100.0f};
    std::atomic<int32_t> blockSize{1024};
    int32_t curProgram = 0;
    float switchOnRate = 44100.0f;  // the rate at the last switch-on; only the dispatcher uses it
};

namespace vst_entry {

/** True when none of the first N channel pointers is null. */
template <int32_t N>
[[gnu::always_inline]] inline bool allPresent(float* const* channels) noexcept {
    bool present = true;
    for (int32_t c = 0; c < N; ++c) present &= channels[c] != nullptr;
    return present;
}

/** processReplacing (Replacing) or process of a Final with fixed channel counts, as the host
 *  calls it: what the generic entries check, then Final's own function; nothing escapes. */
template <class Final, int32_t Inputs, int32_t Outputs, bool Replacing>
void direct(vst::AEffect* effect, float** inputs, float** outputs, int32_t frames) noexcept {
    if (effect == nullptr || frames <= 0 || inputs == nullptr || outputs == nullptr) return;
    auto* self = static_cast<AudioEffect*>(effect->object);
    if (self == nullptr || !allPresent<Inputs>(inputs) || !allPresent<Outputs>(outputs)) return;
    try {
        if constexpr (Replacing) {
            static_cast<Final*>(self)->Final::processReplacing(inputs, outputs, frames);
        } else {
            static_cast<Final*>(self)->Final::process(inputs, outputs, frames);
        }
    } catch (...) {
    }
}

}  // namespace vst_entry

template <class Final, int32_t Inputs, int32_t Outputs>
void AudioEffect::bindAudioEntries() noexcept {
    if (cEffect.numInputs != Inputs || cEffect.numOutputs != Outputs) return;
    cEffect.processReplacing = &vst_entry::direct<Final, Inputs, Outputs, true>;
    cEffect.process = &vst_entry::direct<Final, Inputs, Outputs, false>;
}

/** The 2.x extensions: identity, pins, categories and capability queries. */
class AudioEffectX : public AudioEffect {
public:
    AudioEffectX(vst::HostCallback audioMaster, int32_t numPrograms, int32_t numParams);

    intptr_t dispatcher(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) override;

    virtual bool getInputProperties(int32_t /*index*/, vst::VstPinProperties* /*properties*/) { return false; }
    virtual bool getOutputProperties(int32_t /*index*/, vst::VstPinProperties* /*properties*/) { return false; }
    virtual int32_t getPlugCategory() { return vst::kPlugCategUnknown; }
    virtual bool getEffectName(char* /*name*/) { return false; }
    virtual bool getVendorString(char* /*text*/) { return false; }
    virtual bool getProductString(char* /*text*/) { return false; }
    virtual int32_t getVendorVersion() { return 0; }
    virtual int32_t canDo(char* /*text*/) { return 0; }
    virtual int32_t getVstVersion() { return 2300; }
    virtual bool canParameterBeAutomated(int32_t /*index*/) { return true; }
};
