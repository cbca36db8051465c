/*
 * Turns the plot command line into a PlotRequest, measures the chain and passes the curves to the
 * drawing code, with an optional JSON copy of them. runPlot parses and checks the arguments in the
 * calling process, then runs plot() through runIsolated, so what the child changes in the request
 * stays in the child and only its end state comes back. plot() builds one Probe, uses it for every
 * measurement, draws the picture and writes the data last. Errors travel as CliError, whose code
 * becomes the exit code.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "audio_file.h"
#include "chain_file.h"
#include "cli_error.h"
#include "commands.h"
#include "demo.h"
#include "isolate.h"
#include "plot.h"
#include "plugin_search.h"

namespace veskar::cli {

// Nothing here is generated from the parser: the ranges and defaults quoted (1 to 65536 frames,
// 44100 Hz, 512 frames) are repeated in runPlot and PlotRequest and have to change together with
// them.
const char* const kPlotUsage =
    "usage: veskar plot PLUGIN [--set NAME=VALUE ...] [--plugin PLUGIN [--set ...] ...] OUT.png|OUT.svg [OPTIONS]\n"
    "       veskar plot --chain FILE OUT.png|OUT.svg [OPTIONS]\n"
    "\n"
    "Measures what a plug-in, or a chain of them, does to audio and draws it. Everything is\n"
    "measured through the plug-in's VST 2 interface, as a host sees it:\n"
    "  response  when the output is a linear function of the input (an equaliser, a mid/side\n"
    "            coder): magnitude and phase from 20 Hz to 20 kHz of every input-to-output path\n"
    "            that carries signal, from the impulse response, the reported delay taken out;\n"
    "  dynamics  otherwise (compressors, limiters, maximisers): the static transfer curve (steady\n"
    "            sines stepped from -90 to 0 dBFS, each held until the output settles; output\n"
    "            sample peak against input level, with the unity line) beside the levels and the\n"
    "            gain over eight seconds of drums, bass and chords.\n"
    "Which one is measured: noise at -60 to +6 dBFS goes through, and when every output equals\n"
    "the output at -20 dBFS scaled by the level ratio (within -60 dB), the chain is linear.\n"
    "Side-chain inputs get the same signal as the main inputs while levels are measured, and\n"
    "silence with the impulse. The title shows the settings as the plug-ins display them.\n"
    "OUT is written as render writes its OUT: a symlink is followed, a file is replaced only\n"
    "when the picture is complete, a device, a FIFO or '-' (standard output) is written through.\n"
    "\n"
    "  -p, --plugin PLUGIN      a further plug-in of the chain (by path or name, as in render)\n"
    "  -s, --set NAME=VALUE     sets a parameter of the plug-in named last, as in render\n"
    "      --chain FILE         the plug-ins and settings of a chain file, as in render\n"
    "      --kind KIND          response or dynamics, instead of measuring which\n"
    "      --size WxH           picture size, pixels for PNG, points for SVG (default 900x600)\n"
    "      --format png|svg     the picture's format, where OUT's name does not give it ('-')\n"
    "      --rate HZ            sample rate the plug-ins run at (default 44100)\n"
    "      --block-size N       frames per processing call, 1 to 65536 (default 512)\n"
    "      --data FILE          also writes the measured curves as JSON ('-': standard output)\n"
    "      --plugin-path DIR    searches DIR first (repeatable)\n"
    "  -q, --quiet              prints nothing when all goes well\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit codes: 0 done; 1 failure while measuring or drawing; 2 bad command line; 4 OUT cannot\n"
    "be written; 5 plug-in not found or does not load.\n";

// The same words are accepted by --kind and written as "kind" in the JSON, so renaming one changes
// the data format too.
const char* kindName(PlotKind kind) { return kind == PlotKind::Response ? "response" : "dynamics"; }

namespace {

using nlohmann::json;

/** JSON has no infinity or NaN: both become null. */
json numbers(const std::vector<double>& v) {
    // Starting from an explicit array makes an empty curve come out as [] and not as null.
    json a = json::array();
    // Keeps four decimals: -3.01029996 is scaled to -30102.9996, rounded to -30103 and written as
    // -3.0103. A null still takes up its place, so the curves stay aligned index by index with
    // their axis.
    for (double x : v) a.push_back(std::isfinite(x) ? json(std::round(x * 1e4) / 1e4) : json(nullptr));
    return a;
}

