// `veskar demo`: a signal of its own through every plug-in of the family, and the table.
#pragma once

#include <vector>

namespace veskar::cli {

/** The demo's music-like material, stereo: two bars of drums, bass line and chords each, quiet
 *  and loud in turn, peaking at −1 dBFS. `kick` receives the kick drum alone (for the
 *  side-chain example), at the same scale. */
std::vector<std::vector<float>> makeDemoSignal(int sampleRate, std::vector<float>* kick);

}  // namespace veskar::cli
