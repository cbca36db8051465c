// What `veskar plot` measures of a chain of plug-ins, through the binary interface only: whether
// the output is a linear function of the input, the frequency response of a linear chain, and
// the static transfer curve and gain over time of a dynamics chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"

namespace veskar::cli {

/** A chain of configured plug-ins that the measurements drive a block at a time, loaded afresh
 *  for every measurement so that each starts from the state a host would give it. */
class Probe {
public:
    /** Loads and configures the stages (settings as --set takes them). Throws CliError. */
    Probe(std::vector<StageRequest> stages, std::vector<std::string> searchPath, int sampleRate, int blockSize);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int sampleRate() const { return chain_->sampleRate(); }
    int blockSize() const { return chain_->blockSize(); }
    /** Channels the chain takes (the first plug-in's main inputs) and gives. */
    int inputs() const { return chain_->inputChannels(); }
    int outputs() const { return chain_->outputChannels(); }
    /** The delay the chain reports, in frames. */
    int64_t latency() const { return chain_->latency(); }

    /** One line per stage: "Quillet: Gain:4 +24.00 dB, Peaking:3 1000.000 Hz" ("default settings"
     *  when nothing was set), as the plug-ins display the values. */
    std::vector<std::string> settingLines() const;

    /** Loads the chain again, fresh. */
    void reset();
    /** Runs up to blockSize() frames: in[c] for the main inputs, side[0] and side[1] for
     *  side-chain inputs (null: silence), out[c] for the outputs. */
    void run(const float* const* in, const float* const* side, float* const* out, int frames);
    /** Runs whole signals through a fresh chain; the side-chain may be empty (silence). Channels
     *  beyond a signal's repeat its last, frames beyond its end are silence. Returns the
     *  outputs, `frames` long. */
    std::vector<std::vector<float>> runSignal(const std::vector<std::vector<float>>& in,
                                              const std::vector<std::vector<float>>& side, int64_t frames);

private:
    std::unique_ptr<Chain> load() const;

    std::vector<StageRequest> requests_;
    std::vector<std::string> searchPath_;
    int rate_;
    int block_;
    std::unique_ptr<Chain> chain_;
    std::vector<std::vector<float>> in_;  // writable copies: a plug-in may use its inputs as scratch
    std::vector<std::vector<float>> side_;
};

/** The two pictures `veskar plot` draws. */
enum class PlotKind { Response, Dynamics };

/** Whether the output is a linear function of the input: noise at several levels, each output
 *  compared with the output at −20 dBFS scaled by the level ratio. */
struct Linearity {
    bool linear = false;
    double worstDeviation = 0.0;  // relative RMS difference at the least linear level
    double worstLevelDb = 0.0;    // that level, peak dBFS
};
Linearity measureLinearity(Probe& probe);

/** The response from one input to one output, at each frequency of `frequencies`. */
struct ResponsePath {
    int from = 0, to = 0;  // channels, from 0
    std::vector<double> gainDb, phaseDeg;
};
struct Response {
    std::vector<double> frequencies;  // Hz, logarithmically spaced
    std::vector<ResponsePath> paths;  // every path that carries signal
};
/** The impulse response of each input, transformed at `points` frequencies from 20 Hz to 20 kHz
 *  (at most 0.49 times the rate); the reported delay is taken out of the phase. */
Response measureResponse(Probe& probe, int points = 480);

/** The static transfer curve: steady sines stepped up from −90 to 0 dBFS, each held until the
 *  output has settled, output sample peak against input peak. */
struct Transfer {
    std::vector<double> inputDb, outputDb;
    double frequency = 0.0;  // of the sines, Hz
};
Transfer measureTransfer(Probe& probe, double fromDb = -90.0, double toDb = 0.0, double stepDb = 1.0);

/** Levels and gain over time, windows of 10 ms: the gain is the output's RMS over the input's
 *  (aligned by the reported delay), left out (NaN) where the input is below −60 dBFS. */
struct OverTime {
    double windowSeconds = 0.0;
    std::vector<double> timeS, inputDb, outputDb, gainDb;  // levels are window peaks, dBFS
};
OverTime measureOverTime(Probe& probe, const std::vector<std::vector<float>>& signal,
                         const std::vector<std::vector<float>>& side);

}  // namespace veskar::cli
