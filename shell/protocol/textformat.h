// Display texts of parameter values: fixed eight-character numbers, decibels, milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar {

/** Room a host buffer needs for any numeric display text (8 characters and a terminator). */
constexpr std::size_t kDisplayTextSize = 9;

/** Writes value as a number of exactly eight characters, truncated, or "Huge!". */
void float2string(float value, char* text);

/** Writes a linear gain in decibels (6 dB per doubling), or "-oo" for a gain of 0 or less. */
void dB2string(float value, char* text);

/** Writes a length in samples as milliseconds at the given sample rate. */
void ms2string(float samples, float sampleRate, char* text);

/** Writes sampleRate / samples as a number, 0 for a count of 0. */
void Hz2string(float samples, float sampleRate, char* text);

/** Writes an integer in seven columns (cut to eight characters), or "Huge!". */
void long2string(int32_t value, char* text);

/** Copies at most maxChars characters of src into dst and always terminates it. */
void copyText(char* dst, const char* src, std::size_t maxChars) noexcept;

}  // namespace veskar
