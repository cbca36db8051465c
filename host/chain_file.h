// Chain files: a render written down as JSON (the plug-ins, their settings, the side-chain and
// the block size), to be replayed with `veskar render IN OUT --chain FILE`. The JSON summary
// of a render is itself a chain file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chain.h"
#include "render.h"

namespace veskar::cli {

/** What a chain file gives; the fields it leaves out are not set. */
struct ChainFile {
    std::vector<StageRequest> stages;  // settings as --set takes them ("NAME=VALUE")
    std::optional<int> blockSize;
    std::optional<std::string> sidechain;  // a path, resolved as described at readChainFile
    std::optional<bool> compensateLatency;
    std::optional<std::vector<int>> channels;  // counted from 1
};

/**
 * Reads and checks a chain file. Its layout:
 *
 *     {"stages": [{"plugin": "Quillet", "parameters": [{"name": "Highpass", "value": "30Hz"}]}],
 *      "block_size": 512, "sidechain": "kick.wav"}
 *
 * A stage's "plugin" is a name or path, or an object with "path" and/or "name" (the summary's
 * form): an existing path is taken first, then the name along `searchPath`. A parameter is named
 * by "name" (as --set takes it) or "index", its value given by "raw" (exact), else "value" (as
 * after --set NAME=, a raw number or what the plug-in shows), else "display" with "label".
 * "sidechain" is a path or an object with "path", or null; relative paths of plug-ins and
 * side-chains that do not exist from the working folder are taken from the file's folder.
 * Fields it does not know are ignored, so a render's JSON summary reads as it is.
 *
 * Every plug-in is loaded and every setting resolved, so that a mistake is found here. Throws
 * CliError with one line, "chain file 'F': WHERE: WHAT" (WHERE a JSON pointer, or a line and
 * column for JSON that does not parse): kExitUsage for anything wrong in the file, kExitPlugin
 * for a plug-in that is not found or does not load.
 */
ChainFile readChainFile(const std::string& path, const std::vector<std::string>& searchPath);

/** The options of the command line that a chain file does not override. */
struct GivenOptions {
    bool blockSize = false;
    bool sidechain = false;
    bool channels = false;
    bool latencyCompensation = false;
};

/** `--chain FILE` for a render: the file's stages (the command line must name none) and its
 *  block size, side-chain, channels and latency compensation unless given. Throws CliError. */
void applyChainFile(RenderRequest& request, const std::string& path, const GivenOptions& given);

}  // namespace veskar::cli
