// The family's fast logarithm, exponential and sine, in double precision: one set in two
// accuracies that coexist on purpose.
//
// - The exact forms (logPositive, expBounded, powFast, log2Short, exp2Short, sinSeries) feed the
//   fast static curve and sine saturation of dynamics.h (Sorvel's curve, Kestrin's and Tavisk's saturation): their
//   callers round the value to float and, through roundsSafely, fall back to libm wherever the
//   rounded result is in doubt, so every output equals the plain libm form bit for bit.
// - The guarded forms (logGuarded, expGuarded, sinGuarded, and the Pair lanes) are Morvaine's
//   per-frame gain curve and saturation: within a few units in the last place of libm, used
//   without a fallback, so Morvaine's outputs are these polynomials' own bits.
//
// The two differ in their series (length, coefficients, the order of the final additions), so
// one cannot stand in for the other without changing bits; what they share is written once: the
// coefficient tables, the Estrin evaluation, the exponential's range reduction and scaling, and
// the logarithm's split into exponent and mantissa. Each form is written over a value type V
// where it has lanes: double, or Pair (two doubles in an SSE2 register), which evaluate the same
// operations in the same order, so a vector loop gives exactly what the scalar form gives.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "numbers.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskar {

#if defined(__SSE2__)
/** Two doubles in one register, with the arithmetic the polynomials need. */
struct Pair {
    __m128d v;
};
inline Pair operator+(Pair a, Pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline Pair operator-(Pair a, Pair b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) { return {_mm_mul_pd(a.v, b.v)}; }
inline Pair operator/(Pair a, Pair b) { return {_mm_div_pd(a.v, b.v)}; }
#endif

/** c in every lane of V. */
template <class V>
inline V splat(double c) {
    if constexpr (std::is_same_v<V, double>) {
        return c;
    } else {
        return V{_mm_set1_pd(c)};
    }
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Shared pieces

/** √2, where the logarithm's mantissa is halved so that it stays within [√½, √2]. */
inline constexpr double kMantissaSplit = 1.41421356237309504880;

/** The largest float below √2: a float mantissa lies above √2 exactly where it lies above this. */
inline constexpr float kMantissaSplitFloat = 0x1.6a09e6p+0f;
static_assert(static_cast<double>(kMantissaSplitFloat) < kMantissaSplit &&
              static_cast<double>(0x1.6a09e8p+0f) > kMantissaSplit);  // the float after it

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

/** ln m = 2 atanh s, s = (m − 1) / (m + 1): 2s + 2s·z·(1/3 + z/5 + z²/7 + ...), z = s². The
 *  exact form takes the first 7 terms, the guarded form all 11. */
inline constexpr double kLogSeries[11] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13,
                                          1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23};
/** e^r = 1 + r + r²·(1/2! + r/3! + ...). The exact form takes the first 10 terms, the guarded
 *  form all 12. */
inline constexpr double kExpSeries[12] = {1.0 / factorial(2),  1.0 / factorial(3),  1.0 / factorial(4),
                                          1.0 / factorial(5),  1.0 / factorial(6),  1.0 / factorial(7),
                                          1.0 / factorial(8),  1.0 / factorial(9),  1.0 / factorial(10),
                                          1.0 / factorial(11), 1.0 / factorial(12), 1.0 / factorial(13)};

/** c[2i] + c[2i+1]·x; an odd last coefficient stands alone. */
template <int N, int I, class V>
[[gnu::always_inline]] inline V estrinPair(const double* c, V x) {
    if constexpr (2 * I + 1 < N) {
        return splat<V>(c[2 * I]) + splat<V>(c[2 * I + 1]) * x;
    } else {
        return splat<V>(c[2 * I]);
    }
}

/** Pairs 2i and 2i+1 joined by x²; a missing second pair leaves the first alone. */
template <int N, int I, class V>
[[gnu::always_inline]] inline V estrinQuad(const double* c, V x, V x2) {
    if constexpr (2 * (2 * I + 1) < N) {
        return estrinPair<N, 2 * I>(c, x) + estrinPair<N, 2 * I + 1>(c, x) * x2;
    } else {
        return estrinPair<N, 2 * I>(c, x);
    }
}

/** c0 + c1·x + ... + c[N−1]·x^(N−1) in Estrin's form, for 2 to 12 coefficients: shorter
 *  dependency chains than Horner's, so that neighbouring evaluations overlap. */
template <int N, class V>
[[gnu::always_inline]] inline V estrin(const double* c, V x) {
    static_assert(N >= 2 && N <= 12);
    const V x2 = x * x;
    const V r0 = estrinQuad<N, 0>(c, x, x2);
    if constexpr (N <= 4) {
        return r0;
    } else {
        const V x4 = x2 * x2;
        const V r1 = estrinQuad<N, 1>(c, x, x2);
        if constexpr (N <= 8) {
            return r0 + r1 * x4;
        } else {
            return (r0 + r1 * x4) + estrinQuad<N, 2>(c, x, x2) * (x4 * x4);
        }
    }
}

/** The exponential's range reduction: e^x = e^r × 2^n with |r| ≤ 0.347; t holds n in its low
 *  bits (x × log2 e rounded by adding 1.5 × 2^52). */
template <class V>
[[gnu::always_inline]] inline V expReduce(V x, V& t) {
    t = x * splat<V>(kLog2e) + splat<V>(kRoundShift);
    const V n = t - splat<V>(kRoundShift);
    return (x - n * splat<V>(kLn2Hi)) - n * splat<V>(kLn2Lo);
}

/** p × 2^n for the t of expReduce. */
[[gnu::always_inline]] inline double scaleByPowerOfTwo(double p, double t) {
    return p * std::bit_cast<double>((std::bit_cast<uint64_t>(t) + 1023) << 52);
}

/** u = 2^e × m with m in [√½, √2]: m returned, e set, both exact. Branch-free, so that loops
 *  vectorise; for u not positive and normal, a finite m and a meaningless e. */
[[gnu::always_inline]] inline double splitMantissa(double u, double& e) {
    const uint64_t bits = std::bit_cast<uint64_t>(u);
    // The biased exponent as a double, without an integer conversion.
    e = std::bit_cast<double>((bits >> 52) | UINT64_C(0x4330000000000000)) - 4503599627370496.0 - 1023.0;
    double m = std::bit_cast<double>((bits & UINT64_C(0x000FFFFFFFFFFFFF)) | UINT64_C(0x3FF0000000000000));
    const bool high = m > kMantissaSplit;
    m = high ? m * 0.5 : m;
    e = high ? e + 1.0 : e;
    return m;
}

/** splitMantissa of a positive normal float, the same m and e, split on the float's own bits:
 *  eight lanes to an instruction where the double's split takes four, and the level need not be
 *  widened first (m and e widen exactly). For u not positive and normal, meaningless values. */
[[gnu::always_inline]] inline double splitFloatMantissa(float u, double& e) {
    const uint32_t bits = std::bit_cast<uint32_t>(u);
    // The biased exponent as a float, without an integer conversion.
    float exponent = std::bit_cast<float>((bits >> 23) | UINT32_C(0x4B000000)) - 8388608.0f - 127.0f;
    float m = std::bit_cast<float>((bits & UINT32_C(0x007FFFFF)) | UINT32_C(0x3F800000));
    const bool high = m > kMantissaSplitFloat;
    m = high ? m * 0.5f : m;
    exponent = high ? exponent + 1.0f : exponent;
    e = exponent;
    return m;
}

// ---------------------------------------------------------------------------------------------
// The exact forms: Sorvel's static curve, Kestrin's and Tavisk's saturation, checked by
// roundsSafely so that their float results are libm's

/** The value itself, as an opaque result: a product passed through it is rounded before it is
 *  added, even in code built for FMA, where the compiler may otherwise fuse the two. */
inline double unfused(double x) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm("" : "+x"(x));
#endif
    return x;
}

