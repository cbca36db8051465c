// Brenmar through its binary interface, against hand-derived outputs and a small model of the
// half-wave maximiser written here; plus the delay line's optimised loop against its reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../plugins/brenmar/maximiser.h"
#include "harness.h"

namespace {

using veskar::test::GuardedBuffers;
using veskar::test::loadPlugin;
using veskar::test::render;
using Signal = std::vector<float>;
using Stereo = std::vector<Signal>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/** A loaded instance at the given rate, suspended once so that its delay line has that rate. */
std::unique_ptr<veskar::host::Plugin> brenmar(float rate = 44100.0f, float threshold = 1.0f,
                                              float release = 0.0f, float ceiling = 1.0f) {
    auto fx = loadPlugin("Brenmar");
    fx->setSampleRate(rate);
    fx->setParameter(0, threshold);
    fx->setParameter(1, release);
    fx->setParameter(2, ceiling);
    fx->suspend();
    fx->resume();
    return fx;
}

// ---------------------------------------------------------------------------------------------
// The model: whole signals, indexed by time, no ring buffer. A segment runs from the sample
// after the previous close to the sample whose sign differs from its predecessor's; it is
// scaled by min(gain so far, threshold / peak) once it closes, or never if it grows to N samples.

struct Setting {
    float thresholdRaw, releaseRaw, ceilingRaw;
};

struct Working {
    float thresholdGain, releaseRaw, releaseCoef, ceilingGain, makeUp;
};

Working working(const Setting& s, float rate) {
    Working w{};
    w.thresholdGain = static_cast<float>(std::exp((s.thresholdRaw * 20.0f - 20.0f) * 0.11552453));
    w.ceilingGain = static_cast<float>(std::exp((s.ceilingRaw * 6.0f - 6.0f) * 0.11552453));
    const auto samples = static_cast<float>(std::pow(static_cast<double>(s.releaseRaw), 3.0) * 2.5 * rate);
    w.releaseRaw = s.releaseRaw;
    w.releaseCoef = static_cast<float>(std::exp((-6.0f / samples) * 0.11552453));
    w.makeUp = w.ceilingGain / w.thresholdGain;
    return w;
}

/** Output of one channel before the entry's limit: makeUp × (delayed, scaled) input. */
Signal model(const Signal& input, int n, const Working& p) {
    const std::size_t frames = input.size();
    Signal x(frames), scaled(frames);
    std::vector<std::size_t> closedAt(frames, SIZE_MAX);
    for (std::size_t t = 0; t < frames; ++t) x[t] = std::isfinite(input[t]) ? input[t] : 0.0f;
    std::size_t start = 0;
    float peak = 0.0f, gain = 1.0f;
    bool wasPositive = false;
    for (std::size_t t = 0; t < frames; ++t) {
        const bool positive = x[t] > 0.0f;
        peak = std::max(peak, std::fabs(x[t]));
        if (positive != wasPositive) {
            const float g = peak > p.thresholdGain ? p.thresholdGain / peak : 1.0f;
            gain = std::min(gain, g);
            for (std::size_t u = start; u <= t; ++u) {
                scaled[u] = x[u] * gain;
                closedAt[u] = t;
            }
            start = t + 1;
            peak = 0.0f;
        } else if (t + 1 - start == static_cast<std::size_t>(n)) {
            start = t + 1;  // abandoned, never scaled
            peak = 0.0f;
        }
        wasPositive = positive;
        if (p.releaseRaw != 0.0f) {
            const float q = gain / p.releaseCoef;
            gain = q < 1.0f ? q : 1.0f;
        } else {
            gain = 1.0f;
        }
    }
    Signal y(frames, 0.0f);
    const std::size_t lag = static_cast<std::size_t>(n - 1);
    for (std::size_t t = lag; t < frames; ++t) {
        const std::size_t u = t - lag;
        y[t] = p.makeUp * (closedAt[u] <= t ? scaled[u] : x[u]);
    }
    return y;
}

float limited(float y, float bound) {
    if (y <= -bound) return -bound;
    if (y >= bound) return bound;
    return y;
}

/** Music-like material: two sines, noise bursts, silences, exact zeros, a DC step, loud parts. */
Signal music(std::size_t frames, float rate, uint32_t seed, float level) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    Signal s(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        const double time = static_cast<double>(t) / rate;
        const std::size_t phase = (t * 8 / frames);
        float v = static_cast<float>(0.6 * std::sin(2 * 3.14159265 * 3.1 * time) +
                                     0.3 * std::sin(2 * 3.14159265 * 17.3 * time + seed));
        if ((t / 97) % 5 == 0) v += noise(rng);  // bursts
        if (phase == 2) v *= 4.0f;                // loud passage
        if (phase == 4) v = 0.0f;                 // silence
        if (phase == 5) v = -0.4f + 0.01f * noise(rng);  // long negative stretch
        if (t % 31 == 0) v = 0.0f;
        s[t] = v * level;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------

TEST(Brenmar, IdentityAndLatencyFromConstruction) {
    auto fx = loadPlugin("Brenmar");
    EXPECT_EQ(fx->effectName(), "Brenmar");
    EXPECT_EQ(fx->productString(), "Brenmar");
    EXPECT_EQ(fx->vendorString(), "Veskar");
    EXPECT_EQ(fx->uniqueId(), 0x42524E51);
    EXPECT_EQ(fx->numInputs(), 2);
    EXPECT_EQ(fx->numOutputs(), 2);
    EXPECT_EQ(fx->numParams(), 3);
    EXPECT_EQ(fx->numPrograms(), 1);
    EXPECT_EQ(fx->programName(), "Default");
    EXPECT_EQ(fx->flags(), vst::effFlagsCanReplacing);
    EXPECT_EQ(fx->initialDelay(), 44099);
}

TEST(Brenmar, ParameterTextsAndReadBacks) {
    struct Row {
        int32_t index;
        float raw;
        const char* display;
    };
    const Row rows[] = {
        {0, 1.0f, "0.000000"},  {0, 0.0f, "-20.0000"}, {0, 0.25f, "-15.0000"}, {0, 0.7f, "-6.00000"},
        {0, 1.5f, "10.00000"},  {1, 0.0f, "0.000000"}, {1, 0.5f, "312.5000"}, {1, 1.0f, "2500.000"},
        {1, 0.1f, "2.500000"},  {2, 1.0f, "0.000000"}, {2, 0.0f, "-6.00000"}, {2, 0.25f, "-4.50000"},
        {2, 1.5f, "2.999999"},
    };
    const char* names[] = {"Threshold", "Release", "Ceiling"};
    const char* labels[] = {"dB", "ms", "dB"};
    auto fx = loadPlugin("Brenmar");
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fx->paramName(i), names[i]);
        EXPECT_EQ(fx->paramLabel(i), labels[i]);
    }
    EXPECT_EQ(fx->getParameter(0), 1.0f);
    EXPECT_EQ(fx->getParameter(1), 0.0f);
    EXPECT_EQ(fx->getParameter(2), 1.0f);
    for (const Row& r : rows) {
        fx->setParameter(r.index, r.raw);
        EXPECT_EQ(fx->getParameter(r.index), r.raw);
        EXPECT_EQ(fx->paramDisplay(r.index), r.display) << "index " << r.index << " raw " << r.raw;
    }
    for (int32_t bad : {-1, 3, 1000}) {
        fx->setParameter(bad, 0.3f);
        EXPECT_EQ(fx->getParameter(bad), 0.0f);
        char text[16];
        std::memset(text, '#', sizeof text);
        for (int32_t op : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            fx->dispatch(op, bad, 0, text);
            for (char c : text) ASSERT_EQ(c, '#');
        }
    }
}

