// Each plug-in's LV2 library defines its edition: URI, class, audio ports and the parameter
// table's display facts.
#pragma once

#include "model.h"

namespace veskar::lv2 {

/** Namespace of the family's plug-in URIs; stable, hosts save sessions by them. */
#define VESKAR_LV2_URI(name) "urn:veskar:lv2:" name

/** The edition of the plug-in this library holds. */
const Edition& edition();

/** The stereo pairs most plug-ins have. */
inline std::vector<AudioPort> stereoInputs() { return {{"in_l", "Left In"}, {"in_r", "Right In"}}; }
inline std::vector<AudioPort> stereoOutputs() { return {{"out_l", "Left Out"}, {"out_r", "Right Out"}}; }

/** The edition of a stereo plug-in without a delay whose ports need no other names. */
inline Edition stereoEdition(const char* uri, const char* lv2Class, Curve (*curve)(int32_t)) {
    return {.uri = uri, .lv2Class = lv2Class, .inputs = stereoInputs(), .outputs = stereoOutputs(), .curve = curve};
}

}  // namespace veskar::lv2
