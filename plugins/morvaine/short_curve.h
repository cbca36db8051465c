// The short-block path's static curve: the floats of CurveLaw::gainOf from a shorter chain.
//
// gainOf's logarithm waits on a division and an eleven-term series, its exponential on a
// twelve-term one. Here the logarithm reads 1/c and ln c for the centre c of its mantissa's
// interval from a table (256 intervals), so that what is left, r = m/c − 1, is one exact product
// away and four terms of ln(1 + r) reach far enough; the exponential takes e^x = 2^(n/128) × e^r
// with 2^(j/128) from a table (128 entries) and e^r's series to r^4. The estimates are not the
// guarded forms' bits, so every float rounding they feed is checked with a margin that covers
// their distance from those forms (bounded below); where a rounding is in doubt the caller takes
// gainOf itself. Outputs are therefore gainOf's, bit for bit.
//
// The bounds (u = 2^-53, a double's unit roundoff; levels are positive normal floats, so
// |ln level| < 89 and the exponent e lies in −126..127; gainOf takes the others):
// - ln, estimate against exact: the table's ln c within u/2 (a long-double series rounded once);
//   |r| ≤ 2^-9 + 2^-24, so the series stopped after r^4 is within |r|^5/5 < 5.8e-15; the sums
//   e·ln2 + ln c, + r and + the rest of the series round within u·89 each (the split ln 2
//   makes e·ln2 exact to 1e-24): in all below 4.1e-14. The guarded form's own error is below
//   1.3e-14 (its last sum rounds within u·89; the rest is a few u of |ln m| ≤ 0.35). So the
//   two differ by δ < 6e-14.
// - e^x, estimate against exact: the reduction's n × (ln2/128) rounds within 1.42e-14 for
//   |x| ≤ 128 and its constant is off by at most 23637 × 2^-61 < 1.03e-14 of the product (the
//   subtraction from x is exact, the two within a factor of two); |r| ≤ 0.00271 stops the series
//   after r^4 within 1.3e-15; table, sums and scaling a few u: relative error below 2.8e-14. The
//   guarded form's is below 1e-15. Together below 2.9e-14.
// - The knee line's decibels y = ln × kDbPerLog differ by at most 8.66·δ + 2u·|y| < 5.2e-13 +
//   2.3e-16·|y|: kDbMargin·(1 + |y|) covers that, and the rounding of y ± the margin, with room
//   to spare. With the same float ld the knee's argument is gainOf's, so its exponential differs
//   only by the 2.9e-14 above, well inside kGainMargin.
// - On the ratio line the argument slope × (ln − ln threshold) carries δ: for |slope| ≤ 1 and
//   |argument| ≤ 128 it is off by at most δ + 4u·128 < 1.2e-13, the exponential by 1.5e-13
//   relative and the gain (a product and a quotient, 4u more) by 1.6e-13: kGainMargin is 1e-12.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dynamics.h"
#include "numbers.h"

namespace veskar::morvaine {

namespace shortcurve {

// The tables are worked out in long double at compile time; their bounds above take its 64-bit
// significand.
static_assert(LDBL_MANT_DIG >= 64, "the curve tables need an extended long double");

inline constexpr long double kLn2Long = 0.693147180559945309417232121458176568L;

/** ln x for x in [1/2, 2] in long double: 2 atanh((x − 1)/(x + 1)), |s| ≤ 1/3, to s^81. */
constexpr long double lnLong(long double x) {
    const long double s = (x - 1) / (x + 1);
    const long double z = s * s;
    long double term = s, sum = 0;
    for (int k = 0; k < 41; ++k) {
        sum += term / (2 * k + 1);
        term *= z;
    }
    return 2 * sum;
}

/** e^x for x in [0, ln 2] in long double, its Taylor series to x^29. */
constexpr long double expLong(long double x) {
    long double term = 1, sum = 1;
    for (int k = 1; k < 30; ++k) {
        term *= x / k;
        sum += term;
    }
    return sum;
}

inline constexpr int kLogBits = 8;
inline constexpr int kLogSize = 1 << kLogBits;
inline constexpr int kExpBits = 7;
inline constexpr int kExpSize = 1 << kExpBits;

/** For the mantissa interval [1 + i/256, 1 + (i+1)/256): the reciprocal of its centre, rounded
 *  to float (so that its product with a float's mantissa is exact in double) and held as a
 *  double (no conversion on the chain), and −ln of that reciprocal, side by side. */
struct LogEntry {
    double inverse;
    double logCentre;
};
struct LogTable {
    LogEntry entry[kLogSize];
};

constexpr LogTable makeLogTable() {
    LogTable t{};
    for (int i = 0; i < kLogSize; ++i) {
        const double centre = 1.0 + (i + 0.5) / kLogSize;
        const float inverse = static_cast<float>(1.0 / centre);
        t.entry[i] = {inverse, static_cast<double>(-lnLong(static_cast<long double>(inverse)))};
    }
    return t;
}

/** 2^(j/128) for j in 0..127, as the bits of the double (so that a power of two is an integer
 *  addition to its exponent field). */
struct ExpTable {
    uint64_t bits[kExpSize];
};

constexpr ExpTable makeExpTable() {
    ExpTable t{};
    for (int j = 0; j < kExpSize; ++j) {
        t.bits[j] = std::bit_cast<uint64_t>(static_cast<double>(expLong(kLn2Long * j / kExpSize)));
    }
    return t;
}

inline constexpr LogTable kLogTable = makeLogTable();
inline constexpr ExpTable kExpTable = makeExpTable();

inline constexpr double kExpScale = static_cast<double>(kExpSize / kLn2Long);  // 128 / ln 2
inline constexpr double kExpStep = static_cast<double>(kLn2Long / kExpSize);   // ln 2 / 128
inline constexpr double kArgLimit = 128.0;  // the exponential's range here: |x| ≤ this
inline constexpr double kDbMargin = 1e-12;
inline constexpr double kGainMargin = 1e-12;

/** ln of a positive normal finite float (bounds above); any other gives a meaningless finite
 *  value or NaN. The table's index comes from the float's own bits, so that its load does not
 *  wait for the conversion to double; the mantissa is cut from the double in its register. */
[[gnu::always_inline]] inline double logOfFloat(float level) {
    const double lv = level;
    const uint32_t i = (std::bit_cast<uint32_t>(level) >> (23 - kLogBits)) & (kLogSize - 1);
#if defined(__SSE2__)
    const double m = _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(_mm_set_sd(lv), _mm_castsi128_pd(_mm_set1_epi64x(0x000FFFFFFFFFFFFFLL))),
                                             _mm_set1_pd(1.0)));
#else
    const double m = std::bit_cast<double>((std::bit_cast<uint64_t>(lv) & UINT64_C(0x000FFFFFFFFFFFFF)) | UINT64_C(0x3FF0000000000000));
#endif
    const uint64_t bits = std::bit_cast<uint64_t>(lv);
    const double e = std::bit_cast<double>((bits >> 52) | UINT64_C(0x4330000000000000)) - 4503599627370496.0 - 1023.0;
    // m has at most 24 significant bits and 1/c 24: the product is exact, and so is its
    // distance from 1 (within 2^-8 of it).
    const LogEntry& c = kLogTable.entry[i];
    const double r = m * c.inverse - 1.0;
    const double r2 = r * r;
    // ln(1 + r) = r + r²·(−1/2 + r/3) − r⁴/4: the first term joins the table's part while the
    // others are formed.
    const double tail = r2 * (-0.5 + r * (1.0 / 3.0)) + (r2 * r2) * -0.25;
    const double base = e * kLn2Hi + (c.logCentre + e * kLn2Lo);
    return (base + r) + tail;
}

