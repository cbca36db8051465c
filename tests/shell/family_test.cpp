// The frame every plug-in stands on, checked through each built .so as a host sees it: identity,
// the record's bytes, the dispatcher's answers and what real hosts throw at it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using veskar::test::FamilyMember;
using veskar::test::GuardedBuffers;
using veskar::test::RawInstance;
using Signals = std::vector<std::vector<float>>;

// The quiet NaN as a bit pattern. A NaN never compares equal to itself, so tests that expect one
// bit_cast the float and compare it with this integer.
constexpr uint32_t kQuietNaN = 0x7FC00000;

// Reads a T at a byte offset from the start of the record, past the member names, so a layout
// mistake shared by header and plug-in would still show. memcpy keeps the read free of alignment
// and aliasing rules; T must be trivially copyable and the offset must lie inside the record.
template <class T>
T fieldAt(const vst::AEffect* effect, std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(effect) + offset, sizeof value);
    return value;
}

// The parameter is a plug-in's name. TEST_P bodies below run once for each name in the family
// table and get their instance from load() or from a RawInstance when they need the bare record.
class Family : public ::testing::TestWithParam<std::string> {
protected:
    // The table row for this plug-in. A missing row throws instead of returning null, so the test
    // ends with the name in its message and callers can use the reference unchecked.
    const FamilyMember& expected() const {
        const FamilyMember* m = veskar::test::familyMember(GetParam());
        if (m == nullptr) throw std::runtime_error(GetParam() + " is not in the family table");
        return *m;
    }
    std::unique_ptr<veskar::host::Plugin> load() const { return veskar::test::loadPlugin(GetParam()); }

    /** A fresh instance's answer to the loud signal, switched on as a host does. */
    Signals reference(std::size_t frames, bool accumulate = false) const {
        // The yardstick for the tests that ask whether something disturbed an instance: they
        // render the same signal in blocks of 256 and compare bits with this. A match therefore
        // needs the same frame count and an instance whose parameters and processing state are
        // still those of a fresh one.
        auto p = load();
        p->resume();
        return veskar::test::render(*p, veskar::test::loudSignal(p->numInputs(), frames), 256, accumulate);
    }
};