// Both bounds are inclusive, and `what` only names the option in the message. The whole text must
// be a number: "512x" leaves `end` on the 'x' and is refused. Empty text needs its own test,
// because strtol then leaves `end` on the terminating zero, as after a good number.
int parseNumber(const std::string& text, const std::string& what, long lo, long hi) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        throw CliError(kExitUsage, what + " " + text + ": give a whole number from " + std::to_string(lo) + " to " +
                                       std::to_string(hi));
    }
    // The cast keeps the value as long as the bounds fit an int; the largest one used here is
    // 384000.
    return static_cast<int>(v);
}

// Runs at the end of plot(), thus in the child process when runPlot is the caller. With "-" the
// data goes to the stream passed in, and a null stream means that nothing is written.
void writeData(const json& data, const std::string& path, std::ostream* dataOut) {
    if (path == "-") {
        if (dataOut != nullptr) *dataOut << data.dump(1) << "\n";
        return;
    }
    std::ofstream file(path);
    file << data.dump(1) << "\n";
    // Closing before the test flushes the buffer, so a full disk shows up in the stream's state. A
    // failed open sets the same state, which lets one test cover opening, writing and closing.
    file.close();
    if (!file) throw CliError(kExitOutput, "cannot write '" + path + "'");
}

}  // namespace

PlotResult plot(const PlotRequest& request, std::ostream* dataOut) {
    // runPlot has the same limits in its parser; they are repeated for callers that fill a
    // PlotRequest themselves.
    if (request.sampleRate < 8000 || request.sampleRate > 384000) {
        throw CliError(kExitUsage, "--rate must lie from 8000 to 384000");
    }
    // Stages and block size from a chain file have not gone through runPlot's option parsing, so
    // this check applies to them as well.
    checkChainRequest(request.stages, request.blockSize);
    Probe probe(request.stages, pluginSearchPath(request.pluginPath), request.sampleRate, request.blockSize);
    PlotResult result;
    result.title = probe.settingLines();
    result.latency = probe.latency();
    // With a given kind the linearity is not measured and keeps its default values; kindMeasured =
    // false tells runPlot not to report it.
    if (request.kind) {
        result.kind = *request.kind;
        result.kindMeasured = false;
    } else {
        result.linearity = measureLinearity(probe);
        result.kind = result.linearity.linear ? PlotKind::Response : PlotKind::Dynamics;
    }
    // These keys are common to both kinds, and the branches below add their own. Inner pairs that
    // start with a string make nlohmann::json build an object here, not an array of arrays.
    json data = {{"kind", kindName(result.kind)},
                 {"settings", result.title},
                 {"sample_rate", request.sampleRate},
                 {"latency_frames", result.latency}};
    if (result.kind == PlotKind::Response) {
        const Response response = measureResponse(probe);
        drawResponse(request.picture, result.title, response, result.latency);
        data["frequency_hz"] = numbers(response.frequencies);
        json paths = json::array();
        for (const auto& p : response.paths) {
            // Channels count from 0 inside and from 1 in the data, as in the picture's legend:
            // from 0, to 1 is written as input 1, output 2.
            paths.push_back({{"input", p.from + 1},
                             {"output", p.to + 1},
                             {"gain_db", numbers(p.gainDb)},
                             {"phase_deg", numbers(p.phaseDeg)}});
        }
        data["paths"] = paths;
    } else {
        const Transfer transfer = measureTransfer(probe);
        std::vector<std::vector<float>> signal = request.signal, side = request.side;
        // An empty signal replaces the side-chain as well, so a side-chain given without a signal
        // is not used.
        if (signal.empty()) {
            signal = makeDemoSignal(request.sampleRate, nullptr);
            side = signal;
        }
        const OverTime overTime = measureOverTime(probe, signal, side);
        drawDynamics(request.picture, result.title, transfer, overTime, result.latency);
        data["transfer"] = {{"sine_hz", transfer.frequency},
                            {"input_db", numbers(transfer.inputDb)},
                            {"output_db", numbers(transfer.outputDb)}};
        data["over_time"] = {{"window_s", overTime.windowSeconds},
                             {"time_s", numbers(overTime.timeS)},
                             {"input_peak_db", numbers(overTime.inputDb)},
                             {"output_peak_db", numbers(overTime.outputDb)},
                             {"gain_db", numbers(overTime.gainDb)}};
    }
    // Comes after the drawing, so a failure while measuring or drawing throws before the data file
    // is opened.
    if (!request.dataPath.empty()) writeData(data, request.dataPath, dataOut);
    return result;
}

