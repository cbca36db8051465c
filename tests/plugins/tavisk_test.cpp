// Tavisk through its binary interface, checked against a small double-precision model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "../../plugins/tavisk/tavisk_dsp.h"
#include "dynamics_support.h"
#include "harness.h"

namespace {

using namespace veskar::test;
using veskar::host::Plugin;

// A doubling is exactly 6 dB, so the lowest threshold, −20 dB, is 2^(−20/6) = 0.099212565, the
// number ThresholdRaisesQuietMaterial divides by.
double gainOfDb(double db) { return std::pow(2.0, db / 6.0); }

// The fields follow the parameter indices that apply() writes. With the defaults, threshold and
// ceiling are both at 0 dB, release is 0 and saturation is off.
struct Setting {
    float threshold = 1.0f, release = 0.0f, saturation = 0.0f, ceiling = 1.0f;
};

// Release is turned into a sample count at the rate in force during this call, so its place
// relative to a rate change matters.
void apply(const Plugin& p, const Setting& s) {
    p.setParameter(0, s.threshold);
    p.setParameter(1, s.release);
    p.setParameter(2, s.saturation);
    p.setParameter(3, s.ceiling);
}

/** The limiter in double precision. releaseRate is the rate in force when Release was set,
 *  detectorRate the one of the last suspend. */
Stereo model(const Stereo& in, const Setting& s, double detectorRate, double releaseRate) {
    // Detector coefficient with a time constant of about 702 samples, or 16 ms, at 44100 Hz.
    const double c = std::exp(-62.83185308 / detectorRate);
    const double threshold = gainOfDb(s.threshold * 20.0 - 20.0);
    const double ceiling = gainOfDb(s.ceiling * 6.0 - 6.0);
    // The ceiling enters twice, here and in the final multiplication. With the ceiling at −6 dB
    // (0.5), a peak limited to the threshold reaches v = 0.5 and leaves at 0.25, while a clipped
    // sample has v = 1 and leaves at 0.5.
    const double makeUp = ceiling / threshold;
    const double releaseSamples = 2.5 * std::pow(s.release, 3.0) * releaseRate;
    // The gain doubles in releaseSamples frames. The 0 for release 0 is a placeholder, since the
    // gain then takes the target directly.
    const double rise = releaseSamples > 0.0 ? std::pow(2.0, 1.0 / releaseSamples) : 0.0;  // 6 dB per release time
    const double amount = s.saturation * 0.5;
    Stereo out(2, std::vector<float>(in[0].size()));
    double env = 0.0;
    double gain = 1.0;
    for (std::size_t i = 0; i < in[0].size(); ++i) {
        const double peak = std::max(std::fabs(in[0][i]), std::fabs(in[1][i]));
        env = (1.0 - c) * peak + c * env;
        // With a release above 0 the raw peak counts as well, so the level is at least the current
        // sample and the gain holds it at or below the threshold. At release 0 the smoothed level
        // alone decides, and fast peaks get through to the clipper.
        const double level = releaseSamples > 0.0 ? std::max(peak, std::sqrt(env)) : std::sqrt(env);
        const double target = level > threshold ? threshold / level : 1.0;
        // Reduction is immediate: the target wins whenever it is lower. The way back up is limited
        // to one rise factor per frame and stops at the target.
        gain = releaseSamples > 0.0 ? std::min(target, gain * rise) : target;
        for (std::size_t ch = 0; ch < 2; ++ch) {
            double v = std::clamp(gain * in[ch][i] * makeUp, -1.0, 1.0);
            // Dividing by the sine of the full amount keeps ±1 at ±1 while lifting what lies
            // between: at amount 0.5, v = 0.5 becomes sin(π/4) = 0.707. Amount 0 is skipped
            // because it would divide zero by zero.
            if (amount != 0.0) v = std::sin(M_PI * amount * v) / std::sin(M_PI * amount);
            out[ch][i] = static_cast<float>(ceiling * v);
        }
    }
    return out;
}

TEST(Tavisk, Identity) {
    auto p = loadPlugin("Tavisk");
    EXPECT_EQ(p->effectName(), "Tavisk");
    EXPECT_EQ(p->productString(), "Tavisk");
    EXPECT_EQ(p->vendorString(), "Veskar");
    EXPECT_EQ(p->vendorVersion(), 1000);
    EXPECT_EQ(p->category(), 1);
    EXPECT_EQ(p->uniqueId(), 0x54564B35);
    EXPECT_EQ(p->numInputs(), 2);
    EXPECT_EQ(p->numOutputs(), 2);
    EXPECT_EQ(p->numParams(), 4);
    EXPECT_EQ(p->numPrograms(), 1);
    EXPECT_EQ(p->programName(), "Default");
    EXPECT_EQ(p->flags(), 16);
    EXPECT_EQ(p->initialDelay(), 0);
}

TEST(Tavisk, ParameterTable) {
    auto p = loadPlugin("Tavisk");
    const char* names[] = {"Threshold", "Release", "Saturation", "Ceiling"};
    const char* labels[] = {"dB", "ms", "%", "dB"};
    const float defaults[] = {1.0f, 0.0f, 0.0f, 1.0f};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p->paramName(i), names[i]);
        EXPECT_EQ(p->paramLabel(i), labels[i]);
        EXPECT_EQ(p->getParameter(i), defaults[i]);
        // All four defaults print the same text because each stands for zero in its own unit: 0
        // dB, 0 ms, 0 % and 0 dB.
        EXPECT_EQ(p->paramDisplay(i), "0.000000");
    }
    struct Row {
        int32_t index;
        float raw;
        const char* text;
    };
    // Threshold is raw × 20 − 20 and Ceiling raw × 6 − 6, both in dB; Release is 2.5 s × raw³, so
    // 0.5 gives 2500 × 0.125 = 312.5 ms.
    const Row rows[] = {
        {0, 0.0f, "-20.0000"}, {0, 0.75f, "-5.00000"}, {1, 1.0f, "2500.000"}, {1, 0.5f, "312.5000"},
        {1, 0.2f, "20.00000"}, {2, 1.0f, "100.0000"}, {2, 0.3f, "30.00000"}, {3, 0.0f, "-6.00000"},
        {3, 0.5f, "-3.00000"},
    };
    for (const Row& r : rows) {
        p->setParameter(r.index, r.raw);
        EXPECT_EQ(p->paramDisplay(r.index), r.text) << r.index << " " << r.raw;
        EXPECT_EQ(p->getParameter(r.index), r.raw) << r.index << " " << r.raw;
    }
    for (int32_t bad : {4, -1}) {
        for (int32_t op : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            EXPECT_TRUE(leavesTextUntouched(*p, op, bad)) << op << " " << bad;
        }
        EXPECT_EQ(p->getParameter(bad), 0.0f);
        p->setParameter(bad, 0.9f);
    }
    // These are the last raw values the rows gave each index, so the writes to 4 and −1 must have
    // changed nothing.
    const float after[] = {0.75f, 0.2f, 0.3f, 0.5f};
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(p->getParameter(i), after[i]);
}

