/*
 * Runs the info command from argument list to exit code. runInfo turns the arguments into a list
 * of plug-in paths and hands each path to runIsolated, so the loading and printing happen in a
 * child process and just an exit code or a signal comes back. The text page and the Markdown page
 * share parameterFacts, which moves each parameter through its range to read its displays and then
 * puts it back. The plug-in must therefore be one that nothing else is using while it is printed.
 */
#include "info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <vector>

#include "chain.h"
#include "cli_error.h"
#include "commands.h"
#include "display_map.h"
#include "isolate.h"
#include "parameters.h"
#include "plugin_search.h"

namespace veskar::cli {
namespace {

// Walks the table in its written order, so the names come out in that order whatever the bits'
// values. A bit that is not in the table adds nothing, so "none" means that no listed bit is set,
// not that flags is 0.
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

// Joins the trimmed display and label with one space, and leaves the space out when either is
// empty: "-20 " and "dB" give "-20 dB", "Off" and "" give "Off", and two empty texts give "".
std::string shownText(const std::string& display, const std::string& label) {
    const std::string d = trimmed(display), l = trimmed(label);
    return l.empty() ? d : d.empty() ? l : d + " " + l;
}

/** A raw value as the page prints it: up to six significant digits. */
std::string rawNumber(float v) { return numberText(static_cast<double>(v)); }

// Writes the closed run from..to as a half-open range, which reads better than the last float
// before a switch point. A run from 0.5 to the float just below 0.75 gives "[0.5, 0.75)"; a run of
// a single value gives just that number.
std::string wordRange(const WordRun& w) {
    if (w.from == w.to) return rawNumber(w.from);
    // The next float above the run becomes the open end. The direction 2 lies above the whole raw
    // range, so the step goes upwards even from 1.
    const float past = std::nextafter(w.to, 2.0f);
    // Every raw value above 0 reads as "(0, ...", not from the smallest number a float holds.
    std::string text(1, w.from == std::nextafter(0.0f, 1.0f) ? '(' : '[');
    text.append(w.from == std::nextafter(0.0f, 1.0f) ? "0" : rawNumber(w.from)).append(", ");
    // 1 is the top of the raw range, so there is no next value to name and the run closes with a
    // bracket that includes it.
    if (w.to == 1.0f) {
        text.append("1]");
    } else {
        text.append(rawNumber(past)).append(")");
    }
    return text;
}

// Returns one entry per parameter, in index order, so callers may index the result with the
// parameter number. The order of the steps matters: the default is read first, then the parameter
// is scanned, set to 0, set to 1 and put back.
std::vector<ParameterFacts> parameterFacts(const host::Plugin& p) {
    std::vector<ParameterFacts> out;
    const std::vector<std::string> names = settableNames(p);
    for (int32_t i = 0; i < p.numParams(); ++i) {
        ParameterFacts f;
        f.name = names[static_cast<std::size_t>(i)];
        // Must come before the DisplayMap below, which sets the parameter to many values. The same
        // number is what the parameter is set back to at the end of the pass.
        f.defaultRaw = p.getParameter(i);
        f.defaultDisplay = p.paramDisplay(i);
        f.defaultLabel = p.paramLabel(i);
        f.defaultText = shownText(f.defaultDisplay, f.defaultLabel);
        const DisplayMap map(p, i);
        f.unit = map.unit();
        f.switchLike = map.switchLike();
        p.setParameter(i, 0.0f);
        // The label is asked for again at each end rather than reused from the default, so a label
        // that changes with the value is shown as it is there.
        f.atZero = shownText(p.paramDisplay(i), p.paramLabel(i));
        p.setParameter(i, 1.0f);
        f.atOne = shownText(p.paramDisplay(i), p.paramLabel(i));
        // Puts the default back before the next pass, so that a display which depends on this
        // parameter is read with it at its loaded value.
        p.setParameter(i, f.defaultRaw);
        // One entry per run, so a word shown in two separate runs appears twice, each time with
        // its own range. A switch with two halves gives "Off [0, 0.5), On [0.5, 1]".
        for (const WordRun& w : map.words()) f.words += (f.words.empty() ? "" : ", ") + w.word + " " + wordRange(w);
        out.push_back(std::move(f));
    }
    return out;
}

// A bare pipe would end the table cell and shift the columns after it, so each one gets a
// backslash in front. Other characters pass unchanged.
std::string markdownCell(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else out += c;
    }
    return out;
}

}  // namespace