// Works in two stages, each with its own handler: errors in the arguments get a pointer to --help,
// errors of the run itself do not. Arguments are taken from left to right, so a bad option before
// --help is reported and the help is not shown.
int runPlot(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    PlotRequest request;
    bool quiet = false;
    bool blockSizeGiven = false;
    std::string chainFile;
    std::string format;
    std::vector<std::string> outputs;
    try {
        ArgCursor cur(args);
        std::string v;
        while (!cur.done()) {
            if (cur.flag("help", "h")) {
                out << kPlotUsage;
                return kExitOk;
            } else if (cur.option("plugin", "p", v)) {
                request.stages.push_back({v, {}});
            } else if (cur.option("set", "s", v)) {
                // A setting belongs to the stage added last: "A --set x=1 --plugin B --set y=0"
                // gives x to A and y to B. Without a stage, back() on the empty vector would be
                // undefined.
                if (request.stages.empty()) throw CliError(kExitUsage, "--set " + v + " comes before any plug-in");
                request.stages.back().settings.push_back(v);
            } else if (cur.option("kind", nullptr, v)) {
                if (v == "response") {
                    request.kind = PlotKind::Response;
                } else if (v == "dynamics") {
                    request.kind = PlotKind::Dynamics;
                } else {
                    throw CliError(kExitUsage, "--kind " + v + ": give response or dynamics");
                }
            } else if (cur.option("size", nullptr, v)) {
                const auto x = v.find('x');
                // The first 'x' splits the text; "900x600x2" leaves "600x2" as the height, which
                // parseNumber refuses.
                if (x == std::string::npos) throw CliError(kExitUsage, "--size " + v + ": give WIDTHxHEIGHT, e.g. 900x600");
                request.picture.width = parseNumber(v.substr(0, x), "--size width", 16, 16384);
                request.picture.height = parseNumber(v.substr(x + 1), "--size height", 16, 16384);
            } else if (cur.option("format", nullptr, v)) {
                format = v;
                // Lower case lets "PNG" pass and gives the drawing code the one spelling it
                // compares with. The lambda takes unsigned char because tolower is undefined for
                // negative values.
                std::transform(format.begin(), format.end(), format.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (format != "png" && format != "svg") throw CliError(kExitUsage, "--format " + v + ": give png or svg");
            } else if (cur.option("rate", nullptr, v)) {
                request.sampleRate = parseNumber(v, "--rate", 8000, 384000);
            } else if (cur.option("block-size", nullptr, v)) {
                request.blockSize = parseNumber(v, "--block-size", 1, 65536);
                // Tells an explicit --block-size 512 from the default 512; only the default gives
                // way to the chain file's block size.
                blockSizeGiven = true;
            } else if (cur.option("chain", nullptr, v)) {
                chainFile = v;
            } else if (cur.option("data", nullptr, v)) {
                request.dataPath = v;
            } else if (cur.option("plugin-path", nullptr, v)) {
                request.pluginPath.push_back(v);
            } else if (cur.flag("quiet", "q")) {
                quiet = true;
            } else {
                // The first plain argument names the plug-in (unless --chain does); the next is
                // the picture.
                std::vector<std::string> plain;
                cur.positional(plain);
                for (auto& p : plain) {
                    // What a plain argument means depends on what came before it. After --plugin A
                    // or --chain FILE the first one is already the picture, so --chain has to
                    // stand before OUT.
                    if (request.stages.empty() && chainFile.empty()) {
                        request.stages.push_back({std::move(p), {}});
                    } else {
                        outputs.push_back(std::move(p));
                    }
                }
            }
        }
        if (request.stages.empty() && chainFile.empty()) throw CliError(kExitUsage, "no plug-in given");
        if (!request.stages.empty() && !chainFile.empty()) {
            throw CliError(kExitUsage, "--chain " + chainFile + " and a plug-in: give the plug-ins one way");
        }
        // Exactly one picture is drawn; outputs[1] is the first surplus name.
        if (outputs.size() != 1) {
            throw CliError(kExitUsage, outputs.empty() ? "expected the picture's file, OUT.png or OUT.svg"
                                                       : "too many files: " + outputs[1]);
        }
        request.picture.path = outputs.front();
        // --format wins over the file name. "-" has no extension, so without --format the format
        // stays empty and is refused below.
        request.picture.format = !format.empty() ? format : pictureFormatOf(request.picture.path);
        if (request.picture.format.empty()) {
            throw CliError(kExitUsage, "'" + request.picture.path + "': name the picture .png or .svg, or give --format");
        }
        // Picture bytes and JSON in one stream could not be told apart by a reader.
        if (request.picture.path == "-" && request.dataPath == "-") {
            throw CliError(kExitUsage, "--data - and the picture on '-': only one can go to standard output");
        }
    } catch (const CliError& e) {
        err << "veskar plot: " << e.what() << " (see veskar plot --help)\n";
        return e.code();
    }
    // With the picture on standard output, what is said about it goes to stderr.
    std::ostream& report = request.picture.path == "-" ? err : out;
    // Plug-ins are driven in a child process of their own, so that one that crashes is reported
    // in one line, as render reports it. The picture's temporary is made here, so that this
    // process removes it whatever happens to the child.
    try {
        OutputTarget target(request.picture.path);
        // Page draws into this target instead of making one of its own.
        request.picture.target = &target;
        // A CliError cannot cross the process boundary, so the child prints the message itself and
        // hands back only the code.
        const ChildEnd end = runIsolated([&]() -> int {
            try {
                if (!chainFile.empty()) {
                    ChainFile chain = readChainFile(chainFile, pluginSearchPath(request.pluginPath));
                    request.stages = std::move(chain.stages);
                    // Changes the child's request before plot() reads it; an explicit --block-size
                    // takes precedence over the file.
                    if (chain.blockSize && !blockSizeGiven) request.blockSize = *chain.blockSize;
                }
                const PlotResult result = plot(request, &out);
                // With the data on standard output the report is left out, so that the output
                // remains plain JSON.
                if (!quiet && request.dataPath != "-") {
                    for (const auto& line : result.title) report << line << "\n";
                    if (result.kindMeasured) {
                        char why[160];
                        if (result.linearity.linear) {
                            // worstDeviation is a ratio: 0.001 gives 20 * log10(0.001) = -60 dB.
                            // Zero has no logarithm and is shown as -300 dB.
                            std::snprintf(why, sizeof why, "linear: from -60 to +6 dBFS the output scales with the input (%.0f dB of difference at most)",
                                          result.linearity.worstDeviation > 0.0 ? 20.0 * std::log10(result.linearity.worstDeviation) : -300.0);
                        } else {
                            std::snprintf(why, sizeof why, "not linear: at %+.0f dBFS the output differs from the scaled one by %.1f%%",
                                          result.linearity.worstLevelDb, 100.0 * result.linearity.worstDeviation);
                        }
                        report << "measured " << why << "\n";
                    }
                    report << kindName(result.kind) << " picture " << request.picture.path << " (" << request.picture.width << "x"
                        << request.picture.height << " " << request.picture.format << ")\n";
                }
            } catch (const CliError& e) {
                err << "veskar plot: " << e.what() << "\n";
                return e.code();
            }
            return kExitOk;
        }, {target.temporary()});
        // Only after success does this process give up the temporary; otherwise it remains the
        // target's to remove.
        if (end.succeeded()) target.release();  // put in place by the child
        // Tested before the exit code, since a child ended by a signal has not returned one.
        if (end.signal != 0) return reportChildDeath("plot", end, false, "; nothing was drawn", err);
        return end.exitCode;
    } catch (const CliError& e) {
        err << "veskar plot: " << e.what() << "\n";
        return e.code();
    }
}

}  // namespace veskar::cli
