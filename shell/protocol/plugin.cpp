/*
 * Sets up the identity a plug-in reports and creates its instances for the entry points.
 * createInstance checks the host, runs the factory and returns the new effect's record. The text
 * queries answer from the stored names through copyText, which cuts each text to its limit.
 */
#include "plugin.h"

#include "textformat.h"

namespace veskar {

// name_ keeps the pointer, not a copy, so the text behind identity.name must outlive the plug-in.
Plugin::Plugin(vst::HostCallback audioMaster, const Identity& identity, int32_t numParams)
    : AudioEffectX(audioMaster, 1, numParams),
      programName{},
      name_(identity.name),
      numParams_(numParams) {
    setNumInputs(identity.numInputs);
    setNumOutputs(identity.numOutputs);
    setUniqueID(identity.uniqueId);
    canProcessReplacing(true);
    copyText(programName, "Default", kProgramNameChars);
}

vst::AEffect* createInstance(vst::HostCallback audioMaster, InstanceFactory factory) noexcept {
    if (audioMaster == nullptr || factory == nullptr) return nullptr;
    try {
        // No record exists yet, so the query passes null as its effect.
        if (audioMaster(nullptr, vst::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        AudioEffect* effect = factory(audioMaster);
        return effect != nullptr ? effect->getAeffect() : nullptr;
    } catch (...) {
        return nullptr;  // the allocation failed or a constructor threw: no instance
    }
}

void Plugin::setProgramName(char* name) { copyText(programName, name, kProgramNameChars); }

void Plugin::getProgramName(char* name) { copyText(name, programName, kProgramNameChars); }

bool Plugin::getEffectName(char* name) {
    copyText(name, name_, kEffectNameChars);
    return true;
}

bool Plugin::getProductString(char* text) {
    copyText(text, name_, kProductChars);
    return true;
}

bool Plugin::getVendorString(char* text) {
    copyText(text, kVendor, kVendorChars);
    return true;
}

}  // namespace veskar
