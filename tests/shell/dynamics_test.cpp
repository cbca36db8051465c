#include "dynamics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace veskar;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }
bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

TEST(DecibelConvention, SixDecibelsPerDoubling) {
    EXPECT_EQ(dbToGain(6.0), 2.0f);
    EXPECT_EQ(dbToGain(-6.0), 0.5f);
    EXPECT_EQ(dbToGain(-0.1), 0.98851401f);
    EXPECT_FLOAT_EQ(dbToGain(-20.0), 0.099212565f);
    EXPECT_NEAR(gainToDb(10.0), 19.93156, 1e-5);  // not 20
    EXPECT_NEAR(gainToDb(0.5), -6.0, 1e-7);
    EXPECT_EQ(gainFromRaw(0.0f, 6.0f), 0.5f);
    EXPECT_EQ(gainFromRaw(1.0f, 20.0f), 1.0f);
    EXPECT_FLOAT_EQ(gainFromRaw(0.0f, 20.0f), 0.099212565f);
}

TEST(PeakFollower, CoefficientsAndSettling) {
    PeakFollower f;
    f.design(49.96833359078612, 44100.0);
    EXPECT_EQ(f.detectorFeedback, -0.99886757f);
    EXPECT_EQ(f.detectorIn, 1.0f - 0.99886757f);
    f.design(62.83185308, 44100.0);
    EXPECT_EQ(f.detectorFeedback, -0.99857628f);

    // Silence settles at guard / (1 − c) and reports a level of about sqrt of that.
    f.design(49.96833359078612, 44100.0);
    float env = 0.0f;
    float level = 1.0f;
    for (int i = 0; i < 200000; ++i) level = f.run(0.0f, env);
    EXPECT_NEAR(env, 1e-30 / (1.0 - 0.99886757), 1e-30);
    EXPECT_GT(level, 0.0f);
    EXPECT_LT(level, 1e-13f);

    // A constant peak p: the envelope approaches p by the factor c per frame; the level is sqrt(p).
    env = 0.0f;
    const float first = f.run(0.25f, env);
    EXPECT_FLOAT_EQ(env, 0.25f * f.detectorIn);
    EXPECT_FLOAT_EQ(first, std::sqrt(0.25f * f.detectorIn));
    // The float envelope stalls where (1 − c)·(p − envelope) drops below half a unit in the last
    // place, about 1.3e-5 under p, so the level settles just under sqrt(p).
    for (int i = 0; i < 100000; ++i) level = f.run(0.25f, env);
    EXPECT_NEAR(env, 0.25f, 2e-5);
    EXPECT_LE(env, 0.25f);
    EXPECT_NEAR(level, 0.5f, 2e-5);
}

// The detector's peak pass built for AVX2 with FMA.
VESKAR_TARGET_AVX2 void prepareWide(const PeakFollower& f, const float* a, const float* b, float* peak, double* drive,
                                    int32_t n, float* rounded) {
    f.prepareChunk<true>(a, b, peak, drive, n, rounded);
}

TEST(NonFiniteGuard, PeakKeepsTheFiniteChannel) {
    struct Row {
        float a, b, peak;
    };
    const Row rows[] = {
        {0.5f, -0.25f, 0.5f}, {-0.0f, 0.0f, 0.0f},  {kInf, 0.3f, 0.3f},  {0.3f, -kInf, 0.3f},
        {kNaN, -0.7f, 0.7f},  {0.7f, kNaN, 0.7f},   {kNaN, kInf, 0.0f},  {-kInf, kNaN, 0.0f},
        {3.0e38f, 1.0f, 3.0e38f},
    };
    for (const Row& r : rows) EXPECT_EQ(stereoPeak(r.a, r.b), r.peak) << r.a << " " << r.b;

    // The branch-free form, alone and in the detector's vector pass (each build), gives the same
    // bits for every pair of non-finite, signed-zero, subnormal, extreme and ordinary samples.
    const float samples[] = {0.0f,  -0.0f,  0x1p-149f, -0x1p-130f, 0.5f,  -0.25f, 3.0e38f,
                             -std::numeric_limits<float>::max(), kInf, -kInf, kNaN, -kNaN};
    std::vector<float> left, right;
    for (float a : samples) {
        for (float b : samples) {
            left.push_back(a);
            right.push_back(b);
            EXPECT_EQ(std::bit_cast<uint32_t>(stereoPeakSelect(a, b)), std::bit_cast<uint32_t>(stereoPeak(a, b)))
                << a << " " << b;
        }
    }
    PeakFollower f;
    f.design(49.96833359078612, 44100.0);
    const auto n = static_cast<int32_t>(left.size());
    float peak[kChunk], rounded[kChunk];
    double drive[kChunk];
    for (bool wide : {false, cpuHasAvx2Fma()}) {
        if (wide) {
            prepareWide(f, left.data(), right.data(), peak, drive, n, rounded);
        } else {
            f.prepareChunk<true>(left.data(), right.data(), peak, drive, n, rounded);
        }
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(peak[i]), std::bit_cast<uint32_t>(stereoPeak(left[i], right[i])))
                << (wide ? "wide " : "portable ") << left[i] << " " << right[i];
        }
    }

    float memory = kNaN;
    keepFinite(memory, 1.0f);
    EXPECT_EQ(memory, 1.0f);
    memory = -kInf;
    keepFinite(memory, 0.0f);
    EXPECT_EQ(memory, 0.0f);
    memory = -3.0e38f;
    keepFinite(memory, 0.0f);
    EXPECT_EQ(memory, -3.0e38f);
}

// The loud test of the peak pass reads the drives rounded to float: peaks whose drive lies just
// below 2^-46, at it, within the rounding of it and above must never be called loud unless every
// drive is at least 2^-46, and the envelopes of the chunk are the plain recursion's either way.
VESKAR_TARGET_AVX2 float advanceWide(const PeakFollower& f, const float* a, const float* b, float* peak, float* env,
                                     int32_t n, float envelope) {
    return f.advanceChunk<true>(a, b, peak, env, n, envelope);
}
VESKAR_TARGET_AVX2 bool loudWide(const PeakFollower& f, const float* a, const float* b, float* peak, double* drive,
                                 int32_t n, float* rounded) {
    return f.prepareChunk<true>(a, b, peak, drive, n, rounded);
}

