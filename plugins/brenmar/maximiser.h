// The half-wave maximiser: a delay line of one second per channel in which every segment
// between two sign changes is scaled as a whole, in place, once its peak is known.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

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

    /** A segment that closed with a gain other than 1: chunk frames end − count .. end. */
    struct Close {
        int32_t end;
        int32_t count;
        float gain;
    };

    template <Output O, detail::Recovery R>
    void run(const Settings& p, const float* in0, const float* in1, float* out0, float* out1, int32_t frames);
    /** For Release 0 (every gain back to 1 after each frame) and lines longer than a chunk. */
    template <Output O>
    void runChunked(const Settings& p, const float* in0, const float* in1, float* out0, float* out1,
                    int32_t frames);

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
    Close closes_[kChannels][kChunk];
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

    /** The bookkeeping of step() for frame j of a chunk, without touching any buffer: a close
     *  with a gain other than 1 is noted for later scaling. */
    template <class Close>
    void track(float x, int32_t j, int32_t n, float threshold, Close* closes, int32_t& closed) {
        const bool positive = x > 0.0f;
        peak = std::max(peak, std::fabs(x));
        if (positive != wasPositive) {
            const float g = peak > threshold ? threshold / peak : 1.0f;
            if (gain > g) gain = g;
            if (gain != 1.0f) closes[closed++] = {j, count, gain};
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
    // While gains recover by division, that chain of divisions sets the pace and hides the
    // rest of the per-frame loop behind it; without it, the chunked loop is faster.
    if (p.releaseRaw == 0.0f) {
        if (length_ > kChunk) {
            runChunked<O>(p, in0, in1, out0, out1, frames);
        } else {
            run<O, Recovery::ToOne>(p, in0, in1, out0, out1, frames);
        }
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
 * copy the input aside, run the bookkeeping and note the closes, scale each closed segment
 * (its samples from before the chunk in the line, its samples from the chunk in the copy),
 * read the outputs from the line, then write the copy into the line. Every sample is still
 * scaled at most once, by the same gain, so the results are the per-frame loop's.
 */
template <Output O>
[[gnu::noinline]] void Maximiser::runChunked(const Settings& p, const float* in0, const float* in1,
                                             float* out0, float* out1, int32_t frames) {
    const int32_t n = length_;
    const int32_t most = std::min(kChunk, n - 1);
    const float threshold = p.thresholdGain;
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
        int32_t closed[kChannels] = {0, 0};
        for (int32_t j = 0; j < m; ++j) {
            lane[0].track(chunk_[0][j], j, n, threshold, closes_[0], closed[0]);
            lane[1].track(chunk_[1][j], j, n, threshold, closes_[1], closed[1]);
            lane[0].template recover<detail::Recovery::ToOne>(0.0f);
            lane[1].template recover<detail::Recovery::ToOne>(0.0f);
        }
        for (int c = 0; c < kChannels; ++c) {
            float* buf = lane[c].buf;
            float* copy = chunk_[c];
            for (int32_t e = 0; e < closed[c]; ++e) {
                const Close& close = closes_[c][e];
                int32_t first = close.end - close.count;
                if (first < 0) {  // the segment began before the chunk: those samples are in the line
                    const int32_t slot = w + first < 0 ? w + first + n : w + first;
                    detail::scaleRing(buf, n, slot, -first, close.gain);
                    first = 0;
                }
                for (int32_t j = first; j <= close.end; ++j) copy[j] *= close.gain;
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