TEST(Tavisk, ReleaseKeepsItsSampleCountAcrossARateChange) {
    auto p = loadPlugin("Tavisk");
    p->setParameter(1, 1.0f);  // 110250 samples at 44.1 kHz
    p->setSampleRate(88200.0f);
    // The count of 110250 samples stays and lasts half as long at the doubled rate. Suspending
    // leaves it alone; setting Release again recounts it as 220500.
    EXPECT_EQ(p->paramDisplay(1), "1250.000");
    p->suspend();
    EXPECT_EQ(p->paramDisplay(1), "1250.000");
    p->setParameter(1, 1.0f);
    EXPECT_EQ(p->paramDisplay(1), "2500.000");
}

TEST(Tavisk, FollowsTheModel) {
    Stereo in = stressSignal(30000, 21);
    // An infinite sample would stay in the model's envelope for good, so non-finite samples are
    // zeroed here.
    for (auto& ch : in) {
        for (float& x : ch) {
            if (!std::isfinite(x)) x = 0.0f;
        }
    }
    const Setting settings[] = {
        {}, {0.0f, 0.2f, 0.0f, 1.0f}, {0.5f, 0.35f, 0.5f, 0.0f}, {0.6f, 0.0f, 1.0f, 0.4f}, {0.2f, 0.05f, 0.1f, 1.0f},
    };
    for (float rate : {44100.0f, 48000.0f}) {
        for (const Setting& s : settings) {
            auto p = loadPlugin("Tavisk", {rate, 512});
            p->suspend();
            apply(*p, s);
            const std::string what = std::to_string(rate) + " " + std::to_string(s.threshold) + " " +
                                     std::to_string(s.release) + " " + std::to_string(s.saturation);
            // An absolute tolerance is enough because the clipper and a ceiling of at most 1 keep
            // the output within ±1.
            expectNear(render(*p, in, 512), model(in, s, rate, rate), 5e-4, what);
        }
    }
}