const char* const kInfoUsage =
    "usage: veskar info PLUGIN [--plugin-path DIR] [--markdown]\n"
    "       veskar info --all [DIR] [--plugin-path DIR] [--markdown]\n"
    "\n"
    "Prints what a host sees of a plug-in: identity, channels, latency, flags and parameters, each\n"
    "with its default, what it shows at raw 0 and at raw 1, its unit, and the words it shows with\n"
    "the raw values that show them ([a, b): from a up to but not including b).\n"
    "\n"
    "  PLUGIN                   a plug-in by path, or by name (Kestrin, kestrin.so), looked for\n"
    "                           as 'veskar render --plugin' does\n"
    "      --all [DIR]          every plug-in in DIR and its sub-folders (default: every folder\n"
    "                           of the plug-in search path)\n"
    "      --plugin-path DIR    searches DIR first (repeatable; DIR may be a ':' list)\n"
    "      --markdown           the same as a reference page in Markdown\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit codes: 0 done; 1 a plug-in crashed; 2 bad command line; 5 plug-in not found or does not\n"
    "load (with --all: none found, or one of them did not load).\n";

// The category number is the index into the table, so the names must keep their order. Numbers
// outside it, negative ones included, are kept in the text: 12 gives "unknown (12)".
std::string categoryName(int32_t category) {
    static constexpr const char* kNames[] = {"unknown",      "effect",           "synth",       "analysis",
                                             "mastering",    "spatialiser",      "room effects", "surround effects",
                                             "restoration",  "offline process",  "shell",       "generator"};
    if (category >= 1 && category < static_cast<int32_t>(std::size(kNames))) return kNames[category];
    return category == 0 ? std::string("unknown") : "unknown (" + std::to_string(category) + ")";
}

// The identity block is written before parameterFacts runs, so latency, flags and program name are
// read before any parameter has been moved.
void printInfo(const host::Plugin& p, std::ostream& out) {
    char hex[16];
    // The cast gives %X the unsigned value it expects, so a negative ID prints as its 32-bit
    // pattern. The text takes 11 bytes with its terminator, which fits the buffer.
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
    const std::vector<ParameterFacts> facts = parameterFacts(p);
    for (int32_t i = 0; i < p.numParams(); ++i) {
        const ParameterFacts& f = facts[static_cast<std::size_t>(i)];
        // Each row is built in a stream of its own, so that fixed, the precision and the alignment
        // do not stay set on the caller's stream.
        std::ostringstream line;
        // Prints the name as the plug-in reports it, without the ":N" that settableNames adds to
        // shared names. The widths are minimums: a longer name pushes its row to the right and is
        // not cut.
        line << "    " << std::setw(3) << i << "  " << std::left << std::setw(22) << p.paramName(i) << std::right
             << std::setw(11) << std::fixed << std::setprecision(6) << f.defaultRaw << "  " << std::setw(9)
             << f.defaultDisplay << " " << f.defaultLabel;
        out << line.str() << "\n";
        // For a switch the word ranges below already tell what is shown at both ends, so this line
        // is left out.
        if (!f.switchLike) out << "           raw 0: " << f.atZero << ", raw 1: " << f.atOne << "\n";
        if (!f.words.empty()) out << "           " << (f.switchLike ? "switch: " : "words: ") << f.words << "\n";
    }
}

