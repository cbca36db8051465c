// Morvaine's working values, which the audio thread reads as one set, and its parameter table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "biquad.h"
#include "dynamics.h"
#include "fast_math.h"
#include "param_table.h"

namespace veskar::morvaine {

enum Param : int32_t {
    kThreshold,
    kRatio,
    kKnee,
    kAttackStart,
    kAttack,
    kAttackShape,
    kRelease,
    kReleaseShape,
    kEnvelopeDetector,
    kSmoothenEnvelope,
    kRmsSize,
    kLowPass,
    kPeak,
    kWidth,
    kGain,
    kHighPass,
    kListen,
    kFeed,
    kMakeUp,
    kOutput,
    kSaturation,
    kDryMix,
    kNumParams
};

/** Most slots a window buffer may have, whatever the host's rate or value (16 MB of floats). */
inline constexpr uint32_t kMaxWindowSlots = 1u << 22;

/** Where the audio thread finds the heap buffers of the RMS window and the look-ahead. The
 *  memory is owned by the host side (BufferStore); a published set stays allocated for as long
 *  as any published copy refers to it. */
struct BufferRefs {
    float* rms = nullptr;
    uint32_t rmsCapacity = 0;
    float* delayed0 = nullptr;
    float* delayed1 = nullptr;
    float* levels = nullptr;
    uint32_t* suffix = nullptr;  // the window maximum's suffix slots
    uint32_t lookAheadCapacity = 0;
};

/** A side-chain section's coefficients as doubles, each twice: one for each channel's lane of
 *  the short-block path, which multiplies by them straight from memory. */
struct LaneCoefs {
    alignas(16) double b0[2] = {1.0, 1.0};
    alignas(16) double b1[2] = {0.0, 0.0};
    alignas(16) double b2[2] = {0.0, 0.0};
    alignas(16) double a1[2] = {0.0, 0.0};
    alignas(16) double a2[2] = {0.0, 0.0};

    void set(const BiquadSection& c) {
        b0[0] = b0[1] = c.b0;
        b1[0] = b1[1] = c.b1;
        b2[0] = b2[1] = c.b2;
        a1[0] = a1[1] = c.a1;
        a2[0] = a2[1] = c.a2;
    }
};

/** Everything a block reads: host values, working values, coefficients, buffers and the reset
 *  requests. Published whole, so no block mixes a new value with an old partner. */
struct Settings {
    // Host values that getParameter returns as they were set.
    float thresholdRaw = defaultRaw(kThreshold);
    float ratioRaw = defaultRaw(kRatio);
    float kneeRaw = defaultRaw(kKnee);
    float attackStartOffset = 0.0f;  // raw − 0.5
    float attackRaw = defaultRaw(kAttack);
    float releaseRaw = defaultRaw(kRelease);
    float smoothRaw = defaultRaw(kSmoothenEnvelope);
    float rmsRaw = defaultRaw(kRmsSize);
    float lowPassRaw = defaultRaw(kLowPass);
    float peakRaw = defaultRaw(kPeak);
    float gainRaw = defaultRaw(kGain);
    float highPassRaw = defaultRaw(kHighPass);
    float outputRaw = defaultRaw(kOutput);
    float dryRaw = defaultRaw(kDryMix);

    // Switches, as whole numbers held in floats.
    float attackShape = defaultRaw(kAttackShape);
    float releaseShape = defaultRaw(kReleaseShape);
    float detectorMode = 1.0f;
    float listenMode = defaultRaw(kListen);
    float feedMode = 0.0f;
    float makeUpSwitch = defaultRaw(kMakeUp);

    // Gain computer.
    StaticCurve curve;  // thresholdDb, thresholdGain, slope, knee bounds and slope
    float attackStartSamples = 0.0f;
    float attackSamples = 0.0f;
    float releaseSamples = 0.0f;
    float attackCoef = 0.0f;
    float releaseCoef = 0.0f;

    // Detector and windows.
    PeakFollower detector;
    uint32_t rmsLength = 1;
    double rmsInverse = 1.0;  // 1 / rmsLength (1 while the window is off)
    uint32_t lookAheadLength = 0;

    // Side-chain sections, in chain order.
    BiquadSection lowPass;
    BiquadSection peaking;
    BiquadSection highPass;