TEST(Tavisk, SpikeOfFourComesOutAsOneThenTheGainDoubles) {
    auto p = loadPlugin("Tavisk");
    // releaseSamples = 2.5 × raw³ × 44100 = 100 frames per doubling.
    const float raw = static_cast<float>(std::cbrt(100.0 / (2.5 * 44100.0)));
    p->setParameter(1, raw);
    Stereo in = constant(2000, 0.0f, 0.0f);
    // The raw peak of 4 sets the gain to 1/4 in the same frame, and channel 1 shares it: −2 × 1/4
    // = −0.5. The smoothed level only reaches about 0.075, so from the next frame the target is 1
    // again and the release alone holds the gain down.
    in[0][500] = 4.0f;
    in[1][500] = -2.0f;
    for (std::size_t i = 501; i < 2000; ++i) in[0][i] = in[1][i] = 0.01f;
    const Stereo out = render(*p, in, 256);
    EXPECT_EQ(out[0][499], 0.0f);
    EXPECT_EQ(out[0][500], 1.0f);
    EXPECT_EQ(out[1][500], -0.5f);
    // One frame after the spike the gain has risen by a single step of 2^(1/100). It reaches 1/2
    // after 100 frames and 1 after 200.
    EXPECT_NEAR(out[0][501], 0.01 * 0.25 * std::pow(2.0, 0.01), 1e-7);
    EXPECT_NEAR(out[0][600], 0.01 * 0.5, 2e-7);
    EXPECT_NEAR(out[0][700], 0.01 * 1.0, 2e-7);
    EXPECT_EQ(out[0][900], 0.01f);  // back at the target of 1, no overshoot
}

