// Sorvel through its binary interface, checked against hand-derived values and a small
// double-precision model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "../../plugins/sorvel/sorvel_dsp.h"
#include "dynamics_support.h"
#include "harness.h"

namespace {

using namespace veskar::test;
using veskar::host::Plugin;

// Six decibels count as an exact doubling here, not 20·log10(2) ≈ 6.02, so −30 dB is exactly 2^-5
// = 1/32. The hand-derived values below rest on this.
double gainOfDb(double db) { return std::pow(2.0, db / 6.0); }

// The threshold curve is 90 × raw^(1/4) − 90, so the fourth root of 16/81 is 2/3 and the result is
// 60 − 90 = −30 dB.
constexpr float kMinus30 = 16.0f / 81.0f;  // Threshold raw for −30 dB: (60 / 90)^4
// The slope is 1 − sqrt(raw): sqrt(0.5625) = 0.75 leaves 0.25 dB out per dB in, which is a ratio
// of 4:1.
constexpr float kFourToOne = 0.5625f;      // Ratio raw for slope 0.25

// The fields stand in parameter index order, which both the brace initialisers and apply() rely
// on. The defaults match those checked in ParameterTable, so an empty {} is the plug-in's initial
// setting.
struct Setting {
    float threshold = 1.0f, ratio = 0.0f, attack = 0.37606031f, release = 0.43088692f, makeUp = 0.0f,
          output = 0.125f;
};

// Attack and Release become sample counts at the rate in force when they are set, so calling this
// before or after a rate change gives different times.
void apply(const Plugin& p, const Setting& s) {
    const float values[] = {s.threshold, s.ratio, s.attack, s.release, s.makeUp, s.output};
    for (int32_t i = 0; i < 6; ++i) p.setParameter(i, values[i]);
}

/** The compressor in double precision: detector rate of the last suspend, and the rate at
 *  which the time parameters were set. */
Stereo model(const Stereo& in, const Setting& s, double detectorRate, double paramRate) {
    // One-pole coefficient of the level detector. At 44100 Hz it is about 0.99887, a time constant
    // of roughly 883 samples or 20 ms. It follows the detector rate, while the times below follow
    // paramRate, so the two can differ after a rate change.
    const double c = std::exp(-49.96833359078612 / detectorRate);
    // Raw 1 would give 0 dB; the cap at −0.1 keeps the threshold negative. The attack and release
    // steps are fractions of this value, so at 0 dB both factors would be 1 and the gain could not
    // move.
    const double thresholdDb = std::min(90.0 * std::pow(s.threshold, 0.25) - 90.0, -0.1);
    const double threshold = gainOfDb(thresholdDb);
    // Raw 0 gives slope 1 (no compression) and raw 1 gives slope 0 (the level is held at the
    // threshold). Above 1 the slope turns negative; below 0 it is NaN.
    const double slope = 1.0 - std::sqrt(s.ratio);
    // The default 0.37606031 raised to the fourth is 0.02 s, or 882 samples at 44100 Hz. Release
    // below works alike: 2.5 × 0.43088692³ = 0.2 s, or 8820 samples.
    const double attackSamples = std::pow(s.attack, 4.0) * paramRate;
    const double releaseSamples = 2.5 * std::pow(s.release, 3.0) * paramRate;
    // In one attack (release) time the gain may fall (rise) by |thresholdDb|.
    const double fall = attackSamples > 0.0 ? gainOfDb(thresholdDb / attackSamples) : 0.0;
    // With release 0 the infinite factor makes std::min below pick the target at once, just as the
    // fall factor of 0 does for attack 0. The gain stays above zero, so the product is infinity
    // and not NaN.
    const double rise = releaseSamples > 0.0 ? gainOfDb(-thresholdDb / releaseSamples) : HUGE_VAL;
    // Output raw 0.125 is unity, since 8 × 0.125 = 1. Make-up counts as on once its rounded-up
    // value is non-zero, so 0.3 switches it on and −0.5 does not. It undoes the reduction at full
    // scale: −30 dB at slope 0.25 loses 22.5 dB, so the signal is multiplied by 2^3.75.
    const double factor = 8.0 * s.output / (std::ceil(s.makeUp) != 0.0 ? gainOfDb(thresholdDb * (1.0 - slope)) : 1.0);
    Stereo out(2, std::vector<float>(in[0].size()));
    double env = 0.0;
    double gain = 1.0;
    for (std::size_t i = 0; i < in[0].size(); ++i) {
        // The louder channel drives one shared envelope, so both channels get the same gain and
        // the stereo balance is kept. The envelope smooths the absolute value and the root is
        // taken afterwards, which is why a constant 0.25 reads as level 0.5.
        env = (1.0 - c) * std::max(std::fabs(in[0][i]), std::fabs(in[1][i])) + c * env;
        const double level = std::sqrt(env);
        // Above the threshold the excess is raised to the slope, and dividing by the level turns
        // the wanted level into a gain. Silence takes the other branch, so there is no division by
        // zero.
        const double target = level > threshold ? threshold * std::pow(level / threshold, slope) / level : 1.0;
        // The gain moves by a constant factor per frame, which is linear in dB, and stops at the
        // target instead of overshooting it.
        gain = gain > target ? std::max(gain * fall, target) : std::min(gain * rise, target);
        for (std::size_t ch = 0; ch < 2; ++ch) out[ch][i] = static_cast<float>(gain * in[ch][i] * factor);
    }
    return out;
}

// The tolerance is absolute for values up to 1 and relative above. Make-up can bring outputs far
// over 1: at −90 dB and ratio raw 0.8 it adds about 80 dB. A failed ASSERT_NEAR leaves this helper
// only, and the calling test goes on.
void expectNearRelative(const Stereo& got, const Stereo& want, double tolerance, const std::string& what) {
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < got[c].size(); ++i) {
            ASSERT_NEAR(got[c][i], want[c][i], tolerance * std::max(1.0, std::fabs(static_cast<double>(want[c][i]))))
                << what << " channel " << c << " frame " << i;
        }
    }
}