/** Half the width, relative, of the interval that the fast forms must place on one side of a
 *  float rounding boundary; far above their error and that of libm (both below 1e-14). */
inline constexpr double kRoundingMargin = 1e-12;

/** Rounds y to float into out and tells whether every value within the margin around y rounds
 *  to the same float (false also for NaN): if not, the caller evaluates the plain form. */
inline bool roundsSafely(double y, float& out) {
    const float hi = static_cast<float>(y * (1.0 + kRoundingMargin));
    const float lo = static_cast<float>(y * (1.0 - kRoundingMargin));
    out = hi;
    return hi == lo;
}

/** The domain of both sine polynomials: |t| ≤ 1.6 covers every saturation amount up to 0.5. */
inline constexpr double kSinDomain = 1.6;
/** The domain of the exact form's shorter series, which covers amounts up to 0.25 on ±1. */
inline constexpr double kSinShortDomain = 0.8;

/** The exact form's sine: the Taylor series, sin t = t·(1 + z·(−1/3! + z/5! − ...)), z = t². */
inline constexpr double kSinTaylor[8] = {
    -1.0 / 6.0,
    -1.0 / 6.0 / -20.0,
    -1.0 / 6.0 / -20.0 / -42.0,
    -1.0 / 6.0 / -20.0 / -42.0 / -72.0,
    -1.0 / 6.0 / -20.0 / -42.0 / -72.0 / -110.0,
    -1.0 / 6.0 / -20.0 / -42.0 / -72.0 / -110.0 / -156.0,
    -1.0 / 6.0 / -20.0 / -42.0 / -72.0 / -110.0 / -156.0 / -210.0,
    -1.0 / 6.0 / -20.0 / -42.0 / -72.0 / -110.0 / -156.0 / -210.0 / -272.0,
};