TEST(Tavisk, ReleaseZeroClipsAndReleaseAboveZeroStaysUnderTheCeiling) {
    // Defaults: whatever the smoothed level allows passes unchanged, beyond ±1 it is clipped.
    auto p = loadPlugin("Tavisk");
    Stereo in = loudSignal(2, 4000, 22);
    for (auto& ch : in) {
        for (float& x : ch) x *= 1.2f;
    }
    const Stereo out = render(*p, in, 512);
    for (std::size_t c = 0; c < 2; ++c) {
        // Exact equality needs a gain of exactly 1, so the smoothed level has to stay at or below
        // the 0 dB threshold even where single samples go beyond ±1.
        for (std::size_t i = 0; i < in[c].size(); ++i) ASSERT_EQ(out[c][i], std::clamp(in[c][i], -1.0f, 1.0f)) << i;
    }

    // Ceiling −6 dB: at release 0 a clipped sample is exactly ±0.5; above 0 nothing exceeds 0.25
    // but for the rounding of thresholdGain / level (a unit in the last place).
    auto zero = loadPlugin("Tavisk");
    apply(*zero, {1.0f, 0.0f, 0.0f, 0.0f});
    // After 16 frames the smoothed level is about 0.26, under the threshold, so the gain is still
    // 1. Then 2.5 × 0.5 = 1.25 is clipped to 1 and the last multiplication gives 0.5.
    const Stereo clipped = render(*zero, constant(16, 2.5f, -3.0f), 16);
    EXPECT_EQ(clipped[0][15], 0.5f);
    EXPECT_EQ(clipped[1][15], -0.5f);
    Stereo hot = stressSignal(20000, 23);
    for (auto& ch : hot) {
        for (float& x : ch) x = std::isfinite(x) ? x * 50.0f : 0.0f;
    }
    // The make-up divides by the threshold, which cancels it for limited peaks, so one bound
    // serves all three thresholds.
    for (float threshold : {0.0f, 0.5f, 1.0f}) {
        auto q = loadPlugin("Tavisk");
        apply(*q, {threshold, 0.3f, 0.0f, 0.0f});
        for (const auto& ch : render(*q, hot, 300)) {
            for (float y : ch) ASSERT_LE(std::fabs(y), 0.25f * (1.0f + 2.5e-7f)) << threshold;
        }
        auto sat = loadPlugin("Tavisk");
        apply(*sat, {threshold, 0.3f, 1.0f, 0.0f});
        for (const auto& ch : render(*sat, hot, 300)) {
            // Full saturation lifts the limited 0.5 to 0.707 and the output to about 0.354. The
            // bound of 0.5 is the general one, from |v| ≤ 1 times the ceiling.
            for (float y : ch) ASSERT_LE(std::fabs(y), 0.5f) << threshold;
        }
    }
}

TEST(Tavisk, ThresholdRaisesQuietMaterial) {
    auto p = loadPlugin("Tavisk");
    p->setParameter(0, 0.0f);
    // Even once settled, 0.002 is detected at sqrt(0.002) = 0.045, under the threshold of 0.099,
    // so just the make-up of about 10.08 acts.
    const Stereo out = render(*p, constant(100, 0.001f, -0.002f), 100);
    EXPECT_NEAR(out[0][99], 0.001 / 0.099212565, 1e-7);
    EXPECT_NEAR(out[1][99], -0.002 / 0.099212565, 1e-7);
}

TEST(Tavisk, HostContract) {
    // Release, saturation and ceiling are all away from their defaults, so the shared checks run
    // with gain memory, waveshaping and output scaling at work.
    const auto configure = [](const Plugin& p) { apply(p, {0.3f, 0.25f, 0.6f, 0.7f}); };
    checkAccumulation("Tavisk", configure);
    checkEntriesAndBlocks("Tavisk", configure);
    checkEmptyBlocks("Tavisk", configure);
    checkSuspendMidStream("Tavisk", configure);
}

// The model begins each call with an empty envelope and gain 1, so the plug-in must also drop its
// state at suspend and at resume. Suspend moves just the detector to the new rate; resume recounts
// Release as well.
TEST(Tavisk, RateChangeTakesEffectAtSuspendAndSwitchOn) {
    Stereo in = loudSignal(2, 8000, 24);
    const Setting s{0.2f, 0.3f, 0.0f, 1.0f};
    auto p = loadPlugin("Tavisk");
    apply(*p, s);  // release counted at 44.1 kHz
    p->setSampleRate(96000.0f);
    expectNear(render(*p, in, 512), model(in, s, 44100.0, 44100.0), 5e-4, "rate changed, no suspend");
    p->suspend();
    expectNear(render(*p, in, 512), model(in, s, 96000.0, 44100.0), 5e-4, "after suspend");
    p->resume();
    expectNear(render(*p, in, 512), model(in, s, 96000.0, 96000.0), 5e-4, "switched on at the new rate");
    apply(*p, s);
    p->suspend();
    expectNear(render(*p, in, 512), model(in, s, 96000.0, 96000.0), 5e-4, "release set again");
}