TEST(Sorvel, Identity) {
    auto p = loadPlugin("Sorvel");
    EXPECT_EQ(p->effectName(), "Sorvel");
    EXPECT_EQ(p->productString(), "Sorvel");
    EXPECT_EQ(p->vendorString(), "Veskar");
    EXPECT_EQ(p->vendorVersion(), 1000);
    EXPECT_EQ(p->category(), 1);
    // Hosts store this ID in their projects to find the plug-in again, so changing it would cut
    // existing projects off from it.
    EXPECT_EQ(p->uniqueId(), 0x524E5453);
    EXPECT_EQ(p->numInputs(), 2);
    EXPECT_EQ(p->numOutputs(), 2);
    EXPECT_EQ(p->numParams(), 6);
    EXPECT_EQ(p->numPrograms(), 1);
    EXPECT_EQ(p->programName(), "Default");
    EXPECT_EQ(p->flags(), 16);
    EXPECT_EQ(p->initialDelay(), 0);
}

TEST(Sorvel, ParameterTable) {
    auto p = loadPlugin("Sorvel");
    const char* names[] = {"Threshold", "Ratio", "Attack", "Release", "Make-Up", "Output"};
    const char* labels[] = {"dB", ":1", "ms", "ms", "Mode", "dB"};
    const float defaults[] = {1.0f, 0.0f, 0.37606031f, 0.43088692f, 0.0f, 0.125f};
    const char* texts[] = {"-0.10000", "1.000000", "20.00000", "200.0000", "OFF", "0.000000"};
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(p->paramName(i), names[i]);
        EXPECT_EQ(p->paramLabel(i), labels[i]);
        EXPECT_EQ(p->getParameter(i), defaults[i]);
        EXPECT_EQ(p->paramDisplay(i), texts[i]);
    }
    struct Row {
        // The read-back is kept apart from the raw value because Make-Up returns its value rounded
        // up: 0.3 reads back as 1 and 1.5 as 2. The value 2 is neither ON nor OFF and leaves the
        // host's text alone.
        int32_t index;
        float raw;
        const char* text;  // nullptr: the host's text stays untouched
        float readBack;
    };
    // Threshold 1.5 shows the capped −0.1 dB yet reads back as 1.5, so the cap acts on the derived
    // value and not on the stored one. Ratio 0.75 gives slope 1 − 0.866025 = 0.133975, whose
    // inverse is 7.464101. Output 0.25 is 8 × 0.25 = 2, or 6 dB; its row comes last because the
    // final check of this test reads it.
    const Row rows[] = {
        {0, 0.0f, "-90.0000", 0.0f},     {0, kMinus30, "-30.0000", kMinus30}, {0, 1.5f, "-0.10000", 1.5f},
        {1, 1.0f, "oo", 1.0f},           {1, kFourToOne, "4.000000", kFourToOne}, {1, 0.75f, "7.464101", 0.75f},
        {2, 0.0f, "0.000000", 0.0f},     {2, 1.0f, "1000.000", 1.0f},         {3, 0.0f, "0.000000", 0.0f},
        {3, 1.0f, "2500.000", 1.0f},     {4, 0.3f, "ON", 1.0f},               {4, 0.0f, "OFF", 0.0f},
        {4, 1.0f, "ON", 1.0f},           {4, -0.5f, "OFF", -0.0f},            {4, 1.5f, nullptr, 2.0f},
        {5, 0.0f, "-oo", 0.0f},          {5, 1.0f, "18.00000", 1.0f},         {5, 0.25f, "6.000000", 0.25f},
    };
    for (const Row& r : rows) {
        p->setParameter(r.index, r.raw);
        if (r.text != nullptr) {
            EXPECT_EQ(p->paramDisplay(r.index), r.text) << r.index << " " << r.raw;
        } else {
            EXPECT_TRUE(leavesTextUntouched(*p, vst::effGetParamDisplay, r.index)) << r.index << " " << r.raw;
        }
        // Bits are compared because −0.5 rounds up to negative zero, which an ordinary comparison
        // could not tell from 0.
        EXPECT_TRUE(sameBits(p->getParameter(r.index), r.readBack)) << r.index << " " << r.raw;
    }
    // These are the indices just past either end of the table.
    for (int32_t bad : {6, -1}) {
        for (int32_t op : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            EXPECT_TRUE(leavesTextUntouched(*p, op, bad)) << op << " " << bad;
        }
        EXPECT_EQ(p->getParameter(bad), 0.0f);
        p->setParameter(bad, 0.9f);
    }
    // The write to index 6 must not have reached its neighbour, which still holds the 0.25 from
    // the last row.
    EXPECT_EQ(p->getParameter(5), 0.25f);
}

