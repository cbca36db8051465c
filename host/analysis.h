// What the render summary reports of a stream: peak and RMS levels, and the gain a plug-in
// applied where its output is its input times a gain.
#pragma once

#include <ebur128.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veskar::cli {

/** Peak and RMS over every sample of every channel added. */
struct LevelMeter {
    float peak = 0.0f;
    double sumSquares = 0.0;
    int64_t samples = 0;

    void add(const float* x, int64_t n);
    /** dBFS, 20·log10 of the magnitude (−inf for silence). */
    double peakDb() const;
    double rmsDb() const;
};

/** Loudness as broadcasters measure it; each figure −inf (silence) or NaN where not measured. */
struct LoudnessFigures {
    double integratedLufs = 0.0;  // gated programme loudness
    double rangeLu = 0.0;         // loudness range (NaN below the 3-second window)
    double truePeakDb = 0.0;      // dBTP, the largest of the channels, four times oversampled
};

/** Integrated loudness, loudness range and true peak of a stream, through libebur128. One
 *  channel counts as dual mono (a mono file measures as its stereo copy would). */
class LoudnessMeter {
public:
    LoudnessMeter(int channels, int sampleRate, int maxBlock);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    /** Adds frames [offset, offset + n) of each channel x[c]; n at most maxBlock. */
    void add(const float* const* x, int64_t offset, int64_t n);
    LoudnessFigures figures() const;

private:
    ebur128_state* state_ = nullptr;
    int channels_;
    int sampleRate_;
    int64_t frames_ = 0;
    std::vector<float> interleaved_;
};

/**
 * The spread of the gain from input to output, measured over short windows. In a window where
 * the output of a channel is its input times a gain (a correlation of at least 0.98) the gain
 * is the least-squares fit; the result is the largest drop below unity or below the highest
 * gain found, whichever is higher. Windows quieter than −60 dBFS are not counted; when fewer
 * than nine in ten of the others are gain-only (an equaliser, a mid/side coder), nothing can
 * be measured.
 */
class GainTracker {
public:
    GainTracker(int channels, int64_t windowFrames);
    /** Adds n aligned frames: x[c] the input, y[c] the output of channel c. */
    void add(const float* const* x, const float* const* y, int64_t n);
    std::optional<double> largestReductionDb() const;

private:
    struct Window {
        double xx = 0.0, yy = 0.0, xy = 0.0;
    };
    void closeWindow();

    int channels_;
    int64_t windowFrames_;
    int64_t filled_ = 0;
    std::vector<Window> windows_;
    int64_t loud_ = 0;
    int64_t gainOnly_ = 0;
    double minDb_ = 0.0;
    double maxDb_ = 0.0;
};

/**
 * Levels of one stage of a chain, or of the whole chain. The stage's input signal starts at
 * stream frame `start` and lasts `signalFrames`; its output comes `latency` frames later. The
 * input is kept for `latency` frames to be paired with the output it becomes.
 */
class StageMeter {
public:
    /** Which streams also get their loudness measured (it costs more than levels). */
    enum Loudness { kNone = 0, kOfInput = 1, kOfOutput = 2 };
    StageMeter(int inChannels, int outChannels, int64_t start, int64_t latency, int maxBlock, int sampleRate,
               int loudness = kNone);
    /** One block of the stream at frame t0. signalFrames is the input's length, or INT64_MAX
     *  while it is not known yet. */
    void add(int64_t t0, int n, const float* const* in, const float* const* out, int64_t signalFrames);

    const LevelMeter& input() const { return in_; }
    const LevelMeter& output() const { return out_; }
    std::optional<double> largestReductionDb() const { return gain_.largestReductionDb(); }
    /** The loudness of the input or the output, where measured. */
    std::optional<LoudnessFigures> inputLoudness() const;
    std::optional<LoudnessFigures> outputLoudness() const;

private:
    int inChannels_;
    int outChannels_;
    int64_t start_;
    int64_t latency_;
    int64_t capacity_;
    std::vector<std::vector<float>> history_;  // the input, a ring of `capacity_` frames
    LevelMeter in_;
    LevelMeter out_;
    GainTracker gain_;
    std::unique_ptr<LoudnessMeter> inLoudness_, outLoudness_;
    std::vector<const float*> x_, y_;
    std::vector<float> scratch_;
};

}  // namespace veskar::cli
