/*
 * Turns the host's C-style calls into virtual calls on a C++ instance. The constructor fills the
 * record with function pointers and a pointer back to the instance; each thunk follows that
 * pointer, checks what the host passed and stops exceptions at the boundary. Opcodes go to the
 * most derived dispatcher, where the 2.x set is tried first and the rest falls through to the base
 * set. Switching on compares the current sample rate with that of the last switch-on, and
 * refreshes rate-dependent values before resuming.
 */
#include "audioeffect.h"

#include <cmath>

#include "textformat.h"

namespace {

// The instance behind a record; the reserved fields belong to the host and are never read.
AudioEffect* instanceOf(vst::AEffect* effect) noexcept {
    // The constructor stores `this` as an AudioEffect pointer, so the cast must name that same
    // type; casting straight to a derived class would be wrong if its base sat at another address.
    return effect != nullptr ? static_cast<AudioEffect*>(effect->object) : nullptr;
}

intptr_t dispatcherThunk(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                         void* ptr, float opt) noexcept {
    AudioEffect* self = instanceOf(effect);
    if (self == nullptr) return 0;
    try {
        // Closing is handled here rather than in the virtual dispatcher because it destroys the
        // instance. The record is a member of it, so neither may be touched after the delete.
        if (opcode == vst::effClose) {
            self->close();
            delete self;
            return 1;
        }
        return self->dispatcher(opcode, index, value, ptr, opt);
    } catch (...) {
        return 0;
    }
}

// Every channel pointer the record's counts promise is there; a host that leaves one out gets
// the block skipped, as for a missing pointer array, rather than a crash.
bool channelsPresent(AudioEffect& self, float** inputs, float** outputs) noexcept {
    // The counts are read from the record on each call, so changes made through setNumInputs and
    // setNumOutputs are respected. With one input and two outputs, inputs[0], outputs[0] and
    // outputs[1] must be non-null.
    if (inputs == nullptr || outputs == nullptr) return false;
    const vst::AEffect& record = *self.getAeffect();
    for (int32_t c = 0; c < record.numInputs; ++c) {
        if (inputs[c] == nullptr) return false;
    }
    for (int32_t c = 0; c < record.numOutputs; ++c) {
        if (outputs[c] == nullptr) return false;
    }
    return true;
}

void processThunk(vst::AEffect* effect, float** inputs, float** outputs, int32_t frames) noexcept {
    AudioEffect* self = instanceOf(effect);
    // A zero or negative frame count returns before the channel arrays are looked at, and a
    // skipped block leaves the output buffers unwritten.
    if (self == nullptr || frames <= 0 || !channelsPresent(*self, inputs, outputs)) return;
    try {
        self->process(inputs, outputs, frames);
    } catch (...) {
    }
}

void processReplacingThunk(vst::AEffect* effect, float** inputs, float** outputs,
                           int32_t frames) noexcept {
    AudioEffect* self = instanceOf(effect);
    if (self == nullptr || frames <= 0 || !channelsPresent(*self, inputs, outputs)) return;
    try {
        self->processReplacing(inputs, outputs, frames);
    } catch (...) {
    }
}

void setParameterThunk(vst::AEffect* effect, int32_t index, float value) noexcept {
    AudioEffect* self = instanceOf(effect);
    if (self == nullptr) return;
    try {
        self->setParameter(index, value);
    } catch (...) {
    }
}

float getParameterThunk(vst::AEffect* effect, int32_t index) noexcept {
    AudioEffect* self = instanceOf(effect);
    if (self == nullptr) return 0.0f;
    try {
        return self->getParameter(index);
    } catch (...) {
        return 0.0f;
    }
}

}  // namespace

AudioEffect::AudioEffect(vst::HostCallback master, int32_t numPrograms, int32_t numParams)
    : audioMaster(master) {
    // The record is filled before any derived constructor body runs, so derived classes can then
    // replace single fields: channel counts, id, flags or the two audio entries.
    cEffect.magic = vst::kEffectMagic;
    cEffect.dispatcher = dispatcherThunk;
    cEffect.process = processThunk;
    cEffect.setParameter = setParameterThunk;
    cEffect.getParameter = getParameterThunk;
    cEffect.numPrograms = numPrograms;
    cEffect.numParams = numParams;
    // One input and two outputs are only starting values, and channelsPresent relies on them
    // matching what the processing code really reads and writes.
    cEffect.numInputs = 1;
    cEffect.numOutputs = 2;
    cEffect.flags = 0;
    cEffect.resvd1 = 0;
    cEffect.resvd2 = 0;
    cEffect.initialDelay = 0;
    cEffect.realQualities = 0;
    cEffect.offQualities = 0;
    cEffect.ioRatio = 1.0f;
    cEffect.object = this;
    cEffect.user = nullptr;
    cEffect.uniqueID = 0;
    cEffect.version = 1;
    cEffect.processReplacing = processReplacingThunk;
}

AudioEffect::~AudioEffect() = default;