/** sin(t) for |t| ≤ 1.6 from its Taylor series to t^17 (truncation below 7e-14); with Short,
 *  for |t| ≤ 0.8 to t^13 (truncation below 4e-14). Kestrin's and Tavisk's saturation, checked
 *  by roundsSafely; Morvaine's sine is sinGuarded, whose bits its outputs are. */
template <bool Short = false>
inline double sinSeries(double t) {
    const double z = t * t;
    const double p = estrin<Short ? 6 : 8>(kSinTaylor, z);
    return t * (1.0 + z * p);  // keeps the sign of a zero
}

/** ln(u) for a positive normal u, within about 1e-14. Branch-free, so that loops vectorise;
 *  any other u gives a meaningless finite or NaN value. Sorvel's static curve on its own
 *  frames, through powFast (its blocks take log2Short); Morvaine's logarithm is logGuarded,
 *  whose longer series its outputs carry unchecked. */
inline double logPositive(double u) {
    double e;
    const double m = splitMantissa(u, e);
    // ln m = 2 atanh(w), w = (m − 1) / (m + 1), |w| ≤ 0.1716: the series to w^15 is within 1.2e-14.
    const double w = (m - 1.0) / (m + 1.0);
    const double w2 = w * w;
    const double q = estrin<7>(kLogSeries, w2);
    const double lnm = 2.0 * w + 2.0 * w * (w2 * q);
    return e * kLn2Hi + (e * kLn2Lo + lnm);
}

/** exp(y) for |y| ≤ 700 within about 1e-14 (y outside is taken as 0). Branch-free. Sorvel's
 *  static curve on its own frames, through powFast (its blocks take exp2Short); Morvaine's
 *  exponential is expGuarded, for the same reason. */
inline double expBounded(double y) {
    y = ((y >= -700.0) & (y <= 700.0)) ? y : 0.0;
    double shifted;
    const double r = expReduce(y, shifted);
    // Taylor series to r^11: truncation below 7e-15.
    const double r2 = r * r;
    const double p = estrin<10>(kExpSeries, r);
    return scaleByPowerOfTwo(1.0 + (r + r2 * p), shifted);
}

