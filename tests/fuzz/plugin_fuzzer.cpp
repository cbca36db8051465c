// A hostile host for one built plug-in (named by VESKAR_FUZZ_PLUGIN): each input is a session of
// steps (see script.h) played against a fresh instance, with every text and audio buffer
// guard-banded. Afterwards the parameters go back into 0..1 and ordinary audio must come out
// finite again. Any breach prints what happened and aborts, which the fuzzer reports.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "script.h"
#include "vst_abi.h"
#include "vst_host.h"

namespace {

using namespace veskar::fuzz;

// Plays each fuzz input as a session of hostile host calls and aborts at the first broken rule.
// LLVMFuzzerInitialize loads the library once; LLVMFuzzerTestOneInput then wraps the bytes in a
// Reader, creates an instance, and lets Session::step decode and run the operations before
// Session::recover and the final close. Text and pin calls pass through guardedCall and
// checkWrites, audio through playBlock, and a failed check ends in fail(). The version answer is a
// global that hostCallback reads, so it must be set before the entry point is called.
std::unique_ptr<veskar::host::Library> gLibrary;
// What hostCallback answers to the version query. Each input sets it again from its first byte,
// and 0 plays a host the plug-in must refuse.
intptr_t gVersionAnswer = 2400;
bool gTrace = false;  // VESKAR_FUZZ_TRACE set: every step is printed, to turn a finding into a test

void trace(const std::string& what) {
    if (gTrace) std::fprintf(stderr, "  %s\n", what.c_str());
}

// Nine significant digits are enough to read back the same float, so a traced value can be typed
// into a test: 0.1f prints as 0.100000001.
std::string str(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "plugin_fuzzer: %s\n", what.c_str());
    // abort() does not promise to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// The effect pointer is ignored, so this also works while the entry point is still running and no
// instance exists yet.
intptr_t hostCallback(vst::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    return opcode == vst::audioMasterVersion ? gVersionAnswer : 0;
}

// ---- Text and record buffers -------------------------------------------------------------

constexpr std::size_t kTextBuffer = 512;
// Non-zero on purpose: a text written without its terminator then runs on into bytes that cannot
// pass for one.
constexpr unsigned char kFill = 0xA5;

/** The characters a query may write at most, before its terminator. Where the nominal limit
 *  of the interface is below the family's longest text (parameter names, program name), the
 *  family's own longest is the limit; hosts size those buffers for it. */
std::size_t textLimit(int32_t opcode) {
    switch (opcode) {
        case vst::effGetProgramName: return 31;
        // checkWrites adds one byte for the terminator. Label and display may therefore fill
        // kVstMaxParamStrLen + 1 bytes, while the effect, vendor and product limits below already
        // count the terminator.
        case vst::effGetParamLabel: return vst::kVstMaxParamStrLen;
        case vst::effGetParamDisplay: return vst::kVstMaxParamStrLen;
        case vst::effGetParamName: return 21;
        case vst::effGetEffectName: return vst::kVstMaxEffectNameLen - 1;
        case vst::effGetVendorString: return vst::kVstMaxVendorStrLen - 1;
        case vst::effGetProductString: return vst::kVstMaxProductStrLen - 1;
        // Zero also means that the opcode is no text query; isTextQuery relies on it.
        default: return 0;
    }
}

bool isTextQuery(int32_t opcode) { return textLimit(opcode) > 0; }

bool isPinQuery(int32_t opcode) {
    return opcode == vst::effGetInputProperties || opcode == vst::effGetOutputProperties;
}

/** Checks what a call wrote into a host buffer against what the opcode may write there. */
void checkWrites(int32_t opcode, const unsigned char* before, const unsigned char* after, std::size_t size) {
    // An opcode that is neither a text nor a pin query keeps the empty range 0 to 0, so any
    // changed byte fails. For effGetParamName the range is 0 to 22: 21 characters and the
    // terminator.
    std::size_t lo = 0, hi = 0;  // the bytes the opcode may change
    if (isTextQuery(opcode)) {
        hi = textLimit(opcode) + 1;
    } else if (isPinQuery(opcode)) {
        lo = offsetof(vst::VstPinProperties, flags);
        hi = lo + sizeof(int32_t);
    }
    bool changed = false;
    for (std::size_t k = 0; k < size; ++k) {
        if (before[k] == after[k]) continue;
        if (k < lo || k >= hi) {
            fail("opcode " + std::to_string(opcode) + " wrote byte " + std::to_string(k) +
                 " of the host's buffer (it may write bytes " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ")");
        }
        changed = true;
    }
    // An untouched buffer is an accepted answer. Without this return, a host text of 300
    // characters that the plug-in left alone would be reported below as missing its terminator.
    if (!changed) return;
    // The search stops at hi, because the zero the host put behind a longer text must not count as
    // the plug-in's terminator.
    if (isTextQuery(opcode) && std::memchr(after, 0, hi) == nullptr) {
        fail("opcode " + std::to_string(opcode) + " left a text without its terminator");
    }
    if (isPinQuery(opcode)) {
        int32_t was, now;
        std::memcpy(&was, before + lo, sizeof was);
        std::memcpy(&now, after + lo, sizeof now);
        // Once anything changed, the flags must be the old ones with the stereo bit added.
        // Clearing a bit the host had set fails just as setting another one does.
        if (now != (was | vst::kVstPinIsStereo)) fail("a pin query changed flags other than the stereo bit");
    }
}

// ---- Audio buffers -----------------------------------------------------------------------

constexpr std::size_t kGuard = 16;
constexpr uint32_t kSentinelBits = 0x7FA5A5A5u;  // a NaN no plug-in writes

// A xorshift generator, so a block can be rebuilt from its seed alone. The state must not be 0,
// since shifts and exclusive-ors of 0 give 0 for ever.
struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // The shift leaves 24 bits, which a float holds exactly: 0 gives -1, 8388608 gives 0 and the
    // largest, 16777215, gives just under 1.
    float unit() { return static_cast<float>(next() >> 8) / 8388608.0f - 1.0f; }  // -1 .. 1
};

