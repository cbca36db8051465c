// Parameters on the command line: NAME=VALUE, resolved against what the plug-in reports.
#pragma once

#include <string>
#include <vector>

#include "vst_host.h"

namespace veskar::cli {

/** One --set, resolved: the parameter index and the raw value. */
struct ParameterSetting {
    int32_t index = 0;
    float value = 0.0f;
    std::string request;  // the value as written
};

/**
 * Resolves `assignment` ("NAME=VALUE") against the plug-in's parameters. NAME is
 *  - the name as the plug-in reports it, without regard to case, spaces around it or a trailing
 *    decoration of dashes ("highpass" for "Highpass - - - -");
 *  - NAME:N for the N-th parameter of that name, counting from 1 in index order, where several
 *    share a name (Quillet's "Gain:2" is its second "Gain");
 *  - the index itself, as N or #N.
 * VALUE is the raw value, a number from 0 to 1. Throws a usage CliError that lists the valid
 * names when NAME matches nothing or more than one parameter, or VALUE is not such a number.
 */
ParameterSetting resolveSetting(const host::Plugin& plugin, const std::string& pluginName,
                                const std::string& assignment);

/** The names as --set accepts them, one per index: duplicates get their ":N" form. */
std::vector<std::string> settableNames(const host::Plugin& plugin);

}  // namespace veskar::cli