TEST(Brenmar, ReleaseKeepsItsSampleCountAcrossARateChange) {
    auto fx = loadPlugin("Brenmar");
    fx->setParameter(1, 0.5f);
    EXPECT_EQ(fx->paramDisplay(1), "312.5000");
    fx->setSampleRate(88200.0f);
    fx->suspend();
    EXPECT_EQ(fx->paramDisplay(1), "156.2500");  // same samples, shown at the new rate
    fx->setParameter(1, 0.5f);
    EXPECT_EQ(fx->paramDisplay(1), "312.5000");
}

/** An impulse at frame 0 comes out after exactly the reported latency, and nothing else does. */
void expectObservedLatency(const veskar::host::Plugin& fx, int32_t latency, std::size_t block) {
    const std::size_t frames = static_cast<std::size_t>(latency) + 300;
    Stereo in(2, Signal(frames, 0.0f));
    in[0][0] = 0.75f;
    in[1][0] = -0.5f;
    const Stereo out = render(fx, in, block);
    for (std::size_t t = 0; t < frames; ++t) {
        const bool at = t == static_cast<std::size_t>(latency);
        ASSERT_EQ(out[0][t], at ? 0.75f : 0.0f) << t;
        ASSERT_EQ(out[1][t], at ? -0.5f : 0.0f) << t;
    }
}

TEST(Brenmar, LatencyIsReportedAndObserved) {
    auto fx = brenmar();
    EXPECT_EQ(fx->initialDelay(), 44099);
    expectObservedLatency(*fx, 44099, 512);
}

TEST(Brenmar, SuspendResizesOnlyWhenTheTruncatedRateChanged) {
    auto fx = brenmar(1000.0f);
    EXPECT_EQ(fx->initialDelay(), 999);
    expectObservedLatency(*fx, 999, 64);

    // Unchanged rate: the line is only cleared. Fill it, suspend, and silence comes out.
    const Signal loud = music(3000, 1000.0f, 1, 1.0f);
    render(*fx, {loud, loud}, 100);
    fx->setSampleRate(1000.7f);
    fx->suspend();
    EXPECT_EQ(fx->initialDelay(), 999);
    const Stereo silent = render(*fx, Stereo(2, Signal(1200, 0.0f)), 100);
    for (const Signal& ch : silent) {
        for (float v : ch) ASSERT_EQ(v, 0.0f);
    }

    // A changed rate resizes both buffers and reports the new latency, which holds.
    fx->setSampleRate(48000.0f);
    EXPECT_EQ(fx->initialDelay(), 999) << "a rate change alone does nothing";
    fx->suspend();
    EXPECT_EQ(fx->initialDelay(), 47999);
    expectObservedLatency(*fx, 47999, 4095);
}

