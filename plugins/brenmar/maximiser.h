// The half-wave maximiser: a delay line of one second per channel in which every segment
// between two sign changes is scaled as a whole, in place, once its peak is known.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "cpu.h"
#include "dynamics.h"
#include "output.h"
#include "params.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskar::brenmar {

/** Sample rates outside this range give the delay line the length of its nearest end: a rate
 *  below 1 Hz would give no buffer at all, an absurd one gigabytes. */
inline constexpr float kMinRate = 1.0f;
inline constexpr float kMaxRate = 768000.0f;

/** Delay-line length for a sample rate: the rate truncated towards zero, within 1 .. 768000. */
inline int32_t lengthForRate(float rate) {
    if (!(rate >= kMinRate)) return 1;  // NaN too
    if (rate >= kMaxRate) return static_cast<int32_t>(kMaxRate);
    return static_cast<int32_t>(rate);
}

/** A non-finite input sample enters the delay line as silence, so that it can neither reach
 *  the output nor leave an infinite peak and a gain of 0 behind in the channel. */
inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

/** One channel's segment bookkeeping. */
struct Channel {
    bool previousPositive = false;  // sign of the previous sample: 1 if it was above 0
    int32_t segmentCount = 0;       // samples of the open segment before the current one
    float segmentPeak = 0.0f;       // largest magnitude in the open segment
    float channelGain = 1.0f;       // gain for the next segment, at most 1
};

// processReplacing (Output::Replace) overwrites within ±10, process (Output::Accumulate) adds
// within ±ceilingGain.

namespace detail {
enum class Recovery;
struct Lane;
}

class Maximiser {
public:
    static constexpr int kChannels = 2;

    /** Returns count floats from new[] or null; never throws. */
    using Allocate = float* (*)(std::size_t count) noexcept;
    static float* allocateDefault(std::size_t count) noexcept { return new (std::nothrow) float[count]; }

    explicit Maximiser(Allocate allocate = allocateDefault) : allocate_(allocate) {}

    /** Runs the build for AVX2 with FMA where the processor has it and wide is set (tests
     *  compare both builds); the results are the same in either. */
    void useWide(bool wide) { wide_ = wide && cpuHasAvx2Fma(); }
    bool wide() const { return wide_; }

    /**
     * Gives both delay buffers `length` elements (clamped to 1 .. 768000) if that differs from
     * the current length. Their contents are undefined until reset(). If memory cannot be had,
     * the old buffers and length stay and false is returned.
     */
    bool resize(int32_t length) {
        length = std::clamp(length, int32_t{1}, static_cast<int32_t>(kMaxRate));
        if (length == length_ && buffer_[0] && buffer_[1]) return true;
        std::unique_ptr<float[]> fresh[kChannels];
        for (auto& b : fresh) {
            b.reset(allocate_(static_cast<std::size_t>(length)));
            if (!b) return false;
        }
        for (int c = 0; c < kChannels; ++c) buffer_[c] = std::move(fresh[c]);
        length_ = length;
        return true;
    }

    /** Clears the delay line and the segment bookkeeping; peaks and gains stay as they are. */
    void reset() {
        writeIndex_ = 0;
        for (int c = 0; c < kChannels; ++c) {
            channels_[c].segmentCount = 0;
            channels_[c].previousPositive = false;
            if (buffer_[c]) std::fill_n(buffer_[c].get(), length_, 0.0f);
        }
    }

    bool ready() const { return buffer_[0] && buffer_[1]; }
    int32_t length() const { return length_; }
    int32_t writeIndex() const { return writeIndex_; }
    const Channel& channel(int c) const { return channels_[c]; }
    /** Latency in samples: the output is the input of length − 1 frames before. */
    int32_t latency() const { return length_ - 1; }

    /** The plain per-frame algorithm, step by step; the reference for process(). */
    template <Output O>
    void processReference(const Settings& p, const float* in0, const float* in1, float* out0,
                          float* out1, int32_t frames);

    /** The same results as processReference, faster. */
    template <Output O>
    void process(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                 int32_t frames);

private:
    /** Frames the chunked loop handles at a time; lines this short or shorter run frame by frame. */
    static constexpr int32_t kChunk = 256;

