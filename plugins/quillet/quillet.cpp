// Quillet: a stereo parametric equaliser of three peaking bands, two shelves, a high-pass and
// an output gain.
#include "effect.h"
#include "quillet.h"

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) {
    return new veskar::Effect<veskar::quillet::Quillet>(audioMaster);
}
