// The half-wave maximiser: a delay line of one second per channel in which every segment
// between two sign changes is scaled as a whole, in place, once its peak is known.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "dynamics.h"
#include "output.h"
#include "params.h"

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
    /** For lines longer than a chunk. */
    template <Output O, detail::Recovery R>
    void runChunked(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                    int32_t frames);

    /** The chunked loop's bookkeeping of m frames: each frame's segment and each segment's gain
     *  (segmentOf_, segmentGain_), with the sign changes taken through selects or branches. */
    template <detail::Recovery R, bool Select>
    void bookkeeping(detail::Lane* lane, int32_t* segment, float threshold, float coef, int32_t m, int32_t n);

    template <Output O>
    static float limit(const Settings& p, float y) {
        const float bound = O == Output::Replace ? 10.0f : p.ceilingGain;
        if (y <= -bound) return -bound;
        if (y >= bound) return bound;
        return y;
    }

    Allocate allocate_;
    std::unique_ptr<float[]> buffer_[kChannels];
    int32_t length_ = 0;
    int32_t writeIndex_ = 0;
    Channel channels_[kChannels];
    float chunk_[kChannels][kChunk];  // the chunk's input, scaled there when its segment closes
    int32_t segmentOf_[kChannels][kChunk];      // each frame's segment, counted from the chunk's first
    float segmentGain_[kChannels][kChunk + 1];  // the gain a segment closed with; 1 if it did not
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
    // Lines longer than a chunk run in chunks, without a branch on the signal's sign changes
    // (noise changes sign at random and would mispredict them). Dividing by releaseCoef there
    // also where the gain is 1 gives what DivideBelowOne skips: 1 again.
    if (length_ > kChunk) {
        if (p.releaseRaw == 0.0f) {
            runChunked<O, Recovery::ToOne>(p, in0, in1, out0, out1, frames);
        } else {
            runChunked<O, Recovery::Divide>(p, in0, in1, out0, out1, frames);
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

template <detail::Recovery R, bool Select>
[[gnu::always_inline]] inline void Maximiser::bookkeeping(detail::Lane* lane, int32_t* segment, float threshold,
                                                          float coef, int32_t m, int32_t n) {
    for (int32_t j = 0; j < m; ++j) {
        for (int c = 0; c < kChannels; ++c) {
            detail::Lane& l = lane[c];
            const float x = chunk_[c][j];
            const bool positive = x > 0.0f;
            const bool change = positive != l.wasPositive;
            l.peak = std::max(l.peak, std::fabs(x));
            const int32_t k = segment[c];
            segmentOf_[c][j] = k;
            if constexpr (Select) {
                // peak > threshold ? threshold / peak : 1, and the gain lowered to it at a
                // change (it is never above 1): the values of Lane::step, through selects.
                const uint32_t keep = change ? 0u : ~0u;
                const uint32_t over = 0u - static_cast<uint32_t>(l.peak > threshold);
                const float g = detail::blend(over, threshold / l.peak, 1.0f);
                l.gain = selectLess(l.gain, detail::blend(keep, 1.0f, g));  // neither is ever NaN
                segmentGain_[c][k] = detail::blend(keep, 1.0f, l.gain);
                l.count = (l.count + 1) & static_cast<int32_t>(keep);
                l.peak = std::bit_cast<float>(std::bit_cast<uint32_t>(l.peak) & keep);
                segment[c] = k + (change ? 1 : 0);
                if (l.count == n) [[unlikely]] {  // cut off unscaled; the next sample starts a segment
                    l.count = 0;
                    l.peak = 0.0f;
                    segmentGain_[c][k] = 1.0f;
                    segment[c] = k + 1;
                }
            } else {
                if (change) {
                    const float g = l.peak > threshold ? threshold / l.peak : 1.0f;
                    if (l.gain > g) l.gain = g;
                    segmentGain_[c][k] = l.gain;
                    segment[c] = k + 1;
                    l.count = 0;
                    l.peak = 0.0f;
                } else if (++l.count == n) {  // cut off unscaled; the next sample starts a segment
                    segmentGain_[c][k] = 1.0f;
                    segment[c] = k + 1;
                    l.count = 0;
                    l.peak = 0.0f;
                }
            }
            l.wasPositive = positive;
            l.template recover<R>(coef);
        }
    }
}

/*
 * The per-frame loop reorganised in chunks of m < N frames. A frame's output is the oldest slot
 * of the line after that frame's closes, and a close only reaches samples that are output at
 * or after its own frame, while an output sample is always older than the chunk. So per chunk:
 * copy the input aside; run the bookkeeping, which numbers each frame's segment within the
 * chunk and notes the gain each segment closed with (1 for one still open at the chunk's end
 * or cut off after N samples, and × 1 changes no sample); scale each copied sample by its
 * segment's gain; scale the samples from before the chunk of the segment that was open at its
 * start, if that closed at a sign change; read the outputs from the line; then write the copy
 * into the line. Every sample is still scaled at most once, by the same gain, so the results
 * are the per-frame loop's. The bookkeeping takes every sign change through selects, not
 * branches.
 */
template <Output O, detail::Recovery R>
[[gnu::noinline]] void Maximiser::runChunked(const Settings& p, const float* in0, const float* in1,
                                             float* out0, float* out1, int32_t frames) {
    const int32_t n = length_;
    const int32_t most = std::min(kChunk, n - 1);
    const float threshold = p.thresholdGain;
    const float coef = p.releaseCoef;
    const float makeUp = p.makeUpFactor;
    const float* const in[kChannels] = {in0, in1};
    float* const out[kChannels] = {out0, out1};
    detail::Lane lane[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        const Channel& ch = channels_[c];
        lane[c] = {buffer_[c].get(), ch.segmentCount, ch.segmentPeak, ch.channelGain, ch.previousPositive};
    }
    int32_t w = writeIndex_;
    for (int32_t done = 0; done < frames;) {
        const int32_t m = std::min(most, frames - done);
        for (int c = 0; c < kChannels; ++c) {
            const float* src = in[c] + done;
            float* dst = chunk_[c];
            for (int32_t j = 0; j < m; ++j) dst[j] = finiteOrZero(src[j]);
        }
        // Samples of the segment open at the chunk's start that came before the chunk.
        const int32_t before[kChannels] = {lane[0].count, lane[1].count};
        int32_t segment[kChannels] = {0, 0};
        // Noise changes sign at random, and a branch on each change would mostly mispredict;
        // a chunk with many changes takes them through selects instead, one with few (tones)
        // through branches, which then cost less. The same values either way.
        int32_t changes = 0;
        for (int c = 0; c < kChannels; ++c) {
            const float* x = chunk_[c];
            changes += (x[0] > 0.0f) != lane[c].wasPositive;
            for (int32_t j = 1; j < m; ++j) changes += (x[j] > 0.0f) != (x[j - 1] > 0.0f);
        }
        if (4 * changes > m) {
            bookkeeping<R, true>(lane, segment, threshold, coef, m, n);
        } else {
            bookkeeping<R, false>(lane, segment, threshold, coef, m, n);
        }
        for (int c = 0; c < kChannels; ++c) {
            float* buf = lane[c].buf;
            float* copy = chunk_[c];
            segmentGain_[c][segment[c]] = 1.0f;  // still open: scaled when it closes, in the line
            const float* gains = segmentGain_[c];
            const int32_t* of = segmentOf_[c];
            for (int32_t j = 0; j < m; ++j) copy[j] *= gains[of[j]];
            // The first segment, if it closed at a sign change, also reaches back into the line.
            if (segment[c] > 0 && before[c] > 0 && gains[0] != 1.0f) {
                const int32_t slot = w - before[c] < 0 ? w - before[c] + n : w - before[c];
                detail::scaleRing(buf, n, slot, before[c], gains[0]);
            }
            // Outputs: slots w + 1 .. w + m, oldest first.
            float* dst = out[c] + done;
            const int32_t start = w + 1 == n ? 0 : w + 1;
            const int32_t head = std::min(m, n - start);
            for (int32_t j = 0; j < head; ++j) store<O>(dst[j], limit<O>(p, makeUp * buf[start + j]));
            for (int32_t j = head; j < m; ++j) store<O>(dst[j], limit<O>(p, makeUp * buf[j - head]));
            // Inputs: slots w .. w + m − 1.
            const int32_t room = std::min(m, n - w);
            std::copy_n(copy, room, buf + w);
            std::copy_n(copy + room, m - room, buf);
        }
        w = w + m >= n ? w + m - n : w + m;
        done += m;
    }
    writeIndex_ = w;
    for (int c = 0; c < kChannels; ++c) {
        channels_[c] = {lane[c].wasPositive, lane[c].count, lane[c].peak, lane[c].gain};
    }
}

}  // namespace veskar::brenmar