// Times are kept as sample counts, so a new rate alone changes the milliseconds shown: 882 samples
// at 88200 Hz are 10 ms. Suspending does not recount them; setting the same raw value again does,
// giving 1764 samples and 20 ms.
TEST(Sorvel, TimesKeepTheirSampleCountsAcrossARateChange) {
    auto p = loadPlugin("Sorvel");
    p->setSampleRate(88200.0f);
    EXPECT_EQ(p->paramDisplay(2), "10.00000");  // 882 samples from construction
    EXPECT_EQ(p->paramDisplay(3), "100.0000");
    p->suspend();
    EXPECT_EQ(p->paramDisplay(2), "10.00000");
    p->setParameter(2, 0.37606031f);
    p->setParameter(3, 0.43088692f);
    EXPECT_EQ(p->paramDisplay(2), "20.00000");
    EXPECT_EQ(p->paramDisplay(3), "199.9999");  // 2.5 × raw³ × 88200 is a hair under 17640
}

TEST(Sorvel, FourToOneBelowMinus30SettlesOnTheRatioLine) {
    // A constant 0.25 is detected at sqrt(0.25) = 0.5, 24 dB above the −30 dB threshold; 4:1
    // leaves 6 dB of it: the target gain is 2^-5 × 2 / 0.5 = 1/8, so 0.25 comes out as 1/32.
    Setting s;
    s.threshold = kMinus30;
    s.ratio = kFourToOne;
    auto p = loadPlugin("Sorvel");
    apply(*p, s);
    // Long enough to settle: the detector's time constant is about 883 samples, and the 18 dB fall
    // to a gain of 1/8 takes around 530 samples at 30 dB per 882.
    const Stereo out = render(*p, constant(60000, 0.25f, -0.25f), 1000);
    EXPECT_NEAR(out[0].back(), 1.0 / 32.0, 2e-6);
    EXPECT_NEAR(out[1].back(), -1.0 / 32.0, 2e-6);

    // Make-up on gives back the 22.5 dB the curve takes at full scale (30 dB × 3/4): × 2^3.75.
    s.makeUp = 1.0f;
    // Each setting gets a new instance, so no envelope or gain carries over from the case before.
    auto q = loadPlugin("Sorvel");
    apply(*q, s);
    EXPECT_NEAR(render(*q, constant(60000, 0.25f, -0.25f), 1000)[0].back(), std::pow(2.0, 3.75) / 32.0, 3e-5);
    // Below the threshold only the make-up acts: −30 dB and slope 0.5 give +15 dB.
    s.ratio = 0.25f;
    // The input 1e-4 is detected at sqrt(1e-4) = 0.01, which lies under the threshold of 1/32, so
    // the gain stays at 1.
    auto quiet = loadPlugin("Sorvel");
    apply(*quiet, s);
    EXPECT_NEAR(render(*quiet, constant(500, 1e-4f, 0.0f), 500)[0].back(), 1e-4 * std::pow(2.0, 2.5), 1e-9);
    // With ratio 1:1 make-up adds nothing.
    s.ratio = 0.0f;
    // The input 0.3 is detected far above the threshold, but slope 1 makes the target 1. Exact
    // equality then demands that gain, make-up and output factor multiply to exactly 1.
    auto unity = loadPlugin("Sorvel");
    apply(*unity, s);
    EXPECT_EQ(render(*unity, constant(500, 0.3f, 0.0f), 500)[0].back(), 0.3f);
}

