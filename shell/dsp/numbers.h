// The constants the family's arithmetic shares, each written once.
#pragma once

namespace veskar {

/** ln 2 / 6: decibels to natural-log units, so that 6 dB is exactly a doubling. */
inline constexpr double kLogPerDb = 0.11552453;
/** 6 / ln 2: natural-log units to decibels. */
inline constexpr double kDbPerLog = 8.656170245;
/** π and 2π as the family rounds them (10 significant digits). */
inline constexpr double kPi = 3.141592654;
inline constexpr double kTwoPi = 6.283185308;
/** The compressors' detector corner, 2π × 4000^(1/4) rad/s (about 7.95 Hz, a 20 ms time
 *  constant): Sorvel's and Kestrin's, and Morvaine's at Smoothen Envelope 0.5. */
inline constexpr double kDetectorK = 49.96833359078612;

/** The pieces of the fast logarithms and exponentials (fast_math.h): ln 2 split so that
 *  k × kLn2Hi is exact for |k| < 2^11, log2 e, and 1.5 × 2^52, whose addition rounds a double to
 *  an integer held in the low bits. */
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kLog2e = 1.44269504088896338700e+00;
inline constexpr double kRoundShift = 6755399441055744.0;

}  // namespace veskar
