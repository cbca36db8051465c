#include "info.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <vector>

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

constexpr const char* kUsage =
    "usage: veskar info PLUGIN.so\n"
    "       veskar info --all DIR\n"
    "Prints what a host sees of a plug-in: identity, channels, latency, flags and parameters.\n";

}  // namespace

void printInfo(const host::Plugin& p, std::ostream& out) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(p.uniqueId()));
    out << p.path() << "\n"
        << "  name        " << p.effectName() << "\n"
        << "  vendor      " << p.vendorString() << "\n"
        << "  product     " << p.productString() << "\n"
        << "  version     " << p.vendorVersion() << " (VST " << p.vstVersion() << ")\n"
        << "  category    " << p.category() << "\n"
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

int runInfo(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    std::vector<std::string> paths;
    if (args[0] == "--all") {
        if (args.size() != 2) {
            err << kUsage;
            return 2;
        }
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(args[1], ec)) {
            if (entry.path().extension() == ".so") paths.push_back(entry.path().string());
        }
        if (ec) {
            err << "veskar info: cannot read " << args[1] << ": " << ec.message() << "\n";
            return 1;
        }
        std::sort(paths.begin(), paths.end());
    } else {
        if (args.size() != 1) {
            err << kUsage;
            return 2;
        }
        paths.push_back(args[0]);
    }
    int status = 0;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        try {
            auto plugin = host::Plugin::load(paths[k]);
            if (k > 0) out << "\n";
            printInfo(*plugin, out);
        } catch (const std::exception& e) {
            err << "veskar info: " << e.what() << "\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace veskar::cli
