// The render engine: an audio file through a chain of plug-ins into another file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "chain.h"

namespace veskar::cli {

class OutputTarget;

struct RenderRequest {
    std::string input;
    std::string output;
    std::string sidechain;  // empty: plug-ins with side-chain inputs get silence there
    std::vector<StageRequest> stages;
    std::vector<std::string> pluginPath;  // --plugin-path, searched first
    std::optional<std::string> format;    // --format
    std::optional<std::string> bits;      // --bits
    int blockSize = 512;
    bool compensateLatency = true;
    std::vector<int> channels;  // --channels, numbered from 1; empty: all of them
    bool measureLoudness = true;  // loudness and true peak, which cost more than the levels
    bool progress = false;
    std::string progressLabel;
    OutputTarget* target = nullptr;  // made by the caller beforehand; null: render makes its own
};

/** Levels and measurements of one plug-in, or of the whole chain. */
struct StageSummary {
    std::string name;                   // the plug-in's effect name (the file's name if it has none)
    std::string path;
    std::string vendor, product, uniqueId;  // as the plug-in reports them (the ID as four characters)
    int32_t version = 0;
    std::vector<AppliedSetting> settings;  // the parameters set, in the order last set
    int64_t latency = 0;
    double peakInDb = 0.0, rmsInDb = 0.0, peakOutDb = 0.0, rmsOutDb = 0.0;
    std::optional<LoudnessFigures> loudnessIn, loudnessOut;  // where measured
    std::optional<double> gainReductionDb;
    double seconds = 0.0;  // time spent in the plug-in (for the chain: the whole render)
};

struct RenderSummary {
    std::string input, output, sidechain;
    int inputFormat = 0, outputFormat = 0;
    int sampleRate = 0;
    int inputChannels = 0, outputChannels = 0;
    int64_t frames = 0;  // of the input, and of the output
    int blockSize = 512;
    std::vector<int> channels;  // the input channels rendered, counted from 1
    bool compensated = true;
    std::vector<StageSummary> stages;
    StageSummary chain;
    int64_t clippedSamples = 0;     // beyond full scale in an output format that clips them
    int64_t nonFiniteSamples = 0;   // NaN or infinite samples from the chain, written as 0
};

/** Renders; throws CliError. Nothing is left at request.output unless it succeeds. */
RenderSummary render(const RenderRequest& request);

/** SIGINT, SIGTERM and SIGHUP stop a render between two blocks (CliError kExitInterrupted). */
void installInterruptHandlers();

}  // namespace veskar::cli
