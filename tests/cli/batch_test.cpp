// `veskar render IN... --output-dir DIR`: many files through one chain, a corrupt one among them,
// against the same files rendered one at a time (and under GNU parallel where it is installed).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <sstream>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

using nlohmann::json;

// Shared by the batch, the single renders and the GNU parallel run, since their outputs can only
// be compared if the chain is the same.
const std::vector<std::string> kChain = {"-p", "Tavisk", "-s", "Threshold=-8dB", "-s", "Release=50ms", "-p", "Brenmar", "-s", "Ceiling=-1dB"};
// Stay at 100 or fewer: the two-digit names then sort in index order, which the comparisons with
// namesIn rely on.
constexpr int kFiles = 30;
constexpr int kCorrupt = 7;  // the index of the file that is no audio

// A file that cannot be opened gives an empty string, not an error.
std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/** The same samples, channels, rate and format: what "bit for bit" means for audio (a float WAV's
 *  header holds the time it was written). */
bool sameAudio(const std::string& a, const std::string& b) {
    // The comparison of the channels is exact, sample by sample, with no tolerance; a different
    // length or channel count also fails it.
    const Audio x = readAudio(a), y = readAudio(b);
    return x.format == y.format && x.rate == y.rate && x.ch == y.ch;
}

// One record per line. A line that is not valid JSON makes parse throw, which fails the running
// test; a missing file gives an empty list.
std::vector<json> jsonLines(const std::string& path) {
    std::vector<json> records;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) records.push_back(json::parse(line));
    return records;
}

/** A folder of short files of different lengths, channels and signals, one of them corrupt. */
class BatchFolder {
public:
    BatchFolder() {
        fs::create_directories(dir.path("in"));
        // The fixed seed repeats the same noise from run to run.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-0.9f, 0.9f);
        for (int k = 0; k < kFiles; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "take%02d.wav", k);
            const std::string path = dir.path("in/" + std::string(name));
            inputs.push_back(path);
            // The path is already in inputs, so the corrupt file is passed to the command like the
            // others. It starts with the RIFF letters but has no wave structure behind them.
            if (k == kCorrupt) {
                std::ofstream(path) << "RIFF, but nothing like a wave file";
                continue;
            }
            // File 5, for example, is mono, 2000 + 97 * 5 = 2485 samples long and 24-bit; file 6
            // is stereo, 2582 samples long and float.
            Audio a = makeAudio(k % 5 == 0 ? 1 : 2, 2000 + 97 * static_cast<std::size_t>(k), 44100,
                                SF_FORMAT_WAV | (k % 2 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT));
            for (auto& c : a.ch) {
                // Every third file peaks near 0.9, about -0.9 dB, and so above the chain's
                // Threshold of -8 dB. The others stay within 0.27, about -11.4 dB, and below it.
                for (float& v : c) v = u(rng) * (k % 3 == 0 ? 1.0f : 0.3f);
            }
            writeAudio(path, a);
        }
    }
    // Only builds the argument list; runCli executes it. The extra options go last, after the
    // chain.
    std::vector<std::string> run(const std::string& outDir, std::vector<std::string> extra) const {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"--output-dir", outDir});
        args.insert(args.end(), kChain.begin(), kChain.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // A batch output takes the file name of its input, without the input's folder.
    std::string output(const std::string& outDir, int k) const {
        return outDir + "/" + fs::path(inputs[static_cast<std::size_t>(k)]).filename().string();
    }

    Scratch dir;
    std::vector<std::string> inputs;
};

