// The byte encoding of a hostile host's session: a sequence of steps, each an operation byte
// followed by its fields, read from the front. The fuzzer reads it; the corpus generator writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace veskar::fuzz {

/** What one step of a session does. */
enum class Step : uint8_t {
    Dispatch,     // any opcode with any index, value, opt and pointer
    Rate,         // effSetSampleRate or effSetBlockSizeAndSampleRate
    BlockSize,    // effSetBlockSize
    SetParameter,
    GetParameter,
    Text,         // one of the text queries into a guard-banded buffer
    Audio,        // one block through either audio entry
    Mains,        // effMainsChanged
    ProgramName,  // effSetProgramName with any text
    kCount
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/** Rates a hostile host sends; a byte below 128 picks one, any other reads a raw float. */
inline constexpr float kRates[] = {0.0f,     -0.0f,    -44100.0f, kNaN,     kInf,      -kInf,
                                   1e-30f,   1e12f,    1.0f,      8000.0f,  22050.0f,  44100.0f,
                                   48000.0f, 96000.0f, 192000.0f, 11025.5f, 3.4e38f,   1e-45f,
                                   100.0f,   1e6f};
/** Parameter values: the ordinary range's ends and middle, and everything outside it. */
inline constexpr float kValues[] = {0.0f,  1.0f,    0.5f,   -0.0f,   -1.0f,  2.0f,    kNaN,    -kNaN,
                                    kInf,  -kInf,   1e30f,  -1e30f,  3.4e38f, 1e-45f, 1e-30f,  1.0000001f,
                                    1e-7f, 0.9999999f, 0.25f, 0.75f, 100.0f, -100.0f, 1e10f,  -1e-45f};
/** The text queries with their opcodes. */
inline constexpr int32_t kTextOpcodes[] = {5, 6, 7, 8, 45, 47, 48};

/** Kinds of sample a channel of a block holds. */
enum class Samples : uint8_t { Silence, Noise, Loud, NaNs, Infinities, Denormals, Huge, RawBits, kCount };
/** How a block's channel pointers relate. */
enum class Layout : uint8_t { Apart, InPlace, OneInput, kCount };

/** Reads a session; past its end every field reads as zero. */
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <class T>
    T raw() {
        unsigned char bytes[sizeof(T)] = {};
        for (auto& b : bytes) b = u8();
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    uint16_t u16() { return raw<uint16_t>(); }
    int32_t i32() { return raw<int32_t>(); }
    int64_t i64() { return raw<int64_t>(); }
    float f32() { return raw<float>(); }
    std::string text(std::size_t maxChars) {
        const std::size_t n = u16() % (maxChars + 1);
        std::string s;
        for (std::size_t i = 0; i < n && !done(); ++i) s.push_back(static_cast<char>(u8()));
        return s;
    }

    /** A parameter index: mostly within the table or just outside it, sometimes any number. */
    int32_t index(int32_t params) {
        const uint8_t sel = u8();
        if (sel < 240) return static_cast<int32_t>(sel % static_cast<uint32_t>(params + 3)) - 1;
        return i32();
    }
    float value() {
        const uint8_t sel = u8();
        if (sel < 96) return kValues[sel % std::size(kValues)];
        if (sel < 192) return static_cast<float>(u8()) / 255.0f;
        return f32();
    }
    float rate() {
        const uint8_t sel = u8();
        return sel < 128 ? kRates[sel % std::size(kRates)] : f32();
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

/** Writes the steps of a session in the encoding the Reader reads. */
class Writer {
public:
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    template <class T>
    void raw(T v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof v);
        bytes.insert(bytes.end(), b, b + sizeof v);
    }
    void step(Step s) { u8(static_cast<uint8_t>(s)); }
    void index(int32_t i) {  // an index within 0 .. params + 1, or -1
        u8(static_cast<uint8_t>(i + 1));
    }
    void value(float v) {
        u8(200);
        raw(v);
    }
    void rate(float r) {
        u8(200);
        raw(r);
    }

    void setParameter(int32_t i, float v) {
        step(Step::SetParameter);
        index(i);
        value(v);
    }
    void text(int32_t opcodeChoice, int32_t i) {
        step(Step::Text);
        u8(static_cast<uint8_t>(opcodeChoice));
        index(i);
    }
    void sampleRate(float r) {
        step(Step::Rate);
        rate(r);
        u8(0);
    }
    void mains(uint8_t v) {
        step(Step::Mains);
        u8(v);
    }
    void audio(bool accumulate, Layout layout, uint16_t frames, Samples kind, uint32_t seed) {
        step(Step::Audio);
        u8(static_cast<uint8_t>((accumulate ? 1 : 0) | (static_cast<uint8_t>(layout) << 1)));
        raw(frames);
        const auto k = static_cast<uint8_t>(kind);
        u8(static_cast<uint8_t>(k | (k << 4)));  // the same kind in every channel
        raw(seed);
    }
};

}  // namespace veskar::fuzz