TEST(Tavisk, RecoversFromNonFiniteSamples) {
    // At release 0 the envelope is the one value carried between frames; above 0 the gain is
    // carried too, so both kinds of state have to recover.
    for (const Setting& s : {Setting{0.2f, 0.0f, 0.0f, 1.0f}, Setting{0.2f, 0.3f, 0.5f, 0.8f}}) {
        checkRecovery("Tavisk", [&](const Plugin& p) { apply(p, s); });
    }
}

TEST(Tavisk, LoopMatchesTheReference) {
    using namespace veskar::tavisk;
    const Stereo signal = stressSignal(12000, 25);
    const Stereo recovery = recoverySignal(12000, 26);
    // Release 0.2953 (2840 frames per 6 dB): its steps take the one-instruction estimate, which
    // misses one in 4000 of them there, more than at any other release near it.
    const Setting settings[] = {
        {}, {0.4f, 0.2f, 0.5f, 0.2f}, {0.0f, 1.0f, 1.0f, 1.0f}, {0.9f, 0.0f, 0.02f, 0.0f}, {0.1f, 0.001f, 1.7f, 0.5f},
        {0.0f, 0.2953f, 0.5f, 1.0f},
    };
    // Two rows lie at odd extremes. Release 0.001 is about 0.00011 samples, a rise of roughly
    // 2^9070 per frame that no float can hold, and saturation 1.7 goes beyond the normal range of
    // 0 to 1.
    for (const Setting& s : settings) {
        Settings params;
        params.set(kThreshold, s.threshold, 44100.0f);
        params.set(kRelease, s.release, 44100.0f);
        params.set(kSaturation, s.saturation, 44100.0f);
        params.set(kCeiling, s.ceiling, 44100.0f);
        // Every loop owns a copy of the settings and a reset state, which the mutable lambda
        // carries from block to block.
        auto makeLoop = [&](bool reference, veskar::Build build) {
            State state;
            state.reset(44100.0f);
            state.build = build;
            return Loop([params, state, reference](bool acc, const float* a, const float* b, float* o0, float* o1,
                                                   int32_t n) mutable {
                if (reference) {
                    acc ? processReference<veskar::Output::Accumulate>(params, state, a, b, o0, o1, n)
                        : processReference<veskar::Output::Replace>(params, state, a, b, o0, o1, n);
                } else {
                    acc ? process<veskar::Output::Accumulate>(params, state, a, b, o0, o1, n) : process<veskar::Output::Replace>(params, state, a, b, o0, o1, n);
                }
            });
        };
        for (veskar::Build build : availableBuilds()) {
            // A factory is passed instead of a pair, so each comparison can begin with unused
            // state. The reference stays on the portable build.
            compareWithReference([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); }, signal,
                                 buildName(build) + " " +
                             "release " + std::to_string(s.release) + " saturation " + std::to_string(s.saturation));
            compareWithReference([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); },
                                 recovery, buildName(build) + " recovery, release " + std::to_string(s.release));
            for (const auto& [steadyName, steady] : steadySignals()) {
                compareAfterSilence([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); },
                                    steady, steadyName + " " + buildName(build) + " " +
                             "release " + std::to_string(s.release) + " saturation " + std::to_string(s.saturation));
            }
        }
    }
}

TEST(TaviskConcurrency, ParametersMovingDuringBlocks) {
    auto p = loadPlugin("Tavisk");
    runWhileParametersMove(*p, [](const Stereo& in, const Stereo& out) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                if (std::isfinite(in[c][i])) {
                    // The clipper holds the signal to ±1, saturation between 0 and 1 keeps it
                    // there, and the ceiling is at most 1. The bound therefore holds for any mix
                    // of old and new settings within a block.
                    ASSERT_LE(std::fabs(out[c][i]), 1.0f) << i;
                }
            }
        }
    });
}

}  // namespace