TEST(PeakFollower, LoudTestHoldsAtTheDriveBound) {
    int edges = 0;  // peaks whose drive lies below 2^-46 and rounds to it: the case the test is for
    // The usual design, and coefficients c = 1 − k·2^-24 where a drive can fall into that gap.
    std::vector<PeakFollower> followers(1);
    followers[0].design(49.96833359078612, 44100.0);
    for (int k = 3; k < 4000 && followers.size() < 6; k += 2) {
        PeakFollower f;
        f.detectorIn = static_cast<float>(k) * 0x1p-24f;
        f.detectorFeedback = -(1.0f - f.detectorIn);
        float p = static_cast<float>(0x1p-46 / f.detectorIn);
        for (int i = 0; i < 8; ++i, p = std::nextafter(p, 0.0f)) {
            const double drive = static_cast<double>(f.detectorIn) * p;
            if (drive < 0x1p-46 && static_cast<float>(drive) == 0x1p-46f) {
                followers.push_back(f);
                break;
            }
        }
    }
    for (const PeakFollower& f : followers) {
        const double in = f.detectorIn;
        std::vector<float> peaks;
        float p = static_cast<float>(0x1p-46 / in);
        for (int i = 0; i < 64; ++i) p = std::nextafter(p, 0.0f);
        for (int i = 0; i < 128; ++i, p = std::nextafter(p, 1.0f)) {
            const double drive = in * p;
            const bool edge = drive < 0x1p-46 && static_cast<float>(drive) == 0x1p-46f;
            edges += edge;
            if (edge || i % 16 == 0) peaks.push_back(p);
        }
        float peak[kChunk], rounded[kChunk], env[kChunk], plainEnv[kChunk];
        double drive[kChunk];
        constexpr int32_t n = 16;
        for (float p0 : peaks) {
            for (float loud : {0.25f, p0}) {  // beside loud frames, or alone in the chunk
                float a[n], b[n];
                for (int32_t i = 0; i < n; ++i) {
                    a[i] = i % 3 == 0 ? p0 : loud;
                    b[i] = -a[i] * 0.5f;
                }
                for (bool wide : {false, cpuHasAvx2Fma()}) {
                    const bool isLoud = wide ? loudWide(f, a, b, peak, drive, n, rounded)
                                             : f.prepareChunk<true>(a, b, peak, drive, n, rounded);
                    if (isLoud) {
                        for (int32_t i = 0; i < n; ++i) ASSERT_GE(drive[i], 0x1p-46) << p0;
                    }
                    for (float start : {0.0f, 1e-20f, 0.125f}) {
                        float e = start;
                        for (int32_t i = 0; i < n; ++i) plainEnv[i] = e = f.advance(std::fabs(a[i]), e);
                        const float last = wide ? advanceWide(f, a, b, peak, env, n, start)
                                                : f.advanceChunk<true>(a, b, peak, env, n, start);
                        ASSERT_TRUE(sameBits(last, e)) << p0;
                        for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(sameBits(env[i], plainEnv[i])) << p0 << " " << i;
                    }
                }
            }
        }
    }
    EXPECT_GT(edges, 0);
}

TEST(SineSaturation, KeepsFullScaleAndLiftsTheRest) {
    SineSaturation s;
    s.set(1.0f);
    EXPECT_EQ(s.saturationAmount, 0.5f);
    EXPECT_EQ(s.saturationNorm, 1.0f);
    EXPECT_NEAR(s.apply(0.5f), 0.70710678f, 1e-7);
    EXPECT_EQ(s.apply(1.0f), 1.0f);
    EXPECT_EQ(s.apply(-1.0f), -1.0f);
    s.set(0.5f);
    EXPECT_FLOAT_EQ(s.saturationNorm, std::sin(0.25 * 3.141592654));
    EXPECT_NEAR(s.apply(1.0f), 1.0f, 1e-7);
    EXPECT_GT(s.apply(0.5f), 0.5f);
    s.set(0.0f);
    EXPECT_FALSE(s.active());
}

TEST(SineSaturation, FastFormIsBitIdentical) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
    std::uniform_real_distribution<float> raw(0.0f, 1.0f);
    for (float r : {1.0f, 0.5f, 0.01f, 1e-6f, 0.999f, 1.5f, 3.0f, -0.4f}) {
        SineSaturation s;
        s.set(r);
        for (int i = 0; i < 200000; ++i) {
            const float x = wide(rng);
            ASSERT_TRUE(sameBits(s.applyFast(x), s.apply(x))) << "raw " << r << " x " << x;
        }
        for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, -1e-40f, kInf, kNaN}) {
            ASSERT_TRUE(sameBits(s.applyFast(x), s.apply(x))) << "raw " << r << " x " << x;
        }
    }
    for (int k = 0; k < 2000; ++k) {
        SineSaturation s;
        s.set(raw(rng));
        for (int i = 0; i < 200; ++i) {
            const float x = wide(rng);
            ASSERT_TRUE(sameBits(s.applyFast(x), s.apply(x))) << s.saturationAmount << " x " << x;
        }
    }
}

TEST(SineSaturation, BlockFormIsBitIdentical) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> wide(-1.1f, 1.1f);
    std::uniform_real_distribution<float> raw(0.0f, 1.0f);
    float x[kChunk], y[kChunk];
    long checked = 0;
    for (int k = 0; k < 4000; ++k) {
        SineSaturation s;
        s.set(k % 50 == 0 ? 2.5f : raw(rng));
        const int32_t n = 1 + k % kChunk;
        for (int32_t i = 0; i < n; ++i) x[i] = wide(rng);
        if (k % 7 == 0) x[k % n] = k % 2 ? kNaN : -kInf;
        s.applyBlock(x, y, n);
        for (int32_t i = 0; i < n; ++i, ++checked) {
            ASSERT_TRUE(sameBits(y[i], s.apply(x[i]))) << s.saturationAmount << " x " << x[i];
        }
    }
    EXPECT_GT(checked, 500000);
}