TEST(Brenmar, SuspendKeepsTheOpenPeakAndTheGain) {
    // Suspend clears the line, the counts and the signs; the open segment's peak and the channel
    // gain carry over. At 8 Hz with Release 1 (20 samples per doubling)...
    auto fx = brenmar(8.0f, 1.0f, 1.0f, 1.0f);
    render(*fx, {{-4.0f, -4.0f}, {4.0f, -1.0f}}, 1);  // ...channel 0 opens a segment of peak 4,
    fx->suspend();  // channel 1 closes one and is left with a gain of 1/4 recovered twice.
    const Stereo out = render(*fx, Stereo(2, Signal{-0.5f, 0.5f, -0.5f, 0, 0, 0, 0, 0, 0, 0}), 4);
    EXPECT_EQ(out[0][7], -0.125f);  // −0.5, 0.5 closed with the stale peak 4: scaled by 1/4
    EXPECT_EQ(out[0][8], 0.125f);
    EXPECT_NEAR(out[1][7], -0.125 * std::pow(2.0, 3.0 / 20.0), 1e-6);  // recovered three times
    EXPECT_NEAR(out[1][8], 0.125 * std::pow(2.0, 3.0 / 20.0), 1e-6);
    EXPECT_EQ(fx->initialDelay(), 7);
}

TEST(Brenmar, RatesOutsideOneHertzTo768kHzKeepAWorkingLine) {
    struct Row {
        float rate;
        int32_t latency;
    };
    // At 1 Hz the line holds one sample; rates above 768 kHz are held there. Rates the shell
    // refuses (below 1 Hz or above 1536 kHz, 0, negative, NaN, infinite) leave the previous rate
    // and line in force.
    const Row rows[] = {{0.5f, 44099}, {1.0f, 0}, {1.9f, 0}, {2.0f, 1}, {768000.0f, 767999},
                        {1.0f, 0}, {1536000.0f, 767999}, {1.0f, 0}, {1.0e9f, 0}, {3.4e38f, 0},
                        {1000000.0f, 767999}, {0.0f, 767999}, {-44100.0f, 767999}, {kNaN, 767999},
                        {kInf, 767999}, {0.001f, 767999}, {1.0f, 0}, {1e-30f, 0}};
    auto fx = brenmar();
    for (const Row& r : rows) {
        fx->setSampleRate(r.rate);
        fx->suspend();
        EXPECT_EQ(fx->initialDelay(), r.latency) << "rate " << r.rate;
    }
    expectObservedLatency(*fx, 0, 7);
    fx->setSampleRate(1.5e6f);
    fx->suspend();
    expectObservedLatency(*fx, 767999, 4096);
}

// ---------------------------------------------------------------------------------------------
// Hand-derived cases at 8 Hz: a line of 8 samples, latency 7, the same input on both channels.

struct HandCase {
    const char* what;
    Setting setting;
    Signal input;
    Signal expected;  // processReplacing output from frame 7 on
};

TEST(Brenmar, HalfWavesScaledAsWholes) {
    const HandCase cases[] = {
        // The first positive sample closes the initial segment alone; the next segment runs to
        // the first negative sample and has peak 2, so it is halved and its peak becomes 1.
        {"loud half-wave to ceiling", {1, 0, 1}, {0.5f, 2, 1, -0.25f, -0.25f, 0.5f},
         {0.5f, 1, 0.5f, -0.125f, -0.25f, 0.5f}},
        // Threshold −6 dB (0.5), ceiling 0 dB: makeUp 2. Quiet half-waves are doubled, a loud
        // one (peak 2) is scaled by 0.25 and comes out at the ceiling.
        {"quiet raised, loud at ceiling", {0.7f, 0, 1}, {0.25f, 0.25f, -0.125f, -2, -1, 0.125f},
         {0.5f, 0.5f, -0.25f, -1, -0.5f, 0.0625f}},
        // Ceiling −6 dB (0.5) with threshold 0 dB: makeUp 0.5; peak 4 becomes 0.5.
        {"ceiling below threshold", {1, 0, 0}, {1, 4, -3, -1, 1}, {0.5f, 0.5f, -0.375f, -0.5f, 0.5f}},
        // 0 is not positive: it closes the segment 4, 0 (gain 1/4); the 2 after it closes a
        // segment of its own (gain 1/2).
        {"strict sign test", {1, 0, 1}, {1, 4, 0, 2, -1, -1}, {1, 1, 0, 1, -1, -1}},
        // 20 samples of −2 at N = 8: two blocks of 8 pass unscaled, the rest of 4 is halved
        // together with the positive sample that ends it.
        {"half-wave longer than the line",
         {1, 0, 1},
         {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, 1, -0.5f},
         {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -1, -1, -1, -1, 0.5f, -0.5f}},
        // A constant negative input is never scaled; makeUp × −2 is limited to −10.
        {"constant negative, limited", {0, 0, 1}, {-2, -2, -2, -2, -0.5f, -0.5f},
         {-10, -10, -10, -10, -0.5f * (1.0f / 0.099212565f), -0.5f * (1.0f / 0.099212565f)}},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.what);
        Signal in = c.input;
        in.resize(in.size() + 7, in.back() > 0 ? 1e-3f : -1e-3f);  // flush without a sign change
        for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
            auto fx = brenmar(8.0f, c.setting.thresholdRaw, c.setting.releaseRaw, c.setting.ceilingRaw);
            ASSERT_EQ(fx->initialDelay(), 7);
            const Stereo out = render(*fx, {in, in}, block);
            for (std::size_t t = 0; t < c.expected.size(); ++t) {
                ASSERT_EQ(out[0][t + 7], c.expected[t]) << "frame " << t << " block " << block;
                ASSERT_EQ(out[1][t + 7], c.expected[t]) << "frame " << t << " block " << block;
            }
        }
    }
}

