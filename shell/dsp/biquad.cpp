#include "biquad.h"

#include <cmath>

#include "numbers.h"

namespace veskar {
namespace {

constexpr double kTwoPiTimes5 = 31.41592654;
constexpr double kSqrt2 = 1.414213562;

float f32(double v) { return static_cast<float>(v); }

/** f held below the limit as the frequency curve holds it: f itself while the limit is above
 *  it, else the limit. */
float heldBelow(float f, double limit) { return limit > f ? f : f32(limit); }

/** w0 of a section at rate fs. A frequency stored at another rate may lie beyond this rate's
 *  limit (a section redesigned for its gain or width only), and a design at or above the
 *  Nyquist frequency is unstable: the design holds it at the limit, while the stored frequency
 *  (and with it the display) keeps its value. */
float omegaOf(const BiquadSection& s, double fs, double limit) {
    return f32(kTwoPi * heldBelow(s.frequency, limit) / fs);
}

/** Both poles inside the unit circle as the difference equation sees the stored coefficients:
 *  where w0 is tiny (a low band at a high rate) −2 cos w0 rounds to −2 and the rounded terms can
 *  put a pole on or just outside it, which would run away. a1 then moves towards zero, a float
 *  step at a time, until |a1| < 1 + a2; every other section keeps its coefficients. */
void keepPolesInside(BiquadSection& s) {
    if (!(std::fabs(s.a2) < 1.0f)) return;  // no such design; a1 alone could not mend it
    for (int step = 0; step < 64 && !(std::fabs(static_cast<double>(s.a1)) < 1.0 + static_cast<double>(s.a2)); ++step) {
        s.a1 = std::nextafter(s.a1, 0.0f);
    }
}

// Stores the cookbook coefficients, then divides them by the stored a0.
void storeNormalised(BiquadSection& s, double b0, double b1, double b2, double a0, double a1,
                     double a2) {
    const float sb0 = f32(b0), sb1 = f32(b1), sb2 = f32(b2), sa1 = f32(a1), sa2 = f32(a2);
    s.a0 = f32(a0);
    const double d = s.a0;
    s.b0 = f32(sb0 / d);
    s.b1 = f32(sb1 / d);
    s.b2 = f32(sb2 / d);
    s.a1 = f32(sa1 / d);
    s.a2 = f32(sa2 / d);
    keepPolesInside(s);
}

void designShelf(BiquadSection& s, double fs, bool high) {
    s.ampFactor = f32(std::exp(static_cast<double>(s.gainDb) * 0.5 * kLogPerDb));
    s.omega = omegaOf(s, fs, peakFrequencyLimit(fs));
    const double a = s.ampFactor;
    const double w0 = s.omega;
    s.alpha = f32(std::sin(w0) * 0.5 *
                  std::sqrt((1.0 / s.shelfSlope - 1.0) * (1.0 / a + a) + 2.0));
    const double c = std::cos(w0);
    const double r = 2.0 * std::sqrt(a) * s.alpha;
    if (!high) {
        storeNormalised(s, a * ((a + 1) - (a - 1) * c + r), 2 * a * ((a - 1) - (a + 1) * c),
                        a * ((a + 1) - (a - 1) * c - r), (a + 1) + (a - 1) * c + r,
                        -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - r);
    } else {
        storeNormalised(s, a * ((a + 1) + (a - 1) * c + r), -2 * a * ((a - 1) + (a + 1) * c),
                        a * ((a + 1) + (a - 1) * c - r), (a + 1) - (a - 1) * c + r,
                        2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - r);
    }
}

void designPass(BiquadSection& s, bool high) {
    const double w0 = s.omega;
    s.cosOmega = f32(std::cos(w0));
    s.sinOmega = f32(std::sin(w0));
    s.alpha = f32(s.sinOmega / kSqrt2);
    s.a0 = f32(1.0 + s.alpha);
    const double a0 = s.a0;
    const double c = s.cosOmega;
    if (high) {
        s.b0 = f32((1.0 + c) * 0.5 / a0);
        s.b1 = f32(-(1.0 + c) / a0);
    } else {
        s.b0 = f32((1.0 - c) * 0.5 / a0);
        s.b1 = f32((1.0 - c) / a0);
    }
    s.b2 = s.b0;
    s.a1 = f32(c * -2.0 / a0);
    s.a2 = f32((1.0 - s.alpha) / a0);
}

}  // namespace

void designPeaking(BiquadSection& s, double fs) {
    s.ampFactor = f32(std::exp(static_cast<double>(s.gainDb) * 0.5 * kLogPerDb));
    s.omega = omegaOf(s, fs, peakFrequencyLimit(fs));
    const double w0 = s.omega;
    const double sw = std::sin(w0);
    s.alpha = f32(sw * std::sinh(std::log(2.0) * 0.5 * s.width * w0 / sw));
    const double a = s.ampFactor;
    const double alpha = s.alpha;
    const double cw = -2.0 * std::cos(w0);
    storeNormalised(s, 1.0 + alpha * a, cw, 1.0 - alpha * a, 1.0 + alpha / a, cw, 1.0 - alpha / a);
}

void designLowShelf(BiquadSection& s, double fs) { designShelf(s, fs, false); }
void designHighShelf(BiquadSection& s, double fs) { designShelf(s, fs, true); }

void designHighPass(BiquadSection& s, double fs) {
    s.omega = omegaOf(s, fs, passFrequencyLimit(fs));
    designPass(s, true);
}

void designLowPass(BiquadSection& s, double fs) {
    s.omega = omegaOf(s, fs, passFrequencyLimit(fs));
    designPass(s, false);
}

void designHighPass5Hz(BiquadSection& s, double fs) {
    s.frequency = 5.0f;
    s.omega = f32(kTwoPiTimes5 / fs);
    designPass(s, true);
}

float frequencyFromRaw(float raw, double limit) {
    const double r = raw;
    return heldBelow(f32(((r * r) * r) * 23995.0 + 5.0), limit);
}

double peakFrequencyLimit(double fs) { return fs / 2.205; }
double passFrequencyLimit(double fs) { return fs * 0.5 - 10.0; }

float widthFromRaw(float raw) {
    const double r = raw;
    return f32(r * r * 4.95 + 0.05);
}

float rawFromWidth(float octaves) { return f32(std::sqrt((octaves - 0.05) / 4.95)); }

float gainDbFromRaw(float raw, float range) {
    const float d = f32((static_cast<double>(raw) - 0.5) + (static_cast<double>(raw) - 0.5));
    const double sign = (static_cast<double>(raw) - 0.5 > 0.0) ? 1.0 : -1.0;
    // One rounding at the end: d is stored, the product is not (raw 0.5 gives -0).
    return f32(static_cast<double>(d) * d * sign * range);
}

}  // namespace veskar
