// Quillet's parameters: the working values they set (six filter sections and the output
// factor) and the table the host sees.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "biquad.h"
#include "numbers.h"
#include "param_table.h"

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

/** Band gains span ±24 dB, the output ±12 dB. */
inline constexpr float kBandGainRange = 24.0f;
inline constexpr float kOutputGainRange = 12.0f;

/** Host values outside 0..1 are kept for getParameter but meet the curves at the nearest end:
 *  below 0 the frequency curve would go negative and the designs unstable, above 1 the gain and
 *  width curves would grow without bound. NaN is passed on as it is. */
inline float curveInput(float raw) { return raw < 0.0f ? 0.0f : (raw > 1.0f ? 1.0f : raw); }

/** Every working value of one instance; published whole to the audio thread. */
struct Settings {
    /** The sections in the order the signal passes them: bands, shelves, high-pass. */
    static constexpr int kNumSections = 6;
    enum Section : int { kPeak1, kPeak2, kPeak3, kLowShelf, kHighShelf, kHighPass };

    BiquadSection sections[kNumSections];

    /** The sections that run, in chain order: worked out wherever a parameter is set, so that a
     *  block reads it rather than working it out again. */
    struct Chain {
        int count = 0;
        int section[kNumSections] = {};
        bool endsWithHighPass = false;
    };
    Chain chain;
    /** Counts the calls of set(): working values with the same count are the same. */
    uint64_t serial = 0;
    float highPassRaw = defaultRaw(kHighPassFreq);
    float lowShelfFreqRaw = defaultRaw(kLowShelfFreq), lowShelfGainRaw = defaultRaw(kLowShelfGain);
    float highShelfFreqRaw = defaultRaw(kHighShelfFreq), highShelfGainRaw = defaultRaw(kHighShelfGain);
    float peak1FreqRaw = defaultRaw(kPeak1Freq), peak1GainRaw = defaultRaw(kPeak1Gain);
    float peak2FreqRaw = defaultRaw(kPeak2Freq), peak2GainRaw = defaultRaw(kPeak2Gain);
    float peak3FreqRaw = defaultRaw(kPeak3Freq), peak3GainRaw = defaultRaw(kPeak3Gain);
    float outputRaw = defaultRaw(kOutput);
    float outputGain = 1.0f;

    /** The table's default raw value of a parameter (kTable, below). */
    static float defaultRaw(int32_t index);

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
        s.refreshChain();
        return s;
    }

    void refreshChain() {
        chain = Chain{};
        for (int k = 0; k < kNumSections; ++k) {
            if (runs(k)) chain.section[chain.count++] = k;
        }
        chain.endsWithHighPass = chain.count > 0 && chain.section[chain.count - 1] == kHighPass;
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
        apply(index, value, sampleRate);
        refreshChain();
        ++serial;
    }

    /** The working values one parameter sets, the chain left as it was. */
    void apply(int32_t index, float value, double sampleRate) {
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
                    std::exp(static_cast<double>(gainDbFromRaw(v, kOutputGainRange)) * kLogPerDb));
                break;
            default:
                break;
        }
    }

    /** The output factor in dB of the family's convention, as its display shows it. */
    float outputDb() const { return static_cast<float>(std::log(static_cast<double>(outputGain)) * kDbPerLog); }

    float& peakFreqRaw(int band) { return band == 0 ? peak1FreqRaw : band == 1 ? peak2FreqRaw : peak3FreqRaw; }
    float& peakGainRaw(int band) { return band == 0 ? peak1GainRaw : band == 1 ? peak2GainRaw : peak3GainRaw; }
};

/** A band gain's display: its decibels, "OFF" while the section is bypassed at 0 dB. */
inline Shown gainShown(const BiquadSection& s) {
    return gainSectionRuns(s) ? Shown::number(s.gainDb) : Shown::text("OFF");
}


template <int Band>
constexpr ParamRow<Settings> peakRows[3] = {
    {"Peaking - - - -", "Hz", Band == 0 ? 0.201050252f : Band == 1 ? 0.321180224f : 0.470236778f, Format::Float,
     [](const Settings& s) { return Shown::number(s.section(Settings::kPeak1 + Band).frequency); },
     stored(Band == 0 ? &Settings::peak1FreqRaw : Band == 1 ? &Settings::peak2FreqRaw : &Settings::peak3FreqRaw)},
    {"Width", "Oct", kDefaultWidthRaw, Format::Float,
     [](const Settings& s) { return Shown::number(s.section(Settings::kPeak1 + Band).width); },
     derived<Settings>([](const Settings& s) { return rawFromWidth(s.section(Settings::kPeak1 + Band).width); })},
    {"Gain", "dB", 0.5f, Format::Float, [](const Settings& s) { return gainShown(s.section(Settings::kPeak1 + Band)); },
     stored(Band == 0 ? &Settings::peak1GainRaw : Band == 1 ? &Settings::peak2GainRaw : &Settings::peak3GainRaw),
     Curve::Other, kOffAtHalf},
};

/** The parameter table. */
inline constexpr ParamTable<Settings, kNumParams> kTable = {{
    {"Highpass - - - -", "Hz", 0.0f, Format::Float,
     [](const Settings& s) { return passFilterShown(s.highPassRaw, 0.0f, s.highPass().frequency); },
     stored(&Settings::highPassRaw), Curve::Other, kOffAtZero},
    {"Low Shelving - - - -", "Hz", 0.213951677f, Format::Float,
     [](const Settings& s) { return Shown::number(s.lowShelf().frequency); }, stored(&Settings::lowShelfFreqRaw)},
    {"Gain", "dB", 0.5f, Format::Float, [](const Settings& s) { return gainShown(s.lowShelf()); },
     stored(&Settings::lowShelfGainRaw), Curve::Other, kOffAtHalf},
    peakRows<0>[0], peakRows<0>[1], peakRows<0>[2],
    peakRows<1>[0], peakRows<1>[1], peakRows<1>[2],
    peakRows<2>[0], peakRows<2>[1], peakRows<2>[2],
    {"High Shelving - - - -", "Hz", 0.793645382f, Format::Float,
     [](const Settings& s) { return Shown::number(s.highShelf().frequency); }, stored(&Settings::highShelfFreqRaw)},
    {"Gain", "dB", 0.5f, Format::Float, [](const Settings& s) { return gainShown(s.highShelf()); },
     stored(&Settings::highShelfGainRaw), Curve::Other, kOffAtHalf},
    {"Output - - - -", "dB", 0.5f, Format::Float, [](const Settings& s) { return Shown::number(s.outputDb()); },
     stored(&Settings::outputRaw)},
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

}  // namespace veskar::quillet