TEST(Brenmar, LoudHalfWavesLandOnTheCeiling) {
    // Sines and noise, no long stretches: every half-wave closes, and the loud ones reach the
    // ceiling. processReplacing may land up to two roundings above it (the scaled peak and the
    // make-up product are each rounded to float); process limits to the ceiling exactly.
    const float rate = 2000.0f;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    Signal s(20000);
    for (std::size_t t = 0; t < s.size(); ++t) {
        s[t] = static_cast<float>(1.7 * std::sin(0.031 * t) + 0.8 * std::sin(0.23 * t)) + noise(rng);
    }
    for (const Setting& set : {Setting{1, 0, 1}, Setting{0, 0, 1}, Setting{0.35f, 0.2f, 0.6f}, Setting{0.9f, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << set.thresholdRaw << " " << set.releaseRaw << " " << set.ceilingRaw);
        const float ceiling = working(set, rate).ceilingGain;
        for (bool accumulate : {false, true}) {
            const Stereo out =
                render(*brenmar(rate, set.thresholdRaw, set.releaseRaw, set.ceilingRaw), {s, s}, 128, accumulate);
            float top = 0.0f;
            for (float v : out[0]) top = std::max(top, std::fabs(v));
            EXPECT_LE(top, accumulate ? ceiling : ceiling * (1.0f + 3e-7f)) << std::hexfloat << top;
            EXPECT_GE(top, ceiling * (1.0f - 3e-7f)) << std::hexfloat << top;
        }
    }
}

TEST(Brenmar, ChannelsAreIndependent) {
    const float rate = 1000.0f;
    const Signal quiet = music(5000, rate, 7, 0.1f);
    const Signal loud = music(5000, rate, 8, 3.0f);
    const Signal silence(5000, 0.0f);
    for (float release : {0.0f, 0.4f}) {
        const Stereo alone = render(*brenmar(rate, 0.6f, release, 0.9f), {silence, quiet}, 256);
        const Stereo together = render(*brenmar(rate, 0.6f, release, 0.9f), {loud, quiet}, 256);
        EXPECT_EQ(alone[1], together[1]);
        const Stereo swapped = render(*brenmar(rate, 0.6f, release, 0.9f), {quiet, loud}, 256);
        EXPECT_EQ(swapped[0], together[1]);
        EXPECT_EQ(swapped[1], together[0]);
    }
}

TEST(Brenmar, ReleaseDoublesTheGainEveryReleaseTime) {
    // At 320 Hz, Release raw 0.5 is 0.125 × 2.5 × 320 = 100 samples per doubling.
    const float rate = 320.0f;
    auto fx = brenmar(rate, 1.0f, 0.5f, 1.0f);
    EXPECT_EQ(fx->paramDisplay(1), "312.5000");
    // A half-wave of peak 4 leaves a gain of 1/4; after it every sample changes sign, so every
    // sample is a segment of its own, scaled by the recovering gain.
    Signal in = {4, 4, -0.5f};
    for (int k = 0; in.size() < 700; ++k) in.push_back(k % 2 == 0 ? 0.5f : -0.5f);
    const Stereo out = render(*fx, {in, in}, 50);
    const std::size_t lag = 319;
    EXPECT_EQ(out[0][lag + 1], 1.0f);  // 4 × 1/4
    // The probe closing at frame 2 + m is scaled by 1/4 recovered m times.
    for (std::size_t m = 0; m < 200; ++m) {
        const double gain = 0.25 * std::pow(2.0, static_cast<double>(m) / 100.0);
        const double ratio = std::fabs(out[0][lag + 2 + m] / in[2 + m]);
        ASSERT_NEAR(ratio, gain, gain * 1e-4) << "m " << m;
    }
    for (std::size_t m = 201; m + 2 < 381; ++m) ASSERT_EQ(out[0][lag + 2 + m], in[2 + m]) << m;
    EXPECT_EQ(out[0], out[1]);
}

// ---------------------------------------------------------------------------------------------
// Long material against the model, through both entries, at several block sizes.

TEST(Brenmar, FollowsTheModelOnLongMaterial) {
    const Setting settings[] = {
        {1.0f, 0.0f, 1.0f},   // defaults: peaks above 1 brought to 1, the rest passes
        {0.0f, 0.0f, 1.0f},   // −20 dB threshold: makeUp about 10
        {0.4f, 0.3f, 0.8f},   // release 67.5 ms at 1 kHz
        {0.5f, 0.5f, 0.0f},
        {0.7f, 1.0f, 0.5f},
        {1.2f, 0.02f, -0.3f},  // raw values outside 0..1 are used as they come
    };
    const float rate = 1000.0f;
    const std::size_t frames = 9000;
    const Stereo in = {music(frames, rate, 3, 1.5f), music(frames, rate, 4, 0.4f)};
    for (const Setting& s : settings) {
        SCOPED_TRACE(testing::Message() << s.thresholdRaw << " " << s.releaseRaw << " " << s.ceilingRaw);
        const Working w = working(s, rate);
        const Stereo expected = {model(in[0], 1000, w), model(in[1], 1000, w)};
        for (std::size_t block : {std::size_t{1}, std::size_t{63}, std::size_t{999}, std::size_t{4096}}) {
            const Stereo replaced = render(*brenmar(rate, s.thresholdRaw, s.releaseRaw, s.ceilingRaw), in, block);
            for (int c = 0; c < 2; ++c) {
                for (std::size_t t = 0; t < frames; ++t) {
                    ASSERT_EQ(replaced[c][t], limited(expected[c][t], 10.0f)) << c << " " << t;
                }
            }
        }
        // process adds its result, limited to ±ceilingGain, to what the outputs hold.
        auto fx = brenmar(rate, s.thresholdRaw, s.releaseRaw, s.ceilingRaw);
        GuardedBuffers inputs(2, frames), outputs(2, frames, 0.25f);
        for (int c = 0; c < 2; ++c) std::copy(in[c].begin(), in[c].end(), inputs.channel(c));
        for (std::size_t pos = 0; pos < frames; pos += 500) {
            float* ip[2] = {inputs.channel(0) + pos, inputs.channel(1) + pos};
            float* op[2] = {outputs.channel(0) + pos, outputs.channel(1) + pos};
            fx->process(ip, op, 500);
        }
        EXPECT_TRUE(outputs.guardsIntact());
        for (int c = 0; c < 2; ++c) {
            for (std::size_t t = 0; t < frames; ++t) {
                ASSERT_EQ(outputs.channel(c)[t], 0.25f + limited(expected[c][t], w.ceilingGain)) << c << " " << t;
            }
        }
    }
}

TEST(Brenmar, FollowsTheModelAtFullRate) {
    const float rate = 44100.0f;
    const std::size_t frames = 3 * 44100;
    const Stereo in = {music(frames, rate, 11, 1.2f), music(frames, rate, 12, 2.0f)};
    for (const Setting& s : {Setting{1.0f, 0.0f, 1.0f}, Setting{0.6f, 0.2714f, 0.95f}}) {
        const Working w = working(s, rate);
        auto fx = brenmar(rate, s.thresholdRaw, s.releaseRaw, s.ceilingRaw);
        const Stereo out = render(*fx, in, 512);
        for (int c = 0; c < 2; ++c) {
            const Signal expected = model(in[c], 44100, w);
            for (std::size_t t = 0; t < frames; ++t) ASSERT_EQ(out[c][t], limited(expected[t], 10.0f)) << t;
        }
    }
}

TEST(Brenmar, InPlaceMatchesOutOfPlace) {
    const float rate = 1000.0f;
    const Stereo in = {music(6000, rate, 5, 2.0f), music(6000, rate, 6, 0.7f)};
    for (bool accumulate : {false, true}) {
        auto a = brenmar(rate, 0.3f, 0.4f, 0.9f);
        auto b = brenmar(rate, 0.3f, 0.4f, 0.9f);
        const Stereo expected = render(*a, in, 77, accumulate);
        Stereo io = in;
        for (std::size_t pos = 0; pos < 6000; pos += 77) {
            const auto n = static_cast<int32_t>(std::min<std::size_t>(77, 6000 - pos));
            float* ch[2] = {io[0].data() + pos, io[1].data() + pos};
            if (accumulate) {
                b->process(ch, ch, n);
            } else {
                b->processReplacing(ch, ch, n);
            }
        }
        if (accumulate) {
            for (int c = 0; c < 2; ++c) {
                for (std::size_t t = 0; t < 6000; ++t) ASSERT_EQ(io[c][t], in[c][t] + expected[c][t]) << t;
            }
        } else {
            EXPECT_EQ(io, expected);
        }
    }
}

TEST(Brenmar, EmptyBlocksChangeNothing) {
    const float rate = 1000.0f;
    const Stereo in = {music(3000, rate, 9, 2.0f), music(3000, rate, 10, 1.0f)};
    auto a = brenmar(rate, 0.5f, 0.3f, 1.0f);
    auto b = brenmar(rate, 0.5f, 0.3f, 1.0f);
    const Stereo expected = render(*a, in, 100);
    Stereo out(2, Signal(3000, 0.0f));
    GuardedBuffers untouched(2, 8, 0.5f);
    for (std::size_t pos = 0; pos < 3000; pos += 100) {
        for (int32_t frames : {0, -5}) {
            b->processReplacing(untouched.channels(), untouched.channels(), frames);
            b->process(untouched.channels(), untouched.channels(), frames);
        }
        float* ip[2] = {const_cast<float*>(in[0].data()) + pos, const_cast<float*>(in[1].data()) + pos};
        float* op[2] = {out[0].data() + pos, out[1].data() + pos};
        b->processReplacing(ip, op, 100);
    }
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(untouched.guardsIntact());
    for (int c = 0; c < 2; ++c) {
        for (std::size_t t = 0; t < 8; ++t) EXPECT_EQ(untouched.channel(c)[t], 0.5f);
    }
}

TEST(Brenmar, NonFiniteInputEntersAsSilence) {
    const float rate = 1000.0f;
    Stereo clean = {music(6000, rate, 13, 1.5f), music(6000, rate, 14, 0.5f)};
    Stereo dirty = clean;
    const float bad[] = {kInf, -kInf, kNaN, -kNaN};
    for (std::size_t t = 40, k = 0; t < 2500; t += 173, ++k) {
        dirty[k % 2][t] = bad[k % 4];
        clean[k % 2][t] = 0.0f;
        if (k % 3 == 0) {  // a run of them on both channels
            for (std::size_t u = t; u < t + 20; ++u) {
                dirty[0][u] = dirty[1][u] = bad[(k + u) % 4];
                clean[0][u] = clean[1][u] = 0.0f;
            }
        }
    }
    for (bool accumulate : {false, true}) {
        auto a = brenmar(rate, 0.2f, 0.5f, 1.0f);  // with Release above 0 a gain of 0 would stick
        auto b = brenmar(rate, 0.2f, 0.5f, 1.0f);
        const Stereo expected = render(*a, clean, 128, accumulate);
        const Stereo out = render(*b, dirty, 128, accumulate);
        for (int c = 0; c < 2; ++c) {
            for (float v : out[c]) ASSERT_TRUE(std::isfinite(v));
        }
        EXPECT_EQ(out, expected);
        // And after the last bad sample has left the line, the output is the model's.
        const Working w = working({0.2f, 0.5f, 1.0f}, rate);
        const Signal m = model(clean[0], 1000, w);
        for (std::size_t t = 2500 + 1000; t < 6000; ++t) {
            ASSERT_EQ(out[0][t], limited(m[t], accumulate ? w.ceilingGain : 10.0f)) << t;
        }
    }
}

TEST(BrenmarConcurrency, ParameterChangesDuringPlaybackStayWhole) {
    // A host thread moves every parameter while blocks run; every block sees some consistent
    // set, so the output stays finite and within the largest limit. CI runs it under TSan.
    auto fx = brenmar(8000.0f);
    std::atomic<bool> done{false};
    std::thread gui([&] {
        float v = 0.0f;
        while (!done.load()) {
            for (int32_t i = 0; i < 3; ++i) fx->setParameter(i, v);
            (void)fx->paramDisplay(1);
            v = v >= 1.0f ? 0.0f : v + 0.01f;
        }
    });
    const Signal s = music(4000, 8000.0f, 15, 2.0f);
    for (int round = 0; round < 20; ++round) {
        const Stereo out = render(*fx, {s, s}, 64);
        for (float v : out[0]) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 10.0f);
    }
    done = true;
    gui.join();
}

