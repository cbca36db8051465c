// `veskar render -s NAME=VALUE` by what the plug-in shows, read back through the JSON summary:
// every kind of parameter of the family, Quillet's shared names, a third-party plug-in, and
// values no raw value reaches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

using nlohmann::json;

// The path is both the -p argument and the mark by which the table loops know the rows that need
// this file. A row naming it is passed over when the file is not installed, so the tests still
// pass without it.
constexpr const char* kThirdParty = "/usr/lib/vst/3BandEQ-vst.so";  // Debian's dpf-plugins-vst

// Both channels carry the same sine with a peak of 0.25. At 0.05 radians a frame, one cycle takes
// about 126 frames, so 2205 frames hold some 17 cycles. The tests only need something to render
// and never look at the resulting samples.
Audio shortSine() {
    Audio a = makeAudio(2, 2205);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        a.ch[0][i] = a.ch[1][i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    }
    return a;
}

struct Setting {
    const char* what;
    std::string plugin;
    std::string set;      // the --set argument
    std::string display;  // what the plug-in shows afterwards
    double raw;           // what the plug-in reads back (within float rounding), or NaN: not checked
};

TEST(CliUnits, SetsEveryKindOfParameterByWhatItShows) {
    const double any = std::nan("");
    // Displays are compared as exact text, so the number of decimals matters. Two rows can be
    // checked by hand: Threshold at raw 0.5 gives 90 × 0.5^(1/4) − 90 = -14.3193, and Low=-6dB on
    // a -24 to 24 dB range gives (-6 + 24) / 48 = 0.375. The typographic minus is a literal of its
    // own because a hex escape would swallow the digits of "20" that follow it.
    const Setting cases[] = {
        {"decibels", "Sorvel", "Threshold=-20dB", "-20.0000", any},
        {"decibels with a space and a typographic minus", "Sorvel", "Threshold=\xE2\x88\x92" "20 dB", "-20.0000", any},
        {"a plus sign", "Morvaine", "Gain=+6dB", "6.000000", any},
        {"milliseconds", "Morvaine", "Attack=10ms", "10.00000", any},
        {"seconds for a parameter in milliseconds", "Sorvel", "Release=0.5s", "500.0000", any},
        {"negative milliseconds", "Morvaine", "Attack Start=-5ms", "-5.00000", any},
        {"a ratio", "Sorvel", "Ratio=4:1", "4.000000", 0.5625},
        {"hertz", "Morvaine", "High-Pass=30Hz", "30.00000", any},
        {"kilohertz for a parameter in hertz", "Morvaine", "Low-Pass=5kHz", "5000.000", any},
        {"octaves", "Morvaine", "Width=2oct", "2.000000", any},
        {"per cent", "Morvaine", "Smoothen Envelope=25%", "25.00000", 0.25},
        {"a word of a switch, in any case", "Morvaine", "Feed=side", "SIDE", 1.0},
        {"the middle word of a switch", "Morvaine", "Feed=FBQ", "FBQ", 0.5},
        {"a word that only raw 1 shows", "Morvaine", "Attack Shape=LIN", "LIN", 1.0},
        {"a word with its label", "Morvaine", "Envelope Detector=LIMIT Mode", "LIMIT", 1.0},
        {"a word inside a numeric range", "Morvaine", "Gain=OFF", "OFF", 0.5},
        {"a word at the end of a numeric range", "Morvaine", "Dry Mix=-oo", "-oo", 0.0},
        {"a word at raw 1 of a numeric range", "Morvaine", "Low-Pass=OFF", "OFF", 1.0},
        {"a switch any raw value above 0 turns on", "Sorvel", "Make-Up=ON", "ON", 1.0},
        {"a yes/no switch", "Ombrel", "Swap Left/Right=YES", "YES", 1.0},
        {"the n-th of a shared name", "Quillet", "Gain:4=+6dB", "6.000000", 0.75},
        {"a decorated name without its dashes", "Quillet", "Highpass=30Hz", "30.00000", any},
        {"a shared decorated name", "Quillet", "Peaking:3=1kHz", "1000.000", any},
        {"a bare number stays a raw value", "Sorvel", "Threshold=0.5", "-14.3193", 0.5},
        {"a third-party plug-in's decibels", kThirdParty, "Low=-6dB", "-6.000000", 0.375},
        {"a third-party plug-in's hertz", kThirdParty, "Low-Mid Freq=300Hz", "300.000000", 0.3},
    };
    for (const Setting& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.plugin == kThirdParty && !fs::exists(kThirdParty)) {
            std::printf("skipped: %s (install dpf-plugins-vst)\n", c.what);
            continue;
        }
        Scratch dir;
        writeAudio(dir.path("in.wav"), shortSine());
        const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", c.plugin, "-s", c.set, "--json", "-"});
        // A failed assertion leaves the whole test, not just this row, so the later rows do not
        // run. It also keeps the JSON parser away from the output of a failed render.
        ASSERT_EQ(run.code, 0) << run.err;
        const json summary = json::parse(run.out);
        // One -p and one -s make the setting under test the first parameter of the first stage.
        // The lookups are on a const object, which inserts nothing, so the keys must be there.
        const json& p = summary["stages"][0]["parameters"][0];
        EXPECT_EQ(p["display"], c.display) << p.dump();
        // The request is echoed as typed, from behind the first '=': "Feed=side" gives "side" here
        // although the display reads "SIDE".
        EXPECT_EQ(p["request"], c.set.substr(c.set.find('=') + 1));
        // NaN equals nothing, itself included, so the rows without a raw value have to be found
        // with isnan.
        if (!std::isnan(c.raw)) {
            EXPECT_NEAR(p["raw"].get<double>(), c.raw, 1e-6) << p.dump();
        }
    }
}