/** ratio^slope for ratio ≥ 1 and slope in 0..1, within about 5e-14: Sorvel's static curve on
 *  its own frames (gainAboveFast), checked by roundsSafely. */
inline double powFast(double ratio, double slope) { return expBounded(slope * logPositive(ratio)); }

// The block curve's shorter forms (StaticCurve::targetsOf): base 2 throughout, so that the
// exponent of the logarithm joins it by one addition and the exponential's reduction is exact,
// with series cut as short as kCurveMargin allows.
//
// Their error, relative to the exact value v = 2^(a·L + b) of the curve (a = slope − 1 in
// [−1, 0], L = log2 of a positive float level, b = −a · log2 threshold), u = 2^-53:
// - log2Short: m in [√½, √2], so |w| ≤ 3 − 2√2 < 0.171573, w² < 0.029437. The series in base 2
//   cut after w^11 leaves (2 / ln 2) Σ_{k≥6} w^(2k+1)/(2k+1) ≤ (2 / ln 2) w^13 / (13 (1 − w²))
//   < 2.55e-11; a, of magnitude at most 1, carries it into the exponent, and 2^y turns an error
//   δ in y into a relative error of ln 2 · δ: at most 1.77e-11.
// - exp2Short: f = y − round(y) is exact and |f| ≤ ½, so x = f ln 2 has |x| ≤ 0.346574. The
//   series cut after x^9 leaves at most |x|^10 / 10! × 1 / (1 − |x|/11) < 7.11e-12, relative
//   to 2^f ≥ 2^-½: 1.01e-11.
// - Rounding: every level and threshold is a float, so |L| and |log2 threshold| are at most
//   150 and |y| at most 300. w carries 2u, the polynomials (positive coefficients and argument
//   in the logarithm, terms falling by a factor above 5 in the exponential; each coefficient
//   within 2u) about 10u each, so w·q (|w·q| ≤ ½) is within 6.5u; the sum e + w·q adds
//   u·|L| ≤ 150u; b, from libm's log2 (within one unit, 2u·150) and its own rounding, 450u;
//   y's own rounding u·300: y is within about 910u, a relative error of ln 2 × 910u < 640u,
//   and 1 + f·p adds 10u. All of it below 8e-14 (fused or not: a fused multiply-add rounds
//   once where the count above rounds twice).
// Together below 1.77e-11 + 1.01e-11 + 8e-14 < 2.8e-11 of v. The libm form that the fallback
// evaluates, threshold × pow(level / threshold, slope) / level, is within 5u (1e-15) of v: the
// quotient's rounding, pow's (within one unit), the product's and the last quotient's.

/** The bound above on the block curve's relative error. */
inline constexpr double kCurveSeriesBound = 2.8e-11;
/** The libm form's own relative error, about 5u, rounded up. */
inline constexpr double kCurveLibmBound = 1e-15;

/** The margin of the block curve: above both bounds and the roundings of v × (1 ± margin) and
 *  of 1 ± margin (3u) by more than half again, so that a value that rounds to one float across
 *  the margin is libm's float. About one level in a thousand falls within it and takes the libm
 *  form. */
inline constexpr double kCurveMargin = 5e-11;
static_assert(kCurveMargin > 1.5 * (kCurveSeriesBound + kCurveLibmBound + 3.0 * 0x1p-53));

constexpr double ln2Power(int k) { return k <= 0 ? 1.0 : 0.69314718055994530942 * ln2Power(k - 1); }