// ---------------------------------------------------------------------------------------------
// The delay line in C++: the optimised loop against the plain reference, and failed allocations.

using veskar::brenmar::Maximiser;
using veskar::Output;
using veskar::brenmar::Settings;

Settings paramsFor(const Setting& s, float rate) {
    Settings p;
    p.set(veskar::brenmar::kThreshold, s.thresholdRaw, rate);
    p.set(veskar::brenmar::kRelease, s.releaseRaw, rate);
    p.set(veskar::brenmar::kCeiling, s.ceilingRaw, rate);
    return p;
}

void expectSameState(const Maximiser& a, const Maximiser& b) {
    ASSERT_EQ(a.writeIndex(), b.writeIndex());
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(a.channel(c).previousPositive, b.channel(c).previousPositive);
        ASSERT_EQ(a.channel(c).segmentCount, b.channel(c).segmentCount);
        ASSERT_EQ(a.channel(c).segmentPeak, b.channel(c).segmentPeak);
        ASSERT_EQ(a.channel(c).channelGain, b.channel(c).channelGain);
    }
}

/** One block through the plain loop and the optimised one: the same outputs and state. */
void expectSameBlock(Maximiser& ref, Maximiser& fast, const Settings& p, const Signal& a, const Signal& b) {
    Signal r0(a.size()), r1(a.size()), f0(a.size()), f1(a.size());
    const auto n = static_cast<int32_t>(a.size());
    ref.processReference<Output::Replace>(p, a.data(), b.data(), r0.data(), r1.data(), n);
    fast.process<Output::Replace>(p, a.data(), b.data(), f0.data(), f1.data(), n);
    ASSERT_EQ(r0, f0);
    ASSERT_EQ(r1, f1);
    expectSameState(ref, fast);
}