intptr_t AudioEffect::dispatcher(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                 float opt) {
    switch (opcode) {
        case vst::effOpen:
            open();
            return 0;
        case vst::effSetProgram:
            // Programs count from zero: with numPrograms at 1, value 0 is accepted and 1 or -1 is
            // ignored. The check is made on the full-width value, before the narrowing cast could
            // wrap a large one into range.
            if (value >= 0 && value < cEffect.numPrograms) setProgram(static_cast<int32_t>(value));
            return 0;
        case vst::effGetProgram:
            return getProgram();
        case vst::effSetProgramName:
            if (ptr != nullptr) setProgramName(static_cast<char*>(ptr));
            return 0;
        case vst::effGetProgramName:
            if (ptr != nullptr) getProgramName(static_cast<char*>(ptr));
            return 0;
        case vst::effGetParamLabel:
            // The text queries answer 0 whether or not anything was written, so the host learns
            // the result only from its buffer.
            if (ptr != nullptr) getParameterLabel(index, static_cast<char*>(ptr));
            return 0;
        case vst::effGetParamDisplay:
            if (ptr != nullptr) getParameterDisplay(index, static_cast<char*>(ptr));
            return 0;
        case vst::effGetParamName:
            if (ptr != nullptr) getParameterName(index, static_cast<char*>(ptr));
            return 0;
        case vst::effSetSampleRate:
            setSampleRate(opt);
            return 0;
        case vst::effSetBlockSize:
            setBlockSize(static_cast<int32_t>(value));
            return 0;
        case vst::effMainsChanged:
            if (value == 0) {
                suspend();
            } else {
                // The refresh has to come before resume, because it ends in a suspend; in the
                // other order the instance would be left suspended while switched on.
                switchOnAtRate();
                resume();
            }
            return 0;
        default:
            return 0;
    }
}

void AudioEffect::switchOnAtRate() {
    const float rate = getSampleRate();
    // Exact comparison is enough because the remembered rate is a copy of an earlier reading. A
    // new instance switched on at 44100 returns here; after a change to 48000, the first switch-on
    // does the work and the next returns at once.
    if (rate == switchOnRate) return;
    // Every value derived from the rate is recomputed as a host would have it recomputed:
    // each parameter set again to what it reads back, in index order, then a suspend.
    for (int32_t index = 0; index < cEffect.numParams; ++index) {
        // Both calls are virtual, so this runs the plug-in's own conversion from raw value to
        // working value, which picks up the new rate.
        setParameter(index, getParameter(index));
    }
    suspend();
    // Stores the rate read at the start, not a fresh reading. If another thread changes the rate
    // during the loop, the next switch-on still sees a difference and repeats the refresh.
    switchOnRate = rate;
}

void AudioEffect::setParameter(int32_t /*index*/, float /*value*/) {}
float AudioEffect::getParameter(int32_t /*index*/) { return 0.0f; }
void AudioEffect::process(float** /*inputs*/, float** /*outputs*/, int32_t /*frames*/) {}
void AudioEffect::processReplacing(float** /*inputs*/, float** /*outputs*/, int32_t /*frames*/) {}

void AudioEffect::setProgram(int32_t program) { curProgram = program; }

void AudioEffect::canProcessReplacing(bool state) {
    if (state) {
        // Only this one bit changes, so other flags already set in the record survive.
        cEffect.flags |= vst::effFlagsCanReplacing;
    } else {
        cEffect.flags &= ~vst::effFlagsCanReplacing;
    }
}

void AudioEffect::setInitialDelay(int32_t delay) {
    // The host may read the record from another thread.
    std::atomic_ref<int32_t>(cEffect.initialDelay).store(delay, std::memory_order_relaxed);
}

void AudioEffect::dB2string(float value, char* text) { veskar::dB2string(value, text); }
// The value is a length in samples, so the text depends on the current rate: 441 samples are 10 ms
// at 44100 but about 9.19 ms at 48000.
void AudioEffect::ms2string(float samples, char* text) {
    veskar::ms2string(samples, getSampleRate(), text);
}
void AudioEffect::float2string(float value, char* text) { veskar::float2string(value, text); }
void AudioEffect::Hz2string(float samples, char* text) {
    veskar::Hz2string(samples, getSampleRate(), text);
}
void AudioEffect::long2string(int32_t value, char* text) { veskar::long2string(value, text); }

AudioEffectX::AudioEffectX(vst::HostCallback master, int32_t numPrograms, int32_t numParams)
    : AudioEffect(master, numPrograms, numParams) {}

intptr_t AudioEffectX::dispatcher(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                  float opt) {
    switch (opcode) {
        case vst::effCanBeAutomated:
            return canParameterBeAutomated(index) ? 1 : 0;
        case vst::effGetInputProperties:
            // A missing buffer gets the same 0 as a query the plug-in does not support, so
            // overrides can rely on a non-null pointer.
            if (ptr == nullptr) return 0;
            return getInputProperties(index, static_cast<vst::VstPinProperties*>(ptr)) ? 1 : 0;
        case vst::effGetOutputProperties:
            if (ptr == nullptr) return 0;
            return getOutputProperties(index, static_cast<vst::VstPinProperties*>(ptr)) ? 1 : 0;
        case vst::effGetPlugCategory:
            return getPlugCategory();
        case vst::effSetBlockSizeAndSampleRate:
            // This opcode carries two settings in one call, the block size in value and the rate
            // in opt. Values derived from the rate are not recomputed here; that waits for the
            // next switch-on.
            setBlockSize(static_cast<int32_t>(value));
            setSampleRate(opt);
            return 0;
        case vst::effGetEffectName:
            if (ptr == nullptr) return 0;
            return getEffectName(static_cast<char*>(ptr)) ? 1 : 0;
        case vst::effGetVendorString:
            if (ptr == nullptr) return 0;
            return getVendorString(static_cast<char*>(ptr)) ? 1 : 0;
        case vst::effGetProductString:
            if (ptr == nullptr) return 0;
            return getProductString(static_cast<char*>(ptr)) ? 1 : 0;
        case vst::effGetVendorVersion:
            return getVendorVersion();
        case vst::effCanDo:
            if (ptr == nullptr) return 0;
            // The answer is passed on as a number instead of being reduced to 0 or 1, so an
            // override can also return a negative one.
            return canDo(static_cast<char*>(ptr));
        case vst::effGetVstVersion:
            return getVstVersion();
        default:
            return AudioEffect::dispatcher(opcode, index, value, ptr, opt);
    }
}
