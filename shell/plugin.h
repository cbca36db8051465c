// What every plug-in of the family shares on top of the VST layer: identity, the one program,
// the parameter table's names and labels.
#pragma once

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

/** One row of a plug-in's parameter table. */
struct ParamInfo {
    const char* name;
    const char* label;
    float defaultRaw;
};

/** A plug-in's identity and channel layout. */
struct Identity {
    const char* name;  // effect name and product string
    int32_t uniqueId;
    int32_t numInputs;
    int32_t numOutputs;
};

/** Base of every AVst: answers identity, program and name/label queries from tables. */
class Plugin : public AudioEffectX {
public:
    static constexpr int kProgramNameChars = 31;

    Plugin(vst::HostCallback audioMaster, const Identity& identity, const ParamInfo* params,
           int32_t numParams);

    void setProgramName(char* name) override;
    void getProgramName(char* name) override;
    void getParameterName(int32_t index, char* text) override;
    void getParameterLabel(int32_t index, char* text) override;

    bool getEffectName(char* name) override;
    bool getProductString(char* text) override;
    bool getVendorString(char* text) override;
    int32_t getVendorVersion() override { return kVendorVersion; }
    int32_t getPlugCategory() override { return vst::kPlugCategEffect; }

protected:
    bool isParamIndex(int32_t index) const { return index >= 0 && index < numParams_; }
    /** Writes text into a host buffer (our texts are short; hosts give at least 9 bytes). */
    static void writeText(char* dst, const char* src);

    char programName[kProgramNameChars + 1];

private:
    const char* name_;
    const ParamInfo* params_;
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
