#include "info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <vector>

#include "chain.h"
#include "display_map.h"
#include "parameters.h"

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

/** What a user needs to know of one parameter, read through its displays. */
struct ParameterFacts {
    std::string name;          // as --set takes it
    float defaultRaw = 0.0f;   // the value at load
    std::string defaultText;   // its display and label
    std::string defaultDisplay, defaultLabel;  // as the plug-in wrote them
    std::string atZero, atOne;  // the display and label at raw 0 and 1
    std::string unit;
    bool switchLike = false;
    std::string words;  // each word and the raw values that show it
};

std::string shownText(const std::string& display, const std::string& label) {
    const std::string d = trimmed(display), l = trimmed(label);
    return l.empty() ? d : d.empty() ? l : d + " " + l;
}

/** A raw value as the page prints it: up to six significant digits. */
std::string rawNumber(float v) { return numberText(static_cast<double>(v)); }

std::string wordRange(const WordRun& w) {
    if (w.from == w.to) return rawNumber(w.from);
    const float past = std::nextafter(w.to, 2.0f);
    // Every raw value above 0 reads as "(0, ...", not from the smallest number a float holds.
    std::string text(1, w.from == std::nextafter(0.0f, 1.0f) ? '(' : '[');
    text.append(w.from == std::nextafter(0.0f, 1.0f) ? "0" : rawNumber(w.from)).append(", ");
    if (w.to == 1.0f) {
        text.append("1]");
    } else {
        text.append(rawNumber(past)).append(")");
    }
    return text;
}

std::vector<ParameterFacts> parameterFacts(const host::Plugin& p) {
    std::vector<ParameterFacts> out;
    const std::vector<std::string> names = settableNames(p);
    for (int32_t i = 0; i < p.numParams(); ++i) {
        ParameterFacts f;
        f.name = names[static_cast<std::size_t>(i)];
        f.defaultRaw = p.getParameter(i);
        f.defaultDisplay = p.paramDisplay(i);
        f.defaultLabel = p.paramLabel(i);
        f.defaultText = shownText(f.defaultDisplay, f.defaultLabel);
        const DisplayMap map(p, i);
        f.unit = map.unit();
        f.switchLike = map.switchLike();
        p.setParameter(i, 0.0f);
        f.atZero = shownText(p.paramDisplay(i), p.paramLabel(i));
        p.setParameter(i, 1.0f);
        f.atOne = shownText(p.paramDisplay(i), p.paramLabel(i));
        p.setParameter(i, f.defaultRaw);
        for (const WordRun& w : map.words()) f.words += (f.words.empty() ? "" : ", ") + w.word + " " + wordRange(w);
        out.push_back(std::move(f));
    }
    return out;
}

std::string markdownCell(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else out += c;
    }
    return out;
}

constexpr const char* kUsage =
    "usage: veskar info [--markdown] PLUGIN.so\n"
    "       veskar info [--markdown] --all DIR\n"
    "Prints what a host sees of a plug-in: identity, channels, latency, flags and parameters, each\n"
    "with its default, what it shows at raw 0 and 1, its unit, and the words it shows with the raw\n"
    "values that show them ([a, b) from a up to but not including b).\n"
    "  --markdown   the same as a reference page in Markdown\n";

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
    const std::vector<ParameterFacts> facts = parameterFacts(p);
    for (int32_t i = 0; i < p.numParams(); ++i) {
        const ParameterFacts& f = facts[static_cast<std::size_t>(i)];
        std::ostringstream line;
        line << "    " << std::setw(3) << i << "  " << std::left << std::setw(22) << p.paramName(i) << std::right
             << std::setw(11) << std::fixed << std::setprecision(6) << f.defaultRaw << "  " << std::setw(9)
             << f.defaultDisplay << " " << f.defaultLabel;
        out << line.str() << "\n";
        if (!f.switchLike) out << "           raw 0: " << f.atZero << ", raw 1: " << f.atOne << "\n";
        if (!f.words.empty()) out << "           " << (f.switchLike ? "switch: " : "words: ") << f.words << "\n";
    }
}

void printMarkdown(const host::Plugin& p, std::ostream& out) {
    const std::string name = trimmed(p.effectName()).empty() ? std::filesystem::path(p.path()).stem().string()
                                                             : trimmed(p.effectName());
    out << "## " << name << "\n\n";
    out << "| identity | |\n|---|---|\n"
        << "| vendor, product | " << markdownCell(trimmed(p.vendorString())) << ", "
        << markdownCell(trimmed(p.productString())) << " |\n"
        << "| unique ID, version | `" << p.uniqueIdText() << "`, " << p.vendorVersion() << " |\n"
        << "| channels | " << p.numInputs() << " in, " << p.numOutputs() << " out |\n"
        << "| latency at 44.1 kHz | " << p.initialDelay() << " samples |\n\n";
    if (p.numParams() == 0) {
        out << "No parameters.\n";
        return;
    }
    out << "| # | parameter | default (raw) | at raw 0 | at raw 1 | unit | words (raw values) |\n"
        << "|---|---|---|---|---|---|---|\n";
    const std::vector<ParameterFacts> facts = parameterFacts(p);
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const ParameterFacts& f = facts[i];
        out << "| " << i << " | " << markdownCell(f.name) << " | " << markdownCell(f.defaultText) << " ("
            << rawNumber(f.defaultRaw) << ") | " << markdownCell(f.atZero) << " | " << markdownCell(f.atOne) << " | "
            << markdownCell(f.unit) << " | " << markdownCell(f.words) << " |\n";
    }
}

int runInfo(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    bool markdown = false;
    if (args[0] == "--markdown") {
        markdown = true;
        args.erase(args.begin());
        if (args.empty()) {
            err << kUsage;
            return 2;
        }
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
            if (markdown) {
                printMarkdown(*plugin, out);
            } else {
                printInfo(*plugin, out);
            }
        } catch (const std::exception& e) {
            err << "veskar info: " << e.what() << "\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace veskar::cli
