// What every plug-in of the family shares on top of the VST layer: identity, the one program
// and the limits of the texts it writes into host buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audioeffect.h"

namespace veskar {

/** Vendor string every plug-in reports. */
inline constexpr const char* kVendor = "Veskar";
inline constexpr int32_t kVendorVersion = 1000;

/** The 32-bit identifier whose bytes, most significant first, are the four characters. */
constexpr int32_t fourCC(const char (&code)[5]) {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[3])));
}

/** Characters a parameter name may take: the nominal 8 are fewer than our names need, and hosts
 *  give 64 bytes or more for it. */
inline constexpr std::size_t kParamNameChars = 63;
/** Characters of a parameter label or display text: the nominal limit, which one common host
 *  holds to with a 9-byte buffer. */
inline constexpr std::size_t kParamTextChars = vst::kVstMaxParamStrLen;
/** Characters of the effect name and of the vendor and product strings. */
inline constexpr std::size_t kEffectNameChars = vst::kVstMaxEffectNameLen - 1;
inline constexpr std::size_t kVendorChars = vst::kVstMaxVendorStrLen - 1;
inline constexpr std::size_t kProductChars = vst::kVstMaxProductStrLen - 1;

/** A plug-in's identity and channel layout. */
struct Identity {
    const char* name;  // effect name and product string
    int32_t uniqueId;
    int32_t numInputs;
    int32_t numOutputs;
};

/** Base of every AVst: answers the identity and program queries. */
class Plugin : public AudioEffectX {
public:
    static constexpr int kProgramNameChars = 31;

    Plugin(vst::HostCallback audioMaster, const Identity& identity, int32_t numParams);

    void setProgramName(char* name) override;
    void getProgramName(char* name) override;

    bool getEffectName(char* name) override;
    bool getProductString(char* text) override;
    bool getVendorString(char* text) override;
    int32_t getVendorVersion() override { return kVendorVersion; }
    int32_t getPlugCategory() override { return vst::kPlugCategEffect; }

protected:
    bool isParamIndex(int32_t index) const { return index >= 0 && index < numParams_; }
    char programName[kProgramNameChars + 1];

private:
    const char* name_;
    int32_t numParams_;
};

/** Makes one plug-in instance for a host; may throw. */
using InstanceFactory = AudioEffect* (*)(vst::HostCallback audioMaster);

/**
 * What both entry points do: refuse a null host callback and a host that answers 0 to the
 * version query, then create one instance. A failed allocation or any other exception gives
 * null; nothing escapes to the host.
 */
vst::AEffect* createInstance(vst::HostCallback audioMaster, InstanceFactory factory) noexcept;

}  // namespace veskar

/** Each plug-in library defines this; the shell's entry point calls it once per instance. */
AudioEffect* createEffectInstance(vst::HostCallback audioMaster);
