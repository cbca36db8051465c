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

struct Setting {
    float threshold = 1.0f, ceiling = 1.0f, saturation = 0.0f;
};

void apply(const Plugin& p, const Setting& s) {
    p.setParameter(0, s.threshold);
    p.setParameter(1, s.ceiling);
    p.setParameter(2, s.saturation);
}

/** The limiter in double precision: divide by max(sqrt(smoothed peak), threshold), clip,
 *  saturate, scale by the ceiling. */
Stereo model(const Stereo& in, const Setting& s, double rate) {
    const double c = std::exp(-49.96833359078612 / rate);
    const double threshold = gainOfDb(s.threshold * 20.0 - 20.0);
    const double ceiling = gainOfDb(s.ceiling * 6.0 - 6.0);
    const double amount = s.saturation * 0.5;
    Stereo out(2, std::vector<float>(in[0].size()));
    double env = 0.0;
    for (std::size_t i = 0; i < in[0].size(); ++i) {
        env = (1.0 - c) * std::max(std::fabs(in[0][i]), std::fabs(in[1][i])) + c * env;
        const double divisor = std::max(std::sqrt(env), threshold);
        for (int ch = 0; ch < 2; ++ch) {
            double v = std::clamp(in[static_cast<std::size_t>(ch)][i] / divisor, -1.0, 1.0);
            if (amount != 0.0) v = std::sin(M_PI * amount * v) / std::sin(M_PI * amount);
            out[static_cast<std::size_t>(ch)][i] = static_cast<float>(ceiling * v);
        }
    }
    return out;
}

void expectNear(const Stereo& got, const Stereo& want, double tolerance, const std::string& what) {
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < got[c].size(); ++i) {
            ASSERT_NEAR(got[c][i], want[c][i], tolerance) << what << " channel " << c << " frame " << i;
        }
    }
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
    for (int32_t bad : {3, -1, 1000}) {
        for (int32_t op : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            EXPECT_TRUE(leavesTextUntouched(*p, op, bad)) << op << " " << bad;
        }
        EXPECT_EQ(p->getParameter(bad), 0.0f);
        p->setParameter(bad, 0.123f);
    }
    EXPECT_EQ(p->getParameter(0), 0.5f);
    EXPECT_EQ(p->getParameter(1), 0.5f);
    EXPECT_EQ(p->getParameter(2), 0.0f);
}

TEST(Kestrin, FollowsTheModel) {
    const Stereo in = stressSignal(30000, 9);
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

TEST(Kestrin, SteadyStateIsPOverThresholdOrSquareRoot) {
    for (float raw : {0.0f, 0.3f, 0.5f, 0.8f, 1.0f}) {
        const double threshold = gainOfDb(raw * 20.0 - 20.0);
        for (double level : {0.002, 0.009, 0.05, 0.2, 0.5, 0.9, 1.0, 1.6}) {
            auto p = loadPlugin("Kestrin");
            p->setParameter(0, raw);
            const float x = static_cast<float>(level);
            // A square wave of amplitude p has a constant peak.
            Stereo in = constant(40000, x, -x);
            for (std::size_t i = 1; i < in[0].size(); i += 2) {
                in[0][i] = -x;
                in[1][i] = x;
            }
            const Stereo out = render(*p, in, 1024);
            const double want = std::min(1.0, level <= threshold * threshold ? level / threshold : std::sqrt(level));
            EXPECT_NEAR(std::fabs(out[0].back()), want, 3e-5 * std::max(1.0, want / level)) << raw << " " << level;
            EXPECT_EQ(std::fabs(out[0].back()), std::fabs(out[1].back()));
            if (level >= 1.0) {
                EXPECT_EQ(std::fabs(out[0].back()), 1.0f) << raw;
            }
        }
    }
}

TEST(Kestrin, NeverExceedsTheCeiling) {
    Stereo in = stressSignal(20000, 2);
    for (auto& ch : in) {
        for (float& x : ch) x = std::isfinite(x) ? x * 100.0f : 3.0e38f;
    }
    for (float ceiling : {0.0f, 0.37f, 1.0f}) {
        for (float saturation : {0.0f, 0.6f, 1.0f}) {
            auto p = loadPlugin("Kestrin");
            apply(*p, {0.0f, ceiling, saturation});
            const float bound = static_cast<float>(std::exp((ceiling * 6.0 - 6.0) * 0.11552453));
            for (const auto& ch : render(*p, in, 256)) {
                for (float y : ch) ASSERT_LE(std::fabs(y), bound) << ceiling << " " << saturation;
            }
        }
    }
    // Driven to the clip the output is exactly the ceiling.
    auto p = loadPlugin("Kestrin");
    apply(*p, {0.0f, 0.0f, 0.0f});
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
    const double threshold = gainOfDb(-10.0);
    EXPECT_NEAR(out[1][1000], 0.02 / threshold, 1e-6);
    EXPECT_NEAR(out[0][1001], 0.05 / threshold, 1e-6);  // the envelope rose by only (1 − c) × 0.8
}

TEST(Kestrin, AccumulatesIntoTheHostBuffers) {
    const Stereo in = loudSignal(5000, 4);
    auto replacing = loadPlugin("Kestrin");
    auto accumulating = loadPlugin("Kestrin");
    apply(*replacing, {0.3f, 0.8f, 0.4f});
    apply(*accumulating, {0.3f, 0.8f, 0.4f});
    const Stereo want = render(*replacing, in, 500);
    GuardedBuffers out(2, in[0].size(), 0.5f);
    std::vector<float*> src = {const_cast<float*>(in[0].data()), const_cast<float*>(in[1].data())};
    accumulating->process(src.data(), out.channels(), static_cast<int32_t>(in[0].size()));
    ASSERT_TRUE(out.guardsIntact());
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < in[0].size(); ++i) {
            ASSERT_EQ(out.channel(c)[i], 0.5f + want[static_cast<std::size_t>(c)][i]) << c << " " << i;
        }
    }
}

