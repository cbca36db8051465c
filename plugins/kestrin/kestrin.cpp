// Kestrin: stereo peak limiter with threshold, output ceiling and saturation.
#include "effect.h"
#include "kestrin_dsp.h"

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) {
    return new veskar::Effect<veskar::kestrin::Kestrin>(audioMaster);
}