    template <Output O, detail::Recovery R>
    void run(const Settings& p, const float* in0, const float* in1, float* out0, float* out1, int32_t frames);
    /** For lines longer than a chunk, in the build for AVX2 with FMA or in the baseline one. */
    template <Output O, detail::Recovery R>
    void runChunkedWide(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                        int32_t frames);
    template <Output O, detail::Recovery R>
    void runChunkedPortable(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                            int32_t frames);
    template <Output O, detail::Recovery R, bool Wide>
    void runChunked(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                    int32_t frames);
    /** The chunked loop for a chunk of long segments: the segment peaks, the gains the ends ask
     *  for, the gain recursion and the scaling of the copy in one loop that branches at each
     *  end; first gets the gain of the chunk's first segment. */
    template <detail::Recovery R, bool Wide>
    void closeLongSegments(const int32_t* cutAt, float* first, float threshold, float coef, bool restsAtOne,
                           int32_t m);
    /** The same with the channel gains kept as Gain keeps them (detail::DividedGain, or
     *  detail::HeldGain for fused steps in the AVX2 build). */
    template <class Gain>
    void closeLongSegmentsWith(const int32_t* cutAt, float* first, float threshold,
                               const typename Gain::Release& release, int32_t m);

    template <Output O>
    static float limit(const Settings& p, float y) {
        const float bound = O == Output::Replace ? 10.0f : p.ceilingGain;
        if (y <= -bound) return -bound;
        if (y >= bound) return bound;
        return y;
    }

    Allocate allocate_;
    bool wide_ = cpuHasAvx2Fma();
    std::unique_ptr<float[]> buffer_[kChannels];
    int32_t length_ = 0;
    int32_t writeIndex_ = 0;
    Channel channels_[kChannels];
    // The chunk's input, scaled there when its segment closes (chunk(c)); the slot before it
    // stands for the sample before the chunk (above 0 or not), so that every frame's end is
    // found alike.
    static constexpr int kBefore = 8;
    alignas(32) float chunkStore_[kChannels][kBefore + kChunk];
    float* chunk(int c) { return chunkStore_[c] + kBefore; }
    uint32_t ends_[kChannels][kChunk];  // all ones at the frames where a segment ends
    float work_[kChannels][kChunk];  // each frame's segment peak, the gain asked, the gain closed with
};

template <Output O>
void Maximiser::processReference(const Settings& p, const float* in0, const float* in1, float* out0,
                                 float* out1, int32_t frames) {
    const int32_t n = length_;
    float* const buf[kChannels] = {buffer_[0].get(), buffer_[1].get()};
    float* const out[kChannels] = {out0, out1};
    for (int32_t i = 0; i < frames; ++i) {
        const int32_t w = writeIndex_;
        const float x[kChannels] = {finiteOrZero(in0[i]), finiteOrZero(in1[i])};
        for (int c = 0; c < kChannels; ++c) buf[c][w] = x[c];
        for (int c = 0; c < kChannels; ++c) {
            Channel& ch = channels_[c];
            const bool positive = x[c] > 0.0f;
            ch.segmentPeak = std::max(ch.segmentPeak, std::fabs(x[c]));
            if (positive != ch.previousPositive) {
                const float g = ch.segmentPeak > p.thresholdGain ? p.thresholdGain / ch.segmentPeak : 1.0f;
                if (ch.channelGain > g) ch.channelGain = g;
                for (int32_t k = ch.segmentCount; k >= 0; --k) {
                    const int32_t j = w - k < 0 ? w - k + n : w - k;
                    buf[c][j] *= ch.channelGain;
                }
                ch.segmentCount = 0;
                ch.segmentPeak = 0.0f;
            } else if (++ch.segmentCount == n) {
                ch.segmentCount = 0;
                ch.segmentPeak = 0.0f;
            }
            ch.previousPositive = positive;
        }
        writeIndex_ = w + 1 == n ? 0 : w + 1;
        for (int c = 0; c < kChannels; ++c) {
            Channel& ch = channels_[c];
            if (p.releaseRaw != 0.0f) {
                const float q = ch.channelGain / p.releaseCoef;
                ch.channelGain = q < 1.0f ? q : 1.0f;
            } else {
                ch.channelGain = 1.0f;
            }
        }
        for (int c = 0; c < kChannels; ++c) {
            store<O>(out[c][i], limit<O>(p, p.makeUpFactor * buf[c][writeIndex_]));
        }
    }
}

namespace detail {

/** How a channel gain recovers after a frame: back to 1 (Release 0), divided by releaseCoef
 *  within 1, or the same but left alone at 1 when dividing 1 by releaseCoef cannot go below 1. */
enum class Recovery { ToOne, Divide, DivideBelowOne };

/** Multiplies the samples w − count .. w of a circular buffer of n samples by gain. */
inline void scaleSegment(float* buf, int32_t n, int32_t w, int32_t count, float gain) {
    int32_t first = w - count;
    if (first < 0) {
        for (int32_t j = first + n; j < n; ++j) buf[j] *= gain;
        first = 0;
    }
    for (int32_t j = first; j <= w; ++j) buf[j] *= gain;
}

/** Multiplies count samples of a circular buffer of n samples, from slot first on, by gain. */
inline void scaleRing(float* buf, int32_t n, int32_t first, int32_t count, float gain) {
    const int32_t head = std::min(count, n - first);
    for (int32_t j = 0; j < head; ++j) buf[first + j] *= gain;
    for (int32_t j = 0; j < count - head; ++j) buf[j] *= gain;
}

/** keep's bits of a and the others of b: a where keep is all ones, b where it is 0. */
inline float blend(uint32_t keep, float a, float b) {
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & keep) | (std::bit_cast<uint32_t>(b) & ~keep));
}

