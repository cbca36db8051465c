/*
 * Checks second-order filter sections in three ways: through the magnitude response of their
 * coefficients, by recomputing those coefficients step by step, and by running samples through
 * them. A test fills in a section's parameters, calls a design function with the sample rate, then
 * reads the coefficients that call left in the same section. The run tests add a memory object
 * that carries past inputs and outputs from frame to frame. Response checks allow small
 * tolerances, while rounding checks ask for exact float equality, so even a reordered
 * multiplication can fail them.
 */
#include "biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>
#include <vector>

namespace {

using veskar::BiquadMemory;
using veskar::BiquadSection;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;

/** |H| of a section at frequency f, from its stored coefficients. */
double magnitude(const BiquadSection& s, double f, double fs = kRate) {
    // z1 is a delay of one sample on the unit circle: 1 at 0 Hz and -1 at half the rate, so the
    // tests can probe both ends of the band directly.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / fs);
    const std::complex<double> num = double(s.b0) + double(s.b1) * z1 + double(s.b2) * z1 * z1;
    // The leading term is 1.0 and not s.a0, because the stored coefficients are already divided by
    // a0; using the field here would scale the result twice.
    const std::complex<double> den = 1.0 + double(s.a1) * z1 + double(s.a2) * z1 * z1;
    return std::abs(num / den);
}

/** The frequency between lo and hi (|H| monotonic there) at which |H| crosses target. */
double crossing(const BiquadSection& s, double lo, double hi, double target) {
    // The direction is taken from the two ends, so one search serves both flanks of a boost and of
    // a cut.
    const bool rising = magnitude(s, lo) < magnitude(s, hi);
    for (int i = 0; i < 100; ++i) {
        // The geometric mean halves the interval in octaves: 10 and 1000 give 100. lo must be
        // above 0, or mid would stay at 0.
        const double mid = std::sqrt(lo * hi);
        // On a rising curve a value below the target means the crossing lies higher, so lo moves
        // up; on a falling curve the same value makes the comparison false and hi moves down.
        if ((magnitude(s, mid) < target) == rising) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return std::sqrt(lo * hi);
}

// The parameters must be set before the design call, which derives the coefficients from them.
// Changing a field of the returned section later leaves its coefficients as they were.
BiquadSection peaking(float f, float width, float gainDb) {
    BiquadSection s;
    s.frequency = f;
    s.width = width;
    s.gainDb = gainDb;
    veskar::designPeaking(s, kRate);
    return s;
}

TEST(BiquadDesign, PeakingHasItsGainAtTheCentreAndItsWidthBetweenTheHalfGainPoints) {
    struct Case {
        float f, width, gainDb;
        double centreGain;  // linear; the decibel convention is 6 dB per doubling
    };
    // Centre gains follow 2^(dB / 6): 24 dB is four doublings, 16, and -12 dB is two halvings,
    // 0.25.
    const Case cases[] = {
        {1000.0f, 1.0f, 24.0f, 16.0}, {1000.0f, 1.0f, -12.0f, 0.25}, {200.0f, 2.0f, 6.0f, 2.0},
        {2500.0f, 0.5f, -24.0f, 1.0 / 16}, {800.0f, 0.05f, 12.0f, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.f << " Hz, " << c.width << " oct, " << c.gainDb << " dB");
        const BiquadSection s = peaking(c.f, c.width, c.gainDb);
        EXPECT_NEAR(magnitude(s, c.f) / c.centreGain, 1.0, 1e-4);
        EXPECT_NEAR(magnitude(s, 20.0) * magnitude(s, 21000.0), 1.0, 0.02) << "unity far from the band";
        // Half the gain in dB is the square root of the linear centre gain.
        const double half = std::sqrt(c.centreGain);
        // Each flank is searched on its own side of the centre, where the response passes the half
        // gain once. For 24 dB that is 4, between about 1 far away and 16 at the centre.
        const double lo = crossing(s, 10.0, c.f, half);
        const double hi = crossing(s, c.f, 21000.0, half);
        // The tolerance grows with the width but keeps a fixed floor: one octave may be off by
        // 0.0031, the 0.05 octave band by 0.00025.
        EXPECT_NEAR(std::log2(hi / lo), c.width, 0.003 * c.width + 1e-4);
    }
}

TEST(BiquadDesign, ShelvesReachTheirGainFarFromTheCornerAndHalfOfItAtTheCorner) {
    for (float slope : {1.0f, 0.5f}) {
        for (float gainDb : {24.0f, -6.0f}) {
            SCOPED_TRACE(testing::Message() << "slope " << slope << ", " << gainDb << " dB");
            // 24 dB gives 16 and -6 dB gives 0.5, so the corners are expected at 4 and about
            // 0.707.
            const double full = std::exp2(gainDb / 6.0);
            BiquadSection low;
            low.frequency = 240.0f;
            low.gainDb = gainDb;
            low.shelfSlope = slope;
            veskar::designLowShelf(low, kRate);
            EXPECT_NEAR(magnitude(low, 1.0) / full, 1.0, 1e-3);
            EXPECT_NEAR(magnitude(low, 240.0) / std::sqrt(full), 1.0, 1e-4);
            EXPECT_NEAR(magnitude(low, 22000.0), 1.0, 1e-3);

            BiquadSection high;
            high.frequency = 12000.0f;
            high.gainDb = gainDb;
            high.shelfSlope = slope;
            veskar::designHighShelf(high, kRate);
            // Half the rate is less than an octave above the 12000 Hz corner, yet the shelf must
            // have its full gain there, since the digital design squeezes the whole upper range
            // below that point.
            EXPECT_NEAR(magnitude(high, kRate / 2) / full, 1.0, 1e-4);
            EXPECT_NEAR(magnitude(high, 12000.0) / std::sqrt(full), 1.0, 1e-4);
            EXPECT_NEAR(magnitude(high, 20.0), 1.0, 1e-4);
        }
    }
}

TEST(BiquadDesign, PassFiltersAreButterworthWithHalfPowerAtTheCorner) {
    for (float f : {30.0f, 1000.0f, 15000.0f}) {
        SCOPED_TRACE(f);
        BiquadSection hp;
        hp.frequency = f;
        veskar::designHighPass(hp, kRate);
        EXPECT_NEAR(magnitude(hp, f), 1.0 / std::sqrt(2.0), 2e-3);
        EXPECT_NEAR(magnitude(hp, 0.0), 0.0, 1e-6);
        EXPECT_NEAR(magnitude(hp, kRate / 2), 1.0, 1e-6);
        // a0 keeps the divisor itself, 1 + alpha, although the other coefficients are stored after
        // the division.
        EXPECT_FLOAT_EQ(hp.a0, 1.0f + hp.alpha);

        BiquadSection lp;
        lp.frequency = f;
        veskar::designLowPass(lp, kRate);
        EXPECT_NEAR(magnitude(lp, f), 1.0 / std::sqrt(2.0), 2e-3);
        // At 30 Hz the sum 1 + a1 + a2 is only about 1.8e-5, so float rounding of the coefficients
        // shows in the quotient; hence a wider tolerance than at the other end.
        EXPECT_NEAR(magnitude(lp, 0.0), 1.0, 1e-3);
        EXPECT_NEAR(magnitude(lp, kRate / 2), 0.0, 1e-6);
    }
    BiquadSection fiveHz;
    // This design takes no frequency from the caller: the section is passed in untouched and must
    // come back with 5 Hz stored.
    veskar::designHighPass5Hz(fiveHz, kRate);
    EXPECT_EQ(fiveHz.frequency, 5.0f);
    EXPECT_FLOAT_EQ(fiveHz.omega, static_cast<float>(31.41592654 / kRate));
    EXPECT_NEAR(magnitude(fiveHz, 5.0), 1.0 / std::sqrt(2.0), 2e-3);
}

// The coefficients of the cookbook form are each rounded to 32 bits, then divided by the
// rounded a0; A, w0 and alpha enter the later steps as their rounded values.
TEST(BiquadDesign, StoredFieldsAreRoundedToFloatAndDividedByTheStoredA0) {
    auto f32 = [](double v) { return static_cast<float>(v); };
    const BiquadSection s = peaking(2500.0f, 1.7f, -7.3f);
    // exp(6 × 0.11552453) is 2, so with the factor 0.5 this is the square root of the linear gain,
    // about 0.656 for -7.3 dB.
    const float a = f32(std::exp(-7.3f * 0.5 * 0.11552453));
    const float w0 = f32(6.283185308 * 2500.0f / kRate);
    // w0 is a float, so std::sin picks its float overload here, whereas the cosine below widens w0
    // to double first. Exact equality depends on keeping that difference.
    const float alpha = f32(std::sin(w0) * std::sinh(std::log(2.0) * 0.5 * 1.7f * w0 / std::sin(w0)));
    EXPECT_EQ(s.ampFactor, a);
    EXPECT_EQ(s.omega, w0);
    EXPECT_EQ(s.alpha, alpha);
    const float a0 = f32(1.0 + double(alpha) / a);
    EXPECT_EQ(s.a0, a0);
    EXPECT_EQ(s.b0, f32(f32(1.0 + double(alpha) * a) / double(a0)));
    EXPECT_EQ(s.b1, f32(f32(-2.0 * std::cos(double(w0))) / double(a0)));
    EXPECT_EQ(s.a1, s.b1);
    EXPECT_EQ(s.b2, f32(f32(1.0 - double(alpha) * a) / double(a0)));
    EXPECT_EQ(s.a2, f32(f32(1.0 - double(alpha) / a) / double(a0)));

    BiquadSection low;
    low.frequency = 240.0f;
    low.gainDb = 9.0f;
    low.shelfSlope = 1.0f;
    veskar::designLowShelf(low, kRate);
    const float la = f32(std::exp(9.0 * 0.5 * 0.11552453));
    EXPECT_EQ(low.ampFactor, la);
    const double c = std::cos(double(low.omega));
    // r stays in double and is not rounded by itself. alpha and omega are read back from the
    // section, so this part checks the shelf's steps after those two.
    const double r = 2.0 * std::sqrt(double(la)) * low.alpha;
    const float la0 = f32((la + 1.0) + (la - 1.0) * c + r);
    EXPECT_EQ(low.a0, la0);
    EXPECT_EQ(low.b0, f32(f32(la * ((la + 1.0) - (la - 1.0) * c + r)) / double(la0)));
    EXPECT_EQ(low.a2, f32(f32((la + 1.0) + (la - 1.0) * c - r) / double(la0)));
}

TEST(BiquadDesign, LowBandsAtHighRatesKeepBothPolesInsideTheUnitCircle) {
    // Where w0 is tiny, -2 cos w0 rounds to -2 and the rounded terms could put a pole on or
    // outside the unit circle: a 5 Hz band cut by 24 dB at 192 kHz ran away to infinity. Every
    // design keeps |a2| < 1 and |a1| < 1 + a2 as the difference equation (in double) reads them,
    // and a loud run through it stays bounded.
    using Design = void (*)(BiquadSection&, double);
    const std::pair<const char*, Design> designs[] = {
        {"peaking", veskar::designPeaking}, {"low shelf", veskar::designLowShelf}, {"high shelf", veskar::designHighShelf}};
    for (const auto& [name, design] : designs) {
        // The loops make 576 sections of 200000 frames each; another value in one of the lists
        // lengthens the run noticeably.
        for (double fs : {44100.0, 96000.0, 192000.0, 384000.0}) {
            for (float f : {5.0f, 5.5f, 8.0f, 20.0f}) {
                for (float gain : {-24.0f, -6.0f, 6.0f, 24.0f}) {
                    for (float width : {0.05f, 1.0f, 5.0f}) {
                        SCOPED_TRACE(testing::Message() << name << " " << f << " Hz " << gain << " dB " << width
                                                        << " oct at " << fs);
                        BiquadSection s;
                        s.frequency = f;
                        s.gainDb = gain;
                        s.width = width;
                        s.shelfSlope = 1.0f;
                        design(s, fs);
                        ASSERT_LT(std::fabs(s.a2), 1.0f);
                        // The sum is formed in double because float can hide the margin: with a2 =
                        // 1 - 2^-24, 1 + a2 rounds up to 2 in float but stays below 2 in double.
                        ASSERT_LT(std::fabs(static_cast<double>(s.a1)), 1.0 + static_cast<double>(s.a2));
                        BiquadMemory m;
                        float peak = 0.0f;
                        for (int i = 0; i < 200000; ++i) {
                            // A square wave: seven frames at 0.9, then seven at -0.9.
                            const float x = (i / 7) % 2 == 0 ? 0.9f : -0.9f;
                            peak = std::max(peak, std::fabs(veskar::runSection(s, m, x)));
                        }
                        ASSERT_TRUE(std::isfinite(peak) && peak < 1e6f) << peak;
                    }
                }
            }
        }
    }
}

// A frequency stored at one rate may be redesigned at another (a gain or width set after the
// rate changed, or a constructor's default): every design holds it below the limit its curve
// gives at the rate of the design, and leaves sections below that limit exactly as they were.
TEST(BiquadDesign, FrequenciesBeyondTheRatesLimitAreDesignedAtTheLimit) {
    using Design = void (*)(BiquadSection&, double);
    using Limit = double (*)(double);
    // Pairs each design with the limit that applies to it, since shelves and peaks stop at a lower
    // frequency than the pass filters.
    struct Kind {
        const char* name;
        Design design;
        Limit limit;
    };
    const Kind kinds[] = {
        {"peaking", veskar::designPeaking, veskar::peakFrequencyLimit},
        {"low shelf", veskar::designLowShelf, veskar::peakFrequencyLimit},
        {"high shelf", veskar::designHighShelf, veskar::peakFrequencyLimit},
        {"high-pass", veskar::designHighPass, veskar::passFrequencyLimit},
        {"low-pass", veskar::designLowPass, veskar::passFrequencyLimit},
    };
    for (const Kind& k : kinds) {
        for (double fs : {8000.0, 16000.0, 22050.0, 44100.0, 96000.0, 192000.0}) {
            for (float f : {240.0f, 2500.0f, 12000.0f, 20000.0f, 24000.0f}) {
                SCOPED_TRACE(testing::Message() << k.name << ", " << f << " Hz at " << fs);
                BiquadSection s;
                s.frequency = f;
                s.gainDb = 6.0f;
                s.width = 1.0f;
                s.shelfSlope = 0.5f;
                k.design(s, fs);
                EXPECT_EQ(s.frequency, f) << "the stored frequency stays";
                // At 96000 Hz the pass limit is 47990, so 24000 is used as it stands; at lower
                // rates the limit itself, rounded to float, takes its place.
                const bool below = k.limit(fs) > f;
                const float held = below ? f : static_cast<float>(k.limit(fs));
                EXPECT_EQ(s.omega, static_cast<float>(6.283185308 * held / fs));
                // The copy is designed at the held frequency directly. Equal coefficients show
                // that the limit acts like setting that frequency by hand, and that applying it a
                // second time changes nothing.
                BiquadSection at = s;
                at.frequency = held;
                k.design(at, fs);
                for (auto field : {&BiquadSection::b0, &BiquadSection::b1, &BiquadSection::b2, &BiquadSection::a1,
                                   &BiquadSection::a2, &BiquadSection::a0, &BiquadSection::alpha}) {
                    EXPECT_EQ(s.*field, at.*field);
                }
                // Both poles inside the unit circle.
                EXPECT_LT(std::fabs(s.a2), 1.0f);
                EXPECT_LT(std::fabs(s.a1), 1.0f + s.a2);
            }
        }
    }
}

TEST(BiquadCurves, FrequencyWidthAndGain) {
    EXPECT_EQ(veskar::frequencyFromRaw(0.0f, veskar::peakFrequencyLimit(kRate)), 5.0f);
    // Raw 1 gives the lower of 24000 Hz and the limit: at 44100 Hz the limits decide, at 96000 Hz
    // both lie above 24000.
    EXPECT_EQ(veskar::frequencyFromRaw(1.0f, veskar::peakFrequencyLimit(kRate)), 20000.0f);
    EXPECT_EQ(veskar::frequencyFromRaw(1.0f, veskar::passFrequencyLimit(kRate)), 22040.0f);
    EXPECT_EQ(veskar::frequencyFromRaw(1.0f, veskar::peakFrequencyLimit(96000.0)), 24000.0f);
    EXPECT_EQ(veskar::frequencyFromRaw(1.0f, veskar::passFrequencyLimit(96000.0)), 24000.0f);
    EXPECT_NEAR(veskar::peakFrequencyLimit(96000.0), 43537.4, 0.05);
    EXPECT_EQ(veskar::passFrequencyLimit(96000.0), 47990.0);
    // The curve is far from linear: a fifth of the travel reaches 200 Hz, where a straight line
    // from 5 to 20000 would be near 4025.
    EXPECT_NEAR(veskar::frequencyFromRaw(0.201050252f, veskar::peakFrequencyLimit(kRate)), 200.0f, 1e-3);

    EXPECT_EQ(veskar::widthFromRaw(0.0f), 0.05f);
    EXPECT_EQ(veskar::widthFromRaw(1.0f), 5.0f);
    // The expected values fit width = 0.05 + 4.95 × raw²: one octave needs sqrt(0.95 / 4.95),
    // about 0.438.
    EXPECT_EQ(veskar::rawFromWidth(1.0f), 0.438085824f);
    EXPECT_EQ(veskar::rawFromWidth(veskar::widthFromRaw(0.25f)), 0.25f);
    // The stored 0.05 is a little above 0.05, so raw 0 reads back just above 0.
    EXPECT_NEAR(veskar::rawFromWidth(veskar::widthFromRaw(0.0f)), 0.0000123f, 5e-8f);

    struct Gain {
        float raw, range, db;
    };
    // With d = 2 × raw - 1 and s its sign, raw 0.75 at range 24 gives 0.5 × 0.5 × 24 = 6, and raw
    // 0.25 gives -6.
    const Gain gains[] = {{0.75f, 24, 6}, {0.25f, 24, -6}, {1.0f, 24, 24}, {0.0f, 24, -24}, {0.0f, 12, -12},
                          {1.0f, 12, 12}};
    for (const Gain& g : gains) EXPECT_EQ(veskar::gainDbFromRaw(g.raw, g.range), g.db) << g.raw;
    const float zero = veskar::gainDbFromRaw(0.5f, 24.0f);
    EXPECT_EQ(zero, 0.0f);
    EXPECT_TRUE(std::signbit(zero)) << "raw 0.5 gives -0";
    // d·d·s·range is rounded once: rounding d·d first would give -23.9942398.
    EXPECT_EQ(veskar::gainDbFromRaw(5.99999985e-05f, 24.0f), -23.9942417f);
}

TEST(BiquadRun, SkipRulesFirstOutputAndTheHighPassGuard) {
    BiquadSection s = peaking(1000.0f, 1.0f, 0.0f);
    EXPECT_FALSE(veskar::gainSectionRuns(s));
    // Negative zero is what raw 0.5 maps to, so a gain control at its centre must skip the section
    // just as +0 does.
    s.gainDb = -0.0f;
    EXPECT_FALSE(veskar::gainSectionRuns(s));
    // NaN compares unequal to zero, so such a section counts as running.
    s.gainDb = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(veskar::gainSectionRuns(s));

    const BiquadSection p = peaking(1000.0f, 1.0f, 6.0f);
    BiquadMemory m;
    // With fresh memory only the b0 term contributes, and multiplying by 0.5 is exact in float, so
    // equality can be asked for.
    EXPECT_EQ(veskar::runSection(p, m, 0.5f), p.b0 * 0.5f);
    EXPECT_EQ(m.x1, 0.5f);
    EXPECT_EQ(m.y1, p.b0 * 0.5f);

    BiquadSection hp;
    hp.frequency = 30.0f;
    veskar::designHighPass(hp, kRate);
    BiquadMemory h;
    for (int i = 0; i < 10000; ++i) {
        const float y = veskar::runHighPassSection(hp, h, 0.0f);
        // The 1e-30 goes into the feedback memory but not into the returned sample: on the first
        // silent frame y is 0 while y1 becomes 1e-30.
        ASSERT_EQ(h.y1, static_cast<float>(static_cast<double>(y) + 1e-30)) << i;
        ASSERT_NE(h.y1, 0.0f) << "the feedback memory never decays to zero";
    }
}

// Sections far below 1 kHz subtract nearly equal terms: the sum must be formed in double, or
// the rounding noise rises by some 13 dB at 10 Hz.
TEST(BiquadRun, LowCornersStayCloseToTheExactRecursion) {
    BiquadSection hp;
    hp.frequency = 10.0f;
    veskar::designHighPass(hp, kRate);
    BiquadMemory m;
    // The reference keeps its own history in higher precision but uses the same stored float
    // coefficients, so the error measured is that of the running arithmetic, not of coefficient
    // rounding.
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double err = 0, sig = 0;
    const int n = 88200;
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * i / kRate) +
                                           0.3 * std::sin(2 * kPi * 97.0 * i / kRate));
        const float y = veskar::runSection(hp, m, x);
        const long double exact = (long double)hp.b0 * x + (long double)hp.b1 * x1 + (long double)hp.b2 * x2 -
                                  (long double)hp.a1 * y1 - (long double)hp.a2 * y2;
        // The older value must be shifted before the newer one is overwritten, or both delays
        // would hold the same sample.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = exact;
        // The first of the two seconds is left out, so the filter's starting transient does not
        // enter the ratio.
        if (i >= n / 2) {
            err += double((y - exact) * (y - exact));
            sig += double(exact * exact);
        }
    }
    // err and sig are sums of squares, hence the factor 10: -66 dB is a power ratio of about
    // 2.5e-7, or an amplitude ratio of 5e-4.
    EXPECT_LT(10.0 * std::log10(err / sig), -66.0);
}

}  // namespace