/** log2 m = w · (2/ln 2) · (1 + w²/3 + w⁴/5 + ...), w = (m − 1)/(m + 1): to w^11. */
inline constexpr double kLog2Series[6] = {2.0 / ln2Power(1),        2.0 / ln2Power(1) / 3.0,
                                          2.0 / ln2Power(1) / 5.0,  2.0 / ln2Power(1) / 7.0,
                                          2.0 / ln2Power(1) / 9.0,  2.0 / ln2Power(1) / 11.0};
/** 2^f = 1 + f · ((ln 2) + f · (ln 2)²/2! + ...): to f^9. */
inline constexpr double kExp2Series[9] = {ln2Power(1) / factorial(1), ln2Power(2) / factorial(2),
                                          ln2Power(3) / factorial(3), ln2Power(4) / factorial(4),
                                          ln2Power(5) / factorial(5), ln2Power(6) / factorial(6),
                                          ln2Power(7) / factorial(7), ln2Power(8) / factorial(8),
                                          ln2Power(9) / factorial(9)};

/** log2(u) for a positive normal u, within 2.6e-11 (see above). Branch-free, so that loops
 *  vectorise; any other u gives a meaningless finite or NaN value. */
inline double log2Short(double u) {
    double e;
    const double m = splitMantissa(u, e);
    const double w = (m - 1.0) / (m + 1.0);
    return e + w * estrin<6>(kLog2Series, w * w);
}

/** log2Short of a positive normal float, the same value bit for bit (splitFloatMantissa); any
 *  other u gives a meaningless value. */
inline double log2ShortOfFloat(float u) {
    double e;
    const double m = splitFloatMantissa(u, e);
    const double w = (m - 1.0) / (m + 1.0);
    return e + w * estrin<6>(kLog2Series, w * w);
}

/** 2^y for |y| ≤ 1000, within 1.1e-11 relative (see above). Branch-free and unguarded: a y
 *  outside (a level the caller does not take, or a slope outside 0..1) gives a meaningless value
 *  through an exponent field out of range, which the caller discards. */
inline double exp2Short(double y) {
    const double t = y + kRoundShift;
    const double f = y - (t - kRoundShift);
    return scaleByPowerOfTwo(1.0 + f * estrin<9>(kExp2Series, f), t);
}

// ---------------------------------------------------------------------------------------------
// The guarded forms' pieces: Morvaine's gain curve and saturation

inline constexpr double kLogMin = 2.2250738585072014e-308;  // logGuarded's range: the positive normal doubles
inline constexpr double kLogMax = 1.7976931348623157e308;
inline constexpr double kExpLimit = 708.0;  // expGuarded's range: |x| below this

/** The guarded form's sine: sin x = x + x·z·Q(z), z = x², Q fitted to sin over |x| ≤ 1.6
 *  (relative error below 1e-18). */
inline constexpr double kSinFit[8] = {
    -0x1.5555555555555p-3, 0x1.11111111110a4p-7,  -0x1.a01a01a013240p-13, 0x1.71de3a51f933dp-19,
    -0x1.ae64548c8180dp-26, 0x1.6123bba70cf43p-33, -0x1.ae3f1c7241204p-41, 0x1.87bded29cd9cbp-49,
};

/** ln(2^e × m) for m in [√½, √2), with all eleven terms of kLogSeries. */
template <class V>
inline V logCore(V m, V e) {
    const V s = (m - splat<V>(1.0)) / (m + splat<V>(1.0));
    const V z = s * s;
    const V twoS = s + s;
    return e * splat<V>(kLn2Hi) + (twoS + (twoS * z * estrin<11>(kLogSeries, z) + e * splat<V>(kLn2Lo)));
}

/** e^x as poly × 2^n, with all twelve terms of kExpSeries; t as expReduce leaves it. */
template <class V>
inline V expCore(V x, V& t) {
    const V r = expReduce(x, t);
    const V r2 = r * r;
    return (r2 * estrin<12>(kExpSeries, r) + r) + splat<V>(1.0);
}

