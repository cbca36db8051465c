// `veskar demo` through the built binary: its own signal, a file per plug-in that is built,
// notes for the others, and outputs that do what the table says they do.
#include <map>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

// The input must be four of these long, 4 × 88200 = 352800 frames; bars are counted from 0, so bar
// 1 starts at frame 88200.
constexpr std::size_t kBar = 88200;  // two seconds at 44.1 kHz

// Averages the channels' mean squares, not their decibel values, hence the factor 10 rather than
// 20: two channels of RMS 0.1 give 10 log10(0.02 / 2) = −20 dB.
double barRmsDb(const Audio& a, int bar) {
    double s = 0.0;
    for (const auto& ch : a.ch) {
        const double r = rmsOf(ch, static_cast<std::size_t>(bar) * kBar, static_cast<std::size_t>(bar + 1) * kBar);
        s += r * r;
    }
    return 10.0 * std::log10(s / static_cast<double>(a.ch.size()));
}

// Takes the louder channel instead of an average, since a ceiling has to hold on each channel by
// itself.
float peak(const Audio& a) {
    float p = 0.0f;
    for (const auto& ch : a.ch) p = std::max(p, peakOf(ch));
    return p;
}

// A render and the plug-ins it needs; one missing plug-in is enough for the file to be skipped.
struct Expected {
    const char* file;
    std::vector<const char*> plugins;
};

