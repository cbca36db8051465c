// A parameter table row (shell/param_table.h) seen as an LV2 port curve: the number its display
// shows for a raw value, where words take the place of numbers, and its switch words.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>

#include "effect.h"
#include "model.h"

namespace veskar::lv2 {

namespace detail {

/** The number row `index` of P shows for raw at rate, or NaN where it shows a word or nothing. */
template <class P>
double numberAt(int32_t index, float raw, double rate) {
    const auto& row = P::table[static_cast<std::size_t>(index)];
    const Shown s = previewRaw<P>(index, raw, rate);
    return s.kind == Shown::Number ? shownNumber(row.format, s.value, rate) : std::nan("");
}

/** The smallest (rising) or largest raw value between from and to that shows a number, found by
 *  bisection over a word's stretch of raw values; NaN when `to` shows no number either. */
template <class P>
double numberBeyond(int32_t index, float from, float to, double rate) {
    if (std::isnan(numberAt<P>(index, to, rate))) return std::nan("");
    float word = from, number = to;
    for (int i = 0; i < 64 && std::nextafter(word, number) != number; ++i) {
        const float mid = 0.5f * (word + number);
        if (mid == word || mid == number) break;
        (std::isnan(numberAt<P>(index, mid, rate)) ? word : number) = mid;
    }
    return numberAt<P>(index, number, rate);
}

/** The port value for raw values whose display shows a word inside a numeric range ("OFF" at
 *  an end, at 0 dB, "PEAK" below a length): the number its nearest numeric neighbours show,
 *  their mean where there is one on either side. "oo" is +infinity, "-oo" −infinity. */
template <class P>
double wordValue(int32_t index, float raw, const char* word, double rate) {
    if (word != nullptr && std::strcmp(word, "oo") == 0) return std::numeric_limits<double>::infinity();
    if (word != nullptr && std::strcmp(word, "-oo") == 0) return -std::numeric_limits<double>::infinity();
    const double below = raw > 0.0f ? numberBeyond<P>(index, raw, 0.0f, rate) : std::nan("");
    const double above = raw < 1.0f ? numberBeyond<P>(index, raw, 1.0f, rate) : std::nan("");
    if (std::isnan(below)) return above;
    if (std::isnan(above)) return below;
    if (below <= 0.0 && above >= 0.0) return 0.0;  // "OFF" between cut and boost is 0 dB
    return 0.5 * (below + above);
}

/** The raw value in 0..1 that stands for a switch word: the top of the range where the word's
 *  stretch reaches it (ceil's "ON", a "LIMIT" at 1), else the start of its stretch. */
inline float wordRaw(const RawWord& w) {
    if (w.rawLow > 0.0f && w.rawLow < 1.0f && w.closedHigh && w.rawHigh >= 1.0f) return 1.0f;
    return w.rawLow < 0.0f ? 0.0f : (w.rawLow > 1.0f ? 1.0f : w.rawLow);
}

}  // namespace detail

/** Row `index` of P as a port curve. */
template <class P>
Curve curveOf(int32_t index) {
    const auto& row = P::table[static_cast<std::size_t>(index)];
    Curve c;
    c.enumeration = row.curve == veskar::Curve::Switch;
    c.logarithmic = row.curve == veskar::Curve::Logarithmic;
    c.shapeUnknown = row.curve == veskar::Curve::Other;
    for (const RawWord& w : row.words) c.words.push_back({w.word, detail::wordRaw(w)});
    c.atConstruction = [index, enumeration = c.enumeration](double rate) {
        const auto& r = P::table[static_cast<std::size_t>(index)];
        const Shown s = r.shown(P::initial(rate));
        if (s.kind == Shown::Number && !enumeration) return shownNumber(r.format, s.value, rate);
        return std::nan("");  // words: as the default raw value shows them
    };
    c.wordAt = [index](float raw, double rate) -> const char* {
        const Shown s = previewRaw<P>(index, raw, rate);
        return s.kind == Shown::Word ? s.word : nullptr;
    };
    if (c.enumeration) {
        std::vector<const char*> words;
        for (const RawWord& w : row.words) words.push_back(w.word);
        c.shown = [index, words](float raw, double rate) {
            const Shown s = previewRaw<P>(index, raw, rate);
            for (std::size_t k = 0; k < words.size(); ++k) {
                if (s.kind == Shown::Word && std::strcmp(s.word, words[k]) == 0) return static_cast<double>(k);
            }
            return std::nan("");
        };
    } else {
        c.shown = [index](float raw, double rate) {
            const Shown s = previewRaw<P>(index, raw, rate);
            if (s.kind == Shown::Number) return shownNumber(P::table[static_cast<std::size_t>(index)].format, s.value, rate);
            if (s.kind == Shown::Word) return detail::wordValue<P>(index, raw, s.word, rate);
            return std::nan("");
        };
    }
    return c;
}

}  // namespace veskar::lv2
