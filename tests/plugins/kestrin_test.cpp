// Kestrin through its binary interface, checked against a small double-precision model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "../../plugins/kestrin/kestrin_dsp.h"
#include "dynamics_support.h"
#include "harness.h"

namespace {

using namespace veskar::test;
using veskar::host::Plugin;

// 6 dB per doubling, written independently of the plug-in's constant.
double gainOfDb(double db) { return std::pow(2.0, db / 6.0); }

// Values are the raw 0..1 parameters a host sets, not decibels. The defaults equal those the
// plug-in loads with, so {} means threshold 0 dB, ceiling 0 dB and no saturation.
struct Setting {
    float threshold = 1.0f, ceiling = 1.0f, saturation = 0.0f;
};

// The indices follow the order in ParameterTable: 0 threshold, 1 ceiling, 2 saturation.
void apply(const Plugin& p, const Setting& s) {
    p.setParameter(0, s.threshold);
    p.setParameter(1, s.ceiling);
    p.setParameter(2, s.saturation);
}

/** The limiter in double precision: divide by max(sqrt(smoothed peak), threshold), clip,
 *  saturate, scale by the ceiling. */
Stereo model(const Stereo& in, const Setting& s, double rate) {
    // Per-frame decay of the envelope. At 44100 Hz c is about 0.99887, a time constant of some 883
    // frames; at 96000 Hz it is about 1921 frames, so the smoothing time in seconds does not
    // depend on the rate.
    const double c = std::exp(-49.96833359078612 / rate);
    // Raw 0..1 maps to -20..0 dB: 0 gives about 0.099, 0.5 about 0.315 and 1 gives 1.
    const double threshold = gainOfDb(s.threshold * 20.0 - 20.0);
    // Raw 0..1 maps to -6..0 dB, a factor from 0.5 to 1.
    const double ceiling = gainOfDb(s.ceiling * 6.0 - 6.0);
    const double amount = s.saturation * 0.5;
    Stereo out(2, std::vector<float>(in[0].size()));
    double env = 0.0;
    for (std::size_t i = 0; i < in[0].size(); ++i) {
        // One envelope follows the louder channel, so both channels share a divisor and the stereo
        // balance holds until the clip. It is updated before the division, so a frame already
        // counts towards its own gain.
        env = (1.0 - c) * std::max(std::fabs(in[0][i]), std::fabs(in[1][i])) + c * env;
        const double divisor = std::max(std::sqrt(env), threshold);
        for (int ch = 0; ch < 2; ++ch) {
            double v = std::clamp(in[static_cast<std::size_t>(ch)][i] / divisor, -1.0, 1.0);
            // Dividing by the sine at full scale keeps ±1 at ±1 whatever the amount, while smaller
            // values rise: with amount 0.5, v = 0.5 becomes 0.707. An amount of 0 would give 0/0,
            // hence the test.
            if (amount != 0.0) v = std::sin(M_PI * amount * v) / std::sin(M_PI * amount);
            out[static_cast<std::size_t>(ch)][i] = static_cast<float>(ceiling * v);
        }
    }
    return out;
}

TEST(Kestrin, Identity) {
    auto p = loadPlugin("Kestrin");
    EXPECT_EQ(p->effectName(), "Kestrin");
    EXPECT_EQ(p->productString(), "Kestrin");
    EXPECT_EQ(p->vendorString(), "Veskar");
    EXPECT_EQ(p->vendorVersion(), 1000);
    EXPECT_EQ(p->category(), 1);
    EXPECT_EQ(p->uniqueId(), 0x54564B34);
    EXPECT_EQ(p->numInputs(), 2);
    EXPECT_EQ(p->numOutputs(), 2);
    EXPECT_EQ(p->numParams(), 3);
    EXPECT_EQ(p->numPrograms(), 1);
    EXPECT_EQ(p->programName(), "Default");
    EXPECT_EQ(p->flags(), 16);
    EXPECT_EQ(p->initialDelay(), 0);
}

// Display texts are compared character for character; each one expected here is eight characters
// long, sign and point included.
TEST(Kestrin, ParameterTable) {
    auto p = loadPlugin("Kestrin");
    const char* names[] = {"Threshold", "Out Ceiling", "Saturation"};
    const char* labels[] = {"dB", "dB", "%"};
    const float defaults[] = {1.0f, 1.0f, 0.0f};
    const char* defaultTexts[] = {"0.000000", "0.000000", "0.000000"};
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p->paramName(i), names[i]);
        EXPECT_EQ(p->paramLabel(i), labels[i]);
        EXPECT_EQ(p->getParameter(i), defaults[i]);
        EXPECT_EQ(p->paramDisplay(i), defaultTexts[i]);
    }
    struct Row {
        int32_t index;
        float raw;
        const char* text;
        float readBack;
    };
    // Order matters: the last row for each index leaves the values 0.5, 0.5 and 0 that the end of
    // the test expects.
    const Row rows[] = {
        {0, 0.0f, "-20.0000", 0.0f},   {0, 0.5f, "-10.0000", 0.5f},  {1, 0.0f, "-6.00000", 0.0f},
        {1, 0.5f, "-3.00000", 0.5f},   {2, 1.0f, "100.0000", 1.0f},  {2, 0.5f, "50.00000", 0.5f},
        {2, 0.3f, "30.00000", 0.3f},   {2, 0.0f, "0.000000", 0.0f},
    };
    for (const Row& r : rows) {
        p->setParameter(r.index, r.raw);
        EXPECT_EQ(p->paramDisplay(r.index), r.text) << r.index << " " << r.raw;
        EXPECT_EQ(p->getParameter(r.index), r.readBack) << r.index << " " << r.raw;
    }
    // Just past the end, negative and far out. Such an index must leave the host's text buffer
    // alone, read as 0 and ignore writes.
    for (int32_t bad : {3, -1, 1000}) {
        for (int32_t op : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            EXPECT_TRUE(leavesTextUntouched(*p, op, bad)) << op << " " << bad;
        }
        EXPECT_EQ(p->getParameter(bad), 0.0f);
        p->setParameter(bad, 0.123f);
    }
    // If one of the 0.123 writes above had landed on a real parameter, it would show here.
    EXPECT_EQ(p->getParameter(0), 0.5f);
    EXPECT_EQ(p->getParameter(1), 0.5f);
    EXPECT_EQ(p->getParameter(2), 0.0f);
}