TEST(CliDemo, RendersEveryPluginThatIsBuilt) {
    Scratch dir;
    const std::string folder = dir.path("demo");
    // Run without --quiet, because the checks below look for notes and summary rows in the output.
    const CliRun run = runCli({"demo", folder});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // The signal: eight seconds, quiet and loud bars in turn, peaking at −1 dBFS.
    const Audio in = readAudio(folder + "/input.wav");
    EXPECT_EQ(in.rate, 44100);
    EXPECT_EQ(in.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // Fatal checks: the code below indexes channel 1 and measures up to the end of bar 3.
    ASSERT_EQ(in.ch.size(), 2u);
    ASSERT_EQ(in.frames(), 4 * kBar);
    EXPECT_NEAR(peak(in), 0.891251f, 1e-4);
    for (int quiet : {0, 2}) {
        for (int loud : {1, 3}) EXPECT_GT(barRmsDb(in, loud) - barRmsDb(in, quiet), 15.0) << quiet << " " << loud;
    }
    EXPECT_EQ(readAudio(folder + "/kick.wav").ch.size(), 1u);

    // The order within a list matters: missing names are joined in it, so without Quillet and
    // Brenmar the note must read "mastering.wav skipped: Quillet, Brenmar not found".
    const Expected files[] = {
        {"lunder.wav", {"Lunder"}},           {"ombrel.wav", {"Lunder", "Ombrel"}},
        {"sorvel.wav", {"Sorvel"}},           {"quillet.wav", {"Quillet"}},
        {"brenmar.wav", {"Brenmar"}},         {"tavisk.wav", {"Tavisk"}},
        {"kestrin.wav", {"Kestrin"}},         {"morvaine.wav", {"Morvaine"}},
        {"morvaine-ducking.wav", {"Morvaine"}}, {"mastering.wav", {"Quillet", "Morvaine", "Brenmar"}},
    };
    // Holds only the files that were rendered. Test with count() before indexing, as operator[]
    // would insert an empty entry for a skipped file.
    std::map<std::string, Audio> out;
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        std::string missing;
        for (const char* p : f.plugins) {
            if (!pluginBuilt(p)) missing += (missing.empty() ? "" : ", ") + std::string(p);
        }
        const std::string path = folder + "/" + f.file;
        if (!missing.empty()) {
            EXPECT_FALSE(fs::exists(path));
            EXPECT_NE(run.out.find(std::string("note: ") + f.file + " skipped: " + missing + " not found"), std::string::npos)
                << run.out;
            continue;
        }
        const Audio o = readAudio(path);
        EXPECT_EQ(o.format, in.format);
        EXPECT_EQ(o.rate, in.rate);
        EXPECT_EQ(o.frames(), in.frames());
        // The two leading spaces keep a "note: " line, which has one space before the name, from
        // matching.
        EXPECT_NE(run.out.find(std::string("  ") + f.file + " "), std::string::npos) << run.out;
        out[f.file] = o;
    }

    // What the table says each one does.
    const double lsb = 1.0 / 8388608.0;
    if (out.count("lunder.wav")) {
        const Audio& o = out["lunder.wav"];
        // Samples every 97th frame; the left output must be the mean of both inputs to within two
        // 24-bit steps.
        for (std::size_t i = 0; i < o.frames(); i += 97) {
            ASSERT_NEAR(o.ch[0][i], (in.ch[0][i] + in.ch[1][i]) * 0.5, 2 * lsb);
        }
    }
    if (out.count("ombrel.wav")) {  // the side 4 dB up
        const Audio& o = out["ombrel.wav"];
        double sIn = 0.0, sOut = 0.0;
        // Right minus left cancels what the channels share, so the RMS ratio measures the side
        // alone: 4 dB is a factor of about 1.585.
        for (std::size_t i = 0; i < o.frames(); ++i) {
            sIn += std::pow(in.ch[1][i] - in.ch[0][i], 2);
            sOut += std::pow(o.ch[1][i] - o.ch[0][i], 2);
        }
        EXPECT_NEAR(std::sqrt(sOut / sIn), familyGain(4.0), 0.005);
    }
    if (out.count("sorvel.wav")) {  // loud bars down, quiet ones as they were
        const Audio& o = out["sorvel.wav"];
        for (int bar : {1, 3}) EXPECT_LT(barRmsDb(o, bar), barRmsDb(in, bar) - 4.0) << bar;
        for (int bar : {0, 2}) EXPECT_NEAR(barRmsDb(o, bar), barRmsDb(in, bar), 0.5) << bar;
    }
    // The ceilings from the raw values the demo sets: 6 × raw − 6 dB (Tavisk's applies twice).
    const std::pair<const char*, double> ceilings[] = {
        {"brenmar.wav", familyGain(0.91667 * 6 - 6)},
        {"tavisk.wav", familyGain(0.91667 * 6 - 6) * familyGain(0.91667 * 6 - 6)},
        {"kestrin.wav", familyGain(0.83333 * 6 - 6)},
        {"mastering.wav", familyGain(0.95 * 6 - 6)},
    };
    // The peak must also come close to the ceiling, so an output that is merely too quiet fails.
    // For brenmar.wav, 0.91667 × 6 − 6 is about −0.5 dB, or 0.944, and the peak has to lie above
    // 0.934. The extra lsb allows for rounding to 24 bits.
    for (const auto& [file, ceiling] : ceilings) {
        if (!out.count(file)) continue;
        SCOPED_TRACE(file);
        EXPECT_LE(peak(out[file]), ceiling * (1 + 1e-6) + lsb);
        EXPECT_GT(peak(out[file]), ceiling - 0.01);
        for (int bar : {0, 2}) EXPECT_GT(barRmsDb(out[file], bar), barRmsDb(in, bar) + 3.0) << "quiet bar " << bar;
    }
    for (const char* file : {"morvaine.wav", "morvaine-ducking.wav"}) {
        if (out.count(file)) {
            EXPECT_LT(barRmsDb(out[file], 1), barRmsDb(in, 1) - 3.0) << file;
        }
    }
    EXPECT_NE(run.out.find("max GR"), std::string::npos);
    EXPECT_NE(run.out.find("Listen to the files in " + folder), std::string::npos);
}

// A regular file stands where the parent folder should be, so creation fails even for root, which
// a permission-based setup would not ensure.
TEST(CliDemo, FolderThatCannotBeMade) {
    Scratch dir;
    { std::FILE* f = std::fopen(dir.path("file").c_str(), "w"); std::fclose(f); }
    const CliRun run = runCli({"demo", dir.path("file") + "/demo"});
    EXPECT_EQ(run.code, 4);
    EXPECT_NE(run.err.find("cannot make folder"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace veskar::clitest
