// `veskar plot`: measures a chain of plug-ins through the binary interface and draws what it
// does, a frequency response or a transfer curve with the gain over time.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plot_draw.h"
#include "plot_measure.h"
#include "render.h"

namespace veskar::cli {

struct PlotRequest {
    std::vector<StageRequest> stages;
    std::vector<std::string> pluginPath;  // --plugin-path, searched first
    Picture picture;
    int sampleRate = 44100;
    int blockSize = 512;
    std::optional<PlotKind> kind;  // --kind; measured when not given
    std::string dataPath;          // --data: the measured curves as JSON ('-': stdout)
    /** The signal of the gain over time and its side-chain; empty: the demo's material, which
     *  also keys any side-chain. */
    std::vector<std::vector<float>> signal, side;
};

struct PlotResult {
    PlotKind kind = PlotKind::Response;
    bool kindMeasured = true;
    Linearity linearity;
    std::vector<std::string> title;
    int64_t latency = 0;
};

/** Measures and draws; throws CliError. Nothing is left at the picture's path unless it succeeds. */
PlotResult plot(const PlotRequest& request, std::ostream* dataOut = nullptr);

/** "response" or "dynamics". */
const char* kindName(PlotKind kind);

/** `veskar plot ...`; returns the exit code. */
int runPlot(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char* const kPlotUsage;

}  // namespace veskar::cli
