/*
 * Supplies the parts of a plug-in that are the same for the whole family, and the guarded path by
 * which a host obtains an instance. The constructor fills the record's channel counts, id and
 * replacing flag, then names the single program. The text queries answer from the identity and
 * parameter tables, whose pointers are kept rather than copied, so those tables must outlive the
 * instance.
 */
#include "plugin.h"

#include "textformat.h"

namespace veskar {

namespace {
constexpr std::size_t kMaxHostText = 63;  // far above our longest text, within every host's buffer
}

Plugin::Plugin(vst::HostCallback audioMaster, const Identity& identity, const ParamInfo* params,
               int32_t numParams)
    : AudioEffectX(audioMaster, 1, numParams),
      programName{},
      name_(identity.name),
      params_(params),
      numParams_(numParams) {
    setNumInputs(identity.numInputs);
    setNumOutputs(identity.numOutputs);
    setUniqueID(identity.uniqueId);
    canProcessReplacing(true);
    copyText(programName, "Default", kProgramNameChars);
}

// The returned record is a member of the effect, so the effect must stay alive as long as the host
// holds it; effClose later deletes both.
vst::AEffect* createInstance(vst::HostCallback audioMaster, InstanceFactory factory) noexcept {
    if (audioMaster == nullptr || factory == nullptr) return nullptr;
    try {
        if (audioMaster(nullptr, vst::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        AudioEffect* effect = factory(audioMaster);
        return effect != nullptr ? effect->getAeffect() : nullptr;
    } catch (...) {
        return nullptr;  // the allocation failed or a constructor threw: no instance
    }
}

void Plugin::writeText(char* dst, const char* src) { copyText(dst, src, kMaxHostText); }

void Plugin::setProgramName(char* name) { copyText(programName, name, kProgramNameChars); }

void Plugin::getProgramName(char* name) { copyText(name, programName, kProgramNameChars); }

void Plugin::getParameterName(int32_t index, char* text) {
    // An index outside the table leaves the host's buffer as it was.
    if (isParamIndex(index)) writeText(text, params_[index].name);
}

void Plugin::getParameterLabel(int32_t index, char* text) {
    if (isParamIndex(index)) writeText(text, params_[index].label);
}

bool Plugin::getEffectName(char* name) {
    writeText(name, name_);
    return true;
}

bool Plugin::getProductString(char* text) {
    writeText(text, name_);
    return true;
}

bool Plugin::getVendorString(char* text) {
    writeText(text, kVendor);
    return true;
}

}  // namespace veskar