// One lane of the chunked loop's passes. With SSE2 the values and masks of a serial pass stay
// in vector registers: a mask moved through an integer register would lengthen its chain.
#if defined(__SSE2__)
using Mask = __m128;
inline Mask loadMask(const uint32_t* m) { return _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(*m))); }
inline Mask toVector(float a) { return _mm_set_ss(a); }
inline float toFloat(Mask a) { return _mm_cvtss_f32(a); }
/** a where mask is 0, +0 where it is all ones. */
inline Mask clearWhere(Mask mask, Mask a) { return _mm_andnot_ps(mask, a); }
/** a where mask is all ones, b where it is 0. */
inline Mask choose(Mask mask, Mask a, Mask b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline Mask larger(Mask a, Mask b) { return _mm_max_ss(a, b); }
inline Mask magnitude(const float* x) { return _mm_and_ps(_mm_load_ss(x), _mm_castsi128_ps(_mm_cvtsi32_si128(0x7fffffff))); }
inline void storeFirst(float* to, Mask a) { _mm_store_ss(to, a); }
#else
using Mask = float;
inline Mask loadMask(const uint32_t* m) { return std::bit_cast<float>(*m); }
inline Mask toVector(float a) { return a; }
inline float toFloat(Mask a) { return a; }
inline Mask clearWhere(Mask mask, Mask a) { return std::bit_cast<float>(std::bit_cast<uint32_t>(a) & ~std::bit_cast<uint32_t>(mask)); }
inline Mask choose(Mask mask, Mask a, Mask b) { return blend(std::bit_cast<uint32_t>(mask), a, b); }
inline Mask larger(Mask a, Mask b) { return a > b ? a : b; }
inline Mask magnitude(const float* x) { return std::fabs(*x); }
inline void storeFirst(float* to, Mask a) { *to = a; }
#endif

/**
 * Each frame's segment peak for K channels at once (short chains, which overlap): the running
 * maximum of the magnitudes, started afresh after each frame marked in end, from peak (the open
 * segment's), which it leaves at the last frame's.
 */
template <int K>
[[gnu::always_inline]] inline void segmentPeaks(const float* const* x, const uint32_t* const* end, float* const* peaks,
                                                float* peak, int32_t m) {
    Mask p[K], restart[K];
    for (int k = 0; k < K; ++k) {
        p[k] = toVector(peak[k]);
        restart[k] = toVector(0.0f);
    }
    for (int32_t j = 0; j < m; ++j) {
        for (int k = 0; k < K; ++k) {
            p[k] = larger(clearWhere(restart[k], p[k]), magnitude(x[k] + j));  // magnitudes are never NaN
            storeFirst(peaks[k] + j, p[k]);
            restart[k] = loadMask(end[k] + j);
        }
    }
    for (int k = 0; k < K; ++k) peak[k] = toFloat(p[k]);
}

/**
 * Scales each sample of K channels by the gain its segment closed with: gains[j] at the frames
 * marked in end, carried back to the frames before them, 1 after the last one. Returns in first
 * the gain of the chunk's first segment.
 */
template <int K>
[[gnu::always_inline]] inline void scaleByClosingGains(float* const* x, const uint32_t* const* end,
                                                       const float* const* gains, float* first, int32_t m) {
    Mask g[K];
    for (int k = 0; k < K; ++k) g[k] = toVector(1.0f);
    for (int32_t j = m - 1; j >= 0; --j) {
        for (int k = 0; k < K; ++k) {
            g[k] = choose(loadMask(end[k] + j), toVector(gains[k][j]), g[k]);
            x[k][j] *= toFloat(g[k]);
        }
    }
    for (int k = 0; k < K; ++k) first[k] = toFloat(g[k]);
}

/**
 * The gain recursion of two channels through m frames, in place: v[j] holds the gain frame j
 * asks for and becomes the gain the frame's segment closes with, min(gain, v[j]); the gain
 * then recovers, min(gain / coef, 1). The two channels share each division (two lanes of one
 * instruction): the divisions are the chain's latency, and the divider takes one at a time.
 */
inline void closingGainsOfTwo(float* v0, float* v1, float* gain, float coef, int32_t m) {
#if defined(__SSE2__)
    const __m128 divisor = _mm_set1_ps(coef), one = _mm_set1_ps(1.0f);
    __m128 g = _mm_setr_ps(gain[0], gain[1], 1.0f, 1.0f);  // lanes 2 and 3 are not used
    for (int32_t j = 0; j < m; ++j) {
        const __m128 asked = _mm_unpacklo_ps(_mm_load_ss(v0 + j), _mm_load_ss(v1 + j));
        g = _mm_min_ps(asked, g);  // the lower of the two; neither is ever NaN
        _mm_store_ss(v0 + j, g);
        _mm_store_ss(v1 + j, _mm_shuffle_ps(g, g, 1));
        g = _mm_min_ps(_mm_div_ps(g, divisor), one);
    }
    gain[0] = _mm_cvtss_f32(g);
    gain[1] = _mm_cvtss_f32(_mm_shuffle_ps(g, g, 1));
#else
    float g0 = gain[0], g1 = gain[1];
    for (int32_t j = 0; j < m; ++j) {
        g0 = v0[j] < g0 ? v0[j] : g0;
        g1 = v1[j] < g1 ? v1[j] : g1;
        v0[j] = g0;
        v1[j] = g1;
        const float q0 = g0 / coef, q1 = g1 / coef;
        g0 = q0 < 1.0f ? q0 : 1.0f;
        g1 = q1 < 1.0f ? q1 : 1.0f;
    }
    gain[0] = g0;
    gain[1] = g1;
#endif
}

/** A channel gain that recovers by division, min(gain / coef, 1) after each frame; left
 *  alone at 1 where dividing 1 by coef cannot go below 1 (the same value). */
struct DividedGain {
    float g;

    struct Release {
        float coef;
        bool restsAtOne;
    };

    float gain() const { return g; }
    void set(float v, const Release&) { g = v; }
    void recover(const Release& r) {
        if (!(r.restsAtOne && g == 1.0f)) {
            const float q = g / r.coef;
            g = q < 1.0f ? q : 1.0f;
        }
    }
};

/**
 * A channel gain that recovers by division, held so that one fused multiply-add takes a step.
 * For a gain g in the binade [2^e, 2^(e+1)) below 1 the value held is t = K + g with
 * K = 1.5 · 2^(29+e): doubles next to K lie on the grid of floats in that binade. One step is
 * t' = fma(t, a, d) = K + g · a rounded once to that grid, with a = 1/coef in double and
 * d = −K · (a − 1) (exact while a − 1 < 2/3). g · a lies within 2^-28 of a grid step from
 * g / coef, and a quotient of two floats lies at least 2^-25 of a step from a point halfway
 * between two floats, so the rounding is that of the float division whenever the quotient
 * stays below 2^(e+1) (t' < hi, and then below 1, so the limit to 1 changes nothing). A step
 * that would leave the binade, a gain too small for the grid, and a gain of 1 (which stays
 * at 1: a is 1, d is 0) are taken care of by their own constants; the first two by dividing.
 */
struct HeldGain {
    double t;   // k + the gain
    double k;   // the offset of the gain's binade; 0 where each step divides
    double a;   // the factor of a step
    double d;   // the addend of a step
    double hi;  // the first value out of the binade: from there on the step divides

    /** The recovery of a release whose coef lies in (0.6, 1): 1/coef and 1/coef − 1. */
    struct Release {
        float coef;
        double a;
        double a1;
    };

    static Release release(float coef) {
        const double a = 1.0 / static_cast<double>(coef);
        return {coef, a, a - 1.0};
    }
    /** Whether coef's recovery can be held: 1/coef − 1 below 2/3 keeps d exact. */
    static bool holds(float coef) { return coef > 0.6f && coef < 1.0f; }

    float gain() const { return static_cast<float>(t - k); }

    void set(float g, const Release& r) {
        const uint32_t biased = std::bit_cast<uint32_t>(g) >> 23;
        if (g == 1.0f) {
            k = 1.5 * 536870912.0;  // 1.5 · 2^29
            a = 1.0;
            d = 0.0;
            hi = std::numeric_limits<double>::infinity();
        } else if (g < 1.0f && biased >= 8u) {  // from 2^-119 on: every step stays a normal float
            const int e = static_cast<int>(biased) - 127;
            k = std::bit_cast<double>((static_cast<uint64_t>(1023 + 29 + e) << 52) | (uint64_t{1} << 51));
            a = r.a;
            d = -(k * r.a1);
            hi = k + std::bit_cast<double>(static_cast<uint64_t>(1023 + e + 1) << 52);
        } else {
            k = 0.0;
            a = 1.0;
            d = 0.0;
            hi = -std::numeric_limits<double>::infinity();
        }
        t = k + static_cast<double>(g);
    }

    /** One frame's recovery: min(gain / coef, 1). */
    [[gnu::always_inline]] void recover(const Release& r) {
        const double next = std::fma(t, a, d);
        if (next >= hi) [[unlikely]] {
            const float q = gain() / r.coef;
            set(q < 1.0f ? q : 1.0f, r);
        } else {
            t = next;
        }
    }
};

/** closingGainsOfTwo with the gains held for fused steps (HeldGain, the AVX2 build): the
 *  recursion's chain is one multiply-add a frame; a frame that asks for less than the gain
 *  starts it afresh from what it asks. */
[[gnu::always_inline]] inline void closingGainsHeld(float* v0, float* v1, float* gain, float coef, int32_t m) {
    const HeldGain::Release release = HeldGain::release(coef);
    HeldGain g[2];
    g[0].set(gain[0], release);
    g[1].set(gain[1], release);
    float* const v[2] = {v0, v1};
    for (int32_t j = 0; j < m; ++j) {
        for (int c = 0; c < 2; ++c) {
            const float asked = v[c][j];
            const float held = g[c].gain();
            if (asked < held) {
                g[c].set(asked, release);
            } else {
                v[c][j] = held;
            }
            g[c].recover(release);
        }
    }
    gain[0] = g[0].gain();
    gain[1] = g[1].gain();
}

/** One channel's state held in registers for a block. */
struct Lane {
    float* buf;
    int32_t count;
    float peak;
    float gain;
    bool wasPositive;

    /** Takes the sample x just stored at w: tracks the segment's peak; at a sign change lowers
     *  the gain to what holds that peak at the threshold, scales the segment that ended by it
     *  and starts a new one, as a segment of n samples also does. */
    void step(float x, int32_t w, int32_t n, float threshold) {
        const bool positive = x > 0.0f;
        peak = std::max(peak, std::fabs(x));
        if (positive != wasPositive) {
            const float g = peak > threshold ? threshold / peak : 1.0f;
            if (gain > g) gain = g;
            if (gain != 1.0f) scaleSegment(buf, n, w, count, gain);  // × 1 changes no sample
            count = 0;
            peak = 0.0f;
        } else if (++count == n) {
            count = 0;
            peak = 0.0f;
        }
        wasPositive = positive;
    }

    template <Recovery R>
    void recover(float coef) {
        if constexpr (R == Recovery::ToOne) {
            gain = 1.0f;
        } else {
            if (R == Recovery::DivideBelowOne && gain == 1.0f) return;
            const float q = gain / coef;
            gain = q < 1.0f ? q : 1.0f;
        }
    }
};

}  // namespace detail