TEST(Kestrin, FollowsTheModel) {
    const Stereo in = stressSignal(30000, 9);
    // The model has no guard for bad samples: one infinity would stay in its envelope for the rest
    // of the signal. Both sides therefore get the same input with zeros in those places.
    Stereo finite = in;
    for (auto& ch : finite) {
        for (float& x : ch) {
            if (!std::isfinite(x)) x = 0.0f;
        }
    }
    const Setting settings[] = {{}, {0.4f, 1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}, {0.7f, 0.3f, 0.0f}, {0.0f, 1.0f, 0.05f}};
    for (float rate : {44100.0f, 96000.0f}) {
        for (const Setting& s : settings) {
            auto p = loadPlugin("Kestrin", {rate, 512});
            p->suspend();
            apply(*p, s);
            p->resume();
            const std::string what = std::to_string(rate) + " " + std::to_string(s.threshold) + " " +
                                     std::to_string(s.ceiling) + " " + std::to_string(s.saturation);
            expectNear(render(*p, finite, 512), model(finite, s, rate), 2e-4, what);
        }
    }
}

// With a constant peak p the envelope settles at p, so the output is p / max(sqrt(p), threshold).
// The two branches meet at p = threshold squared: for raw 0.5 that is about 0.099, so 0.05 gives
// 0.05 / 0.315 = 0.159 and 0.2 gives sqrt(0.2) = 0.447.
TEST(Kestrin, SteadyStateIsPOverThresholdOrSquareRoot) {
    for (float raw : {0.0f, 0.3f, 0.5f, 0.8f, 1.0f}) {
        const double threshold = gainOfDb(raw * 20.0 - 20.0);
        for (double level : {0.002, 0.009, 0.05, 0.2, 0.5, 0.9, 1.0, 1.6}) {
            auto p = loadPlugin("Kestrin");
            p->setParameter(0, raw);
            const float x = static_cast<float>(level);
            // A square wave of amplitude p has a constant peak.
            Stereo in = constant(40000, x, -x);
            // The channels stay opposite in sign and flip each frame, so the larger magnitude is x
            // on every frame. 40000 frames are about 45 time constants at 44100 Hz, ample for the
            // envelope to settle.
            for (std::size_t i = 1; i < in[0].size(); i += 2) {
                in[0][i] = -x;
                in[1][i] = x;
            }
            const Stereo out = render(*p, in, 1024);
            const double want = std::min(1.0, level <= threshold * threshold ? level / threshold : std::sqrt(level));
            // The tolerance grows with the gain: level 0.002 at raw 0 is raised about tenfold,
            // which allows 3e-4.
            EXPECT_NEAR(std::fabs(out[0].back()), want, 3e-5 * std::max(1.0, want / level)) << raw << " " << level;
            EXPECT_EQ(std::fabs(out[0].back()), std::fabs(out[1].back()));
            // From level 1 up the quotient is at least 1, because the threshold never exceeds 1,
            // so the clip makes the result exact.
            if (level >= 1.0) {
                EXPECT_EQ(std::fabs(out[0].back()), 1.0f) << raw;
            }
        }
    }
}