std::string nameOf(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// nameOf makes the plug-in's name the last part of the test name, so a failure says which library
// it came from. Google Test requires such names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Built, Family, ::testing::ValuesIn(veskar::test::familyNames()), nameOf);

TEST(FamilyTable, TheBuildProducesExactlyTheFamily) {
    const auto built = veskar::test::builtPlugins();
    const auto members = veskar::test::familyNames();
    // Comparing sets ignores order and fails in both directions: on a library without a table row
    // and on a row without a library. A repeated table name would vanish in the set, which is why
    // the size is taken from the list itself.
    EXPECT_EQ(std::set<std::string>(built.begin(), built.end()), std::set<std::string>(members.begin(), members.end()));
    EXPECT_EQ(members.size(), 8u);
}

TEST_P(Family, ReportsItsIdentity) {
    const FamilyMember& m = expected();
    auto p = load();
    EXPECT_EQ(p->effectName(), m.name);
    EXPECT_EQ(p->productString(), m.name);
    EXPECT_EQ(p->vendorString(), "Veskar");
    EXPECT_EQ(p->vendorVersion(), 1000);
    EXPECT_EQ(p->category(), 1);
    EXPECT_EQ(p->vstVersion(), 2300);
    EXPECT_EQ(p->uniqueId(), m.uniqueId);
    EXPECT_EQ(p->uniqueIdText(), m.code);
    EXPECT_EQ(p->numInputs(), m.inputs);
    EXPECT_EQ(p->numOutputs(), m.outputs);
    EXPECT_EQ(p->numParams(), m.params);
    EXPECT_EQ(p->numPrograms(), 1);
    EXPECT_EQ(p->initialDelay(), m.delay);
    // Equality, not a bit test: any further flag, such as one announcing an editor, fails here
    // too.
    EXPECT_EQ(p->flags(), vst::effFlagsCanReplacing);
    EXPECT_EQ(p->programName(), "Default");
    EXPECT_EQ(p->dispatch(vst::effGetProgram), 0);
}

// The offsets are those of a build with 8-byte pointers. The 4-byte number at 0 is followed by 4
// bytes of padding so that the first pointer lands on 8; likewise the 4-byte flags at 56 are
// followed by padding up to 64.
TEST_P(Family, RecordHasTheBinaryLayoutHostsRead) {
    const FamilyMember& m = expected();
    RawInstance raw(GetParam());
    const vst::AEffect* e = raw.effect();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(fieldAt<int32_t>(e, 0), 0x56737450);  // 'VstP'
    using Dispatcher = intptr_t (*)(vst::AEffect*, int32_t, int32_t, intptr_t, void*, float);
    const auto dispatcher = fieldAt<Dispatcher>(e, 8);
    const auto process = fieldAt<void*>(e, 16);
    const auto processReplacing = fieldAt<void*>(e, 120);
    ASSERT_NE(dispatcher, nullptr);
    EXPECT_NE(process, nullptr);
    EXPECT_NE(fieldAt<void*>(e, 24), nullptr);  // setParameter
    EXPECT_NE(fieldAt<void*>(e, 32), nullptr);  // getParameter
    EXPECT_NE(processReplacing, nullptr);
    // Two separate functions are required even though both take the same arguments: one adds to
    // the outputs, the other replaces them.
    EXPECT_NE(process, processReplacing) << "hosts treat equal audio entries as a faulty plug-in";
    EXPECT_EQ(fieldAt<int32_t>(e, 40), 1);
    EXPECT_EQ(fieldAt<int32_t>(e, 44), m.params);
    EXPECT_EQ(fieldAt<int32_t>(e, 48), m.inputs);
    EXPECT_EQ(fieldAt<int32_t>(e, 52), m.outputs);
    // 16 is the value of the flag for replacing processing, written as a number so that this check
    // does not depend on the header's constant.
    EXPECT_EQ(fieldAt<int32_t>(e, 56), 16);
    EXPECT_EQ(fieldAt<intptr_t>(e, 64), 0);  // resvd1
    EXPECT_EQ(fieldAt<intptr_t>(e, 72), 0);  // resvd2
    EXPECT_EQ(fieldAt<int32_t>(e, 80), m.delay);
    EXPECT_EQ(fieldAt<int32_t>(e, 84), 0);
    EXPECT_EQ(fieldAt<int32_t>(e, 88), 0);
    EXPECT_EQ(fieldAt<float>(e, 92), 1.0f);
    EXPECT_NE(fieldAt<void*>(e, 96), nullptr);  // object
    EXPECT_EQ(fieldAt<void*>(e, 104), nullptr);  // user: the host's, untouched
    EXPECT_EQ(fieldAt<int32_t>(e, 112), m.uniqueId);
    EXPECT_EQ(fieldAt<int32_t>(e, 116), 1);
    // The last pointer starts at 120 and takes 8 bytes, so the reserved area runs from 128 to 191,
    // 64 bytes that must be zero.
    for (std::size_t k = 128; k < 192; ++k) EXPECT_EQ(fieldAt<unsigned char>(e, k), 0) << "reserved byte " << k;
    // The dispatcher found at offset 8 answers as the record's own.
    EXPECT_EQ(dispatcher(raw.effect(), vst::effGetVstVersion, 0, 0, nullptr, 0.0f), 2300);
}

TEST_P(Family, AnswersTheHostCallTable) {
    const FamilyMember& m = expected();
    auto p = load();
    char text[256] = {};
    EXPECT_EQ(p->dispatch(vst::effOpen), 0);
    EXPECT_EQ(p->dispatch(vst::effSetProgram, 0, 0), 0);
    EXPECT_EQ(p->dispatch(vst::effGetProgram), 0);
    // There is one program, number 0. Selecting another returns 0 like a valid choice, so the
    // return value tells nothing; the effGetProgram call after it shows that the selection stayed
    // at 0.
    for (intptr_t program : {intptr_t{1}, intptr_t{7}, intptr_t{-1}}) {
        EXPECT_EQ(p->dispatch(vst::effSetProgram, 0, program), 0);
        EXPECT_EQ(p->dispatch(vst::effGetProgram), 0) << "program " << program << " does not exist";
    }
    // text is still all zeros here, so this sets the program name to an empty string. The calls
    // after it write into the same buffer, which is why it must have room for the longest text.
    EXPECT_EQ(p->dispatch(vst::effSetProgramName, 0, 0, text), 0);
    EXPECT_EQ(p->dispatch(vst::effGetProgramName, 0, 0, text), 0);
    for (int32_t op : {vst::effGetParamLabel, vst::effGetParamDisplay, vst::effGetParamName}) {
        EXPECT_EQ(p->dispatch(op, 0, 0, text), 0);
    }
    EXPECT_EQ(p->dispatch(vst::effSetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(p->dispatch(vst::effSetBlockSize, 0, 64), 0);
    // Values other than 0 and 1 are accepted as well; MainsChangedTwoActsAsResume checks what 2
    // does to the sound.
    for (intptr_t v : {intptr_t{1}, intptr_t{0}, intptr_t{2}, intptr_t{-1}}) {
        EXPECT_EQ(p->dispatch(vst::effMainsChanged, 0, v), 0);
    }
    // The answer does not depend on the index: a plug-in with 3 parameters is asked about -1 to 4
    // and says 1 to all six.
    for (int32_t i = -1; i <= m.params + 1; ++i) EXPECT_EQ(p->dispatch(vst::effCanBeAutomated, i), 1) << i;
    EXPECT_EQ(p->dispatch(vst::effGetPlugCategory), 1);
    EXPECT_EQ(p->dispatch(vst::effGetEffectName, 0, 0, text), 1);
    EXPECT_STREQ(text, m.name);
    EXPECT_EQ(p->dispatch(vst::effGetVendorString, 0, 0, text), 1);
    EXPECT_STREQ(text, "Veskar");
    EXPECT_EQ(p->dispatch(vst::effGetProductString, 0, 0, text), 1);
    EXPECT_STREQ(text, m.name);
    EXPECT_EQ(p->dispatch(vst::effGetVendorVersion), 1000);
    EXPECT_EQ(p->dispatch(vst::effGetVstVersion), 2300);
    EXPECT_EQ(p->dispatch(vst::effGetTailSize), 0);
    EXPECT_EQ(p->dispatch(vst::effGetParameterProperties, 0, 0, text), 0);
}

// In VST 2 an answer of 0 to effCanDo means "don't know", as distinct from 1 for yes and -1 for
// no. The empty string, an unknown phrase and a null pointer must all get that same 0.
TEST_P(Family, CanDoAnswersDontKnow) {
    auto p = load();
    for (const char* what : {"receiveVstEvents", "receiveVstMidiEvent", "sendVstEvents", "sendVstMidiEvent",
                             "receiveVstTimeInfo", "offline", "bypass", "plugAsChannelInsert", "plugAsSend",
                             "mixDryWet", "noRealTime", "multipass", "metapass", "1in1out", "2in2out",
                             "4in2out", "supportsViewDpiScaling", "", "no such thing"}) {
        // The dispatcher takes a writable pointer, so the literal is copied first; the + 1 brings
        // its terminator along.
        std::vector<char> text(what, what + std::strlen(what) + 1);
        EXPECT_EQ(p->dispatch(vst::effCanDo, 0, 0, text.data()), 0) << what;
    }
    EXPECT_EQ(p->dispatch(vst::effCanDo), 0);
}

// Compares the whole structure, not just the flags. The 0x5A filling reveals a write to any other
// field, and the 0x100 bit reveals flags that were assigned instead of or-ed in.
TEST_P(Family, PinPropertiesMarkStereoPairsOnly) {
    const FamilyMember& m = expected();
    auto p = load();
    for (int32_t op : {vst::effGetInputProperties, vst::effGetOutputProperties}) {
        // The pin number is not limited by the channel count: 9 must be answered like 1 and 3.
        for (int32_t pin : {0, 1, 2, 3, 9}) {
            vst::VstPinProperties props;
            std::memset(&props, 0x5A, sizeof props);
            props.flags = 0x100;  // a bit of the host's own
            vst::VstPinProperties before = props;
            EXPECT_EQ(p->dispatch(op, pin, 0, &props), m.pins ? 1 : 0) << "opcode " << op << " pin " << pin;
            // The even pin is the left half of a pair and gets the stereo bit. For pin 2 the flags
            // go from 0x100 to 0x100 plus that bit; for pin 3 the answer is still 1 but the
            // structure stays as it was.
            if (m.pins && pin % 2 == 0) before.flags |= vst::kVstPinIsStereo;
            EXPECT_EQ(std::memcmp(&props, &before, sizeof props), 0) << "opcode " << op << " pin " << pin;
        }
    }
}

// What the dispatcher answers to opcode op (index 0, value 0, a zeroed buffer) and whether it may
// write into the buffer.
struct Expected {
    // For an opcode with writes false, the buffer must come back all zeros.
    intptr_t answer;
    bool writes;
};

// The default branch is the rule for opcodes the plug-ins do not serve and for setters alike:
// answer 0 and leave the buffer alone. A plug-in that starts answering another opcode needs a case
// here.
Expected expectedFor(int32_t op, const FamilyMember& m) {
    switch (op) {
        case vst::effGetProgramName:
        case vst::effGetParamLabel:
        case vst::effGetParamDisplay:
        // writes is a permission, not a demand. A plug-in without parameters may leave the buffer
        // empty for the parameter texts and still pass.
        case vst::effGetParamName: return {0, true};
        case vst::effCanBeAutomated: return {1, false};
        case vst::effGetInputProperties:
        case vst::effGetOutputProperties: return {m.pins ? 1 : 0, m.pins};
        case vst::effGetPlugCategory: return {1, false};
        case vst::effGetEffectName:
        case vst::effGetVendorString:
        case vst::effGetProductString: return {1, true};
        case vst::effGetVendorVersion: return {1000, false};
        case vst::effGetVstVersion: return {2300, false};
        default: return {0, false};
    }
}

// Sends opcodes 0 to 127 with a fresh buffer for each one, then a few numbers outside that range.
// The sweep changes the instance on its way: it sends a program name of "", a sample rate of 0 and
// a mains value of 0, so a caller that wants to process afterwards must switch the plug-in on
// again.
void sweepOpcodes(const RawInstance& raw, const FamilyMember& m, const char* when) {
    for (int32_t op = 0; op < 128; ++op) {
        // effClose would destroy the instance the remaining opcodes are sent to.
        if (op == vst::effClose) continue;
        // Some opcodes treat the pointer as a structure rather than text, hence the alignment and
        // the generous size.
        alignas(16) unsigned char buffer[1024] = {};
        const Expected want = expectedFor(op, m);
        EXPECT_EQ(raw.dispatch(op, 0, 0, buffer, 0.0f), want.answer) << "opcode " << op << " " << when;
        if (want.writes) {
            // The buffer starts as zeros, so this fails only if text has filled the first 256
            // bytes without a terminator.
            EXPECT_NE(std::memchr(buffer, 0, 256), nullptr) << "opcode " << op << " left no terminator";
        } else {
            const unsigned char zeros[1024] = {};
            EXPECT_EQ(std::memcmp(buffer, zeros, sizeof buffer), 0) << "opcode " << op << " wrote into the buffer "
                                                                    << when;
        }
    }
    // The two extremes catch a dispatcher that uses the opcode as a table index or does arithmetic
    // on it before checking its range.
    for (int32_t op : {-1, 128, 1000, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(raw.dispatch(op, 0, 0, nullptr, 0.0f), 0) << "opcode " << op;
    }
}

TEST_P(Family, AnswersEveryOpcodeAtAnyTime) {
    const FamilyMember& m = expected();
    RawInstance raw(GetParam());
    ASSERT_NE(raw.effect(), nullptr);
    sweepOpcodes(raw, m, "before effOpen");
    EXPECT_EQ(raw.dispatch(vst::effOpen), 0);
    raw.dispatch(vst::effMainsChanged, 0, 1);
    sweepOpcodes(raw, m, "while on");
    // Hosts also pass null pointers with opcodes that expect a buffer.
    for (int32_t op = 0; op < 128; ++op) {
        // Only surviving the call matters here, so the answers are not compared.
        if (op != vst::effClose) raw.dispatch(op, 0, 0, nullptr, 0.0f);
    }
    // The sweep set the program name to "" and switched the plug-in off; nothing else changed.
    raw.dispatch(vst::effMainsChanged, 0, 1);
    char name[64] = {};
    raw.dispatch(vst::effGetEffectName, 0, 0, name);
    EXPECT_STREQ(name, m.name);
    EXPECT_EQ(raw.effect()->numParams, m.params);
    // No audio has run on this instance so far, so its first 2048 frames must match those of a
    // fresh one. This also relies on the rate of 0 sent by the sweeps being ignored, which
    // IgnoresSampleRatesNoHostRunsAt checks on its own.
    EXPECT_TRUE(veskar::test::sameBits(
        veskar::test::renderEffect(raw.effect(), veskar::test::loudSignal(m.inputs, 2048), {256}), reference(2048)));
}

// Hosts differ in the order of their opening calls. Rate, block size, pin connections and
// precision arrive here before effOpen, and a second effOpen must neither fail nor change the
// sound. The rate sent is 44100, the one a new instance already assumes, so the reference still
// applies.
TEST_P(Family, TakesOpcodesBeforeOpenAndASecondOpen) {
    const FamilyMember& m = expected();
    RawInstance raw(GetParam());
    ASSERT_NE(raw.effect(), nullptr);
    EXPECT_EQ(raw.dispatch(vst::effSetSampleRate, 0, 0, nullptr, 44100.0f), 0);
    EXPECT_EQ(raw.dispatch(vst::effSetBlockSize, 0, 256), 0);
    EXPECT_EQ(raw.dispatch(vst::effIdentify), 0);
    EXPECT_EQ(raw.dispatch(vst::effConnectInput, 0, 1), 0);
    EXPECT_EQ(raw.dispatch(vst::effConnectOutput, 1, 1), 0);
    EXPECT_EQ(raw.dispatch(vst::effSetBlockSizeAndSampleRate, 0, 256, nullptr, 44100.0f), 0);
    EXPECT_EQ(raw.dispatch(vst::effSetProcessPrecision, 0, 0), 0);
    EXPECT_EQ(raw.dispatch(vst::effOpen), 0);
    EXPECT_EQ(raw.dispatch(vst::effOpen), 0);
    raw.dispatch(vst::effMainsChanged, 0, 1);
    EXPECT_TRUE(veskar::test::sameBits(
        veskar::test::renderEffect(raw.effect(), veskar::test::loudSignal(m.inputs, 2048), {256}), reference(2048)));
}

// Covers two shortcuts: closing an instance that was never opened, and closing one that is still
// switched on after processing. effClose must return 1 in both cases. The inner scope ends the
// first instance before the second is created.
TEST_P(Family, ClosesWithoutASuspendBeforeIt) {
    const FamilyMember& m = expected();
    {
        RawInstance raw(GetParam());
        EXPECT_EQ(raw.close(), 1) << "closed right after the entry point";
    }
    RawInstance raw(GetParam());
    raw.dispatch(vst::effOpen);
    raw.dispatch(vst::effMainsChanged, 0, 1);
    veskar::test::renderEffect(raw.effect(), veskar::test::loudSignal(m.inputs, 1000), {100});
    EXPECT_EQ(raw.close(), 1);
}

TEST_P(Family, LeavesTheHostsReservedPointersAlone) {
    const FamilyMember& m = expected();
    RawInstance raw(GetParam());
    vst::AEffect* e = raw.effect();
    ASSERT_NE(e, nullptr);
    // One host keeps its object in resvd1, another in resvd2; an address no one may touch makes any
    // use of them crash, and the canary shows any write through them.
    unsigned char canary[64];
    std::memset(canary, 0xC3, sizeof canary);
    const auto hostPointer = reinterpret_cast<intptr_t>(canary);
    const auto poison = static_cast<intptr_t>(0x7EAD0000DEAD0000ULL);
    e->resvd1 = hostPointer;
    e->resvd2 = poison;
    e->user = canary;
    // Run after each stage, so the step in the message narrows down which calls did the damage.
    // The ASSERT inside leaves only this lambda, at the first changed byte; the test goes on.
    auto untouched = [&](const char* step) {
        EXPECT_EQ(e->resvd1, hostPointer) << step;
        EXPECT_EQ(e->resvd2, poison) << step;
        EXPECT_EQ(e->user, static_cast<void*>(canary)) << step;
        for (unsigned char b : canary) ASSERT_EQ(b, 0xC3) << step;
    };
    raw.dispatch(vst::effSetSampleRate, 0, 0, nullptr, 48000.0f);
    raw.dispatch(vst::effOpen);
    untouched("effOpen");
    char text[256] = {};
    for (int32_t op : {vst::effGetEffectName, vst::effGetVendorString, vst::effGetProductString,
                       vst::effGetProgramName}) {
        raw.dispatch(op, 0, 0, text);
    }
    for (int32_t i = 0; i < m.params; ++i) {
        // Called through the record's own function pointers, as a host would, so these entries too
        // run with the foreign pointers in place.
        e->setParameter(e, i, 0.3f);
        e->getParameter(e, i);
        raw.dispatch(vst::effGetParamDisplay, i, 0, text);
    }
    untouched("parameters");
    raw.dispatch(vst::effMainsChanged, 0, 1);
    const Signals in = veskar::test::loudSignal(m.inputs, 512);
    veskar::test::renderEffect(e, in, {128});
    // The last argument selects the accumulating entry, so both audio functions are covered.
    veskar::test::renderEffect(e, in, {128}, true);
    untouched("processing");
    raw.dispatch(vst::effMainsChanged, 0, 0);
    raw.dispatch(vst::effMainsChanged, 0, 2);
    untouched("suspend and resume");
}  // effClose with the host's pointers still in place

TEST_P(Family, ProgramNameIsCutAt31Characters) {
    auto p = load();
    // Sets a name and returns what the plug-in gives back. The 'x' filling shows how far it wrote:
    // for a 40-character name the text takes bytes 0 to 30, the terminator byte 31, and bytes 32
    // to 63 must still be 'x'. Without a terminator strnlen returns 64 and the length check fails.
    auto roundTrip = [&](const std::string& in) {
        p->setProgramName(in);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        p->dispatch(vst::effGetProgramName, 0, 0, buffer);
        const std::size_t len = strnlen(buffer, sizeof buffer);
        EXPECT_LT(len, 32u);
        for (std::size_t k = len + 1; k < sizeof buffer; ++k) {
            EXPECT_EQ(buffer[k], 'x') << "wrote past the terminator at " << k;
        }
        return std::string(buffer, len);
    };
    const std::string forty = "Forty characters of program name, see?!!";
    ASSERT_EQ(forty.size(), 40u);
    EXPECT_EQ(roundTrip(forty), forty.substr(0, 31));
    // The two sides of the limit: 31 characters pass whole, 32 lose the last one.
    EXPECT_EQ(roundTrip(forty.substr(0, 31)), forty.substr(0, 31));
    EXPECT_EQ(roundTrip(forty.substr(0, 32)), forty.substr(0, 31));
    // The same instance held 31 characters just before, so a shorter name coming back exactly
    // shows that no tail of the old one remains.
    EXPECT_EQ(roundTrip("Lead vocal"), "Lead vocal");
    EXPECT_EQ(roundTrip(""), "");
}

TEST_P(Family, ParameterTextsFitTheirBuffers) {
    const FamilyMember& m = expected();
    auto p = load();
    struct Query {
        int32_t opcode;
        // These limits describe the texts the family has today. A new parameter with a longer
        // name, label or display fails here until the number is raised on purpose.
        std::size_t longest;  // the family's longest text of this kind
    };
    for (const Query q : {Query{vst::effGetParamName, 21}, Query{vst::effGetParamLabel, 5},
                          Query{vst::effGetParamDisplay, 8}}) {
        for (int32_t i = 0; i < m.params; ++i) {
            char buffer[64];
            std::memset(buffer, 'x', sizeof buffer);
            p->dispatch(q.opcode, i, 0, buffer);
            const std::size_t len = strnlen(buffer, sizeof buffer);
            EXPECT_LE(len, q.longest) << "opcode " << q.opcode << " index " << i << ": " << std::string(buffer, len);
            for (std::size_t k = len + 1; k < sizeof buffer; ++k) ASSERT_EQ(buffer[k], 'x') << "past the terminator";
            // Only names must be non-empty; a label or a display may be blank.
            if (q.opcode == vst::effGetParamName) {
                EXPECT_GT(len, 0u) << "parameter " << i << " has no name";
            }
        }
    }
}

TEST_P(Family, IgnoresParameterIndicesOutsideItsTable) {
    const FamilyMember& m = expected();
    auto p = load();
    // m.params is the first index past the table, the one an off-by-one check would let through.
    // For a plug-in without parameters it is 0.
    const int32_t outside[] = {m.params, m.params + 1, -1, -1000, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max()};
    // Values are stored as bits, so that even a change from +0 to -0 shows, and the display text
    // is kept beside them.
    auto snapshot = [&] {
        std::vector<std::string> s;
        for (int32_t i = 0; i < m.params; ++i) {
            s.push_back(std::to_string(std::bit_cast<uint32_t>(p->getParameter(i))) + " " + p->paramDisplay(i));
        }
        return s;
    };
    const auto before = snapshot();
    for (int32_t index : outside) {
        for (int32_t op : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            char buffer[64];
            std::memset(buffer, 0x7B, sizeof buffer);
            EXPECT_EQ(p->dispatch(op, index, 0, buffer), 0);
            // Every byte must survive, the first included: an index outside the table may not even
            // produce an empty string.
            for (char c : buffer) ASSERT_EQ(c, 0x7B) << "opcode " << op << " wrote for index " << index;
        }
        const float value = p->getParameter(index);
        if (m.nanParameters) {
            EXPECT_EQ(std::bit_cast<uint32_t>(value), kQuietNaN) << index;
        } else {
            // Comparing bits tells +0 from -0, which == would treat as equal.
            EXPECT_EQ(std::bit_cast<uint32_t>(value), 0u) << "getParameter(" << index << ") must be +0";
        }
        // If the index were clamped instead of rejected, m.params would land on the last parameter
        // and set it to 0.37; the snapshot comparison after the loop would catch that. The NaN
        // does the same for a parameter that already was 0.37.
        p->setParameter(index, 0.37f);
        p->setParameter(index, std::numeric_limits<float>::quiet_NaN());
    }
    EXPECT_EQ(snapshot(), before);
    if (m.nanParameters) {
        // No parameters at all: every index, 0 included, answers NaN and writes no text.
        EXPECT_EQ(std::bit_cast<uint32_t>(p->getParameter(0)), kQuietNaN);
        char buffer[16];
        std::memset(buffer, 0x7B, sizeof buffer);
        p->dispatch(vst::effGetParamDisplay, 0, 0, buffer);
        EXPECT_EQ(buffer[0], 0x7B);
    }
}

TEST_P(Family, MainsChangedTwoActsAsResume) {
    const FamilyMember& m = expected();
    const Signals in = veskar::test::loudSignal(m.inputs, 4096);
    // Renders the input twice on one instance, with or without a mains value of 2 in between, and
    // joins the two halves into 8192 frames. The first halves are alike in both runs, so a
    // difference can only come from what the value 2 did to the running state.
    auto run = [&](bool mainsTwoBetween) {
        RawInstance raw(GetParam());
        raw.dispatch(vst::effOpen);
        raw.dispatch(vst::effMainsChanged, 0, 1);
        Signals out = veskar::test::renderEffect(raw.effect(), in, {512});
        if (mainsTwoBetween) {
            EXPECT_EQ(raw.dispatch(vst::effMainsChanged, 0, 2), 0);
        }
        Signals more = veskar::test::renderEffect(raw.effect(), in, {512});
        for (std::size_t c = 0; c < out.size(); ++c) out[c].insert(out[c].end(), more[c].begin(), more[c].end());
        return out;
    };
    EXPECT_TRUE(veskar::test::sameBits(run(true), run(false))) << "value 2 must not suspend";
}

TEST_P(Family, FrameCountsOfZeroOrLessTouchNothing) {
    const FamilyMember& m = expected();
    auto p = load();
    p->resume();
    // One signal fills both buffer sets, so it needs as many channels as the larger side: with 4
    // inputs and 2 outputs it has 4, and the outputs compare against the first 2.
    const Signals signal = veskar::test::loudSignal(std::max(m.inputs, m.outputs), 64);
    GuardedBuffers in(m.inputs, 64);
    GuardedBuffers out(m.outputs, 64);
    in.load(signal);
    out.load(signal);
    // A negative count turned into an unsigned one becomes enormous, so the sign has to be checked
    // before any conversion or loop.
    for (int32_t frames : {0, -5, -1, std::numeric_limits<int32_t>::min()}) {
        p->processReplacing(in.channels(), out.channels(), frames);
        p->process(in.channels(), out.channels(), frames);
        // With nothing to process, even null arrays must be harmless.
        p->processReplacing(nullptr, nullptr, frames);
        p->process(nullptr, nullptr, frames);
    }
    EXPECT_TRUE(veskar::test::sameBits(in.contents(), Signals(signal.begin(), signal.begin() + m.inputs)));
    // The outputs were loaded with signal rather than zeros, so writing silence into them would be
    // noticed.
    EXPECT_TRUE(veskar::test::sameBits(out.contents(), Signals(signal.begin(), signal.begin() + m.outputs)));
    EXPECT_TRUE(in.guardsIntact() && out.guardsIntact());
    // Nothing advanced either: what follows is what a fresh instance gives.
    EXPECT_TRUE(veskar::test::sameBits(
        veskar::test::render(*p, veskar::test::loudSignal(m.inputs, 2048), 256), reference(2048)));
}

// A host that hands over a missing channel (a null pointer among the channel pointers) gets the
// block skipped, as for missing pointer arrays: no crash, no buffer written, no state advanced.
TEST_P(Family, BlocksWithAMissingChannelTouchNothing) {
    const FamilyMember& m = expected();
    auto p = load();
    p->resume();
    const Signals signal = veskar::test::loudSignal(std::max(m.inputs, m.outputs), 64);
    const Signals inBefore(signal.begin(), signal.begin() + m.inputs);
    const Signals outBefore(signal.begin(), signal.begin() + m.outputs);
    GuardedBuffers in(m.inputs, 64);
    GuardedBuffers out(m.outputs, 64);
    in.load(signal);
    out.load(signal);
    // Counts through the inputs first and then the outputs. With 2 inputs and 2 outputs, missing =
    // 3 clears po[1].
    for (int32_t missing = 0; missing < m.inputs + m.outputs; ++missing) {
        for (bool accumulate : {false, true}) {
            // The pointer arrays are copied anew in each round, so exactly one channel is null at
            // a time and the buffers' own arrays stay complete for the checks.
            std::vector<float*> pi(in.channels(), in.channels() + m.inputs);
            std::vector<float*> po(out.channels(), out.channels() + m.outputs);
            if (missing < m.inputs) {
                pi[static_cast<std::size_t>(missing)] = nullptr;
            } else {
                po[static_cast<std::size_t>(missing - m.inputs)] = nullptr;
            }
            if (accumulate) {
                p->process(pi.data(), po.data(), 64);
            } else {
                p->processReplacing(pi.data(), po.data(), 64);
            }
            ASSERT_TRUE(veskar::test::sameBits(in.contents(), inBefore)) << "channel " << missing << " missing";
            ASSERT_TRUE(veskar::test::sameBits(out.contents(), outBefore)) << "channel " << missing << " missing";
        }
    }
    EXPECT_TRUE(in.guardsIntact() && out.guardsIntact());
    // All the skipped blocks must have left the filters, delays and other state where they were,
    // or this first real render would differ.
    EXPECT_TRUE(veskar::test::sameBits(
        veskar::test::render(*p, veskar::test::loudSignal(m.inputs, 2048), 256), reference(2048)));
}

TEST_P(Family, HandlesEveryBlockSizeWithinItsBuffers) {
    const FamilyMember& m = expected();
    // Sizes on both sides of 16, 32 and 64 hit loops that work in groups and handle a remainder.
    // Together they make 5543 frames, fed as one continuous stream through a single instance.
    const std::vector<std::size_t> sizes = {1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 999, 4095};
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    const Signals signal = veskar::test::loudSignal(m.inputs, total);
    for (bool accumulate : {false, true}) {
        auto p = load();
        p->resume();
        std::size_t pos = 0;
        Signals out(static_cast<std::size_t>(m.outputs));
        for (std::size_t n : sizes) {
            GuardedBuffers in(m.inputs, n);
            // Each block gets buffers of exactly n frames, so one frame too many runs into the
            // guards. The outputs start at 0, so process adds to silence and its result can be
            // joined up like that of processReplacing.
            GuardedBuffers o(m.outputs, n, 0.0f);
            for (int c = 0; c < m.inputs; ++c) {
                std::copy_n(signal[static_cast<std::size_t>(c)].begin() + static_cast<std::ptrdiff_t>(pos), n,
                            in.channel(c));
            }
            const Signals inBefore = in.contents();
            if (accumulate) {
                p->process(in.channels(), o.channels(), static_cast<int32_t>(n));
            } else {
                p->processReplacing(in.channels(), o.channels(), static_cast<int32_t>(n));
            }
            ASSERT_TRUE(in.guardsIntact() && o.guardsIntact()) << "wrote outside a block of " << n << " frames";
            ASSERT_TRUE(veskar::test::sameBits(in.contents(), inBefore)) << "wrote into its inputs";
            const Signals got = o.contents();
            for (std::size_t c = 0; c < out.size(); ++c) out[c].insert(out[c].end(), got[c].begin(), got[c].end());
            pos += n;
        }
        // Processing frame by frame does not depend on how the host cuts the stream into blocks.
        auto q = load();
        q->resume();
        EXPECT_TRUE(veskar::test::sameBits(out, veskar::test::render(*q, signal, 512, accumulate)))
            << (accumulate ? "process" : "processReplacing");
    }
}

TEST_P(Family, ReadsEveryInputOfAFrameBeforeWritingOutputs) {
    const FamilyMember& m = expected();
    const std::size_t frames = 3000;
    const Signals signal = veskar::test::loudSignal(m.inputs, frames);
    // Output c is input buffer alias[c]: straight (hosts that process in place) or crossed (so
    // that writing the first output overwrites an input the frame has not read yet).
    for (bool crossed : {false, true}) {
        // With two outputs alias is {0, 1}, and crossed {1, 0}: output 0 then writes into the
        // buffer of input 1. The indices are used on the input signal, so this test needs plug-ins
        // with no more outputs than inputs.
        std::vector<std::size_t> alias;
        for (int32_t c = 0; c < m.outputs; ++c) alias.push_back(static_cast<std::size_t>(c));
        if (crossed) std::reverse(alias.begin(), alias.end());
        for (bool accumulate : {false, true}) {
            // Out of place: separate output buffers that hold what the aliased inputs hold.
            auto a = load();
            a->resume();
            Signals inA = signal;
            Signals outA;
            // process adds to what the outputs hold. In place they hold the input, so the separate
            // outputs must start with the same samples for the two sums to be comparable.
            for (std::size_t k : alias) outA.push_back(signal[k]);
            auto b = load();
            b->resume();
            Signals inB = signal;
            // 3000 frames are ten blocks of 300. The frame count must stay a multiple of the block
            // size, because the last block is not shortened.
            for (std::size_t pos = 0; pos < frames; pos += 300) {
                std::vector<float*> pi, po, qi, qo;
                for (auto& s : inA) pi.push_back(s.data() + pos);
                for (auto& s : outA) po.push_back(s.data() + pos);
                for (auto& s : inB) qi.push_back(s.data() + pos);
                for (std::size_t k : alias) qo.push_back(inB[k].data() + pos);
                if (accumulate) {
                    a->process(pi.data(), po.data(), 300);
                    b->process(qi.data(), qo.data(), 300);
                } else {
                    a->processReplacing(pi.data(), po.data(), 300);
                    b->processReplacing(qi.data(), qo.data(), 300);
                }
            }
            Signals outB;
            // Gathers the results in output order, undoing the crossing, so that outB[c] stands
            // beside outA[c].
            for (std::size_t k : alias) outB.push_back(inB[k]);
            EXPECT_TRUE(veskar::test::sameBits(outA, outB))
                << (accumulate ? "process" : "processReplacing") << (crossed ? " with crossed" : " with")
                << " in-place buffers differs from out of place";
        }
    }
}

TEST_P(Family, ProcessAddsToWhatTheOutputsHold) {
    const FamilyMember& m = expected();
    const std::size_t frames = 2048;
    Signals in = veskar::test::loudSignal(m.inputs, frames);
    // The outputs begin with a signal of their own. Two fresh instances get the same input: a
    // replaces, b adds, and b must end up at prior plus a's result.
    const Signals prior = veskar::test::loudSignal(m.outputs, frames, 77);
    auto a = load();
    a->resume();
    const Signals replaced = veskar::test::render(*a, in, 256);
    auto b = load();
    b->resume();
    Signals added = prior;
    for (std::size_t pos = 0; pos < frames; pos += 256) {
        std::vector<float*> pi, po;
        for (auto& s : in) pi.push_back(s.data() + pos);
        for (auto& s : added) po.push_back(s.data() + pos);
        b->process(pi.data(), po.data(), 256);
    }
    bool adds = true;
    bool untouched = veskar::test::sameBits(added, prior);
    for (std::size_t c = 0; c < added.size(); ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            const float want = prior[c][i] + replaced[c][i];
            // Adding inside the plug-in may round differently from adding here, so bits are not
            // compared. The tolerance grows with the level: 1e-6 around zero, 2e-6 where the
            // expected value is 1.
            if (std::fabs(added[c][i] - want) > 1e-6f * (1.0f + std::fabs(want))) adds = false;
        }
    }
    // processAdds marks the members that must add. The others may also leave the outputs as they
    // were, but overwriting them or changing only part of them fails for all.
    if (m.processAdds) {
        EXPECT_TRUE(adds) << "process must add its result to the outputs";
    } else {
        EXPECT_TRUE(adds || untouched) << "process must add its result or leave the outputs alone";
    }
}

// p is sent the odd rates and q is not; everything else happens to both, so any difference between
// them comes from a rate that was taken over.
TEST_P(Family, IgnoresSampleRatesNoHostRunsAt) {
    const FamilyMember& m = expected();
    auto texts = [&](const veskar::host::Plugin& p) {
        std::vector<std::string> t;
        for (int32_t i = 0; i < m.params; ++i) t.push_back(p.paramDisplay(i));
        return t;
    };
    auto p = load();
    auto q = load();
    // The list goes beyond zero, negative and non-finite values: 0.5 and 1e12 are ordinary
    // positive numbers, so a check for sign and finiteness alone would not pass.
    for (float rate : {0.0f, -44100.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::denorm_min() * -1.0f, std::numeric_limits<float>::denorm_min(),
                       1e-30f, 0.5f, 1e12f, 1.7e25f, std::numeric_limits<float>::max()}) {
        EXPECT_EQ(p->dispatch(vst::effSetSampleRate, 0, 0, nullptr, rate), 0);
        EXPECT_EQ(p->dispatch(vst::effSetBlockSizeAndSampleRate, 0, 512, nullptr, rate), 0);
    }
    // Setting parameters and suspending read the rate: they must still see 44100.
    for (int32_t i = 0; i < m.params; ++i) {
        // p takes the value before q sets it again, so both are given the same number even if
        // setting a parameter rounds what is stored.
        p->setParameter(i, q->getParameter(i));
        q->setParameter(i, q->getParameter(i));
    }
    for (auto* x : {p.get(), q.get()}) {
        x->resume();
        x->suspend();
        x->resume();
    }
    EXPECT_EQ(texts(*p), texts(*q));
    EXPECT_EQ(p->initialDelay(), q->initialDelay());
    const Signals in = veskar::test::loudSignal(m.inputs, 4096);
    // Compared with q rather than with reference(), since both have by now had their parameters
    // set and been suspended, which a fresh instance has not.
    EXPECT_TRUE(veskar::test::sameBits(veskar::test::render(*p, in, 512), veskar::test::render(*q, in, 512)));
}

// The counterpart of the test above: 96000 is a valid rate, yet sent after resume() it must wait.
// Until a later call reads the rate, delay and sound stay those of 44100, bit for bit.
TEST_P(Family, ARateChangeAloneRecomputesNothing) {
    const FamilyMember& m = expected();
    auto p = load();
    p->resume();
    p->setSampleRate(96000.0f);
    p->setBlockSize(64);
    EXPECT_EQ(p->initialDelay(), m.delay);
    EXPECT_TRUE(veskar::test::sameBits(veskar::test::render(*p, veskar::test::loudSignal(m.inputs, 2048), 256),
                                       reference(2048)));
}

// Records every call a plug-in makes to its host.
std::vector<int32_t> gHostCalls;
// Notes the opcode and lets plainHost give the answer, so the plug-in still gets a version it
// accepts. A host callback is a plain function without a context of its own, which is why the log
// is a global.
intptr_t recordingHost(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    gHostCalls.push_back(opcode);
    return veskar::test::plainHost(effect, opcode, index, value, ptr, opt);
}

TEST_P(Family, CallsTheHostOnlyForItsVersionInsideTheEntryPoint) {
    const FamilyMember& m = expected();
    // The log outlives a test, so calls left from the previous plug-in have to go first.
    gHostCalls.clear();
    RawInstance raw(GetParam(), recordingHost);
    ASSERT_NE(raw.effect(), nullptr);
    // Exactly one call, the version query. The log is then emptied again, so that what follows
    // covers only the instance's working life.
    EXPECT_EQ(gHostCalls, std::vector<int32_t>{vst::audioMasterVersion});
    gHostCalls.clear();
    vst::AEffect* e = raw.effect();
    raw.dispatch(vst::effOpen);
    raw.dispatch(vst::effSetSampleRate, 0, 0, nullptr, 48000.0f);
    raw.dispatch(vst::effSetBlockSize, 0, 128);
    raw.dispatch(vst::effMainsChanged, 0, 1);
    char text[256];
    for (int32_t i = 0; i < m.params; ++i) {
        e->setParameter(e, i, 0.8f);
        e->getParameter(e, i);
        raw.dispatch(vst::effGetParamDisplay, i, 0, text);
    }
    veskar::test::renderEffect(e, veskar::test::loudSignal(m.inputs, 1024), {128});
    veskar::test::renderEffect(e, veskar::test::loudSignal(m.inputs, 1024), {128}, true);
    raw.dispatch(vst::effMainsChanged, 0, 0);
    // Closed by hand before the check, so that a call made during effClose is counted too; the
    // destructor would run after it.
    raw.close();
    EXPECT_TRUE(gHostCalls.empty()) << "called the host with opcode " << (gHostCalls.empty() ? 0 : gHostCalls[0]);
}

// Answers 0 to every question, the version query included.
intptr_t silentHost(vst::AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 0; }

TEST_P(Family, BothEntryPointsCreateInstancesOnlyForAPlausibleHost) {
    const FamilyMember& m = expected();
    // The entry points are valid only while the library stays loaded, so it is held outside the
    // loop, beyond the last use of the instances.
    veskar::host::Library library(veskar::test::pluginPath(GetParam()));
    for (const char* symbol : {"VSTPluginMain", "main"}) {
        auto entry = reinterpret_cast<veskar::host::EntryProc>(library.symbol(symbol));
        ASSERT_NE(entry, nullptr) << symbol << " is not exported";
        EXPECT_EQ(entry(nullptr), nullptr) << symbol << " with a null host callback";
        // An answer of 0 means the host speaks no usable version; the entry point must then return
        // null rather than an instance.
        EXPECT_EQ(entry(silentHost), nullptr) << symbol << " with a host that answers 0 to the version query";
        // These records have no wrapper around them, so the test owns them and has to send
        // effClose itself at the end of the round.
        vst::AEffect* one = entry(veskar::test::plainHost);
        vst::AEffect* two = entry(veskar::test::plainHost);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(two, nullptr);
        EXPECT_NE(one, two);
        EXPECT_NE(one->object, two->object);
        EXPECT_EQ(one->magic, vst::kEffectMagic);
        EXPECT_EQ(one->uniqueID, m.uniqueId);
        // Instances are independent: one's parameters and name are not the other's.
        char name[64];
        one->dispatcher(one, vst::effSetProgramName, 0, 0, const_cast<char*>("one"), 0.0f);
        two->dispatcher(two, vst::effGetProgramName, 0, 0, name, 0.0f);
        EXPECT_STREQ(name, "Default");
        if (m.params > 0) {
            const float before = two->getParameter(two, 0);
            // Picks a value that surely differs from the current one: 0.75 if two stands at 0.25,
            // otherwise 0.25. Setting an equal value could not reveal shared storage.
            one->setParameter(one, 0, before == 0.25f ? 0.75f : 0.25f);
            EXPECT_EQ(two->getParameter(two, 0), before);
        }
        EXPECT_EQ(one->dispatcher(one, vst::effClose, 0, 0, nullptr, 0.0f), 1);
        // two is closed after one is gone, so it must not depend on anything that one released.
        EXPECT_EQ(two->dispatcher(two, vst::effClose, 0, 0, nullptr, 0.0f), 1);
    }
}

// p is destroyed at the end of each round, so the plug-in is created, run for one short block and
// closed twenty times in one process. Checking the identity each time shows that a later load
// still yields a proper instance.
TEST_P(Family, SurvivesAScannersManyLoads) {
    const FamilyMember& m = expected();
    for (int round = 0; round < 20; ++round) {
        auto p = load();
        ASSERT_EQ(p->uniqueId(), m.uniqueId);
        p->resume();
        veskar::test::render(*p, veskar::test::loudSignal(m.inputs, 64), 64);
    }
}

}  // namespace
