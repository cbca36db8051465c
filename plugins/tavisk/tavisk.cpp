// Tavisk: stereo peak limiter with threshold, release, saturation and ceiling.
#include "effect.h"
#include "tavisk_dsp.h"

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) {
    return new veskar::Effect<veskar::tavisk::Tavisk>(audioMaster);
}
