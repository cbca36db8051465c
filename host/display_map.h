// What a parameter shows over its raw range, read through the plug-in's own display texts:
// its unit, the stretches where it shows numbers, and the words it shows and where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vst_host.h"

namespace veskar::cli {

/** One display text taken apart: a number with a unit after it, or a word. */
struct Shown {
    std::string text;    // the display, trimmed
    bool numeric = false;
    double value = 0.0;  // the number, where numeric
    int decimals = 0;    // digits after the point, for the display's resolution
    std::string unit;    // text after the number inside the display ("dB" of "-20 dB")
};

Shown parseShown(const std::string& display);

/** A run of raw values over which the parameter shows one word. */
struct WordRun {
    std::string word;
    float from = 0.0f, to = 0.0f;  // the first and last raw value that show it
    float select = 0.0f;           // the raw value --set uses for the word
};

/** A run of raw values over which the displayed number only rises or only falls. */
struct Stretch {
    float from = 0.0f, to = 0.0f;  // raw values at its ends
    double first = 0.0, last = 0.0;  // the numbers shown there
    int decimals = 0;
};

class DisplayMap {
public:
    /** Scans parameter `index` of `plugin` (setting it to many values); its value is put back. */
    DisplayMap(const host::Plugin& plugin, int32_t index);

    /** The unit: the plug-in's label, else the text after the numbers of its display. */
    const std::string& unit() const { return unit_; }
    const std::vector<WordRun>& words() const { return words_; }
    const std::vector<Stretch>& stretches() const { return stretches_; }
    /** True when the parameter shows only words (a switch). */
    bool switchLike() const { return stretches_.empty() && !words_.empty(); }

    /** The raw value for a word, compared without regard to case (also with the label after it). */
    std::optional<float> word(const std::string& text) const;

    /** The raw value whose display is nearest `value` (in the parameter's unit), with the
     *  distance between them; none when the parameter shows no numbers. */
    struct Nearest {
        float raw = 0.0f;
        double shown = 0.0;
        double distance = 0.0;
        double resolution = 0.0;  // half the last shown digit
    };
    std::optional<Nearest> nearest(double value) const;

    /** The lowest and highest number the parameter shows. */
    double lowest() const;
    double highest() const;

    /** The display at raw value x (the parameter is left at x). */
    Shown at(float x) const;

private:
    float firstAtLeast(float lo, float hi, double target, double sign) const;

    const host::Plugin& plugin_;
    int32_t index_;
    std::string unit_;
    std::string label_;
    std::vector<WordRun> words_;
    std::vector<Stretch> stretches_;
};

/**
 * A value written with a unit ("-20dB", "10 ms", "2.5kHz", "4:1") converted into `unit`:
 * the same unit (without regard to case and spaces) or a multiple of it (s, ms, us; Hz, kHz).
 * None when the text is no number followed by a unit; an error text when the units differ.
 */
struct UnitValue {
    double value = 0.0;
    std::string error;  // why it cannot be converted
};
std::optional<UnitValue> valueInUnit(const std::string& text, const std::string& unit);

/** A number as a user writes it: up to six significant digits, no trailing zeros. */
std::string numberText(double v);

}  // namespace veskar::cli