TEST(Kestrin, EntriesShareTheMemoriesAndBlocksDoNotMatter) {
    const Stereo in = loudSignal(6000, 6);
    auto whole = loadPlugin("Kestrin");
    apply(*whole, {0.2f, 1.0f, 0.7f});
    const Stereo want = render(*whole, in, in[0].size());

    for (std::size_t block : {1u, 63u, 64u, 4095u}) {
        auto p = loadPlugin("Kestrin");
        apply(*p, {0.2f, 1.0f, 0.7f});
        expectSameBits(render(*p, in, block), want, "block " + std::to_string(block));
    }
    // Alternating entries: every other block goes through process onto zeroed buffers.
    auto mixed = loadPlugin("Kestrin");
    apply(*mixed, {0.2f, 1.0f, 0.7f});
    Stereo got(2, std::vector<float>(in[0].size(), 0.0f));
    for (std::size_t pos = 0, k = 0; pos < in[0].size(); pos += 100, ++k) {
        float* src[2] = {const_cast<float*>(in[0].data()) + pos, const_cast<float*>(in[1].data()) + pos};
        float* dst[2] = {got[0].data() + pos, got[1].data() + pos};
        if (k % 2) {
            mixed->process(src, dst, 100);
        } else {
            mixed->processReplacing(src, dst, 100);
        }
    }
    expectSameBits(got, want, "alternating entries");

    // In place, and with one buffer for both inputs.
    auto inPlace = loadPlugin("Kestrin");
    apply(*inPlace, {0.2f, 1.0f, 0.7f});
    Stereo buf = in;
    float* io[2] = {buf[0].data(), buf[1].data()};
    inPlace->processReplacing(io, io, static_cast<int32_t>(in[0].size()));
    expectSameBits(buf, want, "in place");

    auto shared = loadPlugin("Kestrin");
    apply(*shared, {0.2f, 1.0f, 0.7f});
    auto mono = loadPlugin("Kestrin");
    apply(*mono, {0.2f, 1.0f, 0.7f});
    const Stereo monoWant = render(*mono, Stereo{in[0], in[0]}, 512);
    Stereo monoBuf{in[0], std::vector<float>(in[0].size())};
    float* monoIn[2] = {monoBuf[0].data(), monoBuf[0].data()};
    float* monoOut[2] = {monoBuf[0].data(), monoBuf[1].data()};
    shared->processReplacing(monoIn, monoOut, static_cast<int32_t>(in[0].size()));
    expectSameBits(monoBuf, monoWant, "one buffer for both inputs, output 0 on it");
}

TEST(Kestrin, EmptyBlocksChangeNothing) {
    const Stereo in = loudSignal(1000, 8);
    auto a = loadPlugin("Kestrin");
    auto b = loadPlugin("Kestrin");
    render(*a, slice(in, 0, 500), 500);
    render(*b, slice(in, 0, 500), 500);
    GuardedBuffers io(2, 4, 0.75f);
    for (int32_t n : {0, -5}) {
        b->processReplacing(io.channels(), io.channels(), n);
        b->process(io.channels(), io.channels(), n);
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(io.channel(c)[i], 0.75f);
    }
    EXPECT_TRUE(io.guardsIntact());
    expectSameBits(render(*b, slice(in, 500, 1000), 500), render(*a, slice(in, 500, 1000), 500), "after empty blocks");
}