template <Output O>
void Maximiser::process(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                        int32_t frames) {
    using detail::Recovery;
    if (!ready()) return;
    // Lines longer than a chunk run in chunks, which find out for themselves where a gain at 1
    // can be left alone.
    if (length_ > kChunk) {
        if (p.releaseRaw == 0.0f) {
            if (wide_) {
                runChunkedWide<O, Recovery::ToOne>(p, in0, in1, out0, out1, frames);
            } else {
                runChunkedPortable<O, Recovery::ToOne>(p, in0, in1, out0, out1, frames);
            }
        } else if (wide_) {
            runChunkedWide<O, Recovery::Divide>(p, in0, in1, out0, out1, frames);
        } else {
            runChunkedPortable<O, Recovery::Divide>(p, in0, in1, out0, out1, frames);
        }
    } else if (p.releaseRaw == 0.0f) {
        run<O, Recovery::ToOne>(p, in0, in1, out0, out1, frames);
    } else if (!(1.0f / p.releaseCoef < 1.0f)) {
        run<O, Recovery::DivideBelowOne>(p, in0, in1, out0, out1, frames);
    } else {
        run<O, Recovery::Divide>(p, in0, in1, out0, out1, frames);
    }
}

// Kept out of line so that each loop is laid out on its own, whichever the host entry.
template <Output O, detail::Recovery R>
[[gnu::noinline]] void Maximiser::run(const Settings& p, const float* in0, const float* in1, float* out0,
                                      float* out1, int32_t frames) {
    const int32_t n = length_;
    const float threshold = p.thresholdGain;
    const float coef = p.releaseCoef;
    const float makeUp = p.makeUpFactor;
    detail::Lane lane[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        const Channel& ch = channels_[c];
        lane[c] = {buffer_[c].get(), ch.segmentCount, ch.segmentPeak, ch.channelGain, ch.previousPositive};
    }
    int32_t w = writeIndex_;
    for (int32_t i = 0; i < frames; ++i) {
        const float x0 = finiteOrZero(in0[i]);
        const float x1 = finiteOrZero(in1[i]);
        lane[0].buf[w] = x0;
        lane[1].buf[w] = x1;
        lane[0].step(x0, w, n, threshold);
        lane[1].step(x1, w, n, threshold);
        w = w + 1 == n ? 0 : w + 1;
        lane[0].template recover<R>(coef);
        lane[1].template recover<R>(coef);
        const float y0 = limit<O>(p, makeUp * lane[0].buf[w]);
        const float y1 = limit<O>(p, makeUp * lane[1].buf[w]);
        store<O>(out0[i], y0);
        store<O>(out1[i], y1);
    }
    writeIndex_ = w;
    for (int c = 0; c < kChannels; ++c) {
        channels_[c] = {lane[c].wasPositive, lane[c].count, lane[c].peak, lane[c].gain};
    }
}

