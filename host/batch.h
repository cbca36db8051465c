// Many input files through one chain: each file rendered in a child process of its own, a
// number of them at a time.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "render.h"

namespace veskar::cli {

struct BatchRequest {
    RenderRequest render;             // the chain and its options; input and output are set per file
    std::vector<std::string> inputs;  // in the order given
    std::string outputDir;
    int jobs = 1;        // files rendered at the same time
    bool force = false;  // renders over outputs that are there already (else they are skipped)
    bool progress = false;
    bool textSummary = true;  // one line per file on `out`
};

/** The output path for `input` in `dir`: its base name, with the extension of --format if given. */
std::string batchOutputPath(const std::string& input, const std::string& dir, const std::optional<std::string>& format);

/**
 * Renders every input; a failed file is reported (on `err`, and as a record on `json` if given)
 * and the others are finished. Returns the worst exit code of the files (0 when all are done or
 * skipped). Throws CliError before anything is rendered when the folder cannot be made or two
 * inputs would write the same output.
 */
int runBatch(const BatchRequest& request, std::ostream& out, std::ostream& err, std::ostream* json);

}  // namespace veskar::cli
