// Binary interface between a VST 2.3 host and a plug-in: the record, the opcodes and the structures
// they pass, with the layout hosts expect.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst {

// Declared ahead because the function types below take a pointer to the record, while the record
// itself holds pointers of those types.
struct AEffect;

using HostCallback = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index,
                                  intptr_t value, void* ptr, float opt);
using DispatcherProc = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index,
                                    intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs,
                             int32_t sampleFrames);
using SetParameterProc = void (*)(AEffect* effect, int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, int32_t index);

// The characters run from the most significant byte down, as in fourCC. A little-endian machine
// stores them in reverse, so compare the field as an integer and not as text.
constexpr int32_t kEffectMagic = 0x56737450;  // 'VstP'

/** The record a host receives from the entry point (192 bytes on LP64). */
struct AEffect {
    // Four bytes, followed by four of padding on LP64 so that the dispatcher pointer starts at 8.
    int32_t magic;
    DispatcherProc dispatcher;
    // Adds its result to what the output buffers already hold, whereas processReplacing overwrites
    // them.
    ProcessProc process;  // accumulating
    SetParameterProc setParameter;
    GetParameterProc getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    // A sum of EffectFlags bits. It ends at byte 60, and the pointer-sized field after it moves up
    // to 64.
    int32_t flags;
    intptr_t resvd1;  // the host's
    intptr_t resvd2;  // the host's
    int32_t initialDelay;
    int32_t realQualities;
    int32_t offQualities;
    float ioRatio;
    // The callbacks receive only the record, so this pointer is the way back from it to the C++
    // object.
    void* object;  // the plug-in instance
    void* user;    // the host's
    // Hosts recognise a plug-in by this number in saved projects, so changing it for a released
    // plug-in breaks them.
    int32_t uniqueID;
    int32_t version;
    // Valid for the host to call when effFlagsCanReplacing is set in flags.
    ProcessProc processReplacing;
    char reserved1[8];
    // Fills the record up to its full size: 136 + 56 = 192.
    char reserved2[56];
};

// Every offset a host relies on, on LP64 (the only ABI we ship for).
static_assert(sizeof(void*) != 8 || sizeof(AEffect) == 192, "AEffect must be 192 bytes on LP64");
// The size check alone would miss two swapped members of equal size, so each offset is pinned as
// well. The first half of the condition makes the check pass wherever pointers are not 8 bytes
// wide.
static_assert(sizeof(void*) != 8 || offsetof(AEffect, dispatcher) == 8);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, process) == 16);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, setParameter) == 24);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, getParameter) == 32);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, numPrograms) == 40);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, numParams) == 44);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, numInputs) == 48);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, numOutputs) == 52);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, flags) == 56);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, resvd1) == 64);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, resvd2) == 72);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, initialDelay) == 80);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, realQualities) == 84);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, offQualities) == 88);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, ioRatio) == 92);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, object) == 96);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, user) == 104);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, uniqueID) == 112);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, version) == 116);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, processReplacing) == 120);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, reserved1) == 128);
static_assert(sizeof(void*) != 8 || offsetof(AEffect, reserved2) == 136);

// Each value is a single bit, so they combine with a bitwise or: an editor plus replacing output
// is 1 + 16 = 17.
enum EffectFlags : int32_t {
    effFlagsHasEditor = 1,
    effFlagsHasClip = 2,
    effFlagsHasVu = 4,
    effFlagsCanMono = 8,
    effFlagsCanReplacing = 16,
    effFlagsProgramChunks = 32,
    effFlagsIsSynth = 256,
    effFlagsNoSoundInStop = 512,
    effFlagsExtIsAsync = 1024,
    effFlagsExtHasBuffer = 2048,
    effFlagsCanDoubleReplacing = 4096,  // 2.4; never set by our 2.3 layer
};

// Requests from host to plug-in, passed as the opcode of the dispatcher. The numbers are part of
// the binary interface: keep the gaps, and never renumber an entry to close one.
enum EffectOpcode : int32_t {
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effGetVu = 9,
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditIdle = 19,
    effIdentify = 22,
    effGetChunk = 23,
    effSetChunk = 24,
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effString2Parameter = 27,
    effGetProgramNameIndexed = 29,
    effConnectInput = 31,
    effConnectOutput = 32,
    effGetInputProperties = 33,
    effGetOutputProperties = 34,
    effGetPlugCategory = 35,
    effSetSpeakerArrangement = 42,
    effSetBlockSizeAndSampleRate = 43,
    effSetBypass = 44,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effVendorSpecific = 50,
    effCanDo = 51,
    effGetTailSize = 52,
    effGetParameterProperties = 56,
    effGetVstVersion = 58,
    effStartProcess = 71,
    effStopProcess = 72,
    effSetProcessPrecision = 77,
};

// Requests in the other direction, from plug-in to host through HostCallback. The numbering is
// separate from EffectOpcode: 1 means effClose to a plug-in but audioMasterVersion to a host.
enum HostOpcode : int32_t {
    audioMasterAutomate = 0,
    // createInstance sends this one before any record exists, hence with a null effect.
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterGetTime = 7,
    audioMasterProcessEvents = 8,
    audioMasterIOChanged = 13,
    audioMasterSizeWindow = 15,
    audioMasterGetSampleRate = 16,
    audioMasterGetBlockSize = 17,
    audioMasterGetInputLatency = 18,
    audioMasterGetOutputLatency = 19,
    audioMasterGetCurrentProcessLevel = 23,
    audioMasterGetAutomationState = 24,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
    audioMasterCanDo = 37,
    audioMasterGetLanguage = 38,
    audioMasterGetDirectory = 41,
    audioMasterUpdateDisplay = 42,
    audioMasterBeginEdit = 43,
    audioMasterEndEdit = 44,
};

// Single bits as well, combined in VstPinProperties::flags.
enum PinFlags : int32_t {
    kVstPinIsActive = 1,
    kVstPinIsStereo = 2,
    kVstPinUseSpeaker = 4,
};

/** Properties of one input or output pin (128 bytes). */
struct VstPinProperties {
    char label[64];
    int32_t flags;
    int32_t arrangementType;
    char shortLabel[8];
    char future[48];
};
// 64 + 4 + 4 + 8 + 48 = 128. The structure holds no pointer, so unlike the record it needs no
// condition on the pointer size.
static_assert(sizeof(VstPinProperties) == 128);
static_assert(offsetof(VstPinProperties, flags) == 64);

// One value and not a set of bits; Plugin::getPlugCategory answers kPlugCategEffect.
enum PlugCategory : int32_t {
    kPlugCategUnknown = 0,
    kPlugCategEffect = 1,
    kPlugCategSynth = 2,
    kPlugCategAnalysis = 3,
    kPlugCategMastering = 4,
};

// The shell's limits take this one as characters without the terminator, so a full text needs nine
// bytes. For the effect, vendor and product strings below they subtract one for the terminator: 32
// leaves 31 characters.
constexpr int kVstMaxParamStrLen = 8;
constexpr int kVstMaxProgNameLen = 24;
constexpr int kVstMaxEffectNameLen = 32;
constexpr int kVstMaxVendorStrLen = 64;
constexpr int kVstMaxProductStrLen = 64;

}  // namespace vst
