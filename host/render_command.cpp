/*
 * Runs the render command, from its arguments to its exit code. runRender parses the arguments
 * with an ArgCursor, merges in a chain file, opens the JSON destination and then starts either a
 * batch or one render in a child process. The child prints its own summary or error and sends its
 * JSON to the parent as text, since its memory is not shared. If a signal ends the child, the
 * parent reports in its place, with childDeath choosing the message and code. Each phase turns a
 * CliError into a line on err and an exit code.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "audio_file.h"
#include "batch.h"
#include "chain_file.h"
#include "cli_error.h"
#include "commands.h"
#include "isolate.h"
#include "progress.h"
#include "render.h"
#include "summary.h"
#include "summary_json.h"

namespace veskar::cli {

// The defaults and limits are repeated here by hand, such as the block size of 512 that
// RenderRequest sets and the cap of two channels in parseChannels. Change both places together.
const char* const kRenderUsage =
    "usage: veskar render IN OUT --plugin PLUGIN [--set NAME=VALUE ...] [--plugin PLUGIN ...] [OPTIONS]\n"
    "       veskar render IN OUT --chain FILE [OPTIONS]\n"
    "       veskar render IN... --output-dir DIR --plugin PLUGIN [...] [-j N] [--force] [OPTIONS]\n"
    "\n"
    "Renders the audio file IN through a chain of plug-ins, in the order given, into OUT; or each\n"
    "file IN through the same chain into DIR, under its own name.\n"
    "\n"
    "  -p, --plugin PLUGIN      a plug-in by path, or by name (Kestrin, kestrin.so) looked for in\n"
    "                           --plugin-path, VST_PATH, lib/vst beside the executable (the\n"
    "                           build's plug-in folder), ~/.vst, /usr/local/lib/vst and\n"
    "                           /usr/lib/vst; repeat it for a chain\n"
    "  -s, --set NAME=VALUE     sets a parameter of the plug-in named last. VALUE is what the\n"
    "                           plug-in shows, a number with its unit (-20dB, 10ms, 4:1, 2.5kHz)\n"
    "                           or a word (SIDE, OFF), or a bare number: the raw value from 0 to 1.\n"
    "                           NAME as 'veskar info PLUGIN' lists it (case and a trailing\n"
    "                           ' - - - -' do not matter), NAME:N for the N-th of several with one\n"
    "                           name (Gain:2), or the index as N or #N\n"
    "      --chain FILE         takes the plug-ins, their settings, the side-chain and the block\n"
    "                           size from a chain file (JSON; the summary of --json is one); the\n"
    "                           options given here win over the file's\n"
    "      --sidechain FILE     feeds FILE to the side-chain inputs of plug-ins with more than two\n"
    "                           inputs (they get silence without it)\n"
    "      --plugin-path DIR    searches DIR first (repeatable; DIR may be a ':' list)\n"
    "      --format FORMAT      output format: wav, aiff, flac, ogg, opus, mp3, caf, w64, rf64, au\n"
    "                           (default: OUT's extension, else the input's format)\n"
    "      --bits BITS          sample type: 8, 16, 24, 32, float or double (default: the input's)\n"
    "      --block-size N       frames per processing call, 1 to 65536 (default 512)\n"
    "      --channels A[,B]     the input channels to render, counted from 1 (needed when IN has\n"
    "                           more channels than the first plug-in takes; one channel is fed\n"
    "                           to both inputs of a stereo plug-in, as a mono file is)\n"
    "      --no-latency-compensation\n"
    "                           writes the raw stream: the chain's delay stays at the start and\n"
    "                           its last samples are not flushed out\n"
    "      --json FILE          writes the summary as JSON to FILE ('-': standard output, instead of\n"
    "                           the text), failures too; the layout is in docs/render-summary.md\n"
    "      --output-dir DIR     renders every IN into DIR (made if missing): same base name, the\n"
    "                           extension of --format if given; with --json one line per file\n"
    "  -j, --jobs N             files rendered at the same time, each in a process of its own\n"
    "                           (default: the machine's cores)\n"
    "      --force              renders over outputs that are in DIR already (else they are skipped)\n"
    "  -q, --quiet              no progress bar and no summary\n"
    "  -h, --help               this text\n"
    "\n"
    "The output keeps the input's sample rate and length and, by default, its timing: the chain's\n"
    "reported delay is skipped at the start and its tail flushed with silence. It is written to a\n"
    "hidden file beside OUT and renamed only when complete; a symlink is followed, and a device,\n"
    "a FIFO or standard output (OUT '-') gets the complete file written through.\n"
    "\n"
    "A batch renders every file it can, reports those that fail, and exits with the worst code of\n"
    "its files.\n"
    "\n"
    "Exit codes: 0 done; 1 failure while rendering; 2 bad command line (option, parameter name or\n"
    "value); 3 input or side-chain missing, unreadable, not audio, or channels that do not fit;\n"
    "4 output cannot be written; 5 plug-in not found or does not load; 130 interrupted.\n";

// Accepts --name=value, --name value and, where there is a short name, -x value. On a match it
// stores the value and moves past what it used; otherwise it leaves the cursor and value alone, so
// the caller can try the next option. The cursor must not be at the end when this is called.
bool ArgCursor::option(const char* longName, const char* shortName, std::string& value) {
    const std::string& a = args_[pos_];
    const std::string longForm = std::string("--") + longName;
    // The '=' belongs to the compared prefix, so --channels=1 is not taken for --chain. Only that
    // first '=' is cut off: --set=Gain=-6dB yields Gain=-6dB.
    if (a.rfind(longForm + "=", 0) == 0) {
        value = a.substr(longForm.size() + 1);
        ++pos_;
        return true;
    }
    if (a == longForm || (shortName != nullptr && a == std::string("-") + shortName)) {
        if (pos_ + 1 >= args_.size()) throw CliError(kExitUsage, a + " needs a value");
        // The next argument is taken whatever it looks like, so a value may begin with a dash, as
        // in --json - or a negative number.
        value = args_[pos_ + 1];
        pos_ += 2;
        return true;
    }
    return false;
}

// Has to be tried after all the options, because whatever still starts with a dash here is
// reported as unknown. A lone "-" passes as a file name, and "--" makes everything after it a file
// name, dashes included.
void ArgCursor::positional(std::vector<std::string>& out) {
    if (args_[pos_] == "--") {
        for (++pos_; pos_ < args_.size(); ++pos_) out.push_back(args_[pos_]);
        return;
    }
    if (args_[pos_].size() > 1 && args_[pos_][0] == '-') throw CliError(kExitUsage, "unknown option " + args_[pos_]);
    out.push_back(args_[pos_++]);
}

bool ArgCursor::flag(const char* longName, const char* shortName) {
    const std::string& a = args_[pos_];
    // Only the whole argument matches, so --quiet=1 falls through and ends as an unknown option.
    if (a == std::string("--") + longName || (shortName != nullptr && a == std::string("-") + shortName)) {
        ++pos_;
        return true;
    }
    return false;
}

namespace {

int parseInt(const std::string& text, const std::string& what) {
    // strtol sets errno only on failure, so an old ERANGE would otherwise be taken for this
    // call's.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text has to be used up: "12x" stops at the x. Empty text needs its own test
    // because end then points at the terminator as well. The INT range is checked separately since
    // long can be wider than int.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        throw CliError(kExitUsage, what + " " + text + ": not a whole number");
    }
    return static_cast<int>(v);
}

std::vector<int> parseChannels(const std::string& text) {
    std::vector<int> out;
    std::size_t start = 0;
    // Using <= lets a trailing comma produce one more, empty piece, which parseInt rejects, so
    // "1," is an error. For "1,2" start goes 0, 2, 4 and the loop ends.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        out.push_back(parseInt(text.substr(start, comma - start), "--channels"));
        // Only the lower bound can be checked here; render compares the numbers with the channels
        // the file has.
        if (out.back() < 1) throw CliError(kExitUsage, "--channels " + text + ": channels are counted from 1");
        start = comma + 1;
    }
    if (out.size() > 2) throw CliError(kExitUsage, "--channels " + text + ": pick one or two channels");
    return out;
}

}  // namespace

int runRender(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    RenderRequest request;
    bool quiet = false;
    std::optional<std::string> jsonPath;
    std::string outputDir;
    // hardware_concurrency may return 0 when the count is not known.
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool force = false;
    std::vector<std::string> positional;
    std::string chainFile;
    // Notes which options were typed, so that a chain file applied later does not replace them.
    GivenOptions given;
    try {
        ArgCursor cur(args);
        std::string v;
        while (!cur.done()) {
            // Help returns at once, so the arguments after it are not examined, while an error
            // before it is reported instead.
            if (cur.flag("help", "h")) {
                out << kRenderUsage;
                return kExitOk;
            } else if (cur.option("plugin", "p", v)) {
                // Each --plugin opens a new stage and --set goes to the newest one: -p A -s x=1 -p
                // B gives A one setting and B none.
                request.stages.push_back({v, {}});
            } else if (cur.option("set", "s", v)) {
                if (request.stages.empty()) throw CliError(kExitUsage, "--set " + v + " comes before any --plugin");
                request.stages.back().settings.push_back(v);
            } else if (cur.option("sidechain", nullptr, v)) {
                request.sidechain = v;
                given.sidechain = true;
            } else if (cur.option("chain", nullptr, v)) {
                chainFile = v;
            } else if (cur.option("plugin-path", nullptr, v)) {
                request.pluginPath.push_back(v);
            } else if (cur.option("format", nullptr, v)) {
                request.format = v;
            } else if (cur.option("bits", nullptr, v)) {
                request.bits = v;
            } else if (cur.option("block-size", nullptr, v)) {
                request.blockSize = parseInt(v, "--block-size");
                given.blockSize = true;
            } else if (cur.option("channels", nullptr, v)) {
                request.channels = parseChannels(v);
                given.channels = true;
            } else if (cur.flag("no-latency-compensation", nullptr)) {
                request.compensateLatency = false;
                given.latencyCompensation = true;
            } else if (cur.flag("quiet", "q")) {
                quiet = true;
            } else if (cur.option("json", nullptr, v)) {
                if (v.empty()) throw CliError(kExitUsage, "--json needs a file name, or - for standard output");
                jsonPath = v;
            } else if (cur.option("output-dir", nullptr, v)) {
                if (v.empty()) throw CliError(kExitUsage, "--output-dir needs a folder");
                outputDir = v;
            } else if (cur.option("jobs", "j", v)) {
                jobs = parseInt(v, "--jobs");
                if (jobs < 1) throw CliError(kExitUsage, "--jobs " + v + ": give 1 or more");
            } else if (cur.flag("force", nullptr)) {
                force = true;
            } else {
                cur.positional(positional);
            }
        }
        // With an output folder every positional argument is an input; without one there must be
        // exactly IN and OUT.
        if (!outputDir.empty()) {
            if (positional.empty()) throw CliError(kExitUsage, "expected input files to render into " + outputDir);
        } else if (positional.size() != 2) {
            throw CliError(kExitUsage, positional.size() < 2 ? "expected IN and OUT files"
                                                             : "too many files: " + positional[2] +
                                                                   " (to render many, give --output-dir DIR)");
        }
        if (request.stages.empty() && chainFile.empty()) {
            throw CliError(kExitUsage, "no plug-in given: name one with --plugin, or give --chain FILE");
        }
        // positional[1] exists here because the test above required two files whenever outputDir
        // is empty, and that condition is evaluated first.
        if (jsonPath && *jsonPath == "-" && outputDir.empty() && positional[1] == "-") {
            throw CliError(kExitUsage, "--json - and the audio cannot both go to standard output");
        }
    } catch (const CliError& e) {
        err << "veskar render: " << e.what() << " (see veskar render --help)\n";
        return e.code();
    }
    // Runs after the whole command line has been read, so the options given there win even when
    // they follow --chain.
    if (!chainFile.empty()) {
        try {
            applyChainFile(request, chainFile, given);
        } catch (const CliError& e) {
            err << "veskar render: " << e.what() << "\n";
            return e.code();
        }
    }

    // Where the JSON goes: a file, standard output (which then carries nothing else), or nowhere.
    const bool jsonToStdout = jsonPath && *jsonPath == "-";
    std::ofstream jsonFile;
    if (jsonPath && !jsonToStdout) {
        // Opened before rendering, so a path that cannot be written fails without the work being
        // done first. An existing file is emptied at this point, even if the render fails later.
        jsonFile.open(*jsonPath, std::ios::out | std::ios::trunc);
        if (!jsonFile) {
            err << "veskar render: cannot write " << *jsonPath << ": " << std::strerror(errno) << "\n";
            return kExitOutput;
        }
    }
    std::ostream* json = jsonToStdout ? &out : jsonPath ? &jsonFile : nullptr;
    const bool text = !quiet && !jsonToStdout;
    // Without a text summary or JSON nobody would see the loudness, so its cost is saved.
    request.measureLoudness = text || json != nullptr;
    // Every end after this point passes through here. Buffered output may reach the disk only on
    // close, so a full disk can show up just now. The larger code wins: success turns into the
    // output error, while a higher code, such as the one for a plug-in that does not load, stays.
    // With standard output or no JSON, the code passes through unchanged.
    const auto jsonDone = [&](int code) {
        if (json == &jsonFile) {
            jsonFile.close();
            if (!jsonFile) {
                err << "veskar render: cannot write " << *jsonPath << "\n";
                return std::max<int>(code, kExitOutput);
            }
        }
        return code;
    };

    if (!outputDir.empty()) {
        BatchRequest batch;
        batch.render = request;
        batch.inputs = positional;
        batch.outputDir = outputDir;
        batch.jobs = jobs;
        batch.force = force;
        // Unlike a single render, a batch keeps its progress line with --json -, as that line goes
        // to stderr and the JSON to standard output.
        batch.progress = !quiet && stderrIsTerminal();
        batch.textSummary = text;
        try {
            return jsonDone(runBatch(batch, out, err, json));
        } catch (const CliError& e) {
            err << "veskar render: " << e.what() << "\n";
            return jsonDone(e.code());
        }
    }

    request.input = positional[0];
    request.output = positional[1];
    // Follows text, so --quiet and --json - both turn the bar off.
    request.progress = text && stderrIsTerminal();
    // With the audio on standard output, the summary goes to stderr.
    std::ostream& report = request.output == "-" ? err : out;
    const auto dump = [](const nlohmann::ordered_json& j) {
        // File names and plug-in strings need not be valid UTF-8. The replace handler substitutes
        // the bad bytes, where the default one would throw.
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    try {
        // The output's temporary is made here, so that this process can remove it whatever
        // happens to the child that renders.
        OutputTarget target(request.output);
        // render writes through this target instead of making its own.
        request.target = &target;
        const ChildEnd end = runIsolated(
            [&]() -> int {
                // A CliError is caught inside the child because an exception cannot cross into the
                // parent process. The child prints the message itself, and its return value tells
                // the parent how it went.
                try {
                    const RenderSummary summary = render(request);
                    if (text) printRenderSummary(summary, report);
                    if (json) sendToParent(dump(summaryJson(summary)));
                } catch (const CliError& e) {
                    err << "veskar render: " << e.what() << "\n";
                    // Failures are sent as JSON too, so the parent prints end.message the same way
                    // for both results.
                    if (json) sendToParent(dump(failureJson(request.input, request.output, e)));
                    return e.code();
                }
                return kExitOk;
            },
            {target.temporary()});
        // After any other end the target keeps charge of the temporary file, which no longer has a
        // child to finish it.
        if (end.succeeded()) target.release();  // renamed into place by the child
        int code = end.exitCode;
        // A child killed by a signal could not report anything, so the parent writes both the text
        // and the JSON. In an ordinary failure the child has already printed its message and only
        // the code is passed on.
        if (end.signal != 0) {
            const CliError death = childDeath(end, "; nothing was written");
            // The child died before its ProgressBar could end the line, so without this the
            // message would run on from the bar.
            if (request.progress) err << "\r\033[K";  // the progress bar's line
            err << "veskar render: " << death.what() << "\n";
            code = death.code();
            if (json) *json << dump(failureJson(request.input, request.output, death)) << "\n";
        } else if (json) {
            *json << end.message << "\n";
        }
        return jsonDone(code);
    } catch (const CliError& e) {
        // Reached for errors in the parent itself, such as an output target that cannot be made.
        // The child's own errors do not arrive here.
        err << "veskar render: " << e.what() << "\n";
        if (json) {
            *json << failureJson(request.input, request.output, e).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << "\n";
        }
        return jsonDone(e.code());
    }
    return jsonDone(kExitOk);
}

// Turns the end of a child that a signal stopped into an error for the user: an interruption when
// the parent or one of the three stop signals ended it, a crash for any other signal. tail is
// added to the message as it stands, so it has to bring its own separator, as in "; nothing was
// written".
CliError childDeath(const ChildEnd& end, const std::string& tail) {
    // stoppedByUs is tested as well as the signal, since the parent may have used one outside this
    // list.
    const bool interrupted = end.stoppedByUs || end.signal == SIGINT || end.signal == SIGTERM || end.signal == SIGHUP;
    if (interrupted) {
        return CliError(kExitInterrupted,
                        "interrupted" +
                            (end.stoppedByUs && !end.activity.empty() ? "; " + end.activity + " did not return and was stopped"
                                                                      : std::string()) +
                            tail);
    }
    // With no activity noted, the crash is put down to veskar itself rather than to a plug-in.
    return CliError(kExitFailure, (end.activity.empty() ? std::string("veskar") : end.activity) + " crashed (" +
                                      signalName(end.signal) + ")" + tail);
}

// Prints the error from childDeath under the given command's name and returns its exit code. It
// writes text only; any JSON is left to the caller. clearLine should be true only when a progress
// bar may still be on the line.
int reportChildDeath(const std::string& command, const ChildEnd& end, bool clearLine, const std::string& tail,
                     std::ostream& err) {
    if (clearLine) err << "\r\033[K";  // the progress bar's line
    const CliError death = childDeath(end, tail);
    err << "veskar " << command << ": " << death.what() << "\n";
    return death.code();
}

}  // namespace veskar::cli