template <class V>
inline V sinCore(V x) {
    const V z = x * x;
    return x + x * z * estrin<8>(kSinFit, z);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The guarded forms: Morvaine's, within a few units in the last place of libm

/** ln x; libm's outside the positive normal doubles. Morvaine's gain curve, used unchecked, so
 *  its outputs are this series' bits and it cannot take logPositive's shorter one. */
inline double logGuarded(double x) {
    using namespace detail;
    if (!(x >= kLogMin && x <= kLogMax)) return std::log(x);
    double e;
    const double m = splitMantissa(x, e);
    return logCore(m, e);
}

/** e^x; libm's for |x| ≥ 708. Morvaine's gain curve, unchecked as logGuarded (expBounded is
 *  the exact forms'). */
inline double expGuarded(double x) {
    using namespace detail;
    if (!(x > -kExpLimit && x < kExpLimit)) return std::exp(x);
    double t;
    const double p = expCore(x, t);
    return scaleByPowerOfTwo(p, t);
}

/** sin x; the polynomial serves |x| ≤ kSinDomain (the saturation's range for host values in
 *  0..1), libm's beyond. Morvaine's saturation, unchecked; Kestrin's and Tavisk's is sinSeries. */
inline double sinGuarded(double x) {
    if (!(x >= -detail::kSinDomain && x <= detail::kSinDomain)) return std::sin(x);
    return detail::sinCore(x);
}

#if defined(__SSE2__)
/** logGuarded of both lanes, for lanes within its range (logInRange tells): Morvaine's curve in
 *  its SSE2 build. */
inline Pair logPair(Pair x) {
    using namespace detail;
    const __m128i bits = _mm_castpd_si128(x.v);
    __m128i mantissa = _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000fffffffffffffLL)),
                                    _mm_set1_epi64x(0x3ff0000000000000LL));
    // Mantissas in [1, 2) compare as doubles exactly as their bit patterns do.
    const __m128d halve = _mm_cmpgt_pd(_mm_castsi128_pd(mantissa), _mm_set1_pd(kMantissaSplit));
    mantissa = _mm_sub_epi64(mantissa, _mm_and_si128(_mm_castpd_si128(halve), _mm_set1_epi64x(1LL << 52)));
    // The biased exponent as a double: 2^52 + field − (2^52 + 1023), then the halving's +1.
    const __m128d field = _mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000LL)));
    const __m128d e = _mm_add_pd(_mm_sub_pd(field, _mm_set1_pd(4503599627371519.0)), _mm_and_pd(halve, _mm_set1_pd(1.0)));
    return logCore(Pair{_mm_castsi128_pd(mantissa)}, Pair{e});
}

/** expGuarded of both lanes, for lanes within its range (expInRange tells): Morvaine's curve in
 *  its SSE2 build. */
inline Pair expPair(Pair x) {
    Pair t;
    const Pair p = detail::expCore(x, t);
    const __m128i scale = _mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(t.v), _mm_set1_epi64x(1023)), 52);
    return p * Pair{_mm_castsi128_pd(scale)};
}

/** Whether both lanes lie within logGuarded's polynomial range. */
inline bool logInRange(Pair x) {
    const __m128d ok = _mm_and_pd(_mm_cmpge_pd(x.v, _mm_set1_pd(detail::kLogMin)), _mm_cmple_pd(x.v, _mm_set1_pd(detail::kLogMax)));
    return _mm_movemask_pd(ok) == 3;
}

/** Whether both lanes lie within expGuarded's polynomial range. */
inline bool expInRange(Pair x) {
    const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(x.v, _mm_set1_pd(-detail::kExpLimit)), _mm_cmplt_pd(x.v, _mm_set1_pd(detail::kExpLimit)));
    return _mm_movemask_pd(ok) == 3;
}

/** sinGuarded's polynomial in both lanes, for |x| ≤ kSinDomain: Morvaine's saturation in its
 *  SSE2 build. */
inline Pair sinPair(Pair x) { return detail::sinCore(x); }
#endif

}  // namespace veskar
