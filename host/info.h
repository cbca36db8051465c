// `veskar info`: what a host sees of a plug-in.
#pragma once

#include <ostream>
#include <string>

#include "vst_host.h"

namespace veskar::cli {

/** Prints identity, layout, latency, flags and the parameter table of a loaded plug-in. */
void printInfo(const host::Plugin& plugin, std::ostream& out);

/** The same as a reference page section in Markdown: identity, then a table of the parameters. */
void printMarkdown(const host::Plugin& plugin, std::ostream& out);

/** Runs `veskar info [--all] PATH`; returns the exit code. */
int runInfo(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace veskar::cli