void printMarkdown(const host::Plugin& p, std::ostream& out) {
    // A plug-in with a blank effect name is headed by its file name without folder and extension.
    const std::string name = trimmed(p.effectName()).empty() ? std::filesystem::path(p.path()).stem().string()
                                                             : trimmed(p.effectName());
    out << "## " << name << "\n\n";
    out << "| identity | |\n|---|---|\n"
        << "| vendor, product | " << markdownCell(trimmed(p.vendorString())) << ", "
        << markdownCell(trimmed(p.productString())) << " |\n"
        << "| unique ID, version | `" << p.uniqueIdText() << "`, " << p.vendorVersion() << " |\n"
        << "| channels | " << p.numInputs() << " in, " << p.numOutputs() << " out |\n"
        << "| latency at 44.1 kHz | " << p.initialDelay() << " samples |\n\n";
    // Returns before the table header is written, which would otherwise stand there without rows.
    if (p.numParams() == 0) {
        out << "No parameters.\n";
        return;
    }
    out << "| # | parameter | default (raw) | at raw 0 | at raw 1 | unit | words (raw values) |\n"
        << "|---|---|---|---|---|---|---|\n";
    const std::vector<ParameterFacts> facts = parameterFacts(p);
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const ParameterFacts& f = facts[i];
        // The first column counts from 0 and is the number that --set takes as #INDEX; the name
        // column holds the settable name, with ":N" where a name is shared.
        out << "| " << i << " | " << markdownCell(f.name) << " | " << markdownCell(f.defaultText) << " ("
            << rawNumber(f.defaultRaw) << ") | " << markdownCell(f.atZero) << " | " << markdownCell(f.atOne) << " | "
            << markdownCell(f.unit) << " | " << markdownCell(f.words) << " |\n";
    }
}

// Works in three steps, each of which can end the command: read the arguments, collect the paths,
// then load and print. Nothing is loaded until the first two have succeeded.
int runInfo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool all = false;
    bool markdown = false;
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
            } else if (cur.flag("markdown", nullptr)) {
                markdown = true;
            } else if (cur.option("plugin-path", nullptr, v)) {
                pluginPath.push_back(v);
            } else {
                cur.positional(positional);
            }
        }
        // --all is a plain flag and its folder arrives as a positional argument, so the folder may
        // stand before or after it. Without --all the positional argument is the plug-in and is
        // required.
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
            // A folder given with --all replaces the search path, so folders from --plugin-path
            // are not listed in that case.
            paths = pluginsIn(positional[0]);
            if (paths.empty()) throw CliError(kExitPlugin, "no plug-in in '" + positional[0] + "' or its sub-folders");
        } else {
            for (const std::string& dir : searchPath) {
                std::error_code ec;
                // Skips entries of the search path that are no folders. The error_code form keeps
                // a failed check from throwing a filesystem error, which the handler below, taking
                // only CliError, would let through.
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
        // Runs in a forked child: what it changes in memory is not seen by the parent, so the page
        // has to be printed here and the outcome returned as an exit code.
        const ChildEnd end = runIsolated([&]() -> int {
            const std::string activity = "plug-in '" + path + "'";
            // Noted before the load, so that a crash while loading is also reported with the path.
            noteActivity(activity.c_str());
            try {
                auto plugin = host::Plugin::load(path);
                if (markdown) {
                    printMarkdown(*plugin, out);
                } else {
                    printInfo(*plugin, out);
                }
            } catch (const std::exception& e) {
                err << "veskar info: " << e.what() << "\n";
                return kExitPlugin;
            }
            // The child leaves through _exit, which flushes no C++ streams. Children::start
            // flushes only std::cout and std::cerr, so another kind of stream depends on this
            // call.
            out.flush();
            return kExitOk;
        });
        int code = end.exitCode;
        // After a signal end.exitCode is still its initial 0, which would count as success, so the
        // code is taken from the report instead.
        if (end.signal != 0) code = reportChildDeath("info", end, false, "", err);
        if (status == kExitOk) status = code;
    }
    return status;
}

}  // namespace veskar::cli