TEST(CliUnits, NumbersLandOnTheMiddleOfWhatShowsThem) {
    // -20 dB shows for a run of raw values; the one chosen lies inside it, with room on both sides.
    Scratch dir;
    writeAudio(dir.path("in.wav"), shortSine());
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Sorvel", "-s", "Threshold=-20dB", "--json", "-"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto raw = static_cast<float>(json::parse(run.out)["stages"][0]["parameters"][0]["raw"].get<double>());
    // Threshold dB = 90 × raw^(1/4) − 90: exactly −20 dB at raw (7/9)^4.
    EXPECT_NEAR(raw, std::pow(7.0 / 9.0, 4.0), 2e-6);
}

TEST(CliUnits, RefusesValuesNoRawValueReaches) {
    // The message column holds only the part that differs between rows; the check below puts the
    // command and the --set argument in front of it.
    const struct {
        const char* what;
        std::string plugin;
        std::string set;
        std::string message;
    } cases[] = {
        {"below the range", "Sorvel", "Threshold=-100dB", "out of reach; 'Threshold' shows -90 dB to -0.1 dB"},
        {"above the range", "Quillet", "Gain:2=+30dB", "out of reach; 'Gain:2' shows -24 dB to 24 dB and 'OFF'"},
        {"between a word and the numbers", "Morvaine", "High-Pass=1Hz", "out of reach; 'High-Pass' shows 5 Hz to 22040 Hz and 'OFF'"},
        {"another unit", "Morvaine", "Attack=10Hz", "'Attack' shows ms, not Hz"},
        {"a word the switch does not show", "Morvaine", "Feed=KEY", "'Feed' does not show 'KEY'; 'Feed' shows 'FF', 'FBQ', 'SIDE'"},
        {"a raw value beyond 1", "Sorvel", "Threshold=-20", "raw values of 'Threshold' lie from 0 to 1; to set what it shows, write the unit (-20dB)"},
        {"a third-party plug-in's range", kThirdParty, "Low=-30dB", "out of reach; 'Low' shows -24 dB to 24 dB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.plugin == kThirdParty && !fs::exists(kThirdParty)) continue;
        Scratch dir;
        writeAudio(dir.path("in.wav"), shortSine());
        const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", c.plugin, "-s", c.set});
        EXPECT_EQ(run.code, 2);
        // The whole of stderr is compared, so an extra line or a missing newline fails too.
        EXPECT_EQ(run.err, "veskar render: --set " + c.set + ": " + c.message + "\n");
        // A refused value must not leave an output file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(dir.path("out.wav")));
    }
}

}  // namespace
}  // namespace veskar::clitest
