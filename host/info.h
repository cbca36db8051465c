// `veskar info`: what a host sees of a plug-in.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "vst_host.h"

namespace veskar::cli {

/** Prints identity, layout, latency, flags and the parameter table of a loaded plug-in. */
void printInfo(const host::Plugin& plugin, std::ostream& out);

/** The same as a reference page section in Markdown: identity, then a table of the parameters. */
void printMarkdown(const host::Plugin& plugin, std::ostream& out);

/** The name of a plug-in category (effGetPlugCategory): "effect", "mastering", ... */
std::string categoryName(int32_t category);

/** Runs `veskar info PLUGIN` or `veskar info --all [DIR]`; returns the exit code. */
int runInfo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char* const kInfoUsage;

}  // namespace veskar::cli
