// The tables veskar prints after a render and after the demo.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "render.h"

namespace veskar::cli {

/** The summary of one render: files, then a row per plug-in with its settings, then the chain. */
void printRenderSummary(const RenderSummary& summary, std::ostream& out);

/** One row of the demo's table: what was rendered and how the chain did. */
struct DemoRow {
    std::string file;
    std::string what;                  // the plug-ins and what the setting shows
    std::vector<std::string> details;  // the settings as the plug-ins show them
    StageSummary chain;
    double audioSeconds = 0.0;
};

void printDemoTable(const std::vector<DemoRow>& rows, std::ostream& out);

/** A raw value as printed: six significant digits. */
std::string rawText(float v);
/** "Threshold = 0.365948 (-20.0000 dB)": the name, the raw value and what the plug-in shows. */
std::string settingText(const AppliedSetting& setting);
/** A level in dBFS as printed: "-12.34", "-inf". */
std::string levelText(double db);
/** A multiple of real time: "512x", "37.5x". */
std::string speedText(double audioSeconds, double seconds);

}  // namespace veskar::cli