TEST(Sorvel, InfiniteRatioHoldsTheLevelAtTheThreshold) {
    Setting s;
    s.threshold = kMinus30;
    s.ratio = 1.0f;
    auto p = loadPlugin("Sorvel");
    apply(*p, s);
    // Detected level sqrt(0.36) = 0.6 is held at 2^-5: gain 2^-5 / 0.6.
    const Stereo out = render(*p, constant(60000, 0.36f, 0.1f), 1000);
    // Slope 0 brings the output level to the threshold. Channel 1 has the smaller input and still
    // gets the gain that channel 0 calls for, because the detector takes the larger of the two.
    EXPECT_NEAR(out[0].back(), 0.36 / 32.0 / 0.6, 2e-6);
    EXPECT_NEAR(out[1].back(), 0.1 / 32.0 / 0.6, 2e-6);
}

TEST(Sorvel, FollowsTheModel) {
    Stereo in = stressSignal(40000, 31);
    // The model has no recovery: an infinite sample would keep its envelope infinite for good.
    // Such samples are zeroed here and covered by RecoversFromNonFiniteSamples instead.
    for (auto& ch : in) {
        for (float& x : ch) {
            if (!std::isfinite(x)) x = 0.0f;
        }
    }
    const Setting settings[] = {
        {},
        {kMinus30, kFourToOne, 0.37606031f, 0.43088692f, 0.0f, 0.125f},
        {0.3f, 1.0f, 0.0f, 0.2f, 1.0f, 0.1f},          // attack 0
        {0.5f, 0.4f, 0.3f, 0.0f, 0.0f, 0.125f},        // release 0
        {0.0f, 0.8f, 0.5f, 0.6f, 1.0f, 0.05f},         // −90 dB
        {0.7f, 0.1f, 0.2f, 0.25f, 1.0f, 0.2f},
    };
    for (float rate : {44100.0f, 48000.0f}) {
        for (const Setting& s : settings) {
            auto p = loadPlugin("Sorvel", {rate, 512});
            // Suspending before the settings go in puts the detector at this rate, and apply()
            // then counts the times at it too, so the model gets the same rate twice.
            p->suspend();
            apply(*p, s);
            const std::string what = std::to_string(rate) + " " + std::to_string(s.threshold) + " " +
                                     std::to_string(s.ratio) + " " + std::to_string(s.attack) + " " + std::to_string(s.release);
            expectNearRelative(render(*p, in, 512), model(in, s, rate, rate), 1e-3, what);
        }
    }
}

TEST(Sorvel, ZeroAttackAndReleaseMoveAtOnce) {
    Setting s;
    s.threshold = kMinus30;
    s.ratio = 1.0f;
    s.attack = 0.0f;
    s.release = 0.0f;
    auto p = loadPlugin("Sorvel");
    apply(*p, s);
    Stereo in = constant(3000, 0.5f, 0.5f);
    // The drop to 1e-3 exercises the release side. The detector decays slowly and is still above
    // the threshold at the last frame, so the expected gain goes on rising until the end.
    for (std::size_t i = 2000; i < 3000; ++i) in[0][i] = in[1][i] = 1e-3f;
    const Stereo out = render(*p, in, 3000);
    // Each frame's gain is the target of its own detected level: out = x × threshold / level.
    const double c = std::exp(-49.96833359078612 / 44100.0);
    double env = 0.0;
    for (std::size_t i = 0; i < 3000; ++i) {
        // Both channels carry the same positive samples, so channel 0 stands for the larger
        // absolute value. Frame 0 reaches level 0.0238, under 1/32, and passes at gain 1; frame 1
        // reaches 0.0336 and is already reduced.
        env = (1.0 - c) * in[0][i] + c * env;
        const double level = std::sqrt(env);
        const double want = in[0][i] * (level > 1.0 / 32.0 ? 1.0 / 32.0 / level : 1.0);
        ASSERT_NEAR(out[0][i], want, 1e-4 * want) << i;
    }
}

