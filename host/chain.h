// A chain of plug-ins as veskar runs it: the stages, how channels travel between them, the
// delay they add up to, and one block through all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vst_host.h"

namespace veskar::cli {

/** One plug-in of the chain and its --set assignments, in order. */
struct StageRequest {
    std::string plugin;                 // a path or a name found along the search path
    std::vector<std::string> settings;  // "NAME=VALUE"
};

/** A parameter a stage was given, as the plug-in took it. */
struct AppliedSetting {
    int32_t index = 0;
    std::string name;     // as --set accepts it ("Gain:4" where several share a name)
    std::string request;  // the value as given on the command line ("-20dB", "0.5")
    float raw = 0.0f;     // what getParameter reads back once set
    std::string display;  // the plug-in's display text, trimmed
    std::string label;    // its unit label, trimmed
};

/** A fixed delay of whole frames for one channel. */
class DelayLine {
public:
    explicit DelayLine(int64_t frames);
    void run(const float* in, float* out, int n);

private:
    std::vector<float> ring_;
    std::size_t pos_ = 0;
};

class Chain {
public:
    struct Stage {
        std::unique_ptr<host::Plugin> plugin;
        std::string name;  // the effect name (the file's name when it reports none)
        std::vector<AppliedSetting> settings;
        int mainInputs = 2;
        int sideInputs = 0;
        int outputCount = 2;
        bool duplicate = false;  // one chain channel feeds both main inputs
        bool replacing = true;
        int64_t latency = 0;
        int64_t offset = 0;    // the latency of the stages before this one
        double seconds = 0.0;  // time spent in the plug-in
        std::string activity;  // "plug-in NAME", named if the process dies inside it

        /** The buffers of the last block: inputs (main, then side-chain) and outputs. */
        const float* const* inputs() const { return inPtrs.data(); }
        const float* const* outputs() const { return outPtrs.data(); }

    private:
        friend class Chain;
        std::vector<std::vector<float>> out;
        std::vector<std::vector<float>> side;  // the side-chain delayed by `offset`, or silence
        std::vector<DelayLine> sideDelay;      // one per fed side-chain input
        std::vector<float*> inPtrs, outPtrs;
    };

    /**
     * Loads every plug-in for `sampleRate` and `blockSize`, sets its parameters and switches
     * it on. Throws CliError: kExitPlugin when a plug-in is missing or cannot process audio,
     * kExitUsage for a --set it refuses.
     */
    Chain(const std::vector<StageRequest>& requests, const std::vector<std::string>& searchPath, int sampleRate,
          int blockSize);

    /**
     * Routes `inputChannels` channels through the stages (one channel feeds both inputs of a
     * stereo plug-in) and makes the buffers. With `sideChainFed` the first two side-chain
     * inputs of every stage get the block's side-chain, delayed by the stages before it; all
     * other side-chain inputs get silence. Throws CliError when channels do not fit
     * (kExitInput at the first stage, kExitUsage between stages) or the side-chain has no use.
     */
    void connect(int inputChannels, bool sideChainFed);

    /** Runs one block of n ≤ blockSize frames: in[c] for each input channel, side[0] and
     *  side[1] the side-chain (unused when not fed). Returns the output channels. */
    float* const* process(float* const* in, const float* const* side, int n);

    std::vector<Stage>& stages() { return stages_; }
    const std::vector<Stage>& stages() const { return stages_; }
    int inputChannels() const { return inputChannels_; }
    int outputChannels() const { return outputChannels_; }
    int64_t latency() const { return latency_; }
    int blockSize() const { return blockSize_; }
    int sampleRate() const { return sampleRate_; }

private:
    std::vector<Stage> stages_;
    int sampleRate_;
    int blockSize_;
    int inputChannels_ = 0;
    int outputChannels_ = 0;
    int64_t latency_ = 0;
    bool sideChainFed_ = false;
};

/** Throws a usage CliError for a chain without plug-ins or a block size out of 1 to 65536. */
void checkChainRequest(const std::vector<StageRequest>& requests, int blockSize);

/** The plug-in's text for a query, without the spaces around it. */
std::string trimmed(const std::string& text);

}  // namespace veskar::cli