// Copies the bit pattern; converting the integer would give a large ordinary number instead of the
// NaN.
float sentinel() {
    float f;
    std::memcpy(&f, &kSentinelBits, sizeof f);
    return f;
}

/** One channel with guard bands on both sides. */
struct Channel {
    std::vector<float> storage;
    // Everything starts as sentinel, the audio frames included, until fill() or the plug-in writes
    // them. Frame 0 sits at index 16, and a channel of 0 frames is 32 guard floats with no audio
    // between.
    explicit Channel(std::size_t frames) : storage(frames + 2 * kGuard, sentinel()) {}
    float* data() { return storage.data() + kGuard; }
    std::size_t frames() const { return storage.size() - 2 * kGuard; }
    void fill(Samples kind, uint32_t seed) {
        // The added 1 makes seed 0 start from state 1 rather than from 0, where the generator
        // would stay stuck.
        Rng rng{seed * 2654435761u + 1u};
        float* x = data();
        for (std::size_t i = 0; i < frames(); ++i) {
            // Drawn for every kind. Some kinds use it as the sample, and the NaN, infinity and
            // huge kinds also take their sign from it.
            const float noise = rng.unit();
            switch (kind) {
                case Samples::Silence: x[i] = 0.0f; break;
                case Samples::Noise: x[i] = noise; break;
                // The peak is at most 0.8 + 0.1 = 0.9, so this kind stays inside -1..1. The seed
                // shifts the phase, so channels with different seeds differ.
                case Samples::Loud: x[i] = 0.8f * std::sin(0.05f * static_cast<float>(i) + static_cast<float>(seed)) + 0.1f * noise; break;
                // About one frame in 37 is a NaN of either sign; the frames between are plain
                // noise, so bad values arrive in the middle of a usable signal.
                case Samples::NaNs: x[i] = rng.next() % 37 == 0 ? (noise < 0 ? -kNaN : kNaN) : noise; break;
                case Samples::Infinities: x[i] = rng.next() % 29 == 0 ? (noise < 0 ? -kInf : kInf) : noise; break;
                // The smallest normal float is about 1.18e-38, so noise scaled by 1e-40 lies below
                // it. About every third frame also gets 1e-45f, which rounds to the smallest
                // denormal.
                case Samples::Denormals: x[i] = noise * 1e-40f + (rng.next() % 3 == 0 ? 1e-45f : 0.0f); break;
                case Samples::Huge: {
                    // 3.4e38f is just below the largest float, so merely doubling it overflows to
                    // infinity.
                    const float sizes[] = {1e30f, 3.4e38f, 1e20f, 1e5f};
                    x[i] = (noise < 0 ? -1.0f : 1.0f) * sizes[rng.next() % 4];
                    break;
                }
                case Samples::RawBits: {
                    const uint32_t bits = rng.next();
                    std::memcpy(&x[i], &bits, sizeof bits);
                    break;
                }
                default: x[i] = 0.0f; break;
            }
        }
    }
    // Walks both guard bands inwards from the ends: k = 0 looks at the first and last float, k =
    // 15 at the ones next to the audio. Bits are compared because a NaN never equals itself as a
    // float.
    bool guardsIntact() const {
        for (std::size_t k = 0; k < kGuard; ++k) {
            for (std::size_t at : {k, storage.size() - 1 - k}) {
                uint32_t bits;
                std::memcpy(&bits, &storage[at], sizeof bits);
                if (bits != kSentinelBits) return false;
            }
        }
        return true;
    }
};