TEST(Sorvel, HighThresholdResetsTheGainMemories) {
    Setting s;
    s.threshold = kMinus30;
    s.ratio = 1.0f;
    // Release steps also shrink with the threshold: at −0.1 dB and this setting the gain would
    // climb just 0.1 dB in 2.5 s.
    s.release = 1.0f;  // 2.5 s: without a reset the gain would take seconds to come back
    const Stereo loud = loudSignal(2, 20000, 32);
    const Stereo quiet = constant(10, 0.01f, -0.01f);
    for (float raw : {1.0f, 0.99f, 0.979f}) {
        auto p = loadPlugin("Sorvel");
        apply(*p, s);
        // The output is discarded; this run serves to pull the gain down before the threshold
        // moves.
        render(*p, loud, 512);
        p->setParameter(0, raw);  // −0.1, −0.2 and −0.47 dB
        // An exact 0.01 on the very first frame means the gain is back at 1 with no ramp.
        EXPECT_EQ(render(*p, quiet, 10)[0][0], 0.01f) << raw;
    }
    for (float raw : {0.97f, 0.5f}) {  // −0.68 dB and below: the gain carries on from where it was
        auto p = loadPlugin("Sorvel");
        apply(*p, s);
        render(*p, loud, 512);
        p->setParameter(0, raw);
        // The input is 0.01, so an output under 0.001 shows a gain still below 0.1.
        EXPECT_LT(render(*p, quiet, 10)[0][0], 0.001f) << raw;
    }
}

TEST(Sorvel, HostContract) {
    // No value here is a default: the compressor works, make-up is on and the output factor is
    // 0.8, so state and scaling both matter in the shared checks.
    const auto configure = [](const Plugin& p) { apply(p, {kMinus30, kFourToOne, 0.3f, 0.3f, 1.0f, 0.1f}); };
    checkAccumulation("Sorvel", configure);
    checkEntriesAndBlocks("Sorvel", configure);
    checkEmptyBlocks("Sorvel", configure);
    checkSuspendMidStream("Sorvel", configure);
}

// The model starts each call with an empty envelope and gain 1, so the comparisons also require
// suspend and resume to clear the state left by the previous run.
TEST(Sorvel, RateChangeTakesEffectAtSuspendAndSwitchOn) {
    const Stereo in = loudSignal(2, 8000, 33);
    const Setting s{kMinus30, kFourToOne, 0.3f, 0.3f, 0.0f, 0.125f};
    auto p = loadPlugin("Sorvel");
    apply(*p, s);
    p->setSampleRate(96000.0f);
    expectNearRelative(render(*p, in, 512), model(in, s, 44100.0, 44100.0), 1e-3, "rate changed, no suspend");
    p->suspend();
    expectNearRelative(render(*p, in, 512), model(in, s, 96000.0, 44100.0), 1e-3, "after suspend");
    // Unlike suspend, switching on recounts Attack and Release from their raw values at the new
    // rate, hence 96000 for both model rates.
    p->resume();
    expectNearRelative(render(*p, in, 512), model(in, s, 96000.0, 96000.0), 1e-3, "switched on at the new rate");
    apply(*p, s);
    p->suspend();
    expectNearRelative(render(*p, in, 512), model(in, s, 96000.0, 96000.0), 1e-3, "times set again");
}

TEST(Sorvel, RecoversFromNonFiniteSamples) {
    // The first setting carries its gain from frame to frame; the second has both times at 0, so
    // its gain follows the detector directly.
    for (const Setting& s : {Setting{kMinus30, kFourToOne, 0.3f, 0.3f, 0.0f, 0.125f}, Setting{0.4f, 1.0f, 0.0f, 0.0f, 1.0f, 0.1f}}) {
        checkRecovery("Sorvel", [&](const Plugin& p) { apply(p, s); });
    }
}