// The fast forms are exact only while their own error stays far inside the margin by which
// they step back to the plain form; measured here against libm over their whole domains.
TEST(ExactFastForms, SeriesStayFarInsideTheRoundingMargin) {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> sinArg(-detail::kSinDomain, detail::kSinDomain);
    std::uniform_real_distribution<double> shortArg(-detail::kSinShortDomain, detail::kSinShortDomain);
    std::uniform_real_distribution<double> logOfRatio(0.0, std::log(1e30));  // the ratios gainAboveFast takes
    std::uniform_real_distribution<double> expArg(-700.0, 700.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double sinErr = 0, shortErr = 0, logErr = 0, expErr = 0, powErr = 0;
    for (int i = 0; i < 400000; ++i) {
        const double t = sinArg(rng), ts = shortArg(rng);
        sinErr = std::max(sinErr, std::fabs(detail::sinSeries(t) / std::sin(t) - 1.0));
        shortErr = std::max(shortErr, std::fabs(detail::sinSeries<true>(ts) / std::sin(ts) - 1.0));
        const double u = std::exp(logOfRatio(rng));
        logErr = std::max(logErr, std::fabs(detail::logPositive(u) - std::log(u)));
        const double y = expArg(rng);
        expErr = std::max(expErr, std::fabs(detail::expBounded(y) / std::exp(y) - 1.0));
        const double s = unit(rng);
        powErr = std::max(powErr, std::fabs(detail::powFast(u, s) / std::pow(u, s) - 1.0));
    }
    // Relative errors (absolute for the logarithm, which enters the power as a factor).
    const double bound = detail::kRoundingMargin / 10.0;
    EXPECT_LT(sinErr, bound);
    EXPECT_LT(shortErr, bound);
    EXPECT_LT(logErr, bound);
    EXPECT_LT(expErr, bound);
    EXPECT_LT(powErr, bound);
    // The block curve's shorter series, against their own bounds (fast_math.h): the logarithm
    // absolute in base 2 over every positive float, with the mantissas at either end of its
    // range, where the truncation is largest; the exponential relative, with the reduced
    // arguments at ±½.
    std::uniform_real_distribution<double> log2OfFloat(-149.0, 128.0);
    std::uniform_real_distribution<double> exp2Arg(-300.0, 300.0);
    double log2Err = 0, exp2Err = 0;
    for (int i = 0; i < 400000; ++i) {
        const double u = static_cast<float>(std::exp2(log2OfFloat(rng)));
        log2Err = std::max(log2Err, std::fabs(detail::log2Short(u) - std::log2(u)));
        const double y = exp2Arg(rng);
        exp2Err = std::max(exp2Err, std::fabs(detail::exp2Short(y) / std::exp2(y) - 1.0));
    }
    double log2EdgeErr = 0, exp2EdgeErr = 0;
    for (int k = -20; k <= 20; ++k) {
        for (double m : {std::sqrt(0.5), std::nextafter(std::sqrt(0.5), 1.0), std::sqrt(2.0),
                         std::nextafter(std::sqrt(2.0), 1.0)}) {
            const double u = std::ldexp(m, k);
            log2EdgeErr = std::max(log2EdgeErr, std::fabs(detail::log2Short(u) - std::log2(u)));
        }
        for (double y : {k - 0.5, k + 0.5, std::nextafter(k + 0.5, k)}) {
            exp2EdgeErr = std::max(exp2EdgeErr, std::fabs(detail::exp2Short(y) / std::exp2(y) - 1.0));
        }
    }
    EXPECT_LT(log2Err, 2.6e-11);
    EXPECT_LT(exp2Err, 1.1e-11);
    EXPECT_LT(log2EdgeErr, 2.6e-11);
    EXPECT_LT(exp2EdgeErr, 1.1e-11);
    // The bounds are nearly reached: a series cut one term shorter would exceed them.
    EXPECT_GT(log2EdgeErr, 2.0e-11);
    EXPECT_GT(exp2EdgeErr, 0.8e-11);
    EXPECT_EQ(detail::log2Short(1.0), 0.0);
    EXPECT_EQ(detail::exp2Short(0.0), 1.0);
    EXPECT_EQ(detail::exp2Short(-3.0), 0.125);
    // Where the series meet their exact values.
    EXPECT_EQ(detail::logPositive(1.0), 0.0);
    EXPECT_EQ(detail::expBounded(0.0), 1.0);
    EXPECT_TRUE(sameBits(static_cast<float>(detail::sinSeries(-0.0)), -0.0f));
}

TEST(CompressorThreshold, MappingAndClamp) {
    EXPECT_EQ(compressorThresholdDb(1.0f), -0.1f);
    EXPECT_EQ(compressorThresholdDb(2.0f), -0.1f);
    EXPECT_EQ(compressorThresholdDb(kNaN), -0.1f);
    EXPECT_EQ(compressorThresholdDb(0.0f), -90.0f);
    EXPECT_NEAR(compressorThresholdDb(16.0f / 81.0f), -30.0f, 1e-5);
    // The reset boundary: raw (89.5 / 90)^4 gives −0.5 dB.
    EXPECT_NEAR(compressorThresholdDb(std::pow(89.5f / 90.0f, 4.0f)), -0.5f, 1e-5);
    // Make-up at −30 dB with slope 0.5 gives back 15 dB.
    EXPECT_FLOAT_EQ(1.0f / fullScaleReduction(-30.0f, 0.5f), std::exp(15.0f * 0.11552453f));
    EXPECT_EQ(fullScaleReduction(-30.0f, 1.0f), 1.0f);
}

StaticCurve curve(float thresholdDb, float slope, float halfWidth) {
    StaticCurve c;
    c.thresholdDb = thresholdDb;
    c.thresholdGain = dbToGain(thresholdDb);
    c.slope = slope;
    c.kneeHalfWidth = halfWidth;
    c.updateKnee();
    return c;
}

double outputDb(const StaticCurve& c, double inDb) {
    const float level = dbToGain(inDb);
    const float g = c.above(level) ? c.gainAbove(level) : 1.0f;
    return gainToDb(static_cast<double>(g) * level);
}

TEST(StaticCurve, KneeAndRatioLine) {
    // Threshold −20 dB, 12 dB wide knee, slope 0.5.
    const StaticCurve c = curve(-20.0f, 0.5f, 6.0f);
    EXPECT_FLOAT_EQ(c.kneeSlope, 0.75f);
    EXPECT_FALSE(c.above(dbToGain(-26.5)));
    EXPECT_NEAR(outputDb(c, -30.0), -30.0, 1e-4);
    EXPECT_NEAR(outputDb(c, -20.0), -21.5, 1e-4);
    EXPECT_NEAR(outputDb(c, -14.0), -17.0, 1e-4);
    EXPECT_NEAR(outputDb(c, -2.0), -11.0, 1e-4);

    // No knee, slope 0: a level above the threshold is held at the threshold.
    const StaticCurve limit = curve(-12.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(limit.gainAbove(0.5f) * 0.5f, limit.thresholdGain);
    EXPECT_FALSE(limit.above(limit.thresholdGain));
    // Slope 1 asks for no reduction.
    EXPECT_FLOAT_EQ(curve(-12.0f, 1.0f, 0.0f).gainAbove(0.5f), 1.0f);
}

TEST(StaticCurve, FastFormIsBitIdentical) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> db(-90.0f, -0.1f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> levelDb(-100.0f, 60.0f);
    for (int k = 0; k < 3000; ++k) {
        const float slope = k % 7 == 0 ? 0.0f : (k % 11 == 0 ? 1.0f : unit(rng));
        const StaticCurve c = curve(db(rng), slope, k % 3 == 0 ? 12.0f * unit(rng) : 0.0f);
        for (int i = 0; i < 300; ++i) {
            const float level = dbToGain(levelDb(rng));
            if (!c.above(level)) continue;
            ASSERT_TRUE(sameBits(c.gainAboveFast(level), c.gainAbove(level)))
                << c.thresholdDb << " " << c.slope << " " << level;
        }
        for (float level : {c.kneeHighGain, std::nextafter(c.kneeHighGain, 2.0f), 1.0f, 1.8e19f, kInf}) {
            if (!c.above(level)) continue;
            ASSERT_TRUE(sameBits(c.gainAboveFast(level), c.gainAbove(level))) << level;
        }
    }
    // Slopes outside 0..1 (ratio raw values outside 0..1) take the plain form.
    for (float slope : {-0.5f, 1.5f, kNaN}) {
        const StaticCurve c = curve(-30.0f, slope, 0.0f);
        ASSERT_TRUE(sameBits(c.gainAboveFast(0.5f), c.gainAbove(0.5f))) << slope;
    }
}

TEST(StaticCurve, BlockFormIsBitIdentical) {
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> db(-90.0f, -0.1f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> levelDb(-100.0f, 40.0f);
    float level[kChunk], target[kChunk];
    for (int k = 0; k < 3000; ++k) {
        const float slope = k % 13 == 0 ? -0.3f : unit(rng);
        const StaticCurve c = curve(db(rng), slope, k % 4 == 0 ? 12.0f * unit(rng) : 0.0f);
        const int32_t n = 1 + (k * 37) % kChunk;
        for (int32_t i = 0; i < n; ++i) level[i] = dbToGain(levelDb(rng));
        if (k % 5 == 0) level[0] = c.kneeLowGain;
        if (k % 5 == 1) level[0] = c.kneeHighGain;
        c.targetBlock(level, target, n);
        for (int32_t i = 0; i < n; ++i) {
            const float want = c.above(level[i]) ? c.gainAbove(level[i]) : 1.0f;
            ASSERT_TRUE(sameBits(target[i], want)) << c.thresholdDb << " " << c.slope << " " << level[i];
        }
    }
}

// The block curve splits a float level on its own bits: the logarithm must be the one of the
// widened level, bit for bit, for every exponent of a normal float and the mantissas at the ends
// of each half of the split (1, just either side of √2, just below 2), and for random floats.
TEST(StaticCurve, FloatLogarithmIsTheWidenedOne) {
    const float mantissas[] = {1.0f, std::nextafter(1.0f, 2.0f), 0x1.6a09e6p+0f, 0x1.6a09e8p+0f,
                               1.5f, std::nextafter(2.0f, 0.0f)};
    std::vector<float> levels;
    for (int k = -126; k <= 127; ++k) {
        for (float m : mantissas) levels.push_back(std::ldexp(m, k));
    }
    levels.push_back(std::numeric_limits<float>::min());
    levels.push_back(std::numeric_limits<float>::max());
    std::mt19937 rng(61);
    std::uniform_int_distribution<uint32_t> normalBits(0x00800000u, 0x7F7FFFFFu);
    for (int i = 0; i < 200000; ++i) levels.push_back(std::bit_cast<float>(normalBits(rng)));
    for (float u : levels) {
        double e = 0.0, widenedE = 0.0;
        const double m = detail::splitFloatMantissa(u, e);
        const double widenedM = detail::splitMantissa(static_cast<double>(u), widenedE);
        ASSERT_TRUE(sameBits(m, widenedM) && sameBits(e, widenedE)) << u;
        ASSERT_TRUE(sameBits(detail::log2ShortOfFloat(u), detail::log2Short(static_cast<double>(u)))) << u;
    }
}

// The block curve in each build this processor runs: the plain build keeps multiplies and adds
// apart, the AVX2 and AVX-512 builds may fuse them and evaluate four or eight lanes at a time.
using TargetsFn = void (*)(const StaticCurve&, const float*, float*, int32_t);
void plainCurve(const StaticCurve& c, const float* level, float* target, int32_t n) {
    c.targetsOf([level](int32_t i) { return level[i]; }, target, n);
}
VESKAR_TARGET_AVX2 void avx2Curve(const StaticCurve& c, const float* level, float* target, int32_t n) {
    c.targetsOf([level](int32_t i) { return level[i]; }, target, n);
}
VESKAR_TARGET_AVX512 void avx512Curve(const StaticCurve& c, const float* level, float* target, int32_t n) {
    c.targetsOf([level](int32_t i) { return level[i]; }, target, n);
}

// A knee so low that it and the levels above it are subnormal floats: those levels take the
// plain form (the float split serves normal levels alone), and the block gives its values.
TEST(StaticCurve, BlockFormTakesSubnormalLevelsPlainly) {
    StaticCurve c;
    c.thresholdDb = -800.0f;
    c.thresholdGain = dbToGain(c.thresholdDb);
    ASSERT_GT(c.thresholdGain, 0.0f);
    ASSERT_LT(c.thresholdGain, std::numeric_limits<float>::min());
    c.slope = 0.5f;
    c.updateKnee();
    float level[kChunk], target[kChunk];
    const int32_t n = 64;
    for (int32_t i = 0; i < n; ++i) {
        level[i] = i % 2 == 0 ? c.thresholdGain * static_cast<float>(1 + i)
                              : std::numeric_limits<float>::min() * static_cast<float>(i);
    }
    const std::pair<TargetsFn, bool> builds[] = {
        {plainCurve, true}, {avx2Curve, cpuHasAvx2Fma()}, {avx512Curve, cpuHasAvx512()}};
    for (const auto& [fn, runs] : builds) {
        if (!runs) continue;
        fn(c, level, target, n);
        for (int32_t i = 0; i < n; ++i) {
            const float want = c.above(level[i]) ? c.gainAbove(level[i]) : 1.0f;
            ASSERT_TRUE(sameBits(target[i], want)) << level[i];
        }
    }
}

/** The relative distance from y to the nearest value halfway between two floats, where the
 *  rounding to float changes. */
double distanceToRoundingBoundary(double y) {
    const float f = static_cast<float>(y);
    const double up = 0.5 * (static_cast<double>(f) + std::nextafter(f, kInf));
    const double down = 0.5 * (static_cast<double>(f) + std::nextafter(f, -kInf));
    return std::min(std::fabs(y - up), std::fabs(y - down)) / y;
}

// The block curve's series are cut short and their value checked against kCurveMargin: every
// float it gives must still be libm's. Swept over the whole domain of levels it takes (from
// kneeHighGain to 10^30 × threshold, and past it), in runs of consecutive floats at its ends and
// in between, at thresholds across the range and slopes from 0 to 1. At slopes just below 1,
// consecutive levels move the curve by less than its margin, so that those runs walk through
// float rounding boundaries densely: many levels whose value lies within the margin of one.
TEST(StaticCurve, ShortSeriesGiveLibmFloatsOverTheWholeDomain) {
    struct Build {
        const char* name;
        TargetsFn fn;
        bool runs;
    };
    const Build builds[] = {{"plain", plainCurve, true},
                            {"AVX2", avx2Curve, cpuHasAvx2Fma()},
                            {"AVX-512", avx512Curve, cpuHasAvx512()}};
    const float thresholdsDb[] = {-90.0f, -47.5f, -30.0f, -12.0f, -0.1f};
    const float slopes[] = {0.0f, 1e-7f, 0.25f, 0.5f, 0.8125f, 1.0f - 0x1p-10f, 1.0f - 0x1p-16f,
                            1.0f - 0x1p-20f, 1.0f - 0x1p-24f, 1.0f};
    std::mt19937_64 rng(53);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> levels;
    float target[kChunk];
    long checked = 0, near = 0, spread = 0, spreadInDoubt = 0;
    double seriesErr = 0;
    for (float db : thresholdsDb) {
        for (float slope : slopes) {
            const StaticCurve c = curve(db, slope, 0.0f);
            const double log2Threshold = std::log2(static_cast<double>(c.thresholdGain));
            const double a = static_cast<double>(slope) - 1.0;
            const float highest = static_cast<float>(1e30 * static_cast<double>(c.thresholdGain));
            levels.clear();
            const auto run = [&levels](float from, int count) {
                for (int i = 0; i < count; ++i, from = std::nextafter(from, kInf)) levels.push_back(from);
            };
            run(c.kneeHighGain, 3 * kChunk);
            run(std::nextafter(c.thresholdGain, 0.0f), 2);  // below kneeHighGain, above the knee
            run(1.0f, 3 * kChunk);
            run(std::sqrt(c.thresholdGain), 3 * kChunk);
            float top = highest;
            for (int i = 0; i < 2 * kChunk; ++i) top = std::nextafter(top, 0.0f);
            run(top, 4 * kChunk);  // up to 10^30 × threshold and past it
            const std::size_t spreadFrom = levels.size();
            for (int i = 0; i < 64 * kChunk; ++i) {  // log-uniform over the whole domain
                levels.push_back(static_cast<float>(c.kneeHighGain * std::pow(1e30, unit(rng))));
            }
            const std::size_t spreadTo = levels.size();
            // Where a float level changes the curve by much less than the margin, runs of them
            // aimed at the level whose value is a rounding boundary (halfway between the float
            // below a random value of the curve and the next).
            if (a < 0.0 && a >= -0x1p-10) {
                for (int k = 0; k < 16; ++k) {
                    const float v = static_cast<float>(std::pow(1e30, a * unit(rng)));
                    const double boundary = 0.5 * (static_cast<double>(v) + std::nextafter(v, 0.0f));
                    float aim = static_cast<float>(c.thresholdGain * std::exp(std::log(boundary) / a));
                    for (int i = 0; i < kChunk; ++i) aim = std::nextafter(aim, 0.0f);
                    run(aim, 2 * kChunk);
                }
            }
            for (std::size_t at = 0; at < levels.size(); at += kChunk) {
                const int32_t n = static_cast<int32_t>(std::min<std::size_t>(kChunk, levels.size() - at));
                const float* level = levels.data() + at;
                for (const Build& b : builds) {
                    if (!b.runs) continue;
                    b.fn(c, level, target, n);
                    for (int32_t i = 0; i < n; ++i) {
                        const float want = c.above(level[i]) ? c.gainAbove(level[i]) : 1.0f;
                        ASSERT_TRUE(sameBits(target[i], want))
                            << b.name << " " << db << " dB slope " << slope << " level " << level[i];
                    }
                }
                for (int32_t i = 0; i < n; ++i, ++checked) {
                    const float l = level[i];
                    if (!(l >= c.kneeHighGain && l <= highest)) continue;
                    const double libm = c.thresholdGain * std::pow(static_cast<double>(l) / c.thresholdGain,
                                                                   static_cast<double>(slope)) / l;
                    const double v = detail::exp2Short(a * detail::log2Short(l) - a * log2Threshold);
                    seriesErr = std::max(seriesErr, std::fabs(v / libm - 1.0));
                    near += distanceToRoundingBoundary(libm) < detail::kCurveMargin;
                    if (at + i >= spreadFrom && at + i < spreadTo && slope != 1.0f) {
                        ++spread;
                        spreadInDoubt += static_cast<float>(v * (1.0 + detail::kCurveMargin)) !=
                                         static_cast<float>(v * (1.0 - detail::kCurveMargin));
                    }
                }
            }
        }
    }
    EXPECT_LT(seriesErr, detail::kCurveSeriesBound + detail::kCurveLibmBound);
    EXPECT_GT(near, 2000) << "of " << checked;
    // The levels in doubt take the libm form: about one in a thousand of those spread over the
    // domain (slope 1, whose value is 1, left out).
    EXPECT_LT(static_cast<double>(spreadInDoubt) / static_cast<double>(spread), 0.003)
        << spreadInDoubt << " of " << spread;
}

// The envelope form takes three roads: every target 1 where no level of the block reaches above
// the knee, float square roots where every envelope is loud, and the plain levels otherwise.
TEST(StaticCurve, EnvelopeFormIsBitIdenticalOnEveryRoad) {
    std::mt19937 rng(37);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    float envelope[kChunk], target[kChunk];
    for (int k = 0; k < 2000; ++k) {
        const StaticCurve c = curve(-80.0f * unit(rng) - 0.1f, unit(rng), k % 3 == 0 ? 12.0f * unit(rng) : 0.0f);
        const int32_t n = 1 + (k * 53) % kChunk;
        const float low = c.kneeLowGain;
        for (int32_t i = 0; i < n; ++i) {
            // Levels from 1/4 to 4 times the knee's lower bound, squared into envelopes.
            const float level = low * std::exp2(4.0f * unit(rng) - 2.0f);
            envelope[i] = level * level;
        }
        switch (k % 5) {
            case 0:  // all below the knee but one level just above it, at either end
                for (int32_t i = 0; i < n; ++i) envelope[i] = std::min(envelope[i], 0.9f * low * low);
                envelope[k % 2 == 0 ? 0 : n - 1] = std::nextafter(low, 2.0f) * std::nextafter(low, 2.0f);
                break;
            case 1:  // every level at or below the knee
                for (int32_t i = 0; i < n; ++i) envelope[i] = std::min(envelope[i], low * low);
                break;
            case 2:  // quiet envelopes (a detector at rest) beside loud ones
                for (int32_t i = 0; i < n; i += 3) envelope[i] = k % 4 == 0 ? 1e-27f : PeakFollower::kLoudEnvelope;
                break;
            case 3:  // envelopes that are not finite or negative
                envelope[n / 2] = k % 2 == 0 ? kNaN : -1e-20f;
                break;
            default:
                break;
        }
        c.targetBlockOfEnvelopes(envelope, target, n, std::log2(static_cast<double>(c.thresholdGain)));
        for (int32_t i = 0; i < n; ++i) {
            const float level = PeakFollower::levelOf(envelope[i]);
            const float want = c.above(level) ? c.gainAbove(level) : 1.0f;
            ASSERT_TRUE(sameBits(target[i], want)) << k << " " << c.thresholdDb << " " << envelope[i];
        }
    }
}

TEST(PeakFollower, LoudLevelsAreTheFloatSquareRoot) {
    std::mt19937 rng(43);
    std::uniform_int_distribution<uint32_t> bits(std::bit_cast<uint32_t>(PeakFollower::kLoudEnvelope),
                                                 std::bit_cast<uint32_t>(kInf));
    for (int i = 0; i < 1000000; ++i) {
        const float e = std::bit_cast<float>(bits(rng));
        ASSERT_TRUE(sameBits(PeakFollower::levelOfLoud(e), PeakFollower::levelOf(e))) << e;
    }
    for (float e : {PeakFollower::kLoudEnvelope, 1.0f, 0x1p-20f, 0x1.fffffep-1f, kInf}) {
        EXPECT_TRUE(sameBits(PeakFollower::levelOfLoud(e), PeakFollower::levelOf(e))) << e;
    }
    // Far below it the guard counts: near a detector's resting value the two differ.
    EXPECT_FALSE(sameBits(PeakFollower::levelOfLoud(1e-27f), PeakFollower::levelOf(1e-27f)));
    // The block form takes the plain levels when any one envelope is quiet.
    for (int32_t n : {1, 7, 8, 9, 33}) {
        for (int32_t quiet = 0; quiet < n; ++quiet) {
            float envelopes[33], level[33];
            for (int32_t i = 0; i < n; ++i) envelopes[i] = i == quiet ? 1e-27f : 0.25f + static_cast<float>(i);
            PeakFollower::levelsOf(envelopes, level, n);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_TRUE(sameBits(level[i], PeakFollower::levelOf(envelopes[i]))) << n << " " << quiet << " " << i;
            }
        }
    }
}

// The loud envelopes come out as the exact chain whatever the estimates they start from: right,
// wrong at one frame, or wrong at every frame (estimates from a wrong rounded drive keep missing,
// so the mending runs out of restarts and finishes the chunk frame by frame).
TEST(PeakFollower, MendedLoudEnvelopesAreTheExactChain) {
    PeakFollower f;
    f.design(1000.0, 44100.0);
    constexpr int32_t n = kChunk;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> peak(0.01f, 1.0f);
    double drive[n];
    float rounded[n], exact[n];
    float e = 0.5f;
    for (int32_t i = 0; i < n; ++i) {
        drive[i] = static_cast<double>(f.detectorIn) * peak(rng);
        rounded[i] = static_cast<float>(drive[i]);
        exact[i] = e = f.advanceLoud<true>(drive[i], e);
    }
    enum class Start { Exact, OneWrong, AllWrong };
    for (Start start : {Start::Exact, Start::OneWrong, Start::AllWrong}) {
        for (int32_t count : {1, 2, 5, 64, n}) {
            float env[n], wrongRounded[n];
            for (int32_t i = 0; i < count; ++i) {
                env[i] = start == Start::AllWrong ? 0.0f : exact[i];
                wrongRounded[i] = start == Start::AllWrong ? 0.0f : rounded[i];
            }
            if (start == Start::OneWrong) env[count / 2] = std::nextafter(exact[count / 2], 1.0f);
            const float last = f.settleLoud<true>(drive, wrongRounded, env, count, 0.5f);
            EXPECT_TRUE(sameBits(last, exact[count - 1])) << static_cast<int>(start) << " " << count;
            for (int32_t i = 0; i < count; ++i) {
                ASSERT_TRUE(sameBits(env[i], exact[i])) << static_cast<int>(start) << " " << count << " " << i;
            }
        }
    }
}

// The curve as code built for AVX2 with FMA runs it, where a compiler may fuse a multiply and an
// add that the plain build keeps apart.
VESKAR_TARGET_AVX2 void wideTargets(const StaticCurve& c, const float* level, float* target, int32_t n) {
    c.targetsOf([level](int32_t i) { return level[i]; }, target, n);
    for (int32_t i = 0; i < n; ++i) {
        if (c.above(level[i]) && level[i] < c.kneeHighGain) target[i] = c.gainAbove(level[i]);
    }
}

TEST(StaticCurve, KneeIsTheSameInEveryBuild) {
    if (!cpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2 with FMA here";
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    float level[kChunk], target[kChunk];
    for (int k = 0; k < 500; ++k) {
        const StaticCurve c = curve(-60.0f * unit(rng) - 0.1f, unit(rng), 0.5f + 11.5f * unit(rng));
        for (int32_t i = 0; i < kChunk; ++i) {
            level[i] = static_cast<float>(c.kneeLowGain + (c.kneeHighGain - c.kneeLowGain) * unit(rng));
        }
        wideTargets(c, level, target, kChunk);
        for (int32_t i = 0; i < kChunk; ++i) {
            const float want = c.above(level[i]) ? c.gainAbove(level[i]) : 1.0f;
            ASSERT_TRUE(sameBits(target[i], want)) << level[i];
        }
    }
}

TEST(GainSmoothing, LogAndLinLaws) {
    // LOG attack of 882 samples with the threshold at −20 dB: 20 dB in 882 frames.
    const float attack = smoothingCoef(kShapeLog, -20.0f, 0.099212565f, 882.0f);
    EXPECT_FLOAT_EQ(attack, static_cast<float>(std::exp(-20.0 / 882.0 * 0.11552453)));
    const float minus20 = dbToGain(-20.0);
    float g = 1.0f;
    int frames = 0;
    while (g > minus20 && frames < 2000) {
        g = smoothGain(g, minus20, attack, kShapeLog, 1.0f, kShapeLog);
        ++frames;
    }
    EXPECT_NEAR(frames, 882, 1);

    // LIN release with the threshold at −6 dB: from 0.5 back to 1 in releaseSamples frames.
    const float release = smoothingCoef(kShapeLin, -6.0f, 0.5f, 100.0f);
    EXPECT_FLOAT_EQ(release, 0.005f);
    g = 0.5f;
    for (int i = 0; i < 99; ++i) g = smoothGain(g, 1.0f, 0.0f, kShapeLog, release, kShapeLin);
    EXPECT_LT(g, 1.0f);
    g = smoothGain(g, 1.0f, 0.0f, kShapeLog, release, kShapeLin);
    EXPECT_NEAR(g, 1.0f, 1e-5);
    EXPECT_EQ(smoothGain(g, 1.0f, 0.0f, kShapeLog, release, kShapeLin), 1.0f);  // no overshoot

    // Zero sample counts move at once: LOG coefficient 0, LIN coefficient +inf.
    const float zeroLog = smoothingCoef(kShapeLog, -20.0f, 0.1f, 0.0f);
    EXPECT_EQ(zeroLog, 0.0f);
    EXPECT_EQ(smoothingCoef(kShapeLin, -20.0f, 0.1f, 0.0f), kInf);
    EXPECT_EQ(smoothGain(1.0f, 0.3f, zeroLog, kShapeLog, zeroLog, kShapeLog), 0.3f);
    EXPECT_EQ(smoothGain(0.3f, 1.0f, zeroLog, kShapeLog, zeroLog, kShapeLog), 1.0f);
    EXPECT_EQ(smoothGain(1.0f, 0.3f, kInf, kShapeLin, kInf, kShapeLin), 0.3f);

    // A shape that is neither LOG nor LIN holds the gain.
    EXPECT_EQ(smoothGain(0.7f, 0.3f, 0.5f, 2.0f, 0.5f, kShapeLog), 0.7f);
    EXPECT_EQ(smoothGain(0.3f, 0.7f, 0.5f, kShapeLog, 0.5f, -1.0f), 0.3f);

    // The LOG-only form agrees with the general one.
    for (float from : {0.2f, 0.5f, 0.9f}) {
        for (float to : {0.1f, 0.5f, 1.0f}) {
            EXPECT_EQ(smoothGainLog(from, to, 0.99f, 0.995f),
                      smoothGain(from, to, 0.99f, kShapeLog, 0.995f, kShapeLog));
        }
    }
}

// The driver in each build: Fma advances loud envelopes by float estimates that it settles.
template <bool Verify, bool WholeCheck = false, class... Args>
void runDriverPortable(Args&&... args) {
    runDetectorAndGain<false, 16, Verify, WholeCheck>(args...);
}
template <bool Verify, bool WholeCheck = false, class... Args>
VESKAR_TARGET_AVX2 void runDriverWide(Args&&... args) {
    runDetectorAndGain<true, 16, Verify, WholeCheck>(args...);
}

TEST(DetectorAndGain, InterleavedMatchesPlainAndRedoesMissedChunks) {
    PeakFollower detector;
    detector.design(49.96833359078612, 44100.0);
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    // Targets that move on every frame, or (holding) targets that are 1 below a level: there
    // the gain comes back to 1 and holds through whole stages while the envelope moves on (the
    // input falls by 26 dB every other 1000 frames). Holding runs also start with the envelope
    // at rest on 600 frames of digital silence, over which the gain recovers.
    float rest = 0.0f;
    while (detector.advance(0.0f, rest) != rest) rest = detector.advance(0.0f, rest);
    const auto toTarget = [](bool holding, float env) {
        const float level = PeakFollower::levelOf(env);
        if (holding) return level > 0.6f ? 0.6f / level : 1.0f;
        return 1.0f / (1.0f + 4.0f * level);
    };
    const auto step = [](float gain, float target) { return smoothGainLog(gain, target, 0.999f, 0.9995f); };
    for (bool wide : {false, cpuHasAvx2Fma()}) {
        for (int mode = 0; mode < 6; ++mode) {
            const bool whole = mode >= 4;  // verified, the check in one loop
            const bool verify = whole || (mode & 1) != 0;
            const bool holding = whole ? (mode & 1) != 0 : (mode & 2) != 0;
            for (int32_t frames : {1, 15, 16, 17, 255, 256, 257, 700, 3000}) {
                for (int missEvery : {0, 3, 50}) {
                    const std::string where = std::string(wide ? "wide" : "portable") +
                                              (whole ? " checked whole " : verify ? " verified " : " ") +
                                              (holding ? "holding " : "") + std::to_string(frames) +
                                              " frames, wrong every " + std::to_string(missEvery);
                    std::vector<float> a(static_cast<std::size_t>(frames)), b(a.size());
                    for (std::size_t i = 0; i < a.size(); ++i) {
                        float section = holding && (i / 1000) % 2 == 1 ? 0.05f : 1.0f;
                        if (holding && i < 600) section = 0.0f;
                        a[i] = section * sample(rng);
                        // quiet stretches too
                        b[i] = i % 97 < 5 ? 0.0f : section * sample(rng) * (i % 5 == 0 ? 1e-13f : 1.0f);
                    }
                    // The plain loop, one frame after the other.
                    std::vector<float> want, wantEnv;
                    const float startEnv = holding ? rest : 0.1f;
                    float env = startEnv, gain = 0.8f;
                    int32_t held = 0;  // frames that keep a gain of 1
                    for (std::size_t i = 0; i < a.size(); ++i) {
                        env = detector.advance(stereoPeak(a[i], b[i]), env);
                        held += gain == 1.0f && toTarget(holding, env) == 1.0f;
                        gain = step(gain, toTarget(holding, env));
                        want.push_back(gain);
                        wantEnv.push_back(env);
                    }
                    if (holding && frames == 3000) {
                        EXPECT_GT(held, 1000) << where;
                    }
                    // The interleaved run, with a fast step that is wrong every missEvery frames: it
                    // says so, or (verified) leaves it to the driver to find out.
                    std::vector<float> got, gotEnv;
                    float env2 = startEnv, gain2 = 0.8f;
                    int count = 0;
                    // A stage of 16 frames whose envelope rests asks for one target, its envelope
                    // standing for every frame of the stage.
                    const auto targets = [&](const float*, const float* e, float* t, int32_t n) {
                        for (int32_t i = 0; i < n; ++i) t[i] = toTarget(holding, e[i]);
                        const auto stage = std::min<std::size_t>(16, a.size() - gotEnv.size());
                        if (n == 1 && stage > 1) {
                            gotEnv.insert(gotEnv.end(), stage, e[0]);
                        } else {
                            gotEnv.insert(gotEnv.end(), e, e + n);
                        }
                    };
                    const auto fastStep = [&](float g, float t, uint32_t& miss) {
                        if (missEvery != 0 && ++count % missEvery == 0) {
                            if (!verify) miss = 1;
                            return g * 0.5f;
                        }
                        return step(g, t);
                    };
                    int32_t emitted = 0;
                    const auto emit = [&](int32_t pos, const float* g, int32_t n) {
                        EXPECT_EQ(pos, emitted);
                        emitted += n;
                        got.insert(got.end(), g, g + n);
                    };
                    const auto run = [&](auto driver) {
                        driver(detector, env2, gain2, a.data(), b.data(), frames, targets, fastStep, step, emit);
                    };
                    if (whole) {
                        wide ? run([](auto&&... x) { runDriverWide<true, true>(x...); })
                             : run([](auto&&... x) { runDriverPortable<true, true>(x...); });
                    } else if (wide) {
                        verify ? run([](auto&&... x) { runDriverWide<true>(x...); })
                               : run([](auto&&... x) { runDriverWide<false>(x...); });
                    } else {
                        verify ? run([](auto&&... x) { runDriverPortable<true>(x...); })
                               : run([](auto&&... x) { runDriverPortable<false>(x...); });
                    }
                    EXPECT_EQ(emitted, frames) << where;
                    ASSERT_EQ(got.size(), want.size()) << where;
                    ASSERT_EQ(gotEnv.size(), wantEnv.size()) << where;
                    for (std::size_t i = 0; i < want.size(); ++i) {
                        ASSERT_TRUE(sameBits(gotEnv[i], wantEnv[i])) << where << ": envelope of frame " << i;
                        ASSERT_TRUE(sameBits(got[i], want[i])) << where << ": gain of frame " << i;
                    }
                    EXPECT_TRUE(sameBits(env2, env)) << where;
                    EXPECT_TRUE(sameBits(gain2, gain)) << where;
                }
            }
        }
    }
}

// The quotient estimates in each build, for the release steps whose gains the driver checks.
template <bool Fma, bool NearOne = false>
float estimateIn(float g, const SplitInverse& inverse) {
    return quotientEstimate<Fma, NearOne>(g, inverse);
}
VESKAR_TARGET_AVX2 float estimateWide(float g, const SplitInverse& inverse) { return estimateIn<true>(g, inverse); }
VESKAR_TARGET_AVX2 float estimateNearOne(float g, const SplitInverse& inverse) {
    return estimateIn<true, true>(g, inverse);
}

TEST(DetectorAndGain, QuotientEstimatesAreNearlyAlwaysTheQuotient) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> unit(1e-3f, 1.0f);
    for (bool wide : {false, cpuHasAvx2Fma()}) {
        int wrong = 0;
        for (int i = 0; i < 200000; ++i) {
            const float g = unit(rng);
            const float d = unit(rng);
            const SplitInverse inverse(d);
            const float q = wide ? estimateWide(g, inverse) : estimateIn<false>(g, inverse);
            wrong += !sameBits(q, g / d);
        }
        EXPECT_LE(wrong, 2) << (wide ? "wide" : "portable");
    }
    // Divisors just below 1 (release coefficients): the one-instruction form misses at most
    // about 1.5 × rise of its quotients, under one in 1400 at the largest rise it serves.
    EXPECT_TRUE(SplitInverse(1.0f).nearOne());
    EXPECT_TRUE(SplitInverse(0.9996f).nearOne());
    EXPECT_FALSE(SplitInverse(0.999f).nearOne());
    EXPECT_FALSE(SplitInverse(0.0f).nearOne());
    EXPECT_FALSE(SplitInverse(kNaN).nearOne());
    EXPECT_FALSE(SplitInverse(1.5f).nearOne());
    if (cpuHasAvx2Fma()) {
        std::uniform_real_distribution<float> below(0.0f, 0x1.ff8p-12f);  // rises up to 2^-11
        int wrong = 0;
        constexpr int kCount = 200000;
        for (int i = 0; i < kCount; ++i) {
            const float g = unit(rng);
            const float d = 1.0f - below(rng);
            const SplitInverse inverse(d);
            ASSERT_TRUE(inverse.nearOne()) << d;
            wrong += !sameBits(estimateNearOne(g, inverse), g / d);
        }
        EXPECT_LE(wrong, kCount / 1024);
        EXPECT_TRUE(sameBits(estimateNearOne(0.75f, SplitInverse(1.0f)), 0.75f));
    }
    // A release coefficient of 0: the estimate is the quotient's infinity, never NaN.
    const SplitInverse zero(0.0f);
    EXPECT_EQ(estimateIn<false>(0.5f, zero), kInf);
    if (cpuHasAvx2Fma()) {
        EXPECT_EQ(estimateWide(0.5f, zero), kInf);
    }
}

}  // namespace