TEST(Kestrin, NeverExceedsTheCeiling) {
    Stereo in = stressSignal(20000, 2);
    for (auto& ch : in) {
        // Non-finite samples become a huge but finite value, so the bound must hold for every
        // output sample.
        for (float& x : ch) x = std::isfinite(x) ? x * 100.0f : 3.0e38f;
    }
    for (float ceiling : {0.0f, 0.37f, 1.0f}) {
        for (float saturation : {0.0f, 0.6f, 1.0f}) {
            auto p = loadPlugin("Kestrin");
            apply(*p, {0.0f, ceiling, saturation});
            // The same 6 dB per doubling in exponential form: ceiling 0 gives exp(-0.693) = 0.5.
            // The comparison below has no tolerance.
            const float bound = static_cast<float>(std::exp((ceiling * 6.0 - 6.0) * 0.11552453));
            for (const auto& ch : render(*p, in, 256)) {
                for (float y : ch) ASSERT_LE(std::fabs(y), bound) << ceiling << " " << saturation;
            }
        }
    }
    // Driven to the clip the output is exactly the ceiling.
    auto p = loadPlugin("Kestrin");
    apply(*p, {0.0f, 0.0f, 0.0f});
    // After eight frames the envelope is only about 0.008, its root 0.09 is still under the
    // threshold of 0.099, and 0.9 / 0.099 is far into the clip.
    const Stereo out = render(*p, constant(8, 0.9f, -0.9f), 8);
    EXPECT_EQ(out[0][7], 0.5f);
    EXPECT_EQ(out[1][7], -0.5f);
}

TEST(Kestrin, SpikeAfterSilenceIsClipped) {
    auto p = loadPlugin("Kestrin");
    p->setParameter(0, 0.5f);  // −10 dB: quiet material is raised by about 3.17
    Stereo in = constant(2000, 0.0f, 0.0f);
    in[0][1000] = 0.8f;
    in[1][1000] = 0.02f;
    in[0][1001] = 0.05f;
    const Stereo out = render(*p, in, 512);
    EXPECT_EQ(out[0][999], 0.0f);
    EXPECT_EQ(out[0][1000], 1.0f);  // 0.8 / 0.315 is clipped
    // The spike lifts the envelope to about 0.0009, whose root 0.03 is well below 0.315. The
    // threshold stays the divisor, so the loud left sample does not duck the right one.
    const double threshold = gainOfDb(-10.0);
    EXPECT_NEAR(out[1][1000], 0.02 / threshold, 1e-6);
    EXPECT_NEAR(out[0][1001], 0.05 / threshold, 1e-6);  // the envelope rose by only (1 − c) × 0.8
}