// Compares bytes, so equal NaN patterns match and 0 differs from -0. A float comparison would call
// an untouched input with NaNs changed.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

/** One block through one audio entry, with every pointer and frame checked afterwards. */
void playBlock(vst::AEffect* e, bool accumulate, Layout layout, int32_t frames, uint8_t kinds, uint32_t seed) {
    // A zero or negative count gets channels that consist of guards alone, while the plug-in still
    // receives the count as given.
    const auto n = static_cast<std::size_t>(frames > 0 ? frames : 0);
    const int32_t nin = e->numInputs, nout = e->numOutputs;
    std::vector<Channel> ins, outs;
    for (int32_t c = 0; c < nin; ++c) {
        ins.emplace_back(n);
        // The low four bits choose the kind for even channels and the high four for odd ones,
        // wrapped to the number of kinds. With kinds 0x31, channel 0 is Noise (1) and channel 1 is
        // NaNs (3).
        const auto kind = static_cast<Samples>(((c % 2 == 0) ? (kinds & 15) : (kinds >> 4)) % static_cast<uint8_t>(Samples::kCount));
        ins.back().fill(kind, seed + static_cast<uint32_t>(c));
    }
    for (int32_t c = 0; c < nout; ++c) {
        outs.emplace_back(n);
        // Outputs start with known noise, so the accumulating entry has something to add to.
        outs.back().fill(Samples::Noise, seed + 100u + static_cast<uint32_t>(c));
    }
    std::vector<float*> inPtr, outPtr;
    for (int32_t c = 0; c < nin; ++c) {
        float* p = ins[static_cast<std::size_t>(c)].data();
        if (layout == Layout::InPlace && c < nout) p = outs[static_cast<std::size_t>(c)].data();
        // All inputs share the first channel's buffer. The loop does not run for a plug-in without
        // inputs, so ins[0] exists whenever it is used.
        if (layout == Layout::OneInput) p = ins[0].data();
        inPtr.push_back(p);
    }
    if (layout == Layout::InPlace) {
        // The shared buffer has to hold the input signal, so the output's noise is replaced by the
        // input's whole storage. The guards come along and still hold the sentinel.
        for (int32_t c = 0; c < nin && c < nout; ++c) outs[static_cast<std::size_t>(c)] = ins[static_cast<std::size_t>(c)];
        // Assigning a Channel assigns its vector, which may move the storage, so the pointers are
        // taken again. The output pointers are collected only after this for the same reason.
        for (int32_t c = 0; c < nin && c < nout; ++c) inPtr[static_cast<std::size_t>(c)] = outs[static_cast<std::size_t>(c)].data();
    }
    for (auto& o : outs) outPtr.push_back(o.data());

    std::vector<std::vector<float>> inBefore, outBefore;
    // The copies include the guards, so the input check below also catches writes just before or
    // after an input.
    for (auto& c : ins) inBefore.push_back(c.storage);
    for (auto& c : outs) outBefore.push_back(c.storage);

    if (accumulate) {
        e->process(e, inPtr.data(), outPtr.data(), frames);
    } else {
        e->processReplacing(e, inPtr.data(), outPtr.data(), frames);
    }

    const std::string block = std::string(accumulate ? "process" : "processReplacing") + " of " +
                              std::to_string(frames) + " frames";
    for (std::size_t c = 0; c < ins.size(); ++c) {
        // Inputs are only read: a channel that is not also an output must come back unchanged.
        const bool isOutput = layout == Layout::InPlace && c < outs.size();
        if (!isOutput && !sameBits(ins[c].storage, inBefore[c])) fail(block + " wrote into input " + std::to_string(c));
    }
    for (std::size_t c = 0; c < outs.size(); ++c) {
        if (!outs[c].guardsIntact()) fail(block + " wrote outside output " + std::to_string(c));
        if (frames <= 0 && !sameBits(outs[c].storage, outBefore[c])) fail(block + " touched output " + std::to_string(c));
    }
}