TEST(Sorvel, LoopMatchesTheReference) {
    using namespace veskar::sorvel;
    const Stereo signal = stressSignal(12000, 34);
    const Stereo recovery = recoverySignal(12000, 35);
    // Release 0.50495 at −30 dB (14200 frames per 30 dB): its steps take the one-instruction
    // estimate, which misses one in 4000 of them there, more than at any other release near it.
    const Setting settings[] = {
        {},
        {kMinus30, kFourToOne, 0.37606031f, 0.43088692f, 0.0f, 0.125f},
        {kMinus30, kFourToOne, 0.2f, 0.50495f, 1.0f, 0.125f},
        {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f},
        {0.6f, 0.3f, 0.1f, 0.9f, 1.0f, 0.02f},
        {0.3f, 1.4f, 0.5f, 0.5f, 0.0f, 0.125f},  // a ratio raw beyond 1: negative slope
    };
    // The −90 dB row with raw output 1 is the largest factor the range allows: 2^15 of make-up
    // times 8.
    for (const Setting& s : settings) {
        Settings params = Settings::initial(44100.0f);
        const float values[] = {s.threshold, s.ratio, s.attack, s.release, s.makeUp, s.output};
        for (int32_t i = 0; i < kNumParams; ++i) params.set(i, values[i], 44100.0f);
        // Each call builds a loop with its own copy of the settings and a freshly reset state. The
        // lambda is mutable so that the state carries over between blocks of one run.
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
            // The factory hands over a new pair on each call, so a comparison can restart from a
            // clean state. The reference side stays on the portable build whichever build is
            // tested.
            compareWithReference([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); }, signal,
                                 buildName(build) + " " +
                             "threshold " + std::to_string(s.threshold) + " ratio " + std::to_string(s.ratio));
            compareWithReference([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); },
                                 recovery, buildName(build) + " recovery, threshold " + std::to_string(s.threshold) +
                                               " release " + std::to_string(s.release));
            for (const auto& [steadyName, steady] : steadySignals()) {
                compareAfterSilence([&] { return std::make_pair(makeLoop(false, build), makeLoop(true, veskar::Build::Portable)); },
                                    steady, steadyName + " " + buildName(build) + " " +
                             "threshold " + std::to_string(s.threshold) + " ratio " + std::to_string(s.ratio));
            }
        }
    }
}

// The loop writes a chunk's outputs straight into the host's buffers where they are apart from
// each other and each is an input or apart from both, and through its own copy otherwise: every
// way of sharing buffers that a host may use gives the reference loop's output under the same
// sharing, replacing and accumulating.
TEST(Sorvel, SharedBuffersGiveTheReferenceOutput) {
    using namespace veskar::sorvel;
    // Where the inputs and outputs start in one arena of four channels' room (in channels).
    struct Layout {
        // Offsets count in channels and are multiplied by the frame count, so equal numbers mean
        // the very same buffer; partial overlaps do not occur.
        const char* name;
        int in0, in1, out0, out1;
    };
    // By the rule above, the first five layouts can be written directly. The last two put both
    // outputs on one buffer and so need the loop's own copy.
    const Layout layouts[] = {
        {"apart", 0, 1, 2, 3},
        {"in place", 0, 1, 0, 1},
        {"crossed", 0, 1, 1, 0},
        {"one input, outputs apart", 0, 0, 1, 2},
        {"one input, output 0 on it", 0, 0, 0, 1},
        {"one output for both", 0, 1, 2, 2},
        {"one output on input 1", 0, 1, 1, 1},
    };
    Settings params = Settings::initial(44100.0f);
    params.set(kThreshold, kMinus30, 44100.0f);
    params.set(kRatio, kFourToOne, 44100.0f);
    for (const Layout& layout : layouts) {
        // The counts include multiples of 32 (32, 64) and others (5, 300, 600), so blocks ending
        // in a partial group are covered too.
        for (int32_t frames : {5, 32, 64, 300, 600}) {
            const auto n = static_cast<std::size_t>(frames);
            const Stereo in = loudSignal(2, n, 41);
            for (bool acc : {false, true}) {
                for (veskar::Build build : availableBuilds()) {
                    Stereo results[2];
                    for (int which = 0; which < 2; ++which) {
                        State state;
                        state.reset(44100.0f);
                        state.build = build;
                        // Both runs start from a fresh arena, since in-place processing overwrites
                        // its input. The non-zero fill gives accumulation something to add to and
                        // makes stray writes visible.
                        std::vector<float> arena(4 * n, 0.375f);
                        const auto at = [&](int channel) { return arena.data() + static_cast<std::size_t>(channel) * n; };
                        std::copy(in[0].begin(), in[0].end(), at(layout.in0));
                        // With one shared input a second copy would overwrite the first, so in[0]
                        // then feeds both channels.
                        if (layout.in1 != layout.in0) std::copy(in[1].begin(), in[1].end(), at(layout.in1));
                        // The output mode is a template argument, so it travels as the type of an
                        // integral_constant and is read back at compile time.
                        const auto run = [&](auto O) {
                            constexpr veskar::Output kO = decltype(O)::value;
                            if (which == 0) {
                                process<kO>(params, state, at(layout.in0), at(layout.in1), at(layout.out0), at(layout.out1),
                                            frames);
                            } else {
                                processReference<kO>(params, state, at(layout.in0), at(layout.in1), at(layout.out0),
                                                     at(layout.out1), frames);
                            }
                        };
                        acc ? run(std::integral_constant<veskar::Output, veskar::Output::Accumulate>{})
                            : run(std::integral_constant<veskar::Output, veskar::Output::Replace>{});
                        // The whole arena is kept, not just the outputs, so a write to an input or
                        // unused channel also fails the comparison.
                        for (int c = 0; c < 4; ++c) results[which].emplace_back(at(c), at(c) + n);
                    }
                    expectSameBits(results[0], results[1],
                                   std::string(layout.name) + " " + buildName(build) + " frames " + std::to_string(frames) +
                                       (acc ? " accumulating" : " replacing"));
                }
            }
        }
    }
}