    // Output stage.
    float outputGain = 1.0f;
    float dryGain = 0.0f;
    float outputFactor = 1.0f;
    SineSaturation saturation;

    // Terms the audio loops use, derived here once instead of in every block.
    double logThresholdGain = logGuarded(0.98851401f);  // ln thresholdGain
    double saturationScale = 0.0;                    // π × saturationAmount
    double saturationInverse = 1.0;                  // 1 / saturationNorm

    // The side-chain sections' coefficients as the short-block path reads them (refreshLanes).
    LaneCoefs lowPassLanes;
    LaneCoefs peakingLanes;
    LaneCoefs highPassLanes;
    bool hostValuesInRange = true;  // every host value in 0..1 (refreshLanes)

    BufferRefs buffers;

    // Reset requests: the audio thread compares each with the value it last saw.
    uint32_t suspendSerial = 0;    // clear every memory (suspend)
    uint32_t gainSerial = 0;       // targetGain = currentGain = 1 (Threshold near 0 dB)
    uint32_t counterSerial = 0;    // aboveCounter = belowCounter = 0 (every setParameter)
    uint32_t rmsSerial = 0;        // clear the RMS window (RMS Size)
    uint32_t lookAheadSerial = 0;  // clear the look-ahead (Attack Start)

    /** The table's default raw value of a parameter (kTable, below). */
    static float defaultRaw(int32_t index);
};

/** A sample count from a length in samples: truncated, 0 for anything not positive (NaN
 *  included), never above limit. */
inline uint32_t fitCount(double samples, uint32_t limit) {
    if (!(samples > 0.0)) return 0;
    if (samples >= static_cast<double>(limit)) return limit;
    return static_cast<uint32_t>(samples);
}

inline void refreshAttackCoef(Settings& s) {
    s.attackCoef = smoothingCoef(s.attackShape, s.curve.thresholdDb, s.curve.thresholdGain,
                                 s.attackSamples);
}

inline void refreshReleaseCoef(Settings& s) {
    s.releaseCoef = smoothingCoef(s.releaseShape, s.curve.thresholdDb, s.curve.thresholdGain,
                                  s.releaseSamples);
}

/** The envelope's corner: 4000 Hz at raw 0, about 7.95 Hz at raw 0.5, 1 Hz at raw 1. */
inline void designSmoothing(Settings& s, double fs) {
    const double d = 1.0 - static_cast<double>(s.smoothRaw);
    s.detector.design(kTwoPi * std::pow(4000.0, d * d), fs);
}

/** Whether every host value lies in 0..1: the values as stored, the switches among their
 *  words, the width and the saturation within their curves' ranges. */
inline bool inRange(const Settings& s) {
    auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
    auto word = [](float v, float last) { return (v == 0.0f || v == 1.0f || v == 2.0f) && v <= last; };
    return unit(s.thresholdRaw) && unit(s.ratioRaw) && unit(s.kneeRaw) && unit(s.attackStartOffset + 0.5f) &&
           unit(s.attackRaw) && unit(s.releaseRaw) && unit(s.smoothRaw) && unit(s.rmsRaw) && unit(s.lowPassRaw) &&
           unit(s.peakRaw) && unit(s.gainRaw) && unit(s.highPassRaw) && unit(s.outputRaw) && unit(s.dryRaw) &&
           word(s.attackShape, 1.0f) && word(s.releaseShape, 1.0f) && word(s.detectorMode, 2.0f) &&
           word(s.listenMode, 1.0f) && word(s.feedMode, 2.0f) && word(s.makeUpSwitch, 1.0f) &&
           unit(2.0f * s.saturation.saturationAmount) && s.peaking.width >= 0.05f && s.peaking.width <= 5.0f;
}

/** The sections' lane coefficients from their designs, and whether the host values are in range. */
inline void refreshLanes(Settings& s) {
    s.lowPassLanes.set(s.lowPass);
    s.peakingLanes.set(s.peaking);
    s.highPassLanes.set(s.highPass);
    s.hostValuesInRange = inRange(s);
}

/** The values of a fresh instance at rate fs, set directly (setParameter is not called). The
 *  buffers are attached by the owner. */
inline Settings defaultSettings(double fs) {
    Settings s;
    s.curve.updateKnee();
    s.attackSamples = static_cast<float>(std::max(0.02 * fs, 0.0));
    s.releaseSamples = static_cast<float>(std::max(0.2 * fs, 0.0));
    refreshAttackCoef(s);
    refreshReleaseCoef(s);
    s.detector.design(kDetectorK, fs);  // the smoothing formula at raw 0.5

    s.lowPass.frequency = static_cast<float>(passFrequencyLimit(fs));
    designLowPass(s.lowPass, fs);
    s.peaking.frequency = 2500.0f;
    s.peaking.width = 1.0f;
    s.peaking.gainDb = 0.0f;
    designPeaking(s.peaking, fs);
    designHighPass5Hz(s.highPass, fs);
    refreshLanes(s);
    return s;
}

/**
 * Stores a host value and recomputes what depends on it, for every parameter but RMS Size and
 * Attack Start, whose buffers the owner fits (BufferStore). fs is the rate in force now.
 */
inline void applyValue(Settings& s, int32_t index, float v, double fs) {
    const double dv = v;
    switch (index) {
        case kThreshold: {
            s.thresholdRaw = v;
            float db = static_cast<float>(90.0f * std::pow(dv, 0.25) - 90.0f);
            if (!(db < -0.1f)) db = -0.1f;  // also catches NaN from a negative value
            s.curve.thresholdDb = db;
            s.curve.thresholdGain = dbToGain(db);
            s.logThresholdGain = logGuarded(s.curve.thresholdGain);
            s.curve.updateKnee();
            refreshAttackCoef(s);
            refreshReleaseCoef(s);
            if (!(db < -0.5f)) ++s.gainSerial;
            break;
        }
        case kRatio:
            s.ratioRaw = v;
            s.curve.slope = static_cast<float>(1.0 - std::sqrt(dv));
            s.curve.updateKnee();
            break;
        case kKnee:
            s.kneeRaw = v;
            s.curve.kneeHalfWidth = 12.0f * v;
            s.curve.updateKnee();
            break;
        case kAttack:
            s.attackRaw = v;
            s.attackSamples = static_cast<float>(dv * dv * dv * dv * fs);
            refreshAttackCoef(s);
            break;
        case kAttackShape:
            s.attackShape = std::floor(v);
            refreshAttackCoef(s);
            break;
        case kRelease:
            s.releaseRaw = v;
            s.releaseSamples = static_cast<float>(2.5 * dv * dv * dv * fs);
            refreshReleaseCoef(s);
            break;
        case kReleaseShape:
            s.releaseShape = std::floor(v);
            refreshReleaseCoef(s);
            break;
        case kEnvelopeDetector:
            s.detectorMode = std::floor(2.0f * v);
            designSmoothing(s, fs);
            break;
        case kSmoothenEnvelope:
            s.smoothRaw = v;
            designSmoothing(s, fs);
            break;
        case kLowPass:
            s.lowPassRaw = v;
            s.lowPass.frequency = frequencyFromRaw(v, passFrequencyLimit(fs));
            designLowPass(s.lowPass, fs);
            break;
        case kPeak:
            s.peakRaw = v;
            s.peaking.frequency = frequencyFromRaw(v, peakFrequencyLimit(fs));
            designPeaking(s.peaking, fs);
            break;
        case kWidth:
            s.peaking.width = widthFromRaw(v);
            designPeaking(s.peaking, fs);
            break;
        case kGain:
            s.gainRaw = v;
            s.peaking.gainDb = gainDbFromRaw(v, 12.0f);
            designPeaking(s.peaking, fs);
            break;
        case kHighPass:
            s.highPassRaw = v;
            s.highPass.frequency = frequencyFromRaw(v, passFrequencyLimit(fs));
            designHighPass(s.highPass, fs);
            break;
        case kListen: s.listenMode = std::floor(v); break;
        case kFeed: s.feedMode = std::floor(2.0f * v); break;
        case kMakeUp: s.makeUpSwitch = std::ceil(v); break;
        case kOutput:
            s.outputRaw = v;
            s.outputGain = 8.0f * v;
            break;
        case kSaturation:
            s.saturation.set(v);
            s.saturationScale = kPi * static_cast<double>(s.saturation.saturationAmount);
            s.saturationInverse = 1.0 / static_cast<double>(s.saturation.saturationNorm);
            break;
        case kDryMix:
            s.dryRaw = v;
            s.dryGain = 2.0f * v;
            break;
        default: break;
    }
}

/** The RMS window length a host value asks for, in samples, before it is fitted. */
inline double rmsSamplesFor(float v, double fs) {
    const double dv = v;
    return static_cast<double>(static_cast<float>(dv * dv * dv)) * fs;
}

/** Attack Start: the signed offset and hold time; the look-ahead length is fitted by the owner. */
inline void applyAttackStart(Settings& s, float v, double fs) {
    s.attackStartOffset = v - 0.5f;
    const double d = s.attackStartOffset;
    s.attackStartSamples = static_cast<float>(0.8 * (d * d * d) * fs);
}

/** The tail of every setParameter call: the output factor with make-up, the sections' lane
 *  coefficients, and the re-arming of the attack-start counters. */
inline void finishCall(Settings& s) {
    refreshLanes(s);
    if (s.makeUpSwitch == 0.0f) {
        s.outputFactor = s.outputGain;
    } else {
        const double db = s.curve.thresholdDb;
        const float fullScaleGain =
            static_cast<float>(std::exp((db - db * static_cast<double>(s.curve.slope)) * kLogPerDb));
        float m = 2.0f * s.rmsRaw < 1.0f ? 2.0f * s.rmsRaw : 1.0f;
        if (s.rmsLength <= 1) m = 0.0f;
        s.outputFactor = static_cast<float>(static_cast<double>(s.outputGain) /
                                            ((1.0 + static_cast<double>(m)) * fullScaleGain));
    }
    ++s.counterSerial;
}

inline constexpr const char* kShapeWords[] = {"LOG", "LIN"};
inline constexpr const char* kDetectorWords[] = {"DISTR", "COMP", "LIMIT"};
inline constexpr const char* kListenWords[] = {"OUT", "DET+F"};
inline constexpr const char* kFeedWords[] = {"FF", "FBQ", "SIDE"};

/** The raw values of the switches: floor(raw) for the shapes and Listen, floor(2 raw) for the
 *  detector and Feed. */
inline constexpr RawWord kShapeRaw[] = {{"LOG", 0.0f, 1.0f}, {"LIN", 1.0f, 2.0f}};
inline constexpr RawWord kDetectorRaw[] = {{"DISTR", 0.0f, 0.5f}, {"COMP", 0.5f, 1.0f}, {"LIMIT", 1.0f, 1.5f}};
inline constexpr RawWord kListenRaw[] = {{"OUT", 0.0f, 1.0f}, {"DET+F", 1.0f, 2.0f}};
inline constexpr RawWord kFeedRaw[] = {{"FF", 0.0f, 0.5f}, {"FBQ", 0.5f, 1.0f}, {"SIDE", 1.0f, 1.5f}};

/** The parameter table. RMS Size reads "PEAK" while the window has one slot or none, which
 *  depends on the rate (previewRaw answers for a rate). */
inline constexpr ParamTable<Settings, kNumParams> kTable = {{
    {"Threshold", "dB", 1.0f, Format::Decibels, [](const Settings& s) { return Shown::number(s.curve.thresholdGain); },
     stored(&Settings::thresholdRaw)},
    {"Ratio", ":1", 0.0f, Format::Float, [](const Settings& s) { return ratioShown(s.curve.slope); },
     stored(&Settings::ratioRaw), Curve::Other, kInfiniteRatio},
    {"Knee", "dB", 0.0f, Format::Float, [](const Settings& s) { return Shown::number(2.0f * s.curve.kneeHalfWidth); },
     stored(&Settings::kneeRaw), Curve::Linear},
    {"Attack Start", "ms", 0.5f, Format::Milliseconds,
     [](const Settings& s) { return Shown::number(s.attackStartSamples); },
     derived<Settings>([](const Settings& s) { return 0.5f + s.attackStartOffset; })},
    {"Attack", "ms", 0.37606031f, Format::Milliseconds, [](const Settings& s) { return Shown::number(s.attackSamples); },
     stored(&Settings::attackRaw)},
    {"Attack Shape", "Curve", 0.0f, Format::Float, [](const Settings& s) { return wordOf(s.attackShape, kShapeWords); },
     stored(&Settings::attackShape), Curve::Switch, kShapeRaw},
    {"Release", "ms", 0.43088692f, Format::Milliseconds,
     [](const Settings& s) { return Shown::number(s.releaseSamples); }, stored(&Settings::releaseRaw)},
    {"Release Shape", "Curve", 0.0f, Format::Float,
     [](const Settings& s) { return wordOf(s.releaseShape, kShapeWords); }, stored(&Settings::releaseShape),
     Curve::Switch, kShapeRaw},
    {"Envelope Detector", "Mode", 0.5f, Format::Float,
     [](const Settings& s) { return wordOf(s.detectorMode, kDetectorWords); },
     derived<Settings>([](const Settings& s) { return 0.5f * s.detectorMode; }), Curve::Switch, kDetectorRaw},
    {"Smoothen Envelope", "%", 0.5f, Format::Float, [](const Settings& s) { return Shown::number(100.0f * s.smoothRaw); },
     stored(&Settings::smoothRaw), Curve::Linear},
    {"RMS Size", "ms", 0.0f, Format::Milliseconds,
     [](const Settings& s) {
         return s.rmsLength <= 1 ? Shown::text("PEAK") : Shown::number(static_cast<float>(s.rmsLength));
     },
     stored(&Settings::rmsRaw)},
    {"Low-Pass", "Hz", 1.0f, Format::Float,
     [](const Settings& s) { return passFilterShown(s.lowPassRaw, 1.0f, s.lowPass.frequency); },
     stored(&Settings::lowPassRaw), Curve::Other, kOffAtOne},
    {"Peak", "Hz", 0.47023678f, Format::Float, [](const Settings& s) { return Shown::number(s.peaking.frequency); },
     stored(&Settings::peakRaw)},
    {"Width", "Oct", 0.43808583f, Format::Float, [](const Settings& s) { return Shown::number(s.peaking.width); },
     derived<Settings>([](const Settings& s) { return rawFromWidth(s.peaking.width); })},
    {"Gain", "dB", 0.5f, Format::Float,
     [](const Settings& s) {
         return s.peaking.gainDb == 0.0f ? Shown::text("OFF") : Shown::number(s.peaking.gainDb);
     },
     stored(&Settings::gainRaw), Curve::Other, kOffAtHalf},
    {"High-Pass", "Hz", 0.0f, Format::Float,
     [](const Settings& s) { return passFilterShown(s.highPassRaw, 0.0f, s.highPass.frequency); },
     stored(&Settings::highPassRaw), Curve::Other, kOffAtZero},
    {"Listen", "Mode", 0.0f, Format::Float, [](const Settings& s) { return wordOf(s.listenMode, kListenWords); },
     stored(&Settings::listenMode), Curve::Switch, kListenRaw},
    {"Feed", "Mode", 0.0f, Format::Float, [](const Settings& s) { return wordOf(s.feedMode, kFeedWords); },
     derived<Settings>([](const Settings& s) { return 0.5f * s.feedMode; }), Curve::Switch, kFeedRaw},
    {"Make-Up", "Mode", 0.0f, Format::Float, [](const Settings& s) { return wordOf(s.makeUpSwitch, kOffOn); },
     stored(&Settings::makeUpSwitch), Curve::Switch, kOffOnByCeiling},
    {"Output", "dB", 0.125f, Format::Decibels, [](const Settings& s) { return Shown::number(s.outputGain); },
     stored(&Settings::outputRaw)},
    {"Saturation", "%", 0.0f, Format::Float,
     [](const Settings& s) { return Shown::number(200.0f * s.saturation.saturationAmount); },
     derived<Settings>([](const Settings& s) { return 2.0f * s.saturation.saturationAmount; }), Curve::Linear},
    {"Dry Mix", "dB", 0.0f, Format::Decibels, [](const Settings& s) { return Shown::number(s.dryGain); },
     stored(&Settings::dryRaw)},
}};

inline float Settings::defaultRaw(int32_t index) { return kTable[static_cast<std::size_t>(index)].defaultRaw; }

}  // namespace veskar::morvaine