// ---- One session -------------------------------------------------------------------------

/** The lowest rate hosts run at; below it the recovery first goes back to an ordinary rate. */
constexpr float kLowestHostRate = 8000.0f;

// The state of one session. It owns neither the instance nor the reader: both must outlive it, and
// the caller closes the instance.
struct Session {
    vst::AEffect* e;
    Reader& in;
    float rate = 44100.0f;  // the rate in force, by the shell's rule for what it accepts

    // The session's dispatcher calls go through here, so a rate sent by a raw Dispatch step is
    // noted as well as one from a Rate step. 100 Hz becomes the rate in force; 1e12, 0 and NaN
    // fail the comparisons and leave the old one, which recover() later relies on.
    intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
        if ((opcode == vst::effSetSampleRate || opcode == vst::effSetBlockSizeAndSampleRate) && opt >= 1.0f &&
            opt <= 1536000.0f) {
            rate = opt;
        }
        return e->dispatcher(e, opcode, index, value, ptr, opt);
    }
    int32_t params() const { return e->numParams; }

    /** A dispatcher call with a pointer into a guarded buffer; checks what it wrote. */
    void guardedCall(int32_t opcode, int32_t index, intptr_t value, float opt, const std::string& text) {
        std::vector<unsigned char> buf(kTextBuffer, kFill);
        std::memcpy(buf.data(), text.data(), std::min(text.size(), kTextBuffer - 1));
        // The terminator follows the text directly and the rest keeps the fill: an empty text
        // gives a 0 at byte 0 and 0xA5 after it. Longer texts are cut to 511 characters to leave
        // room.
        buf[std::min(text.size(), kTextBuffer - 1)] = 0;
        // The copy must be taken after the buffer is complete and before the call, or the host's
        // own writes would count as the plug-in's.
        const std::vector<unsigned char> before = buf;
        dispatch(opcode, index, value, buf.data(), opt);
        checkWrites(opcode, before.data(), buf.data(), buf.size());
    }

    // Decodes and runs one step. The operation byte wraps at the number of steps, so 12 means 12 %
    // 9 = 3, SetParameter. The order in which a case reads its fields is the encoding: changing it
    // alters the meaning of stored inputs and must be matched in Writer. A step cut off by the end
    // of the input still runs, with zeros for the rest.
    void step() {
        switch (static_cast<Step>(in.u8() % static_cast<uint8_t>(Step::kCount))) {
            case Step::Dispatch: {
                const uint8_t sel = in.u8();
                // Selectors below 128 give opcodes 0 to 79, so 90 means opcode 10; the others read
                // four more bytes and can give any number.
                const int32_t opcode = sel < 128 ? sel % 80 : in.i32();
                const int32_t index = in.i32();
                const intptr_t value = static_cast<intptr_t>(in.i64());
                const float opt = in.f32();
                const uint8_t pointer = in.u8() % 3;
                // Closing here would leave the later steps, recover() and the final effClose
                // working on a closed instance.
                if (opcode == vst::effClose) return;  // the session ends the instance itself
                trace("dispatch " + std::to_string(opcode) + " index " + std::to_string(index) + " value " +
                      std::to_string(value) + " opt " + str(opt) + " pointer " + std::to_string(pointer));
                if (pointer == 0) {
                    dispatch(opcode, index, value, nullptr, opt);
                } else if (pointer == 1) {
                    guardedCall(opcode, index, value, opt, in.text(300));
                } else {
                    std::string record;  // a pin properties record as the host left it
                    // Setting the low bit keeps every byte non-zero, so a pin query that
                    // overwrites the flags instead of adding to them is noticed. Past the end of
                    // the input the flags start as 0x01010101.
                    for (std::size_t k = 0; k < sizeof(vst::VstPinProperties); ++k) record.push_back(static_cast<char>(in.u8() | 1));
                    guardedCall(opcode, index, value, opt, record);
                }
                return;
            }
            case Step::Rate: {
                const float rate = in.rate();
                trace("rate " + str(rate));
                // The choice is read after the rate, the order in which Writer::sampleRate writes
                // them. Its 0 picks the plain effSetSampleRate.
                if (in.u8() % 2 == 0) {
                    dispatch(vst::effSetSampleRate, 0, 0, nullptr, rate);
                } else {
                    dispatch(vst::effSetBlockSizeAndSampleRate, 0, in.i32(), nullptr, rate);
                }
                return;
            }
            case Step::BlockSize: {
                const int32_t size = in.i32();
                trace("block size " + std::to_string(size));
                dispatch(vst::effSetBlockSize, 0, size, nullptr, 0.0f);
                return;
            }
            case Step::SetParameter: {
                // For a plug-in with 6 parameters, selectors below 240 give -1 to 7, so indices
                // just outside both ends of the table come up often.
                const int32_t index = in.index(params());
                const float value = in.value();
                trace("setParameter " + std::to_string(index) + " " + str(value));
                e->setParameter(e, index, value);
                return;
            }
            case Step::GetParameter: {
                const int32_t index = in.index(params());
                const float v = e->getParameter(e, index);
                const bool outside = index < 0 || index >= params();
                // Written as a negated equality so that a NaN answer fails too; -0 passes. A
                // plug-in without parameters is not held to this.
                if (params() > 0 && outside && !(v == 0.0f)) {
                    fail("getParameter(" + std::to_string(index) + ") outside the table answered " + std::to_string(v));
                }
                return;
            }
            case Step::Text: {
                const int32_t opcode = kTextOpcodes[in.u8() % std::size(kTextOpcodes)];
                guardedCall(opcode, in.index(params()), 0, 0.0f, "");
                return;
            }
            case Step::Audio: {
                // Bit 0 picks the entry, bits 1 and 2 the layout and bit 4 the odd frame counts.
                // 0x05 is process with OneInput; layout number 3 wraps to Apart.
                const uint8_t flags = in.u8();
                int32_t frames = in.u16() % 4097;
                if (flags & 0x10) {
                    const int32_t odd[] = {0, -1, -5, std::numeric_limits<int32_t>::min()};
                    // The count just read, 0 to 4096, now only chooses an entry: 6 gives 6 % 4 =
                    // 2, which is -5.
                    frames = odd[frames % 4];
                }
                const uint8_t kinds = in.u8();
                const uint32_t seed = in.raw<uint32_t>();
                trace(std::string((flags & 1) ? "process " : "processReplacing ") + std::to_string(frames) +
                      " frames, layout " + std::to_string(((flags >> 1) & 3) % 3) + ", samples " +
                      std::to_string((kinds & 15) % 8) + "/" + std::to_string((kinds >> 4) % 8) + ", seed " +
                      std::to_string(seed));
                playBlock(e, (flags & 1) != 0, static_cast<Layout>(((flags >> 1) & 3) % 3), frames, kinds, seed);
                return;
            }
            case Step::Mains: {
                const intptr_t values[] = {0, 1, 2, -1};
                const uint8_t sel = in.u8();
                // Selectors below 200 choose from the table; 200 to 255 are sent as the value
                // themselves.
                const intptr_t value = sel < 200 ? values[sel % 4] : sel;
                trace("mains " + std::to_string(value));
                dispatch(vst::effMainsChanged, 0, value, nullptr, 0.0f);
                return;
            }
            case Step::ProgramName: guardedCall(vst::effSetProgramName, 0, 0, 0.0f, in.text(400)); return;
            default: return;
        }
    }

    /** Every parameter back into 0..1 (its own value if it is there); then ordinary audio: after
     *  a few blocks to settle, every output sample must be finite. At a rate of at least
     *  kLowestHostRate there is no suspend: the memories must recover while running. Below it,
     *  the host first goes back to 44.1 kHz and sets the parameters there, then switches off and
     *  on, as a host does that leaves such a rate. */
    void recover() {
        trace("recovery at " + str(rate));
        // Decided before the rate changes: dispatch() stores 44100 in rate, so a later test would
        // always say no and skip the switch off and on.
        const bool lowRate = rate < kLowestHostRate;
        if (lowRate) dispatch(vst::effSetSampleRate, 0, 0, nullptr, 44100.0f);
        for (int32_t i = 0; i < params(); ++i) {
            const float v = e->getParameter(e, i);
            // A NaN fails both comparisons and is replaced by 0.5, as are infinities and anything
            // outside the range.
            e->setParameter(e, i, (v >= 0.0f && v <= 1.0f) ? v : 0.5f);
        }
        if (lowRate) {
            dispatch(vst::effMainsChanged, 0, 0, nullptr, 0.0f);
            dispatch(vst::effMainsChanged, 0, 1, nullptr, 0.0f);
        }
        const std::size_t n = 512;
        for (int block = 0; block < 8; ++block) {
            std::vector<Channel> ins, outs;
            std::vector<float*> inPtr, outPtr;
            for (int32_t c = 0; c < e->numInputs; ++c) {
                ins.emplace_back(n);
                ins.back().fill(Samples::Loud, static_cast<uint32_t>(block * 8 + c));
            }
            // Not filled, so the outputs still hold the NaN sentinel. A frame the plug-in leaves
            // unwritten therefore fails the finite check too.
            for (int32_t c = 0; c < e->numOutputs; ++c) outs.emplace_back(n);
            for (auto& c : ins) inPtr.push_back(c.data());
            for (auto& c : outs) outPtr.push_back(c.data());
            e->processReplacing(e, inPtr.data(), outPtr.data(), static_cast<int32_t>(n));
            // Blocks 0 to 3, 2048 frames, are the time to settle; blocks 4 to 7 are checked.
            if (block < 4) continue;
            for (std::size_t c = 0; c < outs.size(); ++c) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (!std::isfinite(outs[c].data()[i])) {
                        fail("after the parameters went back into 0..1, output " + std::to_string(c) + " frame " +
                             std::to_string(i) + " of block " + std::to_string(block) + " is " +
                             std::to_string(outs[c].data()[i]));
                    }
                }
            }
        }
    }
};

