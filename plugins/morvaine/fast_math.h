// Inlined natural logarithm, exponential and sine in double precision for the per-frame gain
// curve and saturation; within a few units in the last place of the library functions, so
// that the float results they are rounded to are the same, at a fraction of the cost.
//
// Each polynomial is written once, over a value type V: double, or Pair (two doubles in an
// SSE2 register). Both evaluate the same operations in the same order, so a vector loop gives
// exactly what the scalar function gives. The polynomials are in Estrin's form, whose short
// dependency chains let neighbouring evaluations overlap in the processor.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "numbers.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskar::morvaine {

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

template <class V>
inline V splat(double c) {
    if constexpr (std::is_same_v<V, double>) {
        return c;
    } else {
        return V{_mm_set1_pd(c)};
    }
}

namespace detail {
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kLogMin = 2.2250738585072014e-308;  // fastLog's range: the positive normal doubles
constexpr double kLogMax = 1.7976931348623157e308;
constexpr double kExpLimit = 708.0;  // fastExp's range: |x| below this

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// sin x = x + x·z·Q(z), z = x², Q fitted to sin over |x| ≤ 1.6 (relative error below 1e-18).
constexpr double kSin[8] = {
    -0x1.5555555555555p-3, 0x1.11111111110a4p-7,  -0x1.a01a01a013240p-13, 0x1.71de3a51f933dp-19,
    -0x1.ae64548c8180dp-26, 0x1.6123bba70cf43p-33, -0x1.ae3f1c7241204p-41, 0x1.87bded29cd9cbp-49,
};

/** c0 + c1·x + c2·x² + ... in Estrin's form, for up to twelve coefficients. */
template <class V, int N>
inline V estrin(const double (&c)[N], V x) {
    static_assert(N >= 1 && N <= 12);
    auto k = [&](int i) { return i < N ? splat<V>(c[i]) : splat<V>(0.0); };
    const V x2 = x * x;
    const V x4 = x2 * x2;
    const V x8 = x4 * x4;
    const V q0 = k(0) + k(1) * x, q1 = k(2) + k(3) * x, q2 = k(4) + k(5) * x;
    const V q3 = k(6) + k(7) * x, q4 = k(8) + k(9) * x, q5 = k(10) + k(11) * x;
    const V r0 = q0 + q1 * x2, r1 = q2 + q3 * x2, r2 = q4 + q5 * x2;
    if constexpr (N <= 4) {
        return r0;
    } else if constexpr (N <= 8) {
        return r0 + r1 * x4;
    } else {
        return (r0 + r1 * x4) + r2 * x8;
    }
}

// ln m = 2 atanh s, s = (m − 1) / (m + 1): 2s + 2s·z·(1/3 + z/5 + ... + z^10/23), z = s².
constexpr double kLog[11] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13,
                             1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23};
// e^r = 1 + r + r²·(1/2! + r/3! + ... + r^11/13!).
constexpr double kExp[12] = {1.0 / factorial(2),  1.0 / factorial(3),  1.0 / factorial(4),
                             1.0 / factorial(5),  1.0 / factorial(6),  1.0 / factorial(7),
                             1.0 / factorial(8),  1.0 / factorial(9),  1.0 / factorial(10),
                             1.0 / factorial(11), 1.0 / factorial(12), 1.0 / factorial(13)};

/** ln(2^e × m) for m in [√½, √2). */
template <class V>
inline V logCore(V m, V e) {
    const V s = (m - splat<V>(1.0)) / (m + splat<V>(1.0));
    const V z = s * s;
    const V twoS = s + s;
    return e * splat<V>(kLn2Hi) + (twoS + (twoS * z * estrin(kLog, z) + e * splat<V>(kLn2Lo)));
}

/** e^x as poly × 2^n: t holds n in its low bits (x × log2 e rounded, plus the shift). */
template <class V>
inline V expCore(V x, V& t) {
    t = x * splat<V>(kLog2e) + splat<V>(kRoundShift);
    const V n = t - splat<V>(kRoundShift);
    const V r = (x - n * splat<V>(kLn2Hi)) - n * splat<V>(kLn2Lo);  // |r| ≤ 0.347
    const V r2 = r * r;
    return (r2 * estrin(kExp, r) + r) + splat<V>(1.0);
}