// Directory order is unspecified, hence the sort. Every entry is listed, so a leftover temporary
// file shows up as a difference.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CliBatch, RendersEveryFileAsASingleRenderWouldAndReportsTheCorruptOne) {
    BatchFolder b;
    const std::string out = b.dir.path("out"), json1 = b.dir.path("first.jsonl");
    // Four jobs finish in no fixed order, yet the records below must follow the inputs. The JSON
    // file lies outside the output folder so that namesIn does not see it.
    const CliRun first = runCli(b.run(out, {"-j", "4", "--json", json1}));
    EXPECT_EQ(first.code, 3) << "the worst code of the files: the corrupt input's";
    EXPECT_NE(first.err.find("veskar render: " + b.inputs[kCorrupt] + ": input '" + b.inputs[kCorrupt] + "' is not an audio file"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;

    // One record per file, in the order given; the others' outputs are there, nothing else.
    const std::vector<json> records = jsonLines(json1);
    // Must stop the test on a mismatch, because the loop indexes records by file number.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kFiles));
    std::vector<std::string> expected;
    for (int k = 0; k < kFiles; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(records[static_cast<std::size_t>(k)]["input"]["path"], b.inputs[static_cast<std::size_t>(k)]);
        EXPECT_EQ(records[static_cast<std::size_t>(k)]["status"], k == kCorrupt ? "error" : "ok");
        if (k == kCorrupt) {
            EXPECT_EQ(records[static_cast<std::size_t>(k)]["error"]["exit_code"], 3);
            continue;
        }
        expected.push_back(fs::path(b.output(out, k)).filename().string());
    }
    EXPECT_EQ(namesIn(out), expected) << "no temporaries, no output for the corrupt file";

    // Bit for bit what one render of each file gives.
    for (int k = 0; k < kFiles; ++k) {
        if (k == kCorrupt) continue;
        SCOPED_TRACE(k);
        // Rewritten in each round. A stale result could not pass for the next file's, since all
        // the lengths differ.
        const std::string single = b.dir.path("single.wav");
        std::vector<std::string> args = {"render", b.inputs[static_cast<std::size_t>(k)], single, "-q"};
        args.insert(args.end(), kChain.begin(), kChain.end());
        ASSERT_EQ(runCli(args).code, 0);
        EXPECT_TRUE(sameAudio(b.output(out, k), single));
    }

    // Again: the outputs that are there are skipped and stay as they are; --force renders them anew.
    std::map<std::string, std::string> before;
    // The forced run is compared by decoded audio, because a new header may differ in its bytes;
    // the skipped run must leave the very same bytes.
    std::map<std::string, Audio> audioBefore;
    for (const auto& name : expected) {
        before[name] = fileBytes(out + "/" + name);
        audioBefore[name] = readAudio(out + "/" + name);
    }
    // The order matters: the run without --force must find the outputs of the first run before
    // they are rendered anew.
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "again");
        const std::string jsonAgain = b.dir.path("again.jsonl");
        std::vector<std::string> extra = {"-j", "3", "--json", jsonAgain};
        if (force) extra.push_back("--force");
        const CliRun again = runCli(b.run(out, extra));
        EXPECT_EQ(again.code, 3);
        const std::vector<json> rerun = jsonLines(jsonAgain);
        ASSERT_EQ(rerun.size(), static_cast<std::size_t>(kFiles));
        for (int k = 0; k < kFiles; ++k) {
            // The corrupt file never left an output that could be skipped, so it is tried and
            // fails in both runs.
            EXPECT_EQ(rerun[static_cast<std::size_t>(k)]["status"], k == kCorrupt ? "error" : force ? "ok" : "skipped") << k;
        }
        EXPECT_EQ(namesIn(out), expected);
        for (const auto& name : expected) {
            if (force) {
                const Audio now = readAudio(out + "/" + name);
                EXPECT_TRUE(now.ch == audioBefore[name].ch && now.format == audioBefore[name].format) << name;
            } else {
                // Compared inside EXPECT_TRUE, so a failure prints the name and not the binary
                // contents.
                EXPECT_TRUE(fileBytes(out + "/" + name) == before[name]) << name << " was written again";
            }
        }
    }
}

TEST(CliBatch, RefusesTwoInputsForOneOutput) {
    Scratch dir;
    fs::create_directories(dir.path("a"));
    fs::create_directories(dir.path("b"));
    writeAudio(dir.path("a/x.wav"), makeAudio(2, 100));
    writeAudio(dir.path("b/x.wav"), makeAudio(2, 100));
    // Both inputs are called x.wav, so both would map to out/x.wav.
    const CliRun run = runCli({"render", dir.path("a/x.wav"), dir.path("b/x.wav"), "--output-dir", dir.path("out"), "-p", "Lunder"});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("would both write"), std::string::npos) << run.err;
    // is_empty throws on a missing path, so exists is asked first; a folder that was created but
    // left empty passes too.
    EXPECT_TRUE(!fs::exists(dir.path("out")) || fs::is_empty(dir.path("out")));
}

