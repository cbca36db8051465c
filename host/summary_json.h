// The render summary as JSON, in the versioned layout that docs/render-summary.md describes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "cli_error.h"
#include "render.h"

namespace veskar::cli {

constexpr int kSummaryVersion = 1;

/** The record of a finished render (status "ok"). */
nlohmann::ordered_json summaryJson(const RenderSummary& summary);

/** The record of a render that failed (status "error") or was skipped (status "skipped"). */
nlohmann::ordered_json failureJson(const std::string& input, const std::string& output, const CliError& error);
nlohmann::ordered_json skippedJson(const std::string& input, const std::string& output);

}  // namespace veskar::cli
