// The pictures of `veskar plot`, drawn with PLplot (cairo's PNG and SVG devices) in the
// conventions of audio tools: dB axes, a logarithmic frequency axis, grid and units.
#pragma once

#include <string>
#include <vector>

#include "plot_measure.h"

namespace veskar::cli {

class OutputTarget;

/** Where a picture goes and how big it is (pixels for PNG, points for SVG). */
struct Picture {
    std::string path;
    std::string format;  // "png" or "svg"
    int width = 900;
    int height = 600;
    OutputTarget* target = nullptr;  // for path, made by the caller beforehand; null: drawing makes its own
};

/** "png" or "svg" from the file's extension; empty for anything else. */
std::string pictureFormatOf(const std::string& path);

/** Magnitude and phase of every path that carries signal. `title` is a line per stage. */
void drawResponse(const Picture& picture, const std::vector<std::string>& title, const Response& response,
                  int64_t latency);

/** The transfer curve beside the levels and the gain over time. */
void drawDynamics(const Picture& picture, const std::vector<std::string>& title, const Transfer& transfer,
                  const OverTime& overTime, int64_t latency);

}  // namespace veskar::cli
