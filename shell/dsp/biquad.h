// Second-order filter sections: five cookbook designs, the difference equation and the
// parameter curves the equaliser and the side-chain share.
#pragma once

namespace veskar {

/** One filter section: design inputs, derived terms and coefficients, all 32-bit. */
struct BiquadSection {
    float frequency = 1000.0f;  // Hz, as limited by the frequency curve
    float gainDb = 0.0f;        // peaking and shelves
    float width = 1.0f;         // octaves, peaking
    float shelfSlope = 1.0f;    // 0 < S <= 1, shelves
    float ampFactor = 1.0f;     // A
    float omega = 0.0f;         // w0, radians per sample
    float cosOmega = 1.0f;      // pass designs
    float sinOmega = 0.0f;      // pass designs
    float alpha = 0.0f;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;  // divided by a0
    float a0 = 1.0f;            // before the division; not used by the difference equation
};

/** One channel's memory of a section. */
struct BiquadMemory {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

/** The designs at sampleRate. Each holds the section's frequency below the limit its curve gives
 *  at that rate (peakFrequencyLimit, passFrequencyLimit), as frequencyFromRaw does, so that a
 *  frequency stored at another rate never makes an unstable section; the stored frequency stays. */
void designPeaking(BiquadSection& section, double sampleRate);
void designLowShelf(BiquadSection& section, double sampleRate);
void designHighShelf(BiquadSection& section, double sampleRate);
void designHighPass(BiquadSection& section, double sampleRate);
void designLowPass(BiquadSection& section, double sampleRate);
/** The default 5 Hz high-pass, with w0 formed directly as 2π·5 / fs. */
void designHighPass5Hz(BiquadSection& section, double sampleRate);

/** Direct form I, double-precision sum, one sample of one channel. */
inline float runSection(const BiquadSection& s, BiquadMemory& m, float x) {
    const float y = static_cast<float>(static_cast<double>(s.b0) * x + static_cast<double>(s.b1) * m.x1 +
                                       static_cast<double>(s.b2) * m.x2 - static_cast<double>(s.a1) * m.y1 -
                                       static_cast<double>(s.a2) * m.y2);
    m.x2 = m.x1;
    m.x1 = x;
    m.y2 = m.y1;
    m.y1 = y;
    return y;
}

/** runSection for a high-pass: its feedback memory keeps the denormal guard. */
inline float runHighPassSection(const BiquadSection& s, BiquadMemory& m, float x) {
    const float y = runSection(s, m, x);
    m.y1 = static_cast<float>(static_cast<double>(y) + 1e-30);
    return y;
}

/** Peaking and shelf sections run while their gain is not 0 dB (−0 counts as 0, NaN runs). */
inline bool gainSectionRuns(const BiquadSection& s) { return s.gainDb != 0.0f; }

/** Cubic frequency curve, 5 Hz at raw 0 to 24000 Hz at raw 1, held below limit. */
float frequencyFromRaw(float raw, double limit);
/** Limit of peaking and shelf frequencies: fs / 2.205. */
double peakFrequencyLimit(double sampleRate);
/** Limit of pass-filter frequencies: fs × 0.5 − 10. */
double passFrequencyLimit(double sampleRate);
/** Quadratic width curve, 0.05 to 5 octaves. */
float widthFromRaw(float raw);
/** The raw value a stored width reads back as. */
float rawFromWidth(float octaves);
/** Signed quadratic gain curve, −range at raw 0, −0 at raw 0.5, +range at raw 1. */
float gainDbFromRaw(float raw, float range);

}  // namespace veskar