// Bounds the work for one input; bytes left after this many steps are not read.
constexpr int kMaxSteps = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* path = std::getenv("VESKAR_FUZZ_PLUGIN");
    gTrace = std::getenv("VESKAR_FUZZ_TRACE") != nullptr;
    // Setup errors exit with 2 and do not abort, so a wrong path is not taken for a finding in the
    // plug-in.
    if (path == nullptr || *path == '\0') {
        std::fprintf(stderr, "plugin_fuzzer: set VESKAR_FUZZ_PLUGIN to the path of a built plug-in\n");
        std::exit(2);
    }
    try {
        gLibrary = std::make_unique<veskar::host::Library>(path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plugin_fuzzer: %s\n", error.what());
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in(data, size);
    // An empty input also reads as 0 here, so it plays the refused host.
    gVersionAnswer = in.u8() == 0 ? 0 : 2400;
    vst::AEffect* e = gLibrary->entry()(hostCallback);
    // For version 0 the only right answer is no instance. There is then nothing to play or close,
    // and the remaining bytes go unused.
    if (gVersionAnswer == 0) {
        if (e != nullptr) fail("an instance for a host that answered 0 to the version query");
        return 0;
    }
    if (e == nullptr || e->magic != vst::kEffectMagic) fail("no instance for a plausible host");
    Session session{e, in};
    // Each step consumes at least its operation byte, so the loop ends with the input or at the
    // cap. recover() runs even when no step did.
    for (int k = 0; k < kMaxSteps && !in.done(); ++k) session.step();
    session.recover();
    // Sent straight to the plug-in as the last use of the instance; nothing may touch e
    // afterwards.
    if (e->dispatcher(e, vst::effClose, 0, 0, nullptr, 0.0f) != 1) fail("effClose did not answer 1");
    return 0;
}