template <Output O>
void compareLoops(int32_t length, const Setting& s, bool inPlace, bool wide) {
    const std::size_t sizes[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 999, 4095};
    const Settings p = paramsFor(s, static_cast<float>(length));
    Maximiser ref, fast;
    fast.useWide(wide);
    ASSERT_TRUE(ref.resize(length) && fast.resize(length));
    ref.reset();
    fast.reset();
    uint32_t seed = 1;
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t frames : sizes) {
            const Signal a = music(frames + 1, 997.0f, seed++, 1.8f), b = music(frames + 1, 997.0f, seed++, 0.6f);
            GuardedBuffers inR(2, frames), inF(2, frames), outR(2, frames, 0.125f), outF(2, frames, 0.125f);
            for (std::size_t t = 0; t < frames; ++t) {
                inR.channel(0)[t] = inF.channel(0)[t] = a[t] * (t % 37 == 5 ? kInf : 1.0f);
                inR.channel(1)[t] = inF.channel(1)[t] = b[t];
                if (inPlace) {
                    outR.channel(0)[t] = outF.channel(0)[t] = inR.channel(0)[t];
                    outR.channel(1)[t] = outF.channel(1)[t] = inR.channel(1)[t];
                }
            }
            float** ir = inPlace ? outR.channels() : inR.channels();
            float** iff = inPlace ? outF.channels() : inF.channels();
            const auto n = static_cast<int32_t>(frames);
            ref.processReference<O>(p, ir[0], ir[1], outR.channel(0), outR.channel(1), n);
            fast.process<O>(p, iff[0], iff[1], outF.channel(0), outF.channel(1), n);
            ASSERT_TRUE(outF.guardsIntact()) << frames;
            ASSERT_TRUE(inF.guardsIntact()) << frames;
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(std::memcmp(outR.channel(c), outF.channel(c), frames * sizeof(float)), 0)
                    << "channel " << c << " frames " << frames;
            }
            expectSameState(ref, fast);
        }
    }
}

