// `veskar render` end to end through the built binary: files, formats, chains, parameters,
// channel handling, progress and summary, and every bad input ending cleanly.
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

/** A stereo test signal: different material on the two channels, within ±0.9. */
Audio testSignal(std::size_t frames, int rate, int format, int channels = 2) {
    // The signal is the same on every call with the same arguments, so one written to disk can be
    // compared with a copy in memory. Each channel has its own sine, 0.01 radians a frame on the
    // first, 0.02 on the second and so on, so swapped or mixed-up channels show.
    Audio a = makeAudio(channels, frames, rate, format);
    uint32_t seed = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // A linear congruential step modulo 2^32, relying on unsigned wrap-around. It runs
            // once per channel and frame, so the channels draw different numbers from one
            // sequence.
            seed = seed * 1664525u + 1013904223u;
            // Dropping the low 8 bits, the least random ones of such a generator, leaves 24 bits.
            // Divided by 2^24 they lie in [0, 1), so the noise lies in [-0.1, 0.1). With the 0.6
            // sine a sample stays within 0.7, and so do (r + l) / 2 and (r - l) / 2: integer
            // formats never clip Lunder's output.
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
            a.ch[static_cast<std::size_t>(c)][i] =
                static_cast<float>(0.6 * std::sin(0.01 * (c + 1) * static_cast<double>(i)) + noise);
        }
    }
    return a;
}

/** Largest difference allowed for one sample of a format: one step of its resolution. */
double stepOf(int format) {
    // The mask drops the container bits, so WAV and FLAC at 16 bits share one tolerance.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: return 1.0 / 32768.0;
        case SF_FORMAT_PCM_24: return 1.0 / 8388608.0;
        // For float samples: below 1.0 neighbouring floats lie at most 2^-24, about 6e-8, apart,
        // so 1e-7 allows a little more than one step.
        default: return 1e-7;
    }
}

struct FormatCase {
    // The input's name. Its extension is reused for the output, so it has to suit the container in
    // format.
    const char* file;
    int format;
    int rate;
    int channels;
};

// Through Lunder the output keeps the input's length, format and rate, and its samples are the
// mid/side pair of the input's (a mono input feeds both inputs: mid is the signal, side silence).
TEST(CliRender, KeepsLengthFormatAndRate) {
    const FormatCase cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 96000, 2},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 2},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        Scratch dir;
        // No --format is given here, so the output's container has to follow from the name. Taking
        // the extension from the input makes the format check below meaningful.
        const std::string out = dir.path(std::string("out") + std::filesystem::path(c.file).extension().string());
        // 10007 is prime, so whatever the block size, short of 1 or the whole length, the last
        // block is a partial one. A tail that is dropped or padded changes the frame count.
        writeAudio(dir.path(c.file), testSignal(10007, c.rate, c.format, c.channels));
        // Reading the input back takes its own rounding out of the comparison. Only the rounding
        // of the output is left, which is what one step of tolerance covers.
        const Audio in = readAudio(dir.path(c.file));  // as quantised by the format
        const CliRun run = runCli({"render", dir.path(c.file), out, "--plugin", "Lunder", "--quiet"});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const Audio o = readAudio(out);
        EXPECT_EQ(o.format, c.format);
        EXPECT_EQ(o.rate, c.rate);
        // Two channels are expected for the mono case too, since Lunder has two outputs. This and
        // the length check are assertions because the loop below indexes by them.
        ASSERT_EQ(o.ch.size(), 2u);
        ASSERT_EQ(o.frames(), in.frames());
        const double tol = stepOf(c.format);
        for (std::size_t i = 0; i < in.frames(); ++i) {
            const double l = in.ch[0][i], r = in.ch.size() > 1 ? in.ch[1][i] : in.ch[0][i];
            // Side is right minus left, so its sign matters: l = 0.4 and r = 0.2 give mid 0.3 and
            // side -0.1. A mono input has r = l, hence side 0.
            ASSERT_NEAR(o.ch[0][i], (r + l) * 0.5, tol) << "frame " << i;
            ASSERT_NEAR(o.ch[1][i], (r - l) * 0.5, tol) << "frame " << i;
        }
    }
}