// A ratio host value below 0 makes the slope NaN, and with it every target above the
// threshold. The built plug-in must still give its reference loop's output: the minimum and
// maximum instructions of the fast gain step leave NaN to whichever operand the compiler puts
// second, so that step must never see such a target.
TEST(Sorvel, NaNSlopeGivesTheReferenceOutput) {
    using namespace veskar::sorvel;
    const Stereo in = loudSignal(2, 3000, 40);
    // The root of −0.5 is NaN, so the first case makes the NaN inside the settings while the
    // second passes one in.
    for (float ratio : {-0.5f, kNaN}) {
        auto p = loadPlugin("Sorvel");
        Settings params = Settings::initial(44100.0f);
        const float values[] = {0.3f, ratio, 0.3f, 0.3f, 0.0f, 0.25f};
        for (int32_t i = 0; i < kNumParams; ++i) {
            p->setParameter(i, values[i]);
            params.set(i, values[i], 44100.0f);
        }
        State state;
        state.reset(44100.0f);
        Stereo want(2, std::vector<float>(in[0].size()));
        // The reference runs in the same 300-frame steps that render() is given. The signal's 3000
        // frames divide evenly, so the last step does not run past the end.
        for (std::size_t pos = 0; pos < in[0].size(); pos += 300) {
            processReference<veskar::Output::Replace>(params, state, in[0].data() + pos, in[1].data() + pos, want[0].data() + pos,
                                    want[1].data() + pos, 300);
        }
        const Stereo got = render(*p, in, 300);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < in[0].size(); ++i) {
                // Two NaNs count as equal whatever their sign or payload; other values must agree
                // bit for bit.
                ASSERT_TRUE(sameBits(got[c][i], want[c][i]) || (std::isnan(got[c][i]) && std::isnan(want[c][i])))
                    << "ratio " << ratio << " channel " << c << " frame " << i << ": " << got[c][i] << " vs "
                    << want[c][i];
            }
        }
    }
}

TEST(SorvelConcurrency, ParametersMovingDuringBlocks) {
    auto p = loadPlugin("Sorvel");
    runWhileParametersMove(*p, [](const Stereo& in, const Stereo& out) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                // The gain never exceeds 1 and the output factor is at most 8 × 2^15.
                if (std::isfinite(in[c][i])) {
                    // Settings change mid-stream, so exact output cannot be predicted, but this
                    // bound holds for any mix of raw values from 0 to 1. The 2^15 is the 90 dB of
                    // make-up at the lowest threshold with slope 0, and the 1.001 leaves room for
                    // rounding.
                    ASSERT_LE(std::fabs(out[c][i]), std::fabs(in[c][i]) * 8.0f * 32768.0f * 1.001f) << i;
                }
            }
        }
    });
}

}  // namespace