/*
 * The per-frame loop reorganised in chunks of m < N frames. A frame's output is the oldest slot
 * of the line after that frame's closes, and a close only reaches samples that are output at
 * or after its own frame, while an output sample is always older than the chunk. So per chunk:
 *   1. copy the input aside and mark, per channel, where a segment ends: at each sign change,
 *      and where the segment open at the chunk's start would reach N samples (cut off, never
 *      scaled);
 *   2. find the gain each segment closes with and scale the copy by it. Where segments are
 *      short (noise), and always at Release 0, in passes that run without a branch on the
 *      signal: each frame's segment peak (a running maximum that restarts after each end), the
 *      gain each end asks for (threshold / peak where the peak is above the threshold, a
 *      division of every frame at once), the channel gain frame by frame, lowered to what is
 *      asked and recovered (the one serial chain, left out where the gain is at 1, nothing
 *      asks for less and recovering keeps it at 1; at Release 0 there is none), then backwards
 *      each copied sample scaled by the gain its segment closed with (1 for the segment still
 *      open at the chunk's end and for one cut off). Where segments are long (tones), in one
 *      loop that branches at each end, which is then mostly predicted, and scales the segment
 *      that ended there;
 *   3. scale the samples from before the chunk of the segment that was open at its start by
 *      that segment's gain;
 * then read the outputs from the line and write the copy into it. Every sample is still scaled
 * at most once, by the same gain, so the results are the per-frame loop's.
 */