TEST(CliRender, ChainOfEncoderAndDecoderGivesBackTheInput) {
    Scratch dir;
    // The decoder has to undo the halves without scaling: left is mid minus side, right is mid
    // plus side. With l = 0.4 and r = 0.2, mid 0.3 and side -0.1 give back 0.4 and 0.2.
    const Audio in = testSignal(5000, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudio(dir.path("in.wav"), in);
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Lunder", "-p", "Ombrel"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio o = readAudio(dir.path("out.wav"));
    ASSERT_EQ(o.frames(), in.frames());
    for (std::size_t i = 0; i < in.frames(); ++i) {
        // Twice the tolerance of a single float stage, because both plug-ins round.
        ASSERT_NEAR(o.ch[0][i], in.ch[0][i], 2e-7);
        ASSERT_NEAR(o.ch[1][i], in.ch[1][i], 2e-7);
    }
    // The summary has a row per plug-in and one for the chain.
    EXPECT_NE(run.out.find("1. Lunder"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2. Ombrel"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("chain"), std::string::npos) << run.out;
}

// Every spelling of a parameter reaches the same one: Ombrel's swap exchanges left and right.
TEST(CliRender, ParametersByNameIndexAndCase) {
    Scratch dir;
    const Audio in = testSignal(3000, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudio(dir.path("in.wav"), in);
    // Names are matched without regard to case or to blanks around them. Indices count from 0,
    // with or without the #, so 3 is Ombrel's fourth parameter. In the --set= form the first
    // equals sign ends the option and the second ends the name.
    const std::vector<std::vector<std::string>> spellings = {
        {"--set", "Swap Left/Right=1"}, {"-s", "swap left/right=1"}, {"--set=SWAP LEFT/RIGHT=1"},
        {"-s", "3=1"},                  {"-s", "#3=1"},             {"-s", " Swap Left/Right =1"},
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.back());
        std::vector<std::string> args = {"render", dir.path("in.wav"), dir.path("out.wav"), "-q", "-p", "Lunder", "-p", "Ombrel"};
        // The setting goes last so that it follows -p Ombrel: a setting belongs to a plug-in named
        // before it, and Lunder has no parameters to take it.
        args.insert(args.end(), spelling.begin(), spelling.end());
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio o = readAudio(dir.path("out.wav"));
        for (std::size_t i = 0; i < in.frames(); ++i) {
            // The indices are crossed on purpose: output left is input right. A setting that was
            // ignored would give the input back uncrossed and fail at once, as the two channels
            // differ.
            ASSERT_NEAR(o.ch[0][i], in.ch[1][i], 2e-7);
            ASSERT_NEAR(o.ch[1][i], in.ch[0][i], 2e-7);
        }
    }
}

// The summary shows the setting as the plug-in displays it, and levels in dBFS: L = R = a sine
// of amplitude 0.5 becomes mid 0.5 and side silence.
TEST(CliRender, SummaryShowsSettingsAndLevels) {
    Scratch dir;
    Audio in = makeAudio(2, 44100);
    // 441 Hz at 44100 Hz repeats every 100 frames, so frame 25 hits the crest of 0.5 and the
    // second holds 441 whole periods. Peak and RMS are therefore the textbook values: 20
    // log10(0.5) = -6.02 dB, and 3.01 dB less for the RMS.
    for (std::size_t i = 0; i < in.frames(); ++i) in.ch[0][i] = in.ch[1][i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * static_cast<double>(i) / 44100.0));
    writeAudio(dir.path("in.wav"), in);
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Lunder", "-p", "Ombrel", "-s", "Balance=1"});
    ASSERT_EQ(run.code, 0) << run.err;
    // peak −6.02 dBFS, RMS −9.03 in; after Lunder mid 0.5 and side 0: RMS over both channels −12.04.
    const auto line = [&](const std::string& start) {
        // Cuts one row out of the summary, from start to the end of its line. A missing row gives
        // an empty string, so the check on it fails and prints the whole output.
        const auto at = run.out.find(start);
        return at == std::string::npos ? std::string() : run.out.substr(at, run.out.find('\n', at) - at);
    };
    const std::string lunder = line("1. Lunder");
    // The four columns are peak and RMS going in, then peak and RMS coming out. The silent side
    // channel halves the mean power over both channels, which takes 3.01 dB off -9.03. The blanks
    // are part of the match, so a change of column width has to be made here too.
    EXPECT_NE(lunder.find("-6.02    -9.03    -6.02   -12.04"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Balance = 1 (100.0000 %)"), std::string::npos) << run.out;
    // Balance raw 1 silences the left output; the right carries M + S, the 0.5 sine.
    const std::string chain = line("chain");
    // The chain ends with one silent channel and one 0.5 sine, so its figures equal those of
    // Lunder's row. They can't tell which channel is silent; the samples read back below do.
    EXPECT_NE(chain.find("-6.02    -9.03    -6.02   -12.04"), std::string::npos) << run.out;
    const Audio o = readAudio(dir.path("out.wav"));
    EXPECT_EQ(peakOf(o.ch[0]), 0.0f);
    EXPECT_NEAR(peakOf(o.ch[1]), 0.5f, 1e-6);
    EXPECT_NE(run.out.find("44100 Hz, 2 channels, 0:01.0 (44100 frames)"), std::string::npos) << run.out;
}

struct OutputCase {
    const char* file;
    std::vector<std::string> options;
    // The container and sample coding expected in the file, not something passed to the command.
    int format;
};

// The order of precedence: --format beats the extension, the extension beats the input's format,
// and an extension that names no format falls back on the input's. --bits picks the sample coding;
// without it the input's float is kept where the container can hold it.
TEST(CliRender, OutputFormatFromExtensionFormatAndBits) {
    const OutputCase cases[] = {
        {"out.wav", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},  // FLAC holds no floats
        {"out.aiff", {"--bits", "16"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"out.data", {"--format", "wav", "--bits=24"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"out.wav", {"--format=flac", "--bits", "16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"out.wav", {"--bits", "double"}, SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"out.unknown", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},  // the input's format
        {"out.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    // One folder serves all cases, so out.wav is written three times, as float WAV, as FLAC and as
    // double WAV. Rendering over an existing file must succeed and replace its format.
    Scratch dir;
    writeAudio(dir.path("in.wav"), testSignal(4000, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"render", dir.path("in.wav"), dir.path(c.file), "-q", "-p", "Lunder"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio o = readAudio(dir.path(c.file));
        // libsndfile keeps byte order in the same integer; the masks leave just the container and
        // the sample coding to compare.
        EXPECT_EQ(o.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
        EXPECT_EQ(o.rate, 48000);
        // Holds for Vorbis as well: a lossy codec may change the samples, which aren't compared
        // here, but not the length.
        EXPECT_EQ(o.frames(), 4000u);
    }
}

TEST(CliRender, ChannelsToRender) {
    Scratch dir;
    const Audio in = testSignal(2000, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4);
    writeAudio(dir.path("in.wav"), in);
    // Four channels into a two-input plug-in need --channels.
    CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Lunder"});
    // The command line is well formed; it is the input that doesn't fit the plug-in, so the code
    // is 3 and not 2.
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("has 4 channels and Lunder takes 2"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--channels"), std::string::npos) << run.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});

    // The option counts channels from 1 while left and right index the vector from 0: "3,4" is 2
    // and 3. A single number feeds both inputs, so "2" is 1 and 1.
    struct Pick {
        const char* channels;
        std::size_t left, right;
    };
    // "4,1" shows that the order given is kept. Were the picks sorted, the mid would still agree
    // but the side would come out with its sign turned.
    for (const Pick& p : {Pick{"3,4", 2, 3}, Pick{"4,1", 3, 0}, Pick{"2", 1, 1}}) {
        SCOPED_TRACE(p.channels);
        run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-q", "-p", "Lunder", "--channels", p.channels});
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio o = readAudio(dir.path("out.wav"));
        for (std::size_t i = 0; i < in.frames(); ++i) {
            const double l = in.ch[p.left][i], r = in.ch[p.right][i];
            ASSERT_NEAR(o.ch[0][i], (r + l) * 0.5, 1e-7);
            ASSERT_NEAR(o.ch[1][i], (r - l) * 0.5, 1e-7);
        }
    }
    run = runCli({"render", dir.path("in.wav"), dir.path("x.wav"), "-p", "Lunder", "--channels", "5"});
    // Channel 5 is a valid number that this four-channel file lacks, so the code is 3. A value
    // that is no number, or too many of them, is a usage error with code 2.
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("has 4 channels"), std::string::npos) << run.err;
}

struct BadCase {
    const char* what;
    std::vector<std::string> args;  // IN is "@in", OUT "@out", the folder "@dir"
    int code;
    const char* message;
};

// Each bad input gets one line on stderr, its exit code and no file, not even a temporary one.
TEST(CliRender, BadInputsFailCleanly) {
    // The codes go by what is at fault: 2 the command line, settings included, 3 an input file,
    // the side-chain's too, 4 the output, 5 the plug-in. A setting the loaded plug-in doesn't know
    // still counts as 2.
    const BadCase cases[] = {
        {"missing input", {"render", "@dir/none.wav", "@out", "-p", "Lunder"}, 3, "No such file or directory"},
        {"input is a folder", {"render", "@dir", "@out", "-p", "Lunder"}, 3, "it is a directory"},
        {"input is not audio", {"render", "@dir/notes.txt", "@out", "-p", "Lunder"}, 3, "is not an audio file"},
        {"empty input", {"render", "@dir/empty.wav", "@out", "-p", "Lunder"}, 3, "is not an audio file"},
        {"output folder missing", {"render", "@in", "@dir/no/such/out.wav", "-p", "Lunder"}, 4, "No such file or directory"},
        {"output is a folder", {"render", "@in", "@dir", "-p", "Lunder"}, 4, "it is a directory"},
        {"plug-in not found", {"render", "@in", "@out", "-p", "Nonesuch"}, 5, "no plug-in named 'Nonesuch'"},
        {"plug-in path missing", {"render", "@in", "@out", "-p", "@dir/none.so"}, 5, "no such file"},
        {"plug-in does not load", {"render", "@in", "@out", "-p", "@dir/Broken.so"}, 5, "Broken.so"},
        {"unknown parameter", {"render", "@in", "@out", "-p", "Ombrel", "-s", "Width=0.5"}, 2,
         "Ombrel has no parameter 'Width'; its parameters are 'Mid' (#0), 'Side' (#1), 'Balance' (#2), 'Swap Left/Right' (#3)"},
        {"value not a number", {"render", "@in", "@out", "-p", "Ombrel", "-s", "Mid=loud"}, 2, "'Mid' does not show 'loud'; 'Mid' shows "},
        {"value empty", {"render", "@in", "@out", "-p", "Ombrel", "-s", "Mid="}, 2, "no value given for 'Mid'"},
        {"value not finite", {"render", "@in", "@out", "-p", "Ombrel", "-s", "Mid=nan"}, 2, "'Mid' does not show 'nan'"},
        {"value beyond 1", {"render", "@in", "@out", "-p", "Ombrel", "-s", "Mid=1.5"}, 2, "raw values of 'Mid' lie from 0 to 1; to set what it shows, write the unit (1.5dB)"},
        {"index beyond the table", {"render", "@in", "@out", "-p", "Ombrel", "-s", "#4=0.5"}, 2, "parameters #0 to #3"},
        {"no equals sign", {"render", "@in", "@out", "-p", "Ombrel", "-s", "Mid"}, 2, "expected NAME=VALUE"},
        {"plug-in without parameters", {"render", "@in", "@out", "-p", "Lunder", "-s", "Mid=0.5"}, 2, "Lunder has no parameters"},
        {"set before plug-in", {"render", "@in", "@out", "-s", "Mid=0.5", "-p", "Ombrel"}, 2, "comes before any --plugin"},
        {"no plug-in", {"render", "@in", "@out"}, 2, "no plug-in given"},
        {"one file only", {"render", "@in", "-p", "Lunder"}, 2, "expected IN and OUT"},
        {"unknown option", {"render", "@in", "@out", "-p", "Lunder", "--loud"}, 2, "unknown option --loud"},
        {"option without value", {"render", "@in", "@out", "-p"}, 2, "-p needs a value"},
        {"block size zero", {"render", "@in", "@out", "-p", "Lunder", "--block-size", "0"}, 2, "from 1 to 65536"},
        {"block size not a number", {"render", "@in", "@out", "-p", "Lunder", "--block-size", "big"}, 2, "not a whole number"},
        {"bits unknown", {"render", "@in", "@out", "-p", "Lunder", "--bits", "12"}, 2, "use 8, 16, 24, 32, float or double"},
        {"format unknown", {"render", "@in", "@out", "-p", "Lunder", "--format", "tape"}, 2, "unknown format"},
        {"bits the format cannot hold", {"render", "@in", "@out", "-p", "Lunder", "--format", "flac", "--bits", "float"}, 2,
         "FLAC files cannot hold 32-bit float samples"},
        {"bits of a lossy format", {"render", "@in", "@out", "-p", "Lunder", "--format", "ogg", "--bits", "16"}, 2, "lossy"},
        {"side-chain without a side-chain plug-in", {"render", "@in", "@out", "-p", "Lunder", "--sidechain", "@in"}, 2,
         "no plug-in of the chain has side-chain inputs"},
        {"side-chain missing", {"render", "@in", "@out", "-p", "Lunder", "--sidechain", "@dir/none.wav"}, 3,
         "cannot open side-chain"},
        {"channels not a number", {"render", "@in", "@out", "-p", "Lunder", "--channels", "left"}, 2, "not a whole number"},
        {"three channels picked", {"render", "@in", "@out", "-p", "Lunder", "--channels", "1,2,1"}, 2, "one or two channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so that a file left behind is blamed on the case that left
        // it.
        Scratch dir;
        writeAudio(dir.path("in.wav"), testSignal(1000, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
        { std::FILE* f = std::fopen(dir.path("notes.txt").c_str(), "w"); std::fputs("RIFF? not really\n", f); std::fclose(f); }
        { std::FILE* f = std::fopen(dir.path("empty.wav").c_str(), "w"); std::fclose(f); }
        { std::FILE* f = std::fopen(dir.path("Broken.so").c_str(), "w"); std::fputs("this is no shared library, though it is long enough to be read as one\n", f); std::fclose(f); }
        // Listed after the fixtures are written and before the command runs, so any name added or
        // removed afterwards is the command's doing.
        const std::vector<std::string> before = dir.entries();
        std::vector<std::string> args;
        for (std::string a : c.args) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"@in", dir.path("in.wav")},
                                             {"@out", dir.path("out.wav")}, {"@dir", dir.path("")}}) {
                // A placeholder is replaced only at the start of an argument, and the rest is
                // kept: "@dir/none.wav" becomes the folder followed by /none.wav. One inside an
                // argument, as in --sidechain=@in, would be passed on as it stands.
                if (a.rfind(key, 0) == 0) a = value + a.substr(key.size());
            }
            // Makes a bare "@dir" name the folder itself, without a trailing slash.
            if (!a.empty() && a.back() == '/') a.pop_back();
            args.push_back(a);
        }
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Exactly one newline means one line: neither a usage text nor a second message may
        // follow.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(run.err.rfind("veskar render: ", 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.entries(), before) << "left behind by " << c.what;
    }
}

TEST(CliRender, LoaderReasonIsReported) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), testSignal(100, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    { std::FILE* f = std::fopen(dir.path("Broken.so").c_str(), "w"); std::fputs("this is no shared library, though it is long enough to be read as one\n", f); std::fclose(f); }
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", dir.path("Broken.so")});
    EXPECT_EQ(run.code, 5);
    // dlopen's own words follow the path.
    EXPECT_NE(run.err.find("cannot load " + dir.path("Broken.so") + ": "), std::string::npos) << run.err;
    // Both wordings of the glibc loader are accepted: it reports a file shorter than an ELF header
    // differently from one whose first bytes aren't ELF.
    EXPECT_TRUE(run.err.find("invalid ELF header") != std::string::npos || run.err.find("file too short") != std::string::npos)
        << run.err;
}

TEST(CliRender, PluginsFoundByNameAlongTheSearchPath) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), testSignal(100, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    std::filesystem::create_directories(dir.path("vst/collection"));
    // The copy gets a name of its own, so the lookup has to go by the file's name and can't
    // succeed by finding Lunder elsewhere.
    std::filesystem::copy_file(std::string(VESKAR_PLUGIN_DIR) + "/Lunder.so", dir.path("vst/collection/MyCoder.so"));
    // A sub-folder of a --plugin-path folder, and a name that ignores case.
    CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-q", "--plugin-path", dir.path("vst"), "-p", "mycoder"});
    EXPECT_EQ(run.code, 0) << run.err;
    // VST_PATH too.
    ::setenv("VST_PATH", (dir.path("nothing") + ":" + dir.path("vst/collection")).c_str(), 1);
    // The child finds the folder through VST_PATH alone. The first entry doesn't exist and has to
    // be skipped, and the name may carry its .so. The variable is unset right after the run so
    // that the later runs don't see it.
    run = runCli({"render", dir.path("in.wav"), dir.path("out2.wav"), "-q", "-p", "MyCoder.so"});
    ::unsetenv("VST_PATH");
    EXPECT_EQ(run.code, 0) << run.err;
    // Not found: the message names the folders searched.
    run = runCli({"render", dir.path("in.wav"), dir.path("out3.wav"), "--plugin-path", dir.path("vst"), "-p", "Absent"});
    EXPECT_EQ(run.code, 5);
    // The comma shows that the list goes on after the given folder: --plugin-path adds to the
    // standard folders, such as /usr/lib/vst, and doesn't replace them.
    EXPECT_NE(run.err.find(dir.path("vst") + ", "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/usr/lib/vst"), std::string::npos) << run.err;
}

TEST(CliRender, ProgressOnlyOnATerminal) {
    Scratch dir;
    // 88200 frames at 44100 Hz are two seconds, the 0:02.0 that the progress line has to end on.
    writeAudio(dir.path("in.wav"), testSignal(88200, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::vector<std::string> args = {"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Lunder"};

    CliRun run = runCli(args);  // stderr on a file
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("chain"), std::string::npos);

    run = runCliOnTerminal(args);
    ASSERT_EQ(run.code, 0) << run.err;
    // The carriage return is what lets the progress line be redrawn in place.
    EXPECT_NE(run.err.find('\r'), std::string::npos) << run.err;
    // However quickly the render ends, the final state has to be drawn, not just the updates along
    // the way.
    EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("0:02.0 / 0:02.0"), std::string::npos) << run.err;  // position and length
    EXPECT_NE(run.err.find("x  "), std::string::npos) << run.err;              // speed
    EXPECT_NE(run.err.find(" left"), std::string::npos) << run.err;            // time left
    EXPECT_NE(run.out.find("chain"), std::string::npos);

    std::vector<std::string> quiet = args;
    quiet.push_back("--quiet");
    run = runCliOnTerminal(quiet);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
}

// A render stopped by a signal exits with 130 and leaves neither the output nor its
// temporary file.
TEST(CliRender, InterruptLeavesNothingBehind) {
    Scratch dir;
    // Forty seconds at a block size of 1 make 1,764,000 blocks, which keeps the render busy long
    // enough for the signal to arrive while it is still writing.
    writeAudio(dir.path("in.wav"), testSignal(44100 * 40, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    std::vector<std::string> args = {VESKAR_CLI, "render", dir.path("in.wav"), dir.path("out.wav"), "-q",
                                     "-p", "Lunder", "--block-size", "1"};
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    // Spawned directly because the test needs the process id while the render is still running.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        // The render writes to a hidden file beside the output, whose name starts with the
        // output's. Its appearance shows that there is something to clean up; a signal sent
        // earlier would prove nothing.
        for (const auto& e : dir.entries()) started = started || e.rfind(".out.wav.veskar-", 0) == 0;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started) << "the render never started writing";
    ::kill(pid, SIGINT);
    int status = 0;
    // The folder may be listed only once the process has ended, since until then the temporary
    // file may still be there.
    waitpid(pid, &status, 0);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(exitCode(status), 130);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
}

struct HelpCase {
    std::vector<std::string> args;
    int code;
    // Help that was asked for goes to standard output with code 0; a usage error goes to stderr
    // with code 2.
    bool onStdout;
    const char* text;
};

TEST(CliRender, HelpAndUsage) {
    const HelpCase cases[] = {
        {{"--help"}, 0, true, "render    renders an audio file"},
        {{"-h"}, 0, true, "Exit codes: 0 done"},
        {{"render", "--help"}, 0, true, "--no-latency-compensation"},
        {{"render", "-h"}, 0, true, "4 output cannot be written; 5 plug-in not found"},
        {{"help", "render"}, 0, true, "usage: veskar render IN OUT"},
        {{"demo", "--help"}, 0, true, "usage: veskar demo [DIR]"},
        {{"help", "demo"}, 0, true, "mastering chain"},
        {{"info", "--help"}, 0, true, "usage: veskar info"},
        {{}, 2, false, "no command given"},
        {{"frobnicate"}, 2, false, "unknown command 'frobnicate'"},
        {{"demo", "--loud"}, 2, false, "unknown option --loud"},
    };
    for (const auto& c : cases) {
        // The empty command line is a case of its own, and front() must not be called on an empty
        // vector.
        SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE((c.onStdout ? run.out : run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

TEST(CliInfo, TakesAPluginByName) {
    // The lower-case name has to find Ombrel without a path; the parameter's name in the output
    // shows that it was loaded.
    const CliRun run = runCli({"info", "ombrel"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Swap Left/Right"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace veskar::clitest
