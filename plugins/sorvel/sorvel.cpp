// Sorvel: compact stereo compressor with threshold, ratio, attack, release, make-up and output.
#include "effect.h"
#include "sorvel_dsp.h"

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) {
    return new veskar::Effect<veskar::sorvel::Sorvel>(audioMaster);
}
