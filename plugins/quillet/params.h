// Quillet's parameters: the table the host sees, the working values they set (six filter
// sections and the output factor) and the values their display texts show.
#pragma once

#include <cmath>
#include <cstdint>

#include "biquad.h"
#include "plugin.h"

namespace veskar::quillet {

enum Param : int32_t {
    kHighPassFreq,
    kLowShelfFreq,
    kLowShelfGain,
    kPeak1Freq,
    kPeak1Width,
    kPeak1Gain,
    kPeak2Freq,
    kPeak2Width,
    kPeak2Gain,
    kPeak3Freq,
    kPeak3Width,
    kPeak3Gain,
    kHighShelfFreq,
    kHighShelfGain,
    kOutput,
    kNumParams
};

/** rawFromWidth(1 octave): what a width control reads back as at construction. */
inline constexpr float kDefaultWidthRaw = 0.438085824f;

inline constexpr ParamInfo kParams[kNumParams] = {
    {"Highpass - - - -", "Hz", 0.0f},
    {"Low Shelving - - - -", "Hz", 0.213951677f},
    {"Gain", "dB", 0.5f},
    {"Peaking - - - -", "Hz", 0.201050252f},
    {"Width", "Oct", kDefaultWidthRaw},
    {"Gain", "dB", 0.5f},
    {"Peaking - - - -", "Hz", 0.321180224f},
    {"Width", "Oct", kDefaultWidthRaw},
    {"Gain", "dB", 0.5f},
    {"Peaking - - - -", "Hz", 0.470236778f},
    {"Width", "Oct", kDefaultWidthRaw},
    {"Gain", "dB", 0.5f},
    {"High Shelving - - - -", "Hz", 0.793645382f},
    {"Gain", "dB", 0.5f},
    {"Output - - - -", "dB", 0.5f},
};

/** Band gains span ±24 dB, the output ±12 dB. */
inline constexpr float kBandGainRange = 24.0f;
inline constexpr float kOutputGainRange = 12.0f;

/** Host values outside 0..1 are kept for getParameter but meet the curves at the nearest end:
 *  below 0 the frequency curve would go negative and the designs unstable, above 1 the gain and
 *  width curves would grow without bound. NaN is passed on as it is. */
inline float curveInput(float raw) { return raw < 0.0f ? 0.0f : (raw > 1.0f ? 1.0f : raw); }

/** What a display text shows: a number for float2string, the word "OFF", or nothing at all. */
struct Display {
    enum Kind { Number, Off, Nothing } kind;
    float value;
};

/** Every working value of one instance; published whole to the audio thread. */
struct Settings {
    /** The sections in the order the signal passes them: bands, shelves, high-pass. */
    static constexpr int kNumSections = 6;
    enum Section : int { kPeak1, kPeak2, kPeak3, kLowShelf, kHighShelf, kHighPass };

    BiquadSection sections[kNumSections];
    float highPassRaw = 0.0f;
    float lowShelfFreqRaw = 0.213951677f, lowShelfGainRaw = 0.5f;
    float highShelfFreqRaw = 0.793645382f, highShelfGainRaw = 0.5f;
    float peak1FreqRaw = 0.201050252f, peak1GainRaw = 0.5f;
    float peak2FreqRaw = 0.321180224f, peak2GainRaw = 0.5f;
    float peak3FreqRaw = 0.470236778f, peak3GainRaw = 0.5f;
    float outputRaw = 0.5f;
    float outputGain = 1.0f;

    /** The state of a new instance, its sections designed at the given rate. */
    static Settings atConstruction(double sampleRate) {
        Settings s;
        s.highPass().frequency = 5.0f;
        designHighPass5Hz(s.highPass(), sampleRate);
        s.lowShelf().frequency = 240.0f;
        s.lowShelf().gainDb = 0.0f;
        s.lowShelf().shelfSlope = 1.0f;
        designLowShelf(s.lowShelf(), sampleRate);
        s.highShelf().frequency = 12000.0f;
        s.highShelf().gainDb = 0.0f;
        s.highShelf().shelfSlope = 0.5f;
        designHighShelf(s.highShelf(), sampleRate);
        const float peakFreqs[3] = {200.0f, 800.0f, 2500.0f};
        for (int k = 0; k < 3; ++k) {
            BiquadSection& p = s.section(kPeak1 + k);
            p.frequency = peakFreqs[k];
            p.gainDb = 0.0f;
            p.width = 1.0f;
            designPeaking(p, sampleRate);
        }
        return s;
    }

    BiquadSection& section(int k) { return sections[k]; }
    const BiquadSection& section(int k) const { return sections[k]; }
    BiquadSection& highPass() { return sections[kHighPass]; }
    const BiquadSection& highPass() const { return sections[kHighPass]; }
    BiquadSection& lowShelf() { return sections[kLowShelf]; }
    const BiquadSection& lowShelf() const { return sections[kLowShelf]; }
    BiquadSection& highShelf() { return sections[kHighShelf]; }
    const BiquadSection& highShelf() const { return sections[kHighShelf]; }

    /** Whether section k (chain order) filters the signal: a band while its gain is not 0 dB
     *  (−0 counts as 0, NaN does not), the high-pass while its host value is above 0. */
    bool runs(int k) const { return k == kHighPass ? highPassRaw > 0.0f : gainSectionRuns(section(k)); }

