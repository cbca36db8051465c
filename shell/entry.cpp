// The library's entry points. Compiled into every plug-in; the only symbols a plug-in exports.
#include <new>

#include "plugin.h"

namespace {

vst::AEffect* createPlugin(vst::HostCallback audioMaster) noexcept {
    if (audioMaster == nullptr) return nullptr;
    try {
        if (audioMaster(nullptr, vst::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        AudioEffect* effect = createEffectInstance(audioMaster);
        return effect != nullptr ? effect->getAeffect() : nullptr;
    } catch (...) {
        return nullptr;  // a failed allocation or a throwing constructor: no instance
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) vst::AEffect* VSTPluginMain(vst::HostCallback audioMaster) {
    return createPlugin(audioMaster);
}

// Older hosts look for `main`; C++ cannot declare that name with this signature, so the
// symbol gets it through its assembler label.
__attribute__((visibility("default"))) vst::AEffect* veskarLegacyMain(vst::HostCallback audioMaster)
    __asm__("main");
vst::AEffect* veskarLegacyMain(vst::HostCallback audioMaster) { return createPlugin(audioMaster); }

}
