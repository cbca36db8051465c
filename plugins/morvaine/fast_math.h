// Inlined natural logarithm, exponential and sine in double precision for the per-frame gain
// curve and saturation; within a few units in the last place of the library functions, so
// that the float results they are rounded to are the same, at a fraction of the cost.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace veskar::morvaine {

namespace detail {
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // n × kLn2Hi is exact for |n| < 2^11
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLog2e = 1.44269504088896338700e+00;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kRoundShift = 6755399441055744.0;  // 1.5 × 2^52: adding it rounds to an integer

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
}  // namespace detail

/** ln x for positive finite x. */
inline double fastLog(double x) {
    using namespace detail;
    if (!(x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308)) return std::log(x);
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    // x = 2^e × m with m in [√½, √2); the adjustment works on the bit pattern, without a branch.
    uint64_t mantissa = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    const uint64_t halve = mantissa > std::bit_cast<uint64_t>(kSqrt2) ? 1 : 0;
    mantissa -= halve << 52;
    const double e = static_cast<double>(static_cast<int32_t>(bits >> 52) - 1023 + static_cast<int32_t>(halve));
    const double m = std::bit_cast<double>(mantissa);
    // ln m = 2 atanh s with s = (m − 1) / (m + 1), |s| ≤ 0.1716.
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = 1.0 / 23.0;
    p = p * z + 1.0 / 21.0;
    p = p * z + 1.0 / 19.0;
    p = p * z + 1.0 / 17.0;
    p = p * z + 1.0 / 15.0;
    p = p * z + 1.0 / 13.0;
    p = p * z + 1.0 / 11.0;
    p = p * z + 1.0 / 9.0;
    p = p * z + 1.0 / 7.0;
    p = p * z + 1.0 / 5.0;
    p = p * z + 1.0 / 3.0;
    const double twoS = s + s;
    return e * kLn2Hi + (twoS + (twoS * z * p + e * kLn2Lo));
}

/** e^x. */
inline double fastExp(double x) {
    using namespace detail;
    if (!(x > -708.0 && x < 708.0)) return std::exp(x);
    const double t = x * kLog2e + kRoundShift;
    const double n = t - kRoundShift;
    const double r = (x - n * kLn2Hi) - n * kLn2Lo;  // |r| ≤ 0.347
    double p = 1.0 / factorial(13);
    p = p * r + 1.0 / factorial(12);
    p = p * r + 1.0 / factorial(11);
    p = p * r + 1.0 / factorial(10);
    p = p * r + 1.0 / factorial(9);
    p = p * r + 1.0 / factorial(8);
    p = p * r + 1.0 / factorial(7);
    p = p * r + 1.0 / factorial(6);
    p = p * r + 1.0 / factorial(5);
    p = p * r + 1.0 / factorial(4);
    p = p * r + 1.0 / factorial(3);
    p = p * r + 0.5;
    p = p * r * r + r + 1.0;
    const uint64_t scale = (std::bit_cast<uint64_t>(t) + 1023u) << 52;  // 2^n
    return p * std::bit_cast<double>(scale);
}

namespace detail {
// sin x = x + x·z·Q(z), z = x², Q fitted to sin over |x| ≤ 1.6 (relative error below 1e-18).
constexpr double kSin[8] = {
    -0x1.5555555555555p-3, 0x1.11111111110a4p-7,  -0x1.a01a01a013240p-13, 0x1.71de3a51f933dp-19,
    -0x1.ae64548c8180dp-26, 0x1.6123bba70cf43p-33, -0x1.ae3f1c7241204p-41, 0x1.87bded29cd9cbp-49,
};
}  // namespace detail

/** The largest |x| that fastSin evaluates with its polynomial. */
inline constexpr double kFastSinRange = 1.6;

/** sin x; the polynomial serves |x| ≤ 1.6 (the saturation's range for host values in 0..1).
 *  Q is evaluated in Estrin's form, whose short dependency chains let consecutive samples
 *  overlap. */
inline double fastSin(double x) {
    using detail::kSin;
    if (!(x >= -kFastSinRange && x <= kFastSinRange)) return std::sin(x);
    const double z = x * x;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double p01 = kSin[0] + kSin[1] * z;
    const double p23 = kSin[2] + kSin[3] * z;
    const double p45 = kSin[4] + kSin[5] * z;
    const double p67 = kSin[6] + kSin[7] * z;
    const double q = (p01 + p23 * z2) + (p45 + p67 * z2) * z4;
    return x + x * z * q;
}

}  // namespace veskar::morvaine