template <Output O, detail::Recovery R>
[[gnu::noinline]] VESKAR_TARGET_AVX2 void Maximiser::runChunkedWide(const Settings& p, const float* in0,
                                                                    const float* in1, float* out0, float* out1,
                                                                    int32_t frames) {
    runChunked<O, R, true>(p, in0, in1, out0, out1, frames);
}

template <Output O, detail::Recovery R>
[[gnu::noinline]] void Maximiser::runChunkedPortable(const Settings& p, const float* in0, const float* in1,
                                                     float* out0, float* out1, int32_t frames) {
    runChunked<O, R, false>(p, in0, in1, out0, out1, frames);
}

template <Output O, detail::Recovery R, bool Wide>
[[gnu::always_inline]] inline void Maximiser::runChunked(const Settings& p, const float* in0, const float* in1,
                                                         float* out0, float* out1, int32_t frames) {
    using detail::blend;
    const int32_t n = length_;
    const int32_t most = std::min(kChunk, n - 1);
    const float threshold = p.thresholdGain;
    const float coef = p.releaseCoef;
    const float makeUp = p.makeUpFactor;
    // Whether a gain of 1 stays at 1 through a frame that asks for nothing less.
    const bool restsAtOne = !(1.0f / coef < 1.0f);
    const float* const in[kChannels] = {in0, in1};
    float* const out[kChannels] = {out0, out1};
    float* const buf[kChannels] = {buffer_[0].get(), buffer_[1].get()};
    int32_t w = writeIndex_;
    for (int32_t done = 0; done < frames;) {
        const int32_t m = std::min(most, frames - done);
        int32_t before[kChannels];  // samples of the segment open at the chunk's start before it
        int32_t cutAt[kChannels];   // the frame where the chunk cuts a segment off, or −1
        float first[kChannels] = {1.0f, 1.0f};  // the gain of the chunk's first segment
        uint32_t ends = 0;
        // 1. The copy and the ends; the state after the chunk but for the peak and the gain.
        for (int c = 0; c < kChannels; ++c) {
            Channel& ch = channels_[c];
            float* x = chunk(c);
            uint32_t* end = ends_[c];
            const float* src = in[c] + done;
            for (int32_t j = 0; j < m; ++j) x[j] = finiteOrZero(src[j]);
            x[-1] = ch.previousPositive ? 1.0f : 0.0f;
            for (int32_t j = 0; j < m; ++j) end[j] = 0u - static_cast<uint32_t>((x[j] > 0.0f) != (x[j - 1] > 0.0f));
            before[c] = ch.segmentCount;
            cutAt[c] = -1;
            const int32_t cut = n - 1 - ch.segmentCount;  // the frame that would make the open segment N long
            if (cut < m) {
                int32_t change = 0;
                while (change <= cut && end[change] == 0u) ++change;
                if (change > cut) {
                    end[cut] = ~0u;
                    cutAt[c] = cut;
                }
            }
            uint32_t marked = 0;
            uint32_t afterLast = 0;  // one past the last end's frame, 0 without an end
            for (int32_t j = 0; j < m; ++j) {
                marked += end[j] & 1u;
                afterLast = std::max(afterLast, end[j] & static_cast<uint32_t>(j + 1));
            }
            ends += marked;
            const int32_t last = static_cast<int32_t>(afterLast) - 1;  // the last end's frame, or −1
            ch.previousPositive = x[m - 1] > 0.0f;
            ch.segmentCount = last >= 0 ? m - 1 - last : ch.segmentCount + m;
        }
        // 2. The gains the segments close with, and the copy scaled by them.
        // Long segments branch at each end; where ends are dense enough for that to cost more
        // than the passes' division in every frame, the passes run: from one end in four frames
        // (both channels together), or in three where the recovery is held for fused steps.
        const uint32_t dense = Wide && R == detail::Recovery::Divide && detail::HeldGain::holds(coef) ? 3u : 4u;
        if (R == detail::Recovery::ToOne || dense * ends > static_cast<uint32_t>(m)) {
            float peak[kChannels] = {channels_[0].segmentPeak, channels_[1].segmentPeak};
            // Whether a channel's segments may close with less than 1: then its samples are scaled.
            bool scale[kChannels];
            {
                const float* x[kChannels] = {chunk(0), chunk(1)};
                const uint32_t* end[kChannels] = {ends_[0], ends_[1]};
                float* v[kChannels] = {work_[0], work_[1]};
                detail::segmentPeaks<kChannels>(x, end, v, peak, m);
            }
            for (int c = 0; c < kChannels; ++c) {
                Channel& ch = channels_[c];
                const uint32_t* end = ends_[c];
                float* v = work_[c];
                uint32_t asks = 0u;
                for (int32_t j = 0; j < m; ++j) {
                    const float q = threshold / v[j];
                    const uint32_t lower = end[j] & (0u - static_cast<uint32_t>(v[j] > threshold));
                    v[j] = blend(lower, q, 1.0f);
                    asks |= lower;
                }
                ch.segmentPeak = end[m - 1] != 0u ? 0.0f : peak[c];
                if constexpr (R == detail::Recovery::ToOne) {
                    // The gain is 1 at every frame but the first, which takes the one carried in.
                    scale[c] = asks != 0u || ch.channelGain != 1.0f;
                    v[0] = v[0] < ch.channelGain ? v[0] : ch.channelGain;
                    ch.channelGain = 1.0f;
                }
                if (cutAt[c] >= 0) v[cutAt[c]] = 1.0f;  // a cut asks for nothing, and closes with 1
                if constexpr (R != detail::Recovery::ToOne) {
                    scale[c] = !(restsAtOne && asks == 0u && ch.channelGain == 1.0f);
                }
            }
            if constexpr (R != detail::Recovery::ToOne) {
                if (scale[0] && scale[1]) {
                    float gain[kChannels] = {channels_[0].channelGain, channels_[1].channelGain};
                    if (Wide && detail::HeldGain::holds(coef)) {
                        detail::closingGainsHeld(work_[0], work_[1], gain, coef, m);
                    } else {
                        detail::closingGainsOfTwo(work_[0], work_[1], gain, coef, m);
                    }
                    channels_[0].channelGain = gain[0];
                    channels_[1].channelGain = gain[1];
                } else {
                    for (int c = 0; c < kChannels; ++c) {
                        if (!scale[c]) continue;
                        float g = channels_[c].channelGain;
                        float* v = work_[c];
                        for (int32_t j = 0; j < m; ++j) {
                            g = v[j] < g ? v[j] : g;
                            v[j] = g;
                            const float q = g / coef;
                            g = q < 1.0f ? q : 1.0f;
                        }
                        channels_[c].channelGain = g;
                    }
                }
                for (int c = 0; c < kChannels; ++c) {
                    if (scale[c] && cutAt[c] >= 0) work_[c][cutAt[c]] = 1.0f;  // a cut segment stays as it is
                }
            }
            if (scale[0] && scale[1]) {
                float* x[kChannels] = {chunk(0), chunk(1)};
                const uint32_t* end[kChannels] = {ends_[0], ends_[1]};
                const float* v[kChannels] = {work_[0], work_[1]};
                detail::scaleByClosingGains<kChannels>(x, end, v, first, m);
            } else {
                for (int c = 0; c < kChannels; ++c) {
                    if (!scale[c]) continue;
                    float* x[1] = {chunk(c)};
                    const uint32_t* end[1] = {ends_[c]};
                    const float* v[1] = {work_[c]};
                    detail::scaleByClosingGains<1>(x, end, v, first + c, m);
                }
            }
        } else if (ends == 0 && restsAtOne && channels_[0].channelGain == 1.0f && channels_[1].channelGain == 1.0f) {
            // Nothing closes and both gains rest at 1 (silence, a constant): only the peaks grow.
            for (int c = 0; c < kChannels; ++c) {
                const float* x = chunk(c);
                float peak = channels_[c].segmentPeak;
                for (int32_t j = 0; j < m; ++j) peak = std::max(peak, std::fabs(x[j]));
                channels_[c].segmentPeak = peak;
            }
        } else {
            closeLongSegments<R, Wide>(cutAt, first, threshold, coef, restsAtOne, m);
        }
        for (int c = 0; c < kChannels; ++c) {
            float* line = buf[c];
            const float* x = chunk(c);
            // 3. The first segment also reaches back into the line.
            if (before[c] > 0 && first[c] != 1.0f) {
                const int32_t slot = w - before[c] < 0 ? w - before[c] + n : w - before[c];
                detail::scaleRing(line, n, slot, before[c], first[c]);
            }
            // Outputs: slots w + 1 .. w + m, oldest first.
            float* dst = out[c] + done;
            const int32_t start = w + 1 == n ? 0 : w + 1;
            const int32_t head = std::min(m, n - start);
            for (int32_t j = 0; j < head; ++j) store<O>(dst[j], limit<O>(p, makeUp * line[start + j]));
            for (int32_t j = head; j < m; ++j) store<O>(dst[j], limit<O>(p, makeUp * line[j - head]));
            // Inputs: slots w .. w + m − 1.
            const int32_t room = std::min(m, n - w);
            std::copy_n(x, room, line + w);
            std::copy_n(x + room, m - room, line);
        }
        w = w + m >= n ? w + m - n : w + m;
        done += m;
    }
    writeIndex_ = w;
}