TEST(CliBatch, APluginThatCrashesFailsEachFileAndLeavesNothing) {
    Scratch dir;
    std::vector<std::string> args = {"render"};
    for (int k = 0; k < 5; ++k) {
        const std::string in = dir.path("in" + std::to_string(k) + ".wav");
        writeAudio(in, makeAudio(2, 44100));
        args.push_back(in);
    }
    const std::string out = dir.path("out"), records = dir.path("records.jsonl");
    // A working plug-in comes first in the chain, so the crash happens in a chain that is
    // otherwise valid.
    args.insert(args.end(), {"--output-dir", out, "-j", "2", "--json", records, "-p", "Lunder", "-p",
                             std::string(VESKAR_FAULTY_DIR) + "/segfault.so"});
    RunOptions options;
    // The crash is a real signal, not the sanitizer's report of it.
    options.env = {"ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:allow_user_segv_handler=1"};
    const CliRun run = runCliWith(options, args);
    EXPECT_EQ(run.code, 1);
    // One line for each of the five inputs: a crash on one file must not end the batch.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 5) << run.err;
    for (const json& r : jsonLines(records)) {
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["error"]["exit_code"], 1);
        EXPECT_EQ(r["error"]["message"], "plug-in Faulty-segfault crashed (SIGSEGV); nothing was written");
    }
    // Throws if the folder is missing, so this also requires that the batch created it.
    EXPECT_TRUE(fs::is_empty(out)) << "no outputs and no temporaries";
}

TEST(CliBatch, ShowsOneProgressLineOnATerminal) {
    Scratch dir;
    std::vector<std::string> args = {"render"};
    for (int k = 0; k < 3; ++k) {
        const std::string in = dir.path("in" + std::to_string(k) + ".wav");
        writeAudio(in, makeAudio(2, 4410));
        args.push_back(in);
    }
    args.insert(args.end(), {"--output-dir", dir.path("out"), "-p", "Lunder"});
    const CliRun run = runCliOnTerminal(args);
    EXPECT_EQ(run.code, 0) << run.err;
    // Progress goes to the error stream and the final summary to standard output, so each is
    // looked for in its own stream.
    EXPECT_NE(run.err.find("3/3 files, 0 failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[#"), std::string::npos) << "no progress bar of a single render: " << run.err;
    EXPECT_NE(run.out.find("3 files: 3 rendered, 0 skipped, 0 failed"), std::string::npos) << run.out;
}

bool haveParallel() { return std::system("parallel --version >/dev/null 2>&1") == 0; }

// The shell takes everything between single quotes literally, so s itself must not contain one.
std::string quoted(const std::string& s) {
    std::string q(1, '\'');
    q.append(s).push_back('\'');
    return q;
}

TEST(CliBatch, GnuParallelGivesTheSameFiles) {
    if (!haveParallel()) GTEST_SKIP() << "GNU parallel is not installed (Debian: parallel)";
    BatchFolder b;
    const std::string ours = b.dir.path("ours");
    ASSERT_EQ(runCli(b.run(ours, {"-q"})).code, 3);
    std::string chain;
    // Each argument brings its leading space, so the chain can follow the output path directly.
    for (const auto& a : kChain) chain.append(" ").append(quoted(a));
    // The README's examples: over a folder on this machine, and with --sshlogin (':' is this
    // machine; a list of hosts spreads the files over them).
    for (const std::string login : {"", "--sshlogin : "}) {
        SCOPED_TRACE(login.empty() ? "local" : login);
        // Each round gets its own folder, so files from the first cannot stand in for missing ones
        // in the second.
        const std::string out = b.dir.path(login.empty() ? "parallel" : "ssh");
        fs::create_directories(out);
        // parallel replaces {} with the input path and {/} with its file name, so in/take03.wav is
        // written to take03.wav in the output folder. The *.wav stays outside the quotes for the
        // shell to expand.
        const std::string command = "parallel --will-cite " + login + "-j 4 " + quoted(VESKAR_CLI) + " render {} " + quoted(out) +
                                    "/{/}" + chain + " -q ::: " + quoted(b.dir.path("in")) + "/*.wav 2>/dev/null";
        const int status = std::system(command.c_str());
        // parallel returns the number of failed jobs, not a job's own code, so the corrupt file
        // counts as 1 here although render itself exits with 3.
        EXPECT_EQ(WEXITSTATUS(status), 1) << "one job failed: the corrupt file\n" << command;
        EXPECT_EQ(namesIn(out), namesIn(ours));
        for (const auto& name : namesIn(ours)) EXPECT_TRUE(sameAudio(out + "/" + name, ours + "/" + name)) << name;
    }
}

}  // namespace
}  // namespace veskar::clitest
