// Finding a plug-in library by path or by name along the plug-in search path.
#pragma once

#include <string>
#include <vector>

namespace veskar::cli {

/**
 * The folders searched for a plug-in named without a path, in order: each --plugin-path (a
 * folder, or several separated by ':'), the folders in VST_PATH, the folders beside the
 * executable (lib/vst under its prefix, `../lib/vst` from `bin/veskar`; `../vst`, the build's
 * plug-in folder from `build/host/veskar`), ~/.vst, /usr/local/lib/vst and /usr/lib/vst; each
 * folder once.
 */
std::vector<std::string> pluginSearchPath(const std::vector<std::string>& pluginPathOptions);

/**
 * The library for `nameOrPath`: an existing file given by path (anything with a '/', or an
 * existing file), else NAME or NAME.so, matched without regard to case, in the folders of
 * `searchPath` and their immediate subfolders. Throws CliError (plug-in) when nothing is found.
 */
std::string findPlugin(const std::string& nameOrPath, const std::vector<std::string>& searchPath);

/** The plug-in libraries (`*.so`) in dir and its immediate subfolders, sorted. Throws CliError
 *  (plug-in) when dir is not a folder that can be read. */
std::vector<std::string> pluginsIn(const std::string& dir);

}  // namespace veskar::cli