template <detail::Recovery R, bool Wide>
[[gnu::always_inline]] inline void Maximiser::closeLongSegments(const int32_t* cutAt, float* first, float threshold,
                                                                float coef, bool restsAtOne, int32_t m) {
    if constexpr (Wide && R == detail::Recovery::Divide) {
        if (detail::HeldGain::holds(coef)) {
            closeLongSegmentsWith<detail::HeldGain>(cutAt, first, threshold, detail::HeldGain::release(coef), m);
            return;
        }
    }
    closeLongSegmentsWith<detail::DividedGain>(cutAt, first, threshold, {coef, restsAtOne}, m);
}

template <class Gain>
[[gnu::always_inline]] inline void Maximiser::closeLongSegmentsWith(const int32_t* cutAt, float* first,
                                                                   float threshold,
                                                                   const typename Gain::Release& release,
                                                                   int32_t m) {
    struct Open {
        float* x;
        const uint32_t* end;
        int32_t cut;
        float peak;
        Gain gain;
        int32_t start;  // the open segment's first frame in the chunk
        float first;
    };
    const auto step = [threshold, &release](Open& o, int32_t j) {
        o.peak = std::max(o.peak, std::fabs(o.x[j]));
        if (o.end[j] != 0u) {
            float closing = 1.0f;  // for a cut
            if (j != o.cut) {
                const float g = o.peak > threshold ? threshold / o.peak : 1.0f;
                closing = o.gain.gain();
                if (closing > g) {
                    closing = g;
                    o.gain.set(g, release);
                }
            }
            if (closing != 1.0f) {
                for (int32_t k = o.start; k <= j; ++k) o.x[k] *= closing;
            }
            if (o.start == 0) o.first = closing;
            o.start = j + 1;
            o.peak = 0.0f;
        }
        o.gain.recover(release);
    };
    Open a{chunk(0), ends_[0], cutAt[0], channels_[0].segmentPeak, {}, 0, 1.0f};
    Open b{chunk(1), ends_[1], cutAt[1], channels_[1].segmentPeak, {}, 0, 1.0f};
    a.gain.set(channels_[0].channelGain, release);
    b.gain.set(channels_[1].channelGain, release);
    for (int32_t j = 0; j < m; ++j) {
        step(a, j);
        step(b, j);
    }
    channels_[0].segmentPeak = a.peak;
    channels_[0].channelGain = a.gain.gain();
    channels_[1].segmentPeak = b.peak;
    channels_[1].channelGain = b.gain.gain();
    first[0] = a.first;
    first[1] = b.first;
}

}  // namespace veskar::brenmar
