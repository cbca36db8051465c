// Loudness and true peak in veskar's summary against signals whose loudness is known.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;

/** A sine of `peak` (linear) at `freq`, starting at `phase`, in every channel. */
Audio sine(int channels, int rate, double seconds, double freq, double peak, double phase = 0.0) {
    Audio a = makeAudio(channels, static_cast<std::size_t>(seconds * rate), rate);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        const auto v = static_cast<float>(peak * std::sin(2.0 * kPi * freq * static_cast<double>(i) / rate + phase));
        for (auto& c : a.ch) c[i] = v;
    }
    return a;
}

json summaryOf(const Audio& in, const std::vector<std::string>& chain) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), in);
    std::vector<std::string> args = {"render", dir.path("in.wav"), dir.path("out.wav"), "--json", "-"};
    args.insert(args.end(), chain.begin(), chain.end());
    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return json::parse(run.out, nullptr, false);
}

TEST(CliLoudness, SinesOfKnownLoudness) {
    const double minus20 = std::pow(10.0, -20.0 / 20.0);
    const struct {
        const char* what;
        Audio in;
        double lufs;
    } cases[] = {
        // The loudness standard's reference: a stereo 997 Hz sine of peak -20 dBFS is -20 LUFS.
        {"stereo 997 Hz at -20 dBFS, 48 kHz", sine(2, 48000, 5.0, 997.0, minus20), -20.0},
        {"stereo 997 Hz at -20 dBFS, 44.1 kHz", sine(2, 44100, 5.0, 997.0, minus20), -20.0},
        // A mono file counts as both channels of a stereo one.
        {"mono 997 Hz at -20 dBFS", sine(1, 48000, 5.0, 997.0, minus20), -20.0},
        {"stereo 997 Hz at -30 dBFS", sine(2, 48000, 5.0, 997.0, minus20 / std::sqrt(10.0)), -30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json s = summaryOf(c.in, {"-p", "Lunder", "-p", "Ombrel"});
        const json& lv = s["input"]["levels"];
        EXPECT_NEAR(lv["integrated_lufs"].get<double>(), c.lufs, 0.05) << lv.dump();
        EXPECT_NEAR(lv["loudness_range_lu"].get<double>(), 0.0, 0.1) << "a steady tone has no loudness range";
        // Lunder then Ombrel at its defaults give the input back.
        EXPECT_NEAR(s["output"]["levels"]["integrated_lufs"].get<double>(), c.lufs, 0.05);
    }
}

TEST(CliLoudness, EachStageIsMeasuredOnItsOwnOutput) {
    // Ombrel's Mid at +6 dB makes a centred sine 6 dB louder; Lunder's output (mid and silence)
    // is 3 dB quieter than its stereo input.
    const json s = summaryOf(sine(2, 48000, 5.0, 997.0, 0.1), {"-p", "Lunder", "-p", "Ombrel", "-s", "Mid=+6dB"});
    const double in = s["input"]["levels"]["integrated_lufs"].get<double>();
    const json& stages = s["stages"];
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_NEAR(stages[0]["output"]["integrated_lufs"].get<double>(), in - 3.01, 0.05);
    EXPECT_EQ(stages[1]["input"], stages[0]["output"]);
    EXPECT_NEAR(stages[1]["output"]["integrated_lufs"].get<double>(), in + 6.0, 0.05);
    EXPECT_EQ(s["chain"]["output"], stages[1]["output"]);
}

TEST(CliLoudness, TruePeakBetweenTheSamples) {
    const struct {
        const char* what;
        Audio in;
        double samplePeakDb, truePeakDb;
    } cases[] = {
        // A quarter of the rate at 45°: every sample misses the crests by 3 dB.
        {"samples miss the crests", sine(2, 48000, 1.0, 12000.0, 0.5, kPi / 4.0), -9.03, -6.02},
        // A slow sine has samples on its crests.
        {"samples on the crests", sine(2, 48000, 1.0, 100.0, 0.5), -6.02, -6.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json lv = summaryOf(c.in, {"-p", "Lunder", "-p", "Ombrel"})["input"]["levels"];
        EXPECT_NEAR(lv["sample_peak_dbfs"].get<double>(), c.samplePeakDb, 0.01);
        EXPECT_NEAR(lv["true_peak_dbtp"].get<double>(), c.truePeakDb, 0.3);
        EXPECT_GE(lv["true_peak_dbtp"].get<double>(), lv["sample_peak_dbfs"].get<double>() - 0.01);
    }
}

TEST(CliLoudness, SilenceAndShortFilesHaveNoFigures) {
    const struct {
        const char* what;
        Audio in;
        bool lufs, range;
    } cases[] = {
        {"silence", makeAudio(2, 48000 * 4, 48000), false, false},
        {"shorter than the loudness range's window", sine(2, 48000, 1.0, 997.0, 0.1), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json lv = summaryOf(c.in, {"-p", "Lunder"})["input"]["levels"];
        EXPECT_EQ(lv["integrated_lufs"].is_number(), c.lufs) << lv.dump();
        EXPECT_EQ(lv["loudness_range_lu"].is_number(), c.range) << lv.dump();
    }
}

}  // namespace
}  // namespace veskar::clitest
