// A plug-in's parameter table: one row per parameter, holding every fact a host or a tool needs.
//
// How to read a row (ParamRow<S>, S being the plug-in's set of working values, its `Settings`):
//   name, label    the texts of effGetParamName and effGetParamLabel;
//   defaultRaw     the raw value (0..1) of a new instance, the only place it is written;
//   format         how a number is written: Float (plain float2string), Decibels (value is a
//                  linear gain, dB2string), Milliseconds (value is a length in samples,
//                  ms2string at the instance's rate);
//   shown          what the display text shows for the working values: a number (the value the
//                  formatter takes), a word, or nothing (the host's buffer is left alone);
//   readBack       what getParameter answers: a stored raw value (a member of S) or a value
//                  derived from the working values (a function of S);
//   words          the words of the display with the raw values that select them, for hosts that
//                  list them: every word of a switch, or a word inside a numeric range ("OFF");
//   curve          how the number grows with the raw value (for drawing a control).
// Display and read-back are functions of the working values rather than of the raw value alone,
// because the working values of a new instance are not those of its default raw values (Sorvel's
// 20 ms attack is not quite 0.37606031⁴ × fs) and a text shows what the audio uses.
// `previewRaw` in effect.h answers "what does raw r show at rate fs" for any row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veskar {

/** Which of the shell's formatters writes a parameter's number. */
enum class Format : uint8_t {
    Float,         // float2string(value)
    Decibels,      // dB2string(value), value a linear gain
    Milliseconds,  // ms2string(value), value a length in samples
};

/** What a display text shows now: a number through the row's formatter, a word, or nothing. */
struct Shown {
    enum Kind : uint8_t { Number, Word, Nothing };
    Kind kind = Nothing;
    float value = 0.0f;
    const char* word = nullptr;

    static constexpr Shown number(float v) { return {Number, v, nullptr}; }
    static constexpr Shown text(const char* w) { return {Word, 0.0f, w}; }
    static constexpr Shown nothing() { return {}; }
};

/** The word for a whole-number switch value v, words[i] at v == i; nothing for other values. */
constexpr Shown wordOf(float v, std::span<const char* const> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (v == static_cast<float>(i)) return Shown::text(words[i]);
    }
    return Shown::nothing();
}

/** The words of an off/on switch. */
inline constexpr const char* kOffOn[] = {"OFF", "ON"};

/** A display word and the raw values that select it: rawLow ≤ raw < rawHigh, or raw == rawLow
 *  when both are equal; with closedHigh, raw == rawHigh selects it as well. NaN selects no word
 *  here, whatever the display shows for it. */
struct RawWord {
    const char* word;
    float rawLow;
    float rawHigh;
    bool closedHigh = false;

    constexpr bool selects(float raw) const {
        if (rawLow == rawHigh) return raw == rawLow;
        return raw >= rawLow && (raw < rawHigh || (closedHigh && raw == rawHigh));
    }
};

/** Words selected by ceil(raw): "OFF" for 0 (−1 < raw ≤ 0), "ON" for 1 (0 < raw ≤ 1). */
inline constexpr RawWord kOffOnByCeiling[] = {{"OFF", -0x1.fffffep-1f, 0.0f, true},
                                              {"ON", 0x1p-149f, 1.0f, true}};

/** A compressor's ratio 1 / slope; "oo" once the slope is 0 or below. */
constexpr Shown ratioShown(float slope) { return slope > 0.0f ? Shown::number(1.0f / slope) : Shown::text("oo"); }
/** The raw values of an infinite ratio, slope = 1 − √raw ≤ 0. */
inline constexpr RawWord kInfiniteRatio[] = {{"oo", 1.0f, __builtin_inff(), true}};

/** A pass filter's frequency, "OFF" at offRaw, the end of the range where the filter is out of the
 *  way (0 for a high-pass, 1 for a low-pass); beyond that end, and for NaN, nothing. */
constexpr Shown passFilterShown(float raw, float offRaw, float frequency) {
    if (offRaw == 0.0f ? raw > 0.0f : raw < offRaw) return Shown::number(frequency);
    if (raw == offRaw) return Shown::text("OFF");
    return Shown::nothing();
}

/** "OFF" at one raw value: a band gain's 0 dB at 0.5, a pass filter's end at 0 or 1. */
inline constexpr RawWord kOffAtHalf[] = {{"OFF", 0.5f, 0.5f}};
inline constexpr RawWord kOffAtZero[] = {{"OFF", 0.0f, 0.0f}};
inline constexpr RawWord kOffAtOne[] = {{"OFF", 1.0f, 1.0f}};

/** How the shown number grows over the raw range 0..1. */
enum class Curve : uint8_t {
    Linear,       // a straight line in the raw value
    Logarithmic,  // even steps of the raw value are even ratios of the number
    Other,        // a power law or a table; bisect for an inverse
    Switch,       // only the words mean anything
};

/** What getParameter answers for a row: a stored member of S, or a value derived from S. */
template <class S>
struct ReadBack {
    float S::*stored = nullptr;
    float (*derived)(const S&) = nullptr;

    constexpr float operator()(const S& s) const { return stored != nullptr ? s.*stored : derived(s); }
};

template <class S>
constexpr ReadBack<S> stored(float S::*member) {
    return {member, nullptr};
}
template <class S>
constexpr ReadBack<S> derived(float (*f)(const S&)) {
    return {nullptr, f};
}

/** One row of a plug-in's parameter table; see the top of this file. */
template <class S>
struct ParamRow {
    const char* name;
    const char* label;
    float defaultRaw;
    Format format;
    Shown (*shown)(const S&);
    ReadBack<S> readBack;
    Curve curve = Curve::Other;
    std::span<const RawWord> words = {};
};

/** A row that shows the working value Value as a number through format and reads back the
 *  stored raw value Raw. */
template <class S, float S::*Value, float S::*Raw>
constexpr ParamRow<S> numberRow(const char* name, const char* label, float defaultRaw, Format format,
                                Curve curve = Curve::Other) {
    return {name, label, defaultRaw, format, [](const S& s) { return Shown::number(s.*Value); }, stored(Raw), curve};
}

/** A plug-in's whole table. */
template <class S, std::size_t N>
using ParamTable = std::array<ParamRow<S>, N>;

/** The number a text shows (dB, ms or the value itself) for a formatter's input at a rate. */
double shownNumber(Format format, float value, double sampleRate);

/** Writes what a display shows into a host buffer: a number through the formatter (Milliseconds
 *  at sampleRate), a word, or nothing at all. */
void writeShown(Format format, const Shown& shown, float sampleRate, char* text);

}  // namespace veskar
