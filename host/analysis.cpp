/*
 * Measures audio block by block: peak and RMS, loudness through libebur128, and how far a plug-in
 * pulls the gain down. StageMeter drives the rest: it cuts each block to the part that holds
 * signal, meters input and output, and uses a ring of past input to pair each output frame with
 * the input it came from before GainTracker compares them. Blocks must arrive in stream order
 * without gaps, since the ring is addressed by absolute frame number and gain windows run on from
 * one block to the next. Results can be read between blocks.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace veskar::cli {
namespace {

constexpr double kQuietWindow = 1e-6;        // mean square of −60 dBFS
// Compared in squared form, so a window passes when xy² is at least 0.9604 of xx·yy.
constexpr double kGainOnlyCorrelation = 0.98;
constexpr double kGainOnlyShare = 0.9;

// Zero gets minus infinity explicitly; a magnitude of 0.5 gives about −6.02 dB.
double toDb(double magnitude) {
    return magnitude > 0.0 ? 20.0 * std::log10(magnitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

// Sums run in eight independent float lanes, which the compiler turns into vector code; each
// call adds its lanes into the double totals (a call covers at most one block).
constexpr int kLanes = 8;

// Takes one channel's run of samples. Callers add each channel in turn, so the peak is the highest
// of all channels and the RMS is taken over their pooled samples.
void LevelMeter::add(const float* x, int64_t n) {
    float pk[kLanes] = {}, sq[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            const float v = x[i + k];
            const float a = std::fabs(v);
            pk[k] = pk[k] < a ? a : pk[k];
            sq[k] += v * v;
        }
    }
    // The remainder goes into lane 0: of 20 samples, 16 fill the lanes and the last 4 land here.
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        pk[0] = pk[0] < a ? a : pk[0];
        sq[0] += x[i] * x[i];
    }
    double s = 0.0;
    for (int k = 0; k < kLanes; ++k) {
        peak = std::max(peak, pk[k]);
        s += sq[k];
    }
    sumSquares += s;
    samples += n;
}

double LevelMeter::peakDb() const { return toDb(peak); }

// With nothing added the answer is minus infinity rather than a division by zero. A full-scale
// sine has a mean square of 0.5 and so reads about −3 dB.
double LevelMeter::rmsDb() const {
    return samples > 0 ? toDb(std::sqrt(sumSquares / static_cast<double>(samples))) : toDb(0.0);
}

// A window is at least one frame long; with a length of 0 the loop in add would take nothing and
// never end.
GainTracker::GainTracker(int channels, int64_t windowFrames)
    : channels_(channels), windowFrames_(std::max<int64_t>(windowFrames, 1)),
      windows_(static_cast<std::size_t>(std::max(channels, 0))) {}

// Cuts the input at window borders, and a window may span several calls. With 960-frame windows
// and 900 already filled, a block of 512 gives 60 frames to the open window, closes it, and starts
// the next with 452.
void GainTracker::add(const float* const* x, const float* const* y, int64_t n) {
    int64_t done = 0;
    while (done < n) {
        const int64_t take = std::min(n - done, windowFrames_ - filled_);
        for (int c = 0; c < channels_; ++c) {
            const float* a = x[c] + done;
            const float* b = y[c] + done;
            float xx[kLanes] = {}, yy[kLanes] = {}, xy[kLanes] = {};
            int64_t i = 0;
            for (; i + kLanes <= take; i += kLanes) {
                for (int k = 0; k < kLanes; ++k) {
                    const float u = a[i + k], v = b[i + k];
                    xx[k] += u * u;
                    yy[k] += v * v;
                    xy[k] += u * v;
                }
            }
            for (; i < take; ++i) {
                xx[0] += a[i] * a[i];
                yy[0] += b[i] * b[i];
                xy[0] += a[i] * b[i];
            }
            Window& w = windows_[static_cast<std::size_t>(c)];
            for (int k = 0; k < kLanes; ++k) {
                w.xx += xx[k];
                w.yy += yy[k];
                w.xy += xy[k];
            }
        }
        done += take;
        filled_ += take;
        if (filled_ == windowFrames_) closeWindow();
    }
}

// Judges the full window of each channel separately, so loud_ and gainOnly_ count channel windows,
// not stretches of time. It runs only on full windows; a partial one at the end of the stream is
// left out.
void GainTracker::closeWindow() {
    const double quiet = kQuietWindow * static_cast<double>(windowFrames_);
    for (Window& w : windows_) {
        if (w.xx > quiet) {
            ++loud_;
            const double r2 = kGainOnlyCorrelation * kGainOnlyCorrelation;
            // This is xy / √(xx·yy) ≥ 0.98 without the root or the division. The test for a
            // positive xy is needed because squaring would let an inverted output through; a
            // silent output fails it too and counts as loud but not gain-only.
            if (w.xy > 0.0 && w.xy * w.xy >= r2 * w.xx * w.yy) {
                const double db = toDb(w.xy / w.xx);
                // The first gain found replaces both extremes; otherwise their initial 0 dB would
                // count as a measured gain.
                minDb_ = gainOnly_ == 0 ? db : std::min(minDb_, db);
                maxDb_ = gainOnly_ == 0 ? db : std::max(maxDb_, db);
                ++gainOnly_;
            }
        }
        w = Window{};
    }
    filled_ = 0;
}

// Gives nothing when no window was loud or too few fit: with 100 loud windows, 89 gain-only ones
// are not enough and 90 are.
std::optional<double> GainTracker::largestReductionDb() const {
    if (loud_ == 0 || static_cast<double>(gainOnly_) < kGainOnlyShare * static_cast<double>(loud_)) return std::nullopt;
    // Gains between −8 and −2 dB give 8, measured from unity; gains between −1 and +6 dB give 7,
    // measured from the highest.
    return std::max(maxDb_, 0.0) - minDb_;
}

// The interleaving buffer is sized once for maxBlock frames, so add must not be given more.
LoudnessMeter::LoudnessMeter(int channels, int sampleRate, int maxBlock)
    : channels_(channels), sampleRate_(sampleRate),
      interleaved_(static_cast<std::size_t>(channels) * static_cast<std::size_t>(maxBlock)) {
    state_ = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate),
                          EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (state_ == nullptr) throw std::bad_alloc();
    // Dual mono counts the single channel twice, which raises its loudness by about 3 dB.
    if (channels == 1) ebur128_set_channel(state_, 0, EBUR128_DUAL_MONO);
}

LoudnessMeter::~LoudnessMeter() { ebur128_destroy(&state_); }

// libebur128 takes interleaved frames, so sample i of channel k goes to i·channels + k.
void LoudnessMeter::add(const float* const* x, int64_t offset, int64_t n) {
    if (n <= 0) return;
    const auto c = static_cast<std::size_t>(channels_);
    for (std::size_t k = 0; k < c; ++k) {
        const float* src = x[k] + offset;
        for (int64_t i = 0; i < n; ++i) interleaved_[static_cast<std::size_t>(i) * c + k] = src[i];
    }
    ebur128_add_frames_float(state_, interleaved_.data(), static_cast<std::size_t>(n));
    frames_ += n;
}

LoudnessFigures LoudnessMeter::figures() const {
    LoudnessFigures f;
    const double none = std::numeric_limits<double>::quiet_NaN();
    double v = 0.0;
    f.integratedLufs = ebur128_loudness_global(state_, &v) == EBUR128_SUCCESS ? v : none;
    // The range needs at least one full 3-second window, and something above the gates.
    f.rangeLu = std::isfinite(f.integratedLufs) && frames_ >= 3LL * sampleRate_ &&
                        ebur128_loudness_range(state_, &v) == EBUR128_SUCCESS
                    ? v
                    : none;
    double peak = 0.0;
    for (int c = 0; c < channels_; ++c) {
        if (ebur128_true_peak(state_, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS) peak = std::max(peak, v);
    }
    f.truePeakDb = toDb(peak);
    return f;
}

// The ring holds the latency plus one block because add stores the new block before reading the
// delayed input: with latency 100 and blocks of 512, 612 frames keep the oldest one still wanted.
// Without latency there is no ring. Gain windows last 20 ms (882 frames at 44100 Hz) and cover
// only the channels that input and output share.
StageMeter::StageMeter(int inChannels, int outChannels, int64_t start, int64_t latency, int maxBlock,
                       int sampleRate, int loudness)
    : inChannels_(inChannels), outChannels_(outChannels), start_(start), latency_(std::max<int64_t>(latency, 0)),
      capacity_(latency_ > 0 ? latency_ + maxBlock : 0),
      gain_(std::min(inChannels, outChannels), std::max(sampleRate / 50, 1)) {
    if (capacity_ > 0) history_.assign(static_cast<std::size_t>(inChannels), std::vector<float>(static_cast<std::size_t>(capacity_), 0.0f));
    x_.resize(static_cast<std::size_t>(inChannels));
    y_.resize(static_cast<std::size_t>(outChannels));
    if (capacity_ > 0) scratch_.resize(static_cast<std::size_t>(inChannels) * static_cast<std::size_t>(maxBlock));
    if (loudness & kOfInput) inLoudness_ = std::make_unique<LoudnessMeter>(inChannels, sampleRate, maxBlock);
    if (loudness & kOfOutput) outLoudness_ = std::make_unique<LoudnessMeter>(outChannels, sampleRate, maxBlock);
}

std::optional<LoudnessFigures> StageMeter::inputLoudness() const {
    if (!inLoudness_) return std::nullopt;
    return inLoudness_->figures();
}

std::optional<LoudnessFigures> StageMeter::outputLoudness() const {
    if (!outLoudness_) return std::nullopt;
    return outLoudness_->figures();
}

void StageMeter::add(int64_t t0, int n, const float* const* in, const float* const* out, int64_t signalFrames) {
    const int64_t t1 = t0 + n;
    // An unknown length stays at the maximum, since adding start_ to it would overflow.
    const int64_t signalEnd = signalFrames == std::numeric_limits<int64_t>::max() ? signalFrames : start_ + signalFrames;
    // The input signal within this block.
    const int64_t a = std::max(t0, start_), b = std::min(t1, signalEnd);
    for (int c = 0; c < inChannels_ && a < b; ++c) in_.add(in[c] + (a - t0), b - a);
    if (inLoudness_ && a < b) inLoudness_->add(in, a - t0, b - a);

    if (capacity_ > 0) {
        // The whole block is stored, and a copy that meets the end of the ring is split. With
        // capacity 612, a block of 512 at frame 512 writes 100 frames at the end and 412 at the
        // beginning.
        for (int c = 0; c < inChannels_; ++c) {
            std::vector<float>& ring = history_[static_cast<std::size_t>(c)];
            for (int64_t t = t0; t < t1;) {
                const int64_t pos = t % capacity_;
                const int64_t run = std::min(t1 - t, capacity_ - pos);
                std::copy(in[c] + (t - t0), in[c] + (t - t0 + run), ring.begin() + pos);
                t += run;
            }
        }
    }

    // The output signal within this block, paired with the input it came from.
    const int64_t outEnd = signalEnd == std::numeric_limits<int64_t>::max() ? signalEnd : signalEnd + latency_;
    const int64_t p = std::max(t0, start_ + latency_), q = std::min(t1, outEnd);
    // This return has to come after the ring is filled: a block that yields no output yet still
    // carries input that later output will need.
    if (p >= q) return;
    if (outLoudness_) outLoudness_->add(out, p - t0, q - p);
    for (int c = 0; c < outChannels_; ++c) {
        out_.add(out[c] + (p - t0), q - p);
        y_[static_cast<std::size_t>(c)] = out[c] + (p - t0);
    }
    if (capacity_ == 0) {
        for (int c = 0; c < inChannels_; ++c) x_[static_cast<std::size_t>(c)] = in[c] + (p - t0);
    } else {
        const int64_t len = q - p;
        for (int c = 0; c < inChannels_; ++c) {
            // Each input channel has its own maxBlock-long slice of scratch_.
            float* dst = scratch_.data() + static_cast<std::size_t>(c) * (scratch_.size() / static_cast<std::size_t>(inChannels_));
            const std::vector<float>& ring = history_[static_cast<std::size_t>(c)];
            for (int64_t k = 0; k < len;) {
                // p is at least start_ + latency_, so the frame looked up never lies before the
                // start of the signal. With start 0 and latency 100, output frame 100 is paired
                // with input frame 0.
                const int64_t pos = (p + k - latency_) % capacity_;
                const int64_t run = std::min(len - k, capacity_ - pos);
                std::copy(ring.begin() + pos, ring.begin() + pos + run, dst + k);
                k += run;
            }
            x_[static_cast<std::size_t>(c)] = dst;
        }
    }
    // The pointers in x_ and y_ may refer to the caller's buffers and are set afresh before each
    // use.
    gain_.add(x_.data(), y_.data(), q - p);
}

}  // namespace veskar::cli