TEST(Kestrin, HostContract) {
    // All three values differ from the defaults, so gain, saturation and ceiling all take part in
    // these checks.
    const auto configure = [](const Plugin& p) { apply(p, {0.2f, 0.8f, 0.6f}); };
    checkAccumulation("Kestrin", configure);
    checkEntriesAndBlocks("Kestrin", configure);
    checkEmptyBlocks("Kestrin", configure);
}

TEST(Kestrin, SuspendClearsTheEnvelopeAndTakesTheNewRate) {
    const Stereo in = loudSignal(2, 8000, 10);
    // The lowest threshold lets the envelope set the gain from about 0.0098 up, so a wrong rate or
    // leftover envelope shows in the output.
    const Setting s{0.0f, 1.0f, 0.0f};

    checkSuspendMidStream("Kestrin", [&](const Plugin& q) { apply(q, s); });

    // A rate change alone keeps the detector at the old rate; the next suspend takes the new one.
    auto moved = loadPlugin("Kestrin");
    apply(*moved, s);
    moved->setSampleRate(96000.0f);
    expectNear(render(*moved, in, 512), model(in, s, 44100.0), 2e-4, "rate changed, no suspend");
    // The render above left the envelope raised, while the model starts from 0; the suspend must
    // clear it as well as adopt 96 kHz.
    moved->suspend();
    moved->resume();
    expectNear(render(*moved, in, 512), model(in, s, 96000.0), 2e-4, "after suspend at 96 kHz");
}

TEST(Kestrin, RecoversFromNonFiniteSamples) {
    // Once without the sine stage and once with it.
    for (float saturation : {0.0f, 0.5f}) {
        checkRecovery("Kestrin", [&](const Plugin& p) { apply(p, {0.2f, 1.0f, saturation}); });
    }
}

TEST(Kestrin, LoopMatchesTheReference) {
    using namespace veskar::kestrin;
    const Stereo signal = stressSignal(12000, 13);
    // The last saturation, 1.7, lies beyond the 0..1 used elsewhere; here the two loops need only
    // agree with each other.
    const Setting settings[] = {{}, {0.4f, 0.2f, 0.5f}, {0.0f, 1.0f, 1.0f}, {0.9f, 0.0f, 0.02f}, {0.1f, 0.5f, 1.7f}};
    for (const Setting& s : settings) {
        Settings params;
        params.set(kThreshold, s.threshold);
        params.set(kCeiling, s.ceiling);
        params.set(kSaturation, s.saturation);
        auto makeLoop = [&](bool reference, veskar::Build build) {
            State state;
            state.reset(44100.0f);
            state.build = build;
            // State is captured by value and the lambda is mutable, so each loop owns its envelope
            // and carries it from block to block without touching its partner's.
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
            // The lambda builds a new pair for each frame count and mode, so no run inherits an
            // envelope from the one before.
            compareWithReference([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); }, signal,
                                 "saturation " + std::to_string(s.saturation) + " " + buildName(build));
            for (const auto& [steadyName, steady] : steadySignals()) {
                compareAfterSilence([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); },
                                    steady, steadyName + " " + "saturation " + std::to_string(s.saturation) + " " + buildName(build));
            }
        }
    }
}

TEST(KestrinConcurrency, ParametersMovingDuringBlocks) {
    auto p = loadPlugin("Kestrin");
    runWhileParametersMove(*p, [](const Stereo& in, const Stereo& out) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                // Only the output at a bad input sample is exempt. Elsewhere 1.0 holds for any mix
                // of old and new values, since raw values in 0..1 keep the ceiling at or below 0
                // dB.
                if (std::isfinite(in[c][i])) {
                    ASSERT_LE(std::fabs(out[c][i]), 1.0f) << i;
                }
            }
        }
    });
}

}  // namespace