template <class V>
inline V sinCore(V x) {
    const V z = x * x;
    return x + x * z * estrin(kSin, z);
}
}  // namespace detail

/** ln x for positive finite x. */
inline double fastLog(double x) {
    using namespace detail;
    if (!(x >= kLogMin && x <= kLogMax)) return std::log(x);
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    // x = 2^e × m with m in [√½, √2); the adjustment works on the bit pattern, without a branch.
    uint64_t mantissa = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    const uint64_t halve = mantissa > std::bit_cast<uint64_t>(kSqrt2) ? 1 : 0;
    mantissa -= halve << 52;
    const double e = static_cast<double>(static_cast<int32_t>(bits >> 52) - 1023 + static_cast<int32_t>(halve));
    return logCore(std::bit_cast<double>(mantissa), e);
}

/** e^x. */
inline double fastExp(double x) {
    using namespace detail;
    if (!(x > -kExpLimit && x < kExpLimit)) return std::exp(x);
    double t;
    const double p = expCore(x, t);
    return p * std::bit_cast<double>((std::bit_cast<uint64_t>(t) + 1023u) << 52);  // × 2^n
}

/** The largest |x| that fastSin evaluates with its polynomial. */
inline constexpr double kFastSinRange = 1.6;

/** sin x; the polynomial serves |x| ≤ 1.6 (the saturation's range for host values in 0..1). */
inline double fastSin(double x) {
    if (!(x >= -kFastSinRange && x <= kFastSinRange)) return std::sin(x);
    return detail::sinCore(x);
}

#if defined(__SSE2__)
/** fastLog of both lanes, for lanes within its range (inRange() tells). */
inline Pair fastLog(Pair x) {
    using namespace detail;
    const __m128i bits = _mm_castpd_si128(x.v);
    __m128i mantissa = _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000fffffffffffffLL)),
                                    _mm_set1_epi64x(0x3ff0000000000000LL));
    // Mantissas in [1, 2) compare as doubles exactly as their bit patterns do.
    const __m128d halve = _mm_cmpgt_pd(_mm_castsi128_pd(mantissa), _mm_set1_pd(kSqrt2));
    mantissa = _mm_sub_epi64(mantissa, _mm_and_si128(_mm_castpd_si128(halve), _mm_set1_epi64x(1LL << 52)));
    // The biased exponent as a double: 2^52 + field − (2^52 + 1023), then the halving's +1.
    const __m128d field = _mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000LL)));
    const __m128d e = _mm_add_pd(_mm_sub_pd(field, _mm_set1_pd(4503599627371519.0)), _mm_and_pd(halve, _mm_set1_pd(1.0)));
    return logCore(Pair{_mm_castsi128_pd(mantissa)}, Pair{e});
}

/** fastExp of both lanes, for lanes within its range. */
inline Pair fastExp(Pair x) {
    Pair t;
    const Pair p = detail::expCore(x, t);
    const __m128i scale = _mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(t.v), _mm_set1_epi64x(1023)), 52);
    return p * Pair{_mm_castsi128_pd(scale)};
}

/** Whether both lanes lie within fastLog's range. */
inline bool logInRange(Pair x) {
    const __m128d ok = _mm_and_pd(_mm_cmpge_pd(x.v, _mm_set1_pd(detail::kLogMin)), _mm_cmple_pd(x.v, _mm_set1_pd(detail::kLogMax)));
    return _mm_movemask_pd(ok) == 3;
}

/** Whether both lanes lie within fastExp's range. */
inline bool expInRange(Pair x) {
    const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(x.v, _mm_set1_pd(-detail::kExpLimit)), _mm_cmplt_pd(x.v, _mm_set1_pd(detail::kExpLimit)));
    return _mm_movemask_pd(ok) == 3;
}

/** fastSin of both lanes, for |x| ≤ kFastSinRange. */
inline Pair fastSin(Pair x) { return detail::sinCore(x); }
#endif

}  // namespace veskar::morvaine