    /** setParameter: keeps the host value and redesigns the one section it belongs to. */
    void set(int32_t index, float value, double sampleRate) {
        const float v = curveInput(value);
        switch (index) {
            case kHighPassFreq:
                highPassRaw = value;
                highPass().frequency = frequencyFromRaw(v, passFrequencyLimit(sampleRate));
                designHighPass(highPass(), sampleRate);
                break;
            case kLowShelfFreq:
                lowShelfFreqRaw = value;
                lowShelf().frequency = frequencyFromRaw(v, peakFrequencyLimit(sampleRate));
                designLowShelf(lowShelf(), sampleRate);
                break;
            case kLowShelfGain:
                lowShelfGainRaw = value;
                lowShelf().gainDb = gainDbFromRaw(v, kBandGainRange);
                designLowShelf(lowShelf(), sampleRate);
                break;
            case kHighShelfFreq:
                highShelfFreqRaw = value;
                highShelf().frequency = frequencyFromRaw(v, peakFrequencyLimit(sampleRate));
                designHighShelf(highShelf(), sampleRate);
                break;
            case kHighShelfGain:
                highShelfGainRaw = value;
                highShelf().gainDb = gainDbFromRaw(v, kBandGainRange);
                designHighShelf(highShelf(), sampleRate);
                break;
            case kPeak1Freq: case kPeak2Freq: case kPeak3Freq: {
                const int band = (index - kPeak1Freq) / 3;
                peakFreqRaw(band) = value;
                BiquadSection& p = section(kPeak1 + band);
                p.frequency = frequencyFromRaw(v, peakFrequencyLimit(sampleRate));
                designPeaking(p, sampleRate);
                break;
            }
            case kPeak1Width: case kPeak2Width: case kPeak3Width: {
                BiquadSection& p = section(kPeak1 + (index - kPeak1Width) / 3);
                p.width = widthFromRaw(v);
                designPeaking(p, sampleRate);
                break;
            }
            case kPeak1Gain: case kPeak2Gain: case kPeak3Gain: {
                const int band = (index - kPeak1Gain) / 3;
                peakGainRaw(band) = value;
                BiquadSection& p = section(kPeak1 + band);
                p.gainDb = gainDbFromRaw(v, kBandGainRange);
                designPeaking(p, sampleRate);
                break;
            }
            case kOutput:
                outputRaw = value;
                outputGain = static_cast<float>(
                    std::exp(static_cast<double>(gainDbFromRaw(v, kOutputGainRange)) * 0.11552453));
                break;
            default:
                break;
        }
    }

    /** getParameter: the host value, or for a width the value derived from the stored width. */
    float get(int32_t index) const {
        switch (index) {
            case kHighPassFreq: return highPassRaw;
            case kLowShelfFreq: return lowShelfFreqRaw;
            case kLowShelfGain: return lowShelfGainRaw;
            case kHighShelfFreq: return highShelfFreqRaw;
            case kHighShelfGain: return highShelfGainRaw;
            case kPeak1Freq: case kPeak2Freq: case kPeak3Freq:
                return peakFreqRawOf((index - kPeak1Freq) / 3);
            case kPeak1Width: case kPeak2Width: case kPeak3Width:
                return rawFromWidth(section(kPeak1 + (index - kPeak1Width) / 3).width);
            case kPeak1Gain: case kPeak2Gain: case kPeak3Gain:
                return peakGainRawOf((index - kPeak1Gain) / 3);
            case kOutput: return outputRaw;
            default: return 0.0f;
        }
    }

    /** The output factor in dB of the family's convention, as its display shows it. */
    float outputDb() const { return static_cast<float>(std::log(static_cast<double>(outputGain)) * 8.656170245); }

    /** What getParameterDisplay shows for index. */
    Display display(int32_t index) const {
        auto gain = [](const BiquadSection& s) {
            return gainSectionRuns(s) ? Display{Display::Number, s.gainDb} : Display{Display::Off, 0.0f};
        };
        switch (index) {
            case kHighPassFreq:
                if (highPassRaw > 0.0f) return {Display::Number, highPass().frequency};
                if (highPassRaw == 0.0f) return {Display::Off, 0.0f};
                return {Display::Nothing, 0.0f};  // a negative or NaN host value
            case kLowShelfFreq: return {Display::Number, lowShelf().frequency};
            case kLowShelfGain: return gain(lowShelf());
            case kHighShelfFreq: return {Display::Number, highShelf().frequency};
            case kHighShelfGain: return gain(highShelf());
            case kPeak1Freq: case kPeak2Freq: case kPeak3Freq:
                return {Display::Number, section(kPeak1 + (index - kPeak1Freq) / 3).frequency};
            case kPeak1Width: case kPeak2Width: case kPeak3Width:
                return {Display::Number, section(kPeak1 + (index - kPeak1Width) / 3).width};
            case kPeak1Gain: case kPeak2Gain: case kPeak3Gain:
                return gain(section(kPeak1 + (index - kPeak1Gain) / 3));
            case kOutput: return {Display::Number, outputDb()};
            default: return {Display::Nothing, 0.0f};
        }
    }

private:
    float& peakFreqRaw(int band) { return band == 0 ? peak1FreqRaw : band == 1 ? peak2FreqRaw : peak3FreqRaw; }
    float& peakGainRaw(int band) { return band == 0 ? peak1GainRaw : band == 1 ? peak2GainRaw : peak3GainRaw; }
    float peakFreqRawOf(int band) const { return band == 0 ? peak1FreqRaw : band == 1 ? peak2FreqRaw : peak3FreqRaw; }
    float peakGainRawOf(int band) const { return band == 0 ? peak1GainRaw : band == 1 ? peak2GainRaw : peak3GainRaw; }
};

}  // namespace veskar::quillet
