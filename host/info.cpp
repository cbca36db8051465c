#include "info.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iterator>
#include <vector>

#include "cli_error.h"
#include "commands.h"
#include "isolate.h"
#include "plugin_search.h"

namespace veskar::cli {
namespace {

std::string flagNames(int32_t flags) {
    static constexpr struct {
        int32_t bit;
        const char* name;
    } kFlags[] = {{vst::effFlagsHasEditor, "editor"},       {vst::effFlagsHasClip, "clip"},
                  {vst::effFlagsHasVu, "vu"},               {vst::effFlagsCanMono, "mono"},
                  {vst::effFlagsCanReplacing, "replacing"}, {vst::effFlagsProgramChunks, "chunks"},
                  {vst::effFlagsIsSynth, "synth"},          {vst::effFlagsNoSoundInStop, "no-sound-in-stop"},
                  {vst::effFlagsExtIsAsync, "async"},      {vst::effFlagsExtHasBuffer, "ext-buffer"},
                  {vst::effFlagsCanDoubleReplacing, "double-replacing"}};
    std::string names;
    for (const auto& f : kFlags) {
        if (flags & f.bit) names += (names.empty() ? "" : ", ") + std::string(f.name);
    }
    return names.empty() ? "none" : names;
}

}  // namespace

const char* const kInfoUsage =
    "usage: veskar info PLUGIN [--plugin-path DIR]\n"
    "       veskar info --all [DIR] [--plugin-path DIR]\n"
    "\n"
    "Prints what a host sees of a plug-in: identity, channels, latency, flags and parameters.\n"
    "\n"
    "  PLUGIN                   a plug-in by path, or by name (Kestrin, kestrin.so), looked for\n"
    "                           as 'veskar render --plugin' does\n"
    "      --all [DIR]          every plug-in in DIR and its sub-folders (default: every folder\n"
    "                           of the plug-in search path)\n"
    "      --plugin-path DIR    searches DIR first (repeatable; DIR may be a ':' list)\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit codes: 0 done; 1 a plug-in crashed; 2 bad command line; 5 plug-in not found or does not\n"
    "load (with --all: none found, or one of them did not load).\n";

std::string categoryName(int32_t category) {
    static constexpr const char* kNames[] = {"unknown",      "effect",           "synth",       "analysis",
                                             "mastering",    "spatialiser",      "room effects", "surround effects",
                                             "restoration",  "offline process",  "shell",       "generator"};
    if (category >= 1 && category < static_cast<int32_t>(std::size(kNames))) return kNames[category];
    return category == 0 ? std::string("unknown") : "unknown (" + std::to_string(category) + ")";
}

void printInfo(const host::Plugin& p, std::ostream& out) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(p.uniqueId()));
    out << p.path() << "\n"
        << "  name        " << p.effectName() << "\n"
        << "  vendor      " << p.vendorString() << "\n"
        << "  product     " << p.productString() << "\n"
        << "  version     " << p.vendorVersion() << " (VST " << p.vstVersion() << ")\n"
        << "  category    " << categoryName(p.category()) << "\n"
        << "  unique ID   " << p.uniqueIdText() << " (" << hex << ")\n"
        << "  channels    " << p.numInputs() << " in, " << p.numOutputs() << " out\n"
        << "  latency     " << p.initialDelay() << " samples\n"
        << "  flags       " << flagNames(p.flags()) << "\n"
        << "  programs    " << p.numPrograms() << " (\"" << p.programName() << "\")\n"
        << "  parameters  " << p.numParams() << "\n";
    for (int32_t i = 0; i < p.numParams(); ++i) {
        out << "    " << std::setw(3) << i << "  " << std::left << std::setw(22) << p.paramName(i)
            << std::right << std::setw(11) << std::fixed << std::setprecision(6) << p.getParameter(i)
            << "  " << std::setw(9) << p.paramDisplay(i) << " " << p.paramLabel(i) << "\n";
    }
}

int runInfo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool all = false;
    std::vector<std::string> positional, pluginPath;
    try {
        ArgCursor cur(args);
        std::string v;
        while (!cur.done()) {
            if (cur.flag("help", "h")) {
                out << kInfoUsage;
                return kExitOk;
            } else if (cur.flag("all", nullptr)) {
                all = true;
            } else if (cur.option("plugin-path", nullptr, v)) {
                pluginPath.push_back(v);
            } else {
                cur.positional(positional);
            }
        }
        if (!all && positional.empty()) throw CliError(kExitUsage, "expected a plug-in (a name or a path)");
        if (positional.size() > 1) throw CliError(kExitUsage, "one " + std::string(all ? "folder" : "plug-in") + " at a time: " + positional[1]);
    } catch (const CliError& e) {
        err << "veskar info: " << e.what() << " (see veskar info --help)\n";
        return e.code();
    }

    std::vector<std::string> paths;
    try {
        const std::vector<std::string> searchPath = pluginSearchPath(pluginPath);
        if (!all) {
            paths.push_back(findPlugin(positional[0], searchPath));
        } else if (!positional.empty()) {
            paths = pluginsIn(positional[0]);
            if (paths.empty()) throw CliError(kExitPlugin, "no plug-in in '" + positional[0] + "' or its sub-folders");
        } else {
            for (const std::string& dir : searchPath) {
                std::error_code ec;
                if (!std::filesystem::is_directory(dir, ec)) continue;
                for (std::string& p : pluginsIn(dir)) paths.push_back(std::move(p));
            }
            if (paths.empty()) throw CliError(kExitPlugin, "no plug-in in any folder of the search path");
        }
    } catch (const CliError& e) {
        err << "veskar info: " << e.what() << "\n";
        return e.code();
    }

    // Each plug-in is loaded in a child of its own: one that crashes is reported, the others
    // are still shown. The exit code is that of the first failure.
    int status = kExitOk;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (k > 0) out << "\n";
        const std::string& path = paths[k];
        const ChildEnd end = runIsolated([&]() -> int {
            const std::string activity = "plug-in '" + path + "'";
            noteActivity(activity.c_str());
            try {
                auto plugin = host::Plugin::load(path);
                printInfo(*plugin, out);
            } catch (const std::exception& e) {
                err << "veskar info: " << e.what() << "\n";
                return kExitPlugin;
            }
            out.flush();
            return kExitOk;
        });
        int code = end.exitCode;
        if (end.signal != 0) code = reportChildDeath("info", end, false, "", err);
        if (status == kExitOk) status = code;
    }
    return status;
}

}  // namespace veskar::cli