TEST(Kestrin, SuspendClearsTheEnvelopeAndTakesTheNewRate) {
    const Stereo in = loudSignal(8000, 10);
    const Setting s{0.0f, 1.0f, 0.0f};

    // Mid-stream suspend: the rest comes out as from a fresh instance.
    auto p = loadPlugin("Kestrin");
    apply(*p, s);
    render(*p, slice(in, 0, 3000), 512);
    p->suspend();
    p->resume();
    auto fresh = loadPlugin("Kestrin");
    apply(*fresh, s);
    expectSameBits(render(*p, slice(in, 3000, 8000), 512), render(*fresh, slice(in, 3000, 8000), 512), "after suspend");

    // A rate change alone keeps the detector at the old rate; the next suspend takes the new one.
    auto moved = loadPlugin("Kestrin");
    apply(*moved, s);
    moved->setSampleRate(96000.0f);
    expectNear(render(*moved, in, 512), model(in, s, 44100.0), 2e-4, "rate changed, no suspend");
    moved->suspend();
    moved->resume();
    expectNear(render(*moved, in, 512), model(in, s, 96000.0), 2e-4, "after suspend at 96 kHz");
}

TEST(Kestrin, RecoversFromNonFiniteSamples) {
    const Stereo in = loudSignal(6000, 12);
    struct Bad {
        float left, right;
    };
    for (const Bad bad : {Bad{kInf, 0.3f}, Bad{0.3f, -kInf}, Bad{kNaN, 0.2f}, Bad{0.2f, kNaN}, Bad{kNaN, kInf}}) {
        for (float saturation : {0.0f, 0.5f}) {
            Stereo broken = in;
            Stereo clean = in;
            broken[0][2000] = bad.left;
            broken[1][2000] = bad.right;
            clean[0][2000] = std::isfinite(bad.left) ? bad.left : 0.0f;
            clean[1][2000] = std::isfinite(bad.right) ? bad.right : 0.0f;
            auto a = loadPlugin("Kestrin");
            auto b = loadPlugin("Kestrin");
            apply(*a, {0.2f, 1.0f, saturation});
            apply(*b, {0.2f, 1.0f, saturation});
            const Stereo got = render(*a, broken, 512);
            const Stereo want = render(*b, clean, 512);
            // Only the frame itself may be affected; the detector carries on as if the bad
            // sample had been silence.
            expectSameBits(slice(got, 2001, 6000), slice(want, 2001, 6000), "after a bad sample");
            expectSameBits(slice(got, 0, 2000), slice(want, 0, 2000), "before a bad sample");
            for (int c = 0; c < 2; ++c) {
                const float x = broken[static_cast<std::size_t>(c)][2000];
                if (std::isfinite(x)) {
                    EXPECT_EQ(got[static_cast<std::size_t>(c)][2000], want[static_cast<std::size_t>(c)][2000]);
                }
            }
        }
    }
}

TEST(Kestrin, LoopMatchesTheReference) {
    using namespace veskar::kestrin;
    const Stereo signal = stressSignal(12000, 13);
    const Setting settings[] = {{}, {0.4f, 0.2f, 0.5f}, {0.0f, 1.0f, 1.0f}, {0.9f, 0.0f, 0.02f}, {0.1f, 0.5f, 1.7f}};
    for (const Setting& s : settings) {
        Params params;
        params.set(kThreshold, s.threshold);
        params.set(kCeiling, s.ceiling);
        params.set(kSaturation, s.saturation);
        auto makeLoop = [&](bool reference) {
            State state;
            state.reset(44100.0f);
            return Loop([params, state, reference](bool acc, const float* a, const float* b, float* o0, float* o1,
                                                   int32_t n) mutable {
                if (reference) {
                    acc ? processReference<true>(params, state, a, b, o0, o1, n)
                        : processReference<false>(params, state, a, b, o0, o1, n);
                } else {
                    acc ? process<true>(params, state, a, b, o0, o1, n) : process<false>(params, state, a, b, o0, o1, n);
                }
            });
        };
        auto makePair = [&] { return std::make_pair(makeLoop(false), makeLoop(true)); };
        compareWithReference(makePair, signal, "saturation " + std::to_string(s.saturation));
    }
}

TEST(Kestrin, ParametersMovingDuringBlocks) {
    auto p = loadPlugin("Kestrin");
    runWhileParametersMove(*p, [](const Stereo& in, const Stereo& out) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                if (std::isfinite(in[c][i])) {
                    ASSERT_LE(std::fabs(out[c][i]), 1.0f) << i;
                }
            }
        }
    });
}

}  // namespace
