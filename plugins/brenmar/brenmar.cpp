// Brenmar: a stereo maximiser that scales whole half-waves through a one-second delay line.
#include "brenmar.h"
#include "effect.h"

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) {
    return new veskar::Effect<veskar::brenmar::Brenmar>(audioMaster);
}