/** e^x for |x| ≤ kArgLimit (bounds above), steps being x × 128/ln 2 or a product within a few
 *  units of it that the caller forms a multiplication sooner (the nearest integer to it picks
 *  the reduction's n: r stays within half a step and a hair); other x give a meaningless value. */
[[gnu::always_inline]] inline double expNear(double x, double steps) {
    const double t = steps + kRoundShift;
    const double n = t - kRoundShift;
    const double r = x - n * kExpStep;
    // t's low bits hold n: n mod 128 picks the table entry, ⌊n/128⌋ shifted into the exponent
    // field (the constant's bits there vanish) scales it.
    const uint64_t tb = std::bit_cast<uint64_t>(t);
    const double scale = std::bit_cast<double>(kExpTable.bits[tb & (kExpSize - 1)] + ((tb >> kExpBits) << 52));
    const double r2 = r * r;
    const double series = (1.0 + r) + r2 * ((0.5 + r * (1.0 / 6.0)) + r2 * (1.0 / 24.0));
    return series * scale;
}

[[gnu::always_inline]] inline double expNear(double x) { return expNear(x, x * kExpScale); }

}  // namespace shortcurve

/**
 * CurveLaw::gainOf's float from the shorter chain, into gain; false (gain meaningless) where
 * one of its roundings is in doubt or a value lies outside the ranges the bounds hold for, and
 * the caller must take gainOf. The same operations as gainOf between the estimates. Unlike
 * gainOf it branches between the knee and the ratio line: one frame at a time there are no
 * neighbours to overlap with, levels stay on one side for long stretches, and the ratio line
 * then does not wait for the knee's longer chain through its decibels.
 */
[[gnu::always_inline]] inline bool shortCurveGain(const StaticCurve& c, double logThreshold, float level, float& gain) {
    using namespace shortcurve;
    const double lv = level;
    const double ln = logOfFloat(level);
    const bool levelSure = (level >= FLT_MIN) & (level <= FLT_MAX);
    if (level < c.kneeHighGain) {
        const double y = ln * kDbPerLog;
        const float ld = static_cast<float>(y);
        const double dbMargin = kDbMargin * (1.0 + std::fabs(y));
        const bool ldSure = static_cast<float>(y - dbMargin) == static_cast<float>(y + dbMargin);
        const double db = static_cast<double>(c.kneeLowDb) +
                          (static_cast<double>(ld) - c.kneeLowDb) * static_cast<double>(c.kneeSlope);
        const double arg = db * kLogPerDb;
        const double e = expNear(arg, db * (kLogPerDb * kExpScale));
        gain = static_cast<float>(e) / level;
        const bool eSure = static_cast<float>(e * (1.0 - kGainMargin)) == static_cast<float>(e * (1.0 + kGainMargin));
        return levelSure & ldSure & (std::fabs(arg) <= kArgLimit) & eSure;
    }
    const double rise = ln - logThreshold;
    const double arg = static_cast<double>(c.slope) * rise;
    const double e = expNear(arg, rise * (static_cast<double>(c.slope) * kExpScale));
    const double ratio = static_cast<double>(c.thresholdGain) * e / lv;
    gain = static_cast<float>(ratio);
    const bool ratioSure =
        static_cast<float>(ratio * (1.0 - kGainMargin)) == static_cast<float>(ratio * (1.0 + kGainMargin));
    return levelSure & (std::fabs(c.slope) <= 1.0f) & (std::fabs(arg) <= kArgLimit) & ratioSure;
}

}  // namespace veskar::morvaine