TEST(BrenmarLoop, OptimisedMatchesReference) {
    const Setting settings[] = {{1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, {0.5f, 0.3f, 0.7f}, {0.8f, 1.0f, 0.2f},
                                {0.3f, -0.1f, 1.0f}};
    for (bool wide : {false, true}) {
        for (int32_t length : {1, 2, 5, 64, 256, 257, 300, 1000, 44100}) {
            for (const Setting& s : settings) {
                for (bool inPlace : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "wide " << wide << " length " << length << " in place "
                                                    << inPlace << " setting " << s.thresholdRaw << "/" << s.releaseRaw);
                    compareLoops<Output::Replace>(length, s, inPlace, wide);
                    compareLoops<Output::Accumulate>(length, s, inPlace, wide);
                }
            }
        }
    }
}

// Tones (long half-waves, the loop that branches at each end) and noise (short ones, the
// passes) whose peaks jump by many orders of magnitude: the gain falls into every binade down
// to the smallest floats and recovers through them, at releases from a few samples to the
// longest, in both builds.
TEST(BrenmarLoop, GainsThroughEveryBinadeMatchTheReference) {
    const int32_t length = 2000;
    const float peaks[] = {1.0f, 3e38f, 0.5f, 1e30f, 2.0f, 1e20f, 0.9f, 7e5f, 1e-3f, 40.0f, 1e38f, 1.5f};
    for (bool wide : {false, true}) {
        for (float release : {0.01f, 0.05f, 0.1f, 0.3f, 0.6f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "wide " << wide << " release " << release);
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
            const Settings p = paramsFor({0.3f, release, 1.0f}, static_cast<float>(length));
            Maximiser ref, fast;
            fast.useWide(wide);
            ASSERT_TRUE(ref.resize(length) && fast.resize(length));
            ref.reset();
            fast.reset();
            for (int turn = 0; turn < 40; ++turn) {
                const std::size_t frames = 700;
                Signal a(frames), b(frames);
                for (std::size_t t = 0; t < frames; ++t) {
                    const std::size_t at = static_cast<std::size_t>(turn) * frames + t;
                    const float tone = std::sin(static_cast<float>(at) * 0.07f);
                    const float shape = (at / 1100) % 2 == 0 ? tone : noise(rng);  // tones, then noise
                    a[t] = shape * peaks[(at / 150) % 12];
                    b[t] = shape * peaks[(at / 230 + 5) % 12] * (at % 61 == 0 ? 1e6f : 1.0f);
                }
                SCOPED_TRACE(testing::Message() << "turn " << turn);
                expectSameBlock(ref, fast, p, a, b);
            }
        }
    }
}

// Hosts move Release between blocks: the loop then changes its way of recovering mid-stream,
// and a gain still below 1 from the last block (or kept across a suspend) must carry into the
// next one, whichever loop runs it.
TEST(BrenmarLoop, SettingsChangingBetweenBlocksMatchTheReference) {
    const Setting settings[] = {{0.2f, 0.6f, 1.0f}, {0.2f, 0.0f, 1.0f}, {0.9f, -0.1f, 0.5f},
                                {0.0f, 0.0f, 0.8f}, {0.5f, 0.05f, 1.0f}};
    const std::size_t sizes[] = {300, 1, 64, 999, 17, 513, 256, 4095, 2};
    const std::pair<int32_t, bool> lines[] = {{64, true}, {257, false}, {257, true}, {1000, false}, {1000, true}};
    for (const auto& [length, wide] : lines) {
        SCOPED_TRACE(testing::Message() << "length " << length << " wide " << wide);
        Maximiser ref, fast;
        fast.useWide(wide);
        ASSERT_TRUE(ref.resize(length) && fast.resize(length));
        ref.reset();
        fast.reset();
        uint32_t seed = 40;
        for (int turn = 0; turn < 60; ++turn) {
            const Settings p = paramsFor(settings[turn % 5], static_cast<float>(length));
            const std::size_t frames = sizes[turn % 9];
            const Signal a = music(frames, 997.0f, seed++, 2.5f), b = music(frames, 997.0f, seed++, 0.9f);
            SCOPED_TRACE(testing::Message() << "turn " << turn);
            expectSameBlock(ref, fast, p, a, b);
            if (turn % 13 == 12) {  // a suspend keeps the gains and open peaks
                ref.reset();
                fast.reset();
            }
        }
    }
}

