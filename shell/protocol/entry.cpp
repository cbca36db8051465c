// The library's entry points. Compiled into every plug-in; the only symbols a plug-in exports.
#include "plugin.h"

extern "C" {

/** Linux hosts look for this name first. */
__attribute__((visibility("default"))) vst::AEffect* VSTPluginMain(vst::HostCallback audioMaster) {
    return veskar::createInstance(audioMaster, createEffectInstance);
}

// Older hosts look for `main`; C++ cannot declare that name with this signature, so the
// symbol gets it through its assembler label.
__attribute__((visibility("default"))) vst::AEffect* veskarLegacyMain(vst::HostCallback audioMaster)
    __asm__("main");
vst::AEffect* veskarLegacyMain(vst::HostCallback audioMaster) {
    return veskar::createInstance(audioMaster, createEffectInstance);
}

}
