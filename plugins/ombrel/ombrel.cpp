// Ombrel: mid/side in, left/right out, with mid and side gains, balance and swap.
#include "effect.h"
#include "ombrel.h"

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) {
    return new veskar::Effect<veskar::ombrel::Ombrel>(audioMaster);
}
