/*
 * Turns parameter values into the short texts a host displays. writeShown picks a converter by the
 * kind and format of the value; the decibel, millisecond and frequency converters do their
 * arithmetic in double and pass a float on to float2string, which lays out the digits. The
 * functions share no state and write straight into the caller's buffer.
 */
#include "textformat.h"

#include "numbers.h"
#include "param_table.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace veskar {
namespace {

// Characters without the terminator, so one less than kDisplayTextSize.
constexpr int kTextChars = 8;

void writeHuge(char* text) { std::memcpy(text, "Huge!", 6); }

// One decimal digit of x: trunc(fmod(x, 10)); anything that is not a digit (NaN) counts as 0.
char digitOf(double x) {
    const double d = std::trunc(std::fmod(x, 10.0));
    if (!(d >= 0.0 && d < 10.0)) return '0';
    return static_cast<char>('0' + static_cast<int>(d));
}

}  // namespace

// Collects integer digits from the right, then fills what is left of the eight characters with
// decimals, cut and not rounded. 12.5 uses two digits and a point, which leaves five decimals:
// "12.50000"; -12.5 gives "-12.5000". NaN fails each comparison and ends as "0.000000".
void float2string(float value, char* text) {
    double v = value;
    const bool negative = v < 0.0;  // -0 and NaN count as not negative
    if (negative) v = -v;
    if ((negative && v > 9999999.0) || (!negative && v > 99999999.0)) {
        writeHuge(text);
        return;
    }

    int used = (negative ? 1 : 0) + 1;  // sign and point
    char intDigits[16];
    int nInt = 0;
    double i = std::floor(v);
    intDigits[nInt++] = digitOf(i);
    bool truncated = false;
    for (;;) {
        i = i / 10.0;  // not floored
        ++used;
        // used counts sign, point and digits so far; stopping at 7 keeps the text within eight
        // characters.
        if (i >= 1.0 && used <= 7) {
            intDigits[nInt++] = digitOf(i);
        } else {
            truncated = i >= 1.0;
            break;
        }
    }

    char* out = text;
    if (negative) *out++ = '-';
    if (truncated) {
        // The integer part needs all eight characters: show every digit and drop the point
        // rather than lose the leading digit.
        std::snprintf(out, static_cast<std::size_t>(kTextChars + 1 - (negative ? 1 : 0)), "%.0f",
                      std::floor(v));
        return;
    }
    for (int k = nInt - 1; k >= 0; --k) *out++ = intDigits[k];
    *out++ = '.';

    const int fracCount = kTextChars - used;
    double m = std::fmod(v, 1.0) * std::pow(10.0, fracCount);
    // Filled from the right, because digitOf yields the lowest digit of m first.
    for (int k = fracCount - 1; k >= 0; --k) {
        out[k] = m <= 0.0 ? '0' : digitOf(m);
        m = m / 10.0;  // not floored
    }
    out[fracCount > 0 ? fracCount : 0] = '\0';
}

void dB2string(float value, char* text) {
    if (value <= 0.0f) {
        std::memcpy(text, "-oo", 4);
        return;
    }
    // A gain of 1 has the logarithm 0 and shows as "0.000000".
    float2string(static_cast<float>(std::log(static_cast<double>(value)) * kDbPerLog), text);
}

void ms2string(float samples, float sampleRate, char* text) {
    // 441 samples at 44100 give 10, shown as "10.00000".
    float2string(static_cast<float>(static_cast<double>(samples) * 1000.0 / sampleRate), text);
}

void Hz2string(float samples, float sampleRate, char* text) {
    float hz = 0.0f;
    // Without the test a count of 0 would divide to infinity and show "Huge!".
    if (samples != 0.0f) hz = static_cast<float>(static_cast<double>(sampleRate) / samples);
    float2string(hz, text);
}

void long2string(int32_t value, char* text) {
    if (value > 99999999) {
        writeHuge(text);
        return;
    }
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%7d", static_cast<int>(value));
    copyText(text, tmp, kTextChars);
}

// dst needs maxChars + 1 bytes, since the terminator comes after the last character copied.
void copyText(char* dst, const char* src, std::size_t maxChars) noexcept {
    std::size_t n = 0;
    while (n < maxChars && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
}

void writeShown(Format format, const Shown& shown, float sampleRate, char* text) {
    switch (shown.kind) {
        case Shown::Number:
            switch (format) {
                case Format::Float: float2string(shown.value, text); break;
                case Format::Decibels: dB2string(shown.value, text); break;
                case Format::Milliseconds: ms2string(shown.value, sampleRate, text); break;
            }
            break;
        case Shown::Word: copyText(text, shown.word, kDisplayTextSize - 1); break;
        // text stays untouched here, so the caller must have set it beforehand.
        case Shown::Nothing: break;
    }
}

// The number behind the text, for callers that need more than eight characters; it is rounded to
// float as the text converters do, and "-oo" becomes minus infinity.
double shownNumber(Format format, float value, double sampleRate) {
    switch (format) {
        case Format::Decibels:
            return value <= 0.0f ? -std::numeric_limits<double>::infinity()
                                 : static_cast<float>(std::log(static_cast<double>(value)) * kDbPerLog);
        case Format::Milliseconds:
            return static_cast<float>(static_cast<double>(value) * 1000.0 / sampleRate);
        case Format::Float: break;
    }
    return value;
}

}  // namespace veskar