// A half-wave that reaches the line's length is cut off and never scaled, whatever gain the
// channel holds. Here it reaches it at the first frame of a block that runs at Release 0 while
// the gain left by a block at a long release is still below 1.
TEST(BrenmarLoop, ACutAtABlockStartAfterASwitchToReleaseZero) {
    const int32_t n = 300;
    for (int32_t tail : {-2, -1, 0, 1, 2}) {  // around the cut at the second block's first frame
        SCOPED_TRACE(testing::Message() << "tail " << tail);
        Maximiser ref, fast;
        ASSERT_TRUE(ref.resize(n) && fast.resize(n));
        ref.reset();
        fast.reset();
        // +2 lowers the gain to a quarter, then −0.5 opens a segment that stays open.
        const auto first = static_cast<std::size_t>(n + 1 + tail);
        Signal a(first, -0.5f);
        a[0] = 2.0f;
        const Signal b(400, -0.5f);
        const std::pair<Setting, const Signal*> blocks[] = {{{0.7f, 1.0f, 1.0f}, &a}, {{0.7f, 0.0f, 1.0f}, &b}};
        for (const auto& [setting, in] : blocks) {
            expectSameBlock(ref, fast, paramsFor(setting, static_cast<float>(n)), *in, *in);
        }
    }
}

// Chunks in which no segment ends: where both gains rest at 1 only the open peaks grow, but a
// gain below 1 in either channel (here the right one, after a spike) still recovers in every
// frame, whichever channel is silent.
TEST(BrenmarLoop, GainsRecoverThroughChunksWithoutEnds) {
    const int32_t n = 2000;
    for (bool wide : {false, true}) {
        for (int spiked : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "wide " << wide << " spiked channel " << spiked);
            Maximiser ref, fast;
            fast.useWide(wide);
            ASSERT_TRUE(ref.resize(n) && fast.resize(n));
            ref.reset();
            fast.reset();
            Signal loud(1500, -0.5f), quiet(1500, 0.25f);
            loud[0] = 2.0f;  // lowers the gain to a fraction, then one long negative segment
            const Settings p = paramsFor({0.7f, 0.4f, 1.0f}, static_cast<float>(n));
            for (std::size_t at = 0; at < loud.size(); at += 300) {
                const Signal a(loud.begin() + static_cast<std::ptrdiff_t>(at),
                               loud.begin() + static_cast<std::ptrdiff_t>(at + 300));
                const Signal b(quiet.begin() + static_cast<std::ptrdiff_t>(at),
                               quiet.begin() + static_cast<std::ptrdiff_t>(at + 300));
                SCOPED_TRACE(testing::Message() << "at " << at);
                if (spiked == 0) {
                    expectSameBlock(ref, fast, p, a, b);
                } else {
                    expectSameBlock(ref, fast, p, b, a);
                }
            }
        }
    }
}

TEST(BrenmarLoop, LengthForRate) {
    using veskar::brenmar::lengthForRate;
    EXPECT_EQ(lengthForRate(44100.0f), 44100);
    EXPECT_EQ(lengthForRate(44100.9f), 44100);
    EXPECT_EQ(lengthForRate(1.0f), 1);
    EXPECT_EQ(lengthForRate(0.25f), 1);
    EXPECT_EQ(lengthForRate(0.0f), 1);
    EXPECT_EQ(lengthForRate(-5.0f), 1);
    EXPECT_EQ(lengthForRate(kNaN), 1);
    EXPECT_EQ(lengthForRate(768000.0f), 768000);
    EXPECT_EQ(lengthForRate(kInf), 768000);
    EXPECT_EQ(lengthForRate(3e38f), 768000);
}

float* failingAllocate(std::size_t) noexcept { return nullptr; }

std::atomic<int> allocationsLeft{0};
float* allocateWhileBudgetLasts(std::size_t count) noexcept {
    if (allocationsLeft.fetch_sub(1) <= 0) return nullptr;
    return new (std::nothrow) float[count];
}

TEST(BrenmarLoop, FailedAllocationKeepsTheOldLine) {
    Maximiser none(failingAllocate);
    EXPECT_FALSE(none.resize(100));
    EXPECT_FALSE(none.ready());

    allocationsLeft = 3;  // the first pair, then only one buffer of the second pair
    Maximiser m(allocateWhileBudgetLasts);
    ASSERT_TRUE(m.resize(50));
    m.reset();
    EXPECT_FALSE(m.resize(200));
    EXPECT_EQ(m.length(), 50);
    EXPECT_TRUE(m.ready());
    m.reset();
    // The kept line still delays by 49 samples.
    Signal in(120, 0.0f), out0(120), out1(120);
    in[0] = 0.5f;
    m.process<Output::Replace>(Settings{}, in.data(), in.data(), out0.data(), out1.data(), 120);
    for (std::size_t t = 0; t < 120; ++t) ASSERT_EQ(out0[t], t == 49 ? 0.5f : 0.0f) << t;
    EXPECT_TRUE(m.resize(50)) << "the same length needs nothing new";
}

}  // namespace
