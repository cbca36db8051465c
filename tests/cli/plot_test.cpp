// `veskar plot` through the built binary: pictures that decode at the size asked for, the kind
// chosen by measurement, and measured curves that agree with what the plug-ins display.
#include <nlohmann/json.hpp>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

using nlohmann::json;

uint32_t bigEndian32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

struct Size {
    int width = 0, height = 0;
};

/** Width and height of a PNG: the signature, the header chunk first and the end chunk last. */
Size pngSize(const std::string& bytes) {
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 45 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {};
    if (bytes.compare(bytes.size() - 8, 4, "IEND") != 0) return {};
    return {static_cast<int>(bigEndian32(bytes, 16)), static_cast<int>(bigEndian32(bytes, 20))};
}

/** The value of attribute `name` in `tag`, or empty. */
std::string attribute(const std::string& tag, const std::string& name) {
    const auto at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
}

/** Width and height of an SVG: the root element's viewBox, its width and height in points agreeing. */
Size svgSize(const std::string& text) {
    const auto open = text.find("<svg ");
    if (open == std::string::npos || text.find("</svg>") == std::string::npos) return {};
    const std::string root = text.substr(open, text.find('>', open) - open);
    const std::string width = attribute(root, "width"), height = attribute(root, "height");
    int w = 0, h = 0;
    if (std::sscanf(attribute(root, "viewBox").c_str(), "0 0 %d %d", &w, &h) != 2) return {};
    if (width != std::to_string(w) + "pt" || height != std::to_string(h) + "pt") return {};
    return {w, h};
}

Size pictureSize(const std::string& path) {
    const std::string bytes = fileBytes(path);
    return path.substr(path.size() - 4) == ".svg" ? svgSize(bytes) : pngSize(bytes);
}

/** Runs veskar plot with --data on standard output and returns the measured curves. */
json plotData(std::vector<std::string> args, const std::string& picture) {
    args.insert(args.begin(), "plot");
    args.insert(args.end(), {picture, "--data", "-"});
    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A failed run gives a kind no test expects, so that each stops at its first check.
    return run.code == 0 ? json::parse(run.out) : json{{"kind", "failed"}};
}

/** The number a setting line shows after NAME, e.g. 1033.785 from "Peaking:3 1033.785 Hz". */
double shownValue(const json& data, const std::string& name) {
    for (const auto& line : data["settings"]) {
        const std::string s = line.get<std::string>();
        const auto at = s.find(name + " ");
        if (at != std::string::npos) return std::stod(s.substr(at + name.size() + 1));
    }
    ADD_FAILURE() << "no setting " << name << " in " << data["settings"].dump();
    return 0.0;
}

double familyDbAs20Log10(double db) { return 20.0 * std::log10(familyGain(db)); }

struct PictureCase {
    std::vector<std::string> args;  // plug-ins and settings
    const char* file;
    std::vector<std::string> options;
    Size size;
    const char* kind;  // as measured
};

TEST(CliPlot, PicturesDecodeAtTheSizeAskedForAndTheKindIsMeasured) {
    Scratch dir;
    const PictureCase cases[] = {
        {{"Quillet", "-s", "Gain:4=1"}, "quillet.png", {}, {900, 600}, "response"},
        {{"Quillet", "-s", "Gain:4=1"}, "quillet.svg", {"--size", "640x480"}, {640, 480}, "response"},
        {{"Lunder"}, "lunder.png", {"--size=1200x400"}, {1200, 400}, "response"},
        // A compressor at 1:1 does nothing level-dependent: the measurement says so.
        {{"Sorvel"}, "sorvel-unity.png", {}, {900, 600}, "response"},
        {{"Sorvel", "-s", "Ratio=0.5625", "-s", "Threshold=0.45706"}, "sorvel.svg", {}, {900, 600}, "dynamics"},
        // Default settings: nothing happens up to full scale, the ceiling holds above it.
        {{"Tavisk"}, "tavisk.png", {"--size", "800x800"}, {800, 800}, "dynamics"},
        {{"Brenmar", "-s", "Threshold=0.5"}, "brenmar.png", {"--rate", "48000"}, {900, 600}, "dynamics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"plot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir.path(c.file));
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find(std::string(c.kind) + " picture "), std::string::npos) << run.out;
        const Size size = pictureSize(dir.path(c.file));
        EXPECT_EQ(size.width, c.size.width);
        EXPECT_EQ(size.height, c.size.height);
    }
    // Nothing but the pictures is left behind.
    EXPECT_EQ(dir.entries().size(), std::size(cases));
}

TEST(CliPlot, SettingsThatSoundDifferentDrawDifferentPictures) {
    Scratch dir;
    const std::vector<std::vector<std::string>> pairs[] = {
        {{"Quillet", "-s", "Gain:4=1"}, {"Quillet", "-s", "Gain:4=0.8"}},
        {{"Kestrin", "-s", "Threshold=0.7"}, {"Kestrin", "-s", "Threshold=0.5"}},
    };
    for (const auto& pair : pairs) {
        std::vector<std::string> pictures;
        for (const auto& settings : pair) {
            std::vector<std::string> args = {"plot"};
            args.insert(args.end(), settings.begin(), settings.end());
            pictures.push_back(dir.path(settings.back() + ".png"));
            args.push_back(pictures.back());
            ASSERT_EQ(runCli(args).code, 0);
        }
        SCOPED_TRACE(pair.front().front());
        EXPECT_TRUE(fileBytes(pictures[0]) != fileBytes(pictures[1])) << "the pictures are the same";
        // The same settings draw the same picture.
        std::vector<std::string> again = {"plot"};
        again.insert(again.end(), pair[0].begin(), pair[0].end());
        again.push_back(dir.path("again.png"));
        ASSERT_EQ(runCli(again).code, 0);
        EXPECT_TRUE(fileBytes(dir.path("again.png")) == fileBytes(pictures[0])) << "the outputs differ";
    }
}

TEST(CliPlot, KindCanBeForced) {
    Scratch dir;
    const json eq = plotData({"Quillet", "--kind", "dynamics"}, dir.path("q.png"));
    ASSERT_EQ(eq["kind"], "dynamics");
    // An equaliser at its defaults is unity at every level.
    for (std::size_t i = 0; i < eq["transfer"]["input_db"].size(); ++i) {
        EXPECT_NEAR(eq["transfer"]["output_db"][i].get<double>(), eq["transfer"]["input_db"][i].get<double>(), 0.01);
    }
    const json lim = plotData({"Kestrin", "--kind=response"}, dir.path("k.png"));
    ASSERT_EQ(lim["kind"], "response");
    EXPECT_FALSE(lim["paths"].empty());
}

struct BandCase {
    const char* gain;    // the band's gain, set to +24 dB
    const char* centre;  // the band's centre frequency parameter, and its raw value
    const char* raw;
};

TEST(CliPlot, QuilletsBandsPeakAtTheirCentreFrequency) {
    Scratch dir;
    const BandCase bands[] = {
        {"Gain:2", "Peaking:1", "0.2"},
        {"Gain:3", "Peaking:2", "0.3"},
        {"Gain:4", "Peaking:3", "0.55"},
    };
    for (const auto& b : bands) {
        SCOPED_TRACE(b.centre);
        const json d = plotData({"Quillet", "-s", std::string(b.gain) + "=1", "-s", std::string(b.centre) + "=" + b.raw},
                                dir.path("q.png"));
        ASSERT_EQ(d["kind"], "response");
        EXPECT_EQ(d["latency_frames"], 0);
        ASSERT_EQ(d["paths"].size(), 2u);  // left to left and right to right only
        const double gainShown = shownValue(d, b.gain), centre = shownValue(d, b.centre);
        EXPECT_EQ(gainShown, 24.0);
        const auto& f = d["frequency_hz"];
        for (const auto& p : d["paths"]) {
            EXPECT_EQ(p["input"], p["output"]);
            const auto& g = p["gain_db"];
            std::size_t top = 0;
            for (std::size_t i = 0; i < g.size(); ++i) {
                if (g[i].get<double>() > g[top].get<double>()) top = i;
            }
            // The points lie 1.5 % apart; the peak is the centre within one step.
            EXPECT_NEAR(f[top].get<double>() / centre, 1.0, 0.016) << f[top] << " Hz";
            EXPECT_NEAR(g[top].get<double>(), familyDbAs20Log10(24.0), 0.15);
            // Far from the band the response is flat.
            EXPECT_NEAR(g[0].get<double>(), 0.0, 0.5);
            EXPECT_NEAR(g[g.size() - 1].get<double>(), 0.0, 0.5);
        }
    }
}

TEST(CliPlot, LunderThenOmbrelIsFlat) {
    Scratch dir;
    const json d = plotData({"Lunder", "-p", "Ombrel"}, dir.path("lo.svg"));
    ASSERT_EQ(d["kind"], "response");
    ASSERT_EQ(d["paths"].size(), 2u) << "no crosstalk between the channels";
    for (const auto& p : d["paths"]) {
        EXPECT_EQ(p["input"], p["output"]);
        for (std::size_t i = 0; i < p["gain_db"].size(); ++i) {
            EXPECT_NEAR(p["gain_db"][i].get<double>(), 0.0, 0.001);
            EXPECT_NEAR(p["phase_deg"][i].get<double>(), 0.0, 0.01);
        }
    }
    // Lunder alone: both outputs take both inputs at half the amplitude, one of them inverted.
    const json l = plotData({"Lunder"}, dir.path("l.svg"));
    ASSERT_EQ(l["kind"], "response");
    ASSERT_EQ(l["paths"].size(), 4u);
    int inverted = 0;
    for (const auto& p : l["paths"]) {
        EXPECT_NEAR(p["gain_db"][0].get<double>(), 20.0 * std::log10(0.5), 0.001);
        if (std::fabs(std::fabs(p["phase_deg"][0].get<double>()) - 180.0) < 0.01) ++inverted;
    }
    EXPECT_EQ(inverted, 1);
}

// Any VST 2 plug-in can be measured: Debian's three-band equaliser (dpf-plugins-vst), its low
// band cut and its high band lifted, is a linear filter that reaches those gains at the ends.
TEST(CliPlot, MeasuresAThirdPartyPlugin) {
    const std::string eq = "/usr/lib/vst/3BandEQ-vst.so";
    if (!fs::exists(eq)) GTEST_SKIP() << "install dpf-plugins-vst for " << eq;
    Scratch dir;
    // Its messages on stderr are its own; the exit code and the data are veskar's.
    const CliRun run = runCli({"plot", eq, "-s", "Low=-12dB", "-s", "High=+6dB", dir.path("eq.svg"), "--data", "-"});
    ASSERT_EQ(run.code, 0) << run.err;
    const json d = json::parse(run.out);
    ASSERT_EQ(d["kind"], "response");
    EXPECT_EQ(d["settings"][0], "3 Band EQ: Low -12.000000 dB, High 6.000000 dB");
    ASSERT_EQ(d["paths"].size(), 2u);
    for (const auto& p : d["paths"]) {
        EXPECT_EQ(p["input"], p["output"]);
        const auto& g = p["gain_db"];
        EXPECT_NEAR(g[0].get<double>(), -12.0, 1.0);
        EXPECT_NEAR(g[g.size() - 1].get<double>(), 6.0, 1.0);
    }
    EXPECT_EQ(pictureSize(dir.path("eq.svg")).width, 900);
}

struct LimiterCase {
    const char* plugin;
    std::vector<std::string> settings;
    const char* ceiling;  // the parameter the output stays under
    double ceilingUse;    // how many times the plug-in applies it
};

TEST(CliPlot, LimiterTransferCurvesStayAtOrBelowTheirCeiling) {
    Scratch dir;
    const LimiterCase cases[] = {
        {"Kestrin", {"Threshold=0.7", "Out Ceiling=0.83333"}, "Out Ceiling", 1.0},
        {"Kestrin", {"Threshold=0.4", "Out Ceiling=0.9"}, "Out Ceiling", 1.0},
        // Tavisk's output ceiling is its Ceiling squared.
        {"Tavisk", {"Threshold=0.6", "Release=0.4", "Ceiling=0.91667"}, "Ceiling", 2.0},
        {"Brenmar", {"Threshold=0.5", "Release=0.3", "Ceiling=0.91667"}, "Ceiling", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + c.settings.front());
        std::vector<std::string> args = {c.plugin};
        for (const auto& s : c.settings) args.insert(args.end(), {"-s", s});
        const json d = plotData(args, dir.path("lim.png"));
        ASSERT_EQ(d["kind"], "dynamics");
        const double ceiling = familyDbAs20Log10(c.ceilingUse * shownValue(d, c.ceiling));
        const auto& in = d["transfer"]["input_db"];
        const auto& out = d["transfer"]["output_db"];
        ASSERT_EQ(in.size(), 91u);
        EXPECT_EQ(in[0], -90.0);
        EXPECT_EQ(in[90], 0.0);
        double previous = -1e9;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double o = out[i].get<double>();
            EXPECT_LE(o, ceiling + 0.001) << "at " << in[i] << " dBFS";
            EXPECT_GE(o, previous - 0.01) << "the curve falls at " << in[i] << " dBFS";
            previous = o;
        }
        EXPECT_GT(out[90].get<double>(), ceiling - 0.5) << "at full scale the output reaches its ceiling";
        // The gain over time never lifts the output above the ceiling either.
        for (const auto& peak : d["over_time"]["output_peak_db"]) {
            if (!peak.is_null()) {
                EXPECT_LE(peak.get<double>(), ceiling + 0.001);
            }
        }
    }
}

TEST(CliPlot, CompressorCurveLeavesUnityAboveTheKneeAndTheGainFallsOnLoudBars) {
    Scratch dir;
    const json d = plotData({"Sorvel", "-s", "Threshold=0.45706", "-s", "Ratio=0.5625"}, dir.path("s.png"));
    ASSERT_EQ(d["kind"], "dynamics");
    const auto& in = d["transfer"]["input_db"];
    const auto& out = d["transfer"]["output_db"];
    // Far below the threshold, unity; at full scale, well below.
    EXPECT_NEAR(out[0].get<double>(), in[0].get<double>(), 0.05);
    EXPECT_LT(out[90].get<double>(), -6.0);
    // The demo's material: bars 1 and 3 quiet, 2 and 4 loud (two seconds each).
    const auto& t = d["over_time"]["time_s"];
    const auto& g = d["over_time"]["gain_db"];
    double quiet = 0.0, loud = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (g[i].is_null()) continue;
        // The second half of each bar, once the release has had a second.
        const double at = t[i].get<double>();
        if (std::fmod(at, 2.0) < 1.0) continue;
        double& bar = static_cast<int>(at / 2.0) % 2 == 0 ? quiet : loud;
        bar = std::min(bar, g[i].get<double>());
    }
    EXPECT_GT(quiet, -1.0);
    EXPECT_LT(loud, -4.0);
}

struct FailureCase {
    std::vector<std::string> args;
    int code;
    const char* says;
};

TEST(CliPlot, RefusesWhatItCannotDo) {
    Scratch dir;
    const std::string png = dir.path("x.png");
    const FailureCase cases[] = {
        {{"plot"}, 2, "no plug-in given"},
        {{"plot", "Quillet"}, 2, "expected the picture's file"},
        {{"plot", "Quillet", dir.path("x.jpg")}, 2, "name the picture .png or .svg"},
        {{"plot", "Quillet", "-"}, 2, "name the picture .png or .svg, or give --format"},
        {{"plot", "Quillet", "-", "--format", "gif"}, 2, "--format gif: give png or svg"},
        {{"plot", "Quillet", "-", "--format", "svg", "--data", "-"}, 2, "only one can go to standard output"},
        {{"plot", "Quillet", png, dir.path("y.png")}, 2, "too many files"},
        {{"plot", "Quillet", png, "--kind", "bode"}, 2, "--kind bode: give response or dynamics"},
        {{"plot", "Quillet", png, "--size", "900"}, 2, "--size 900: give WIDTHxHEIGHT"},
        {{"plot", "Quillet", png, "--size", "4x4"}, 2, "--size width 4"},
        {{"plot", "Quillet", png, "--rate", "100"}, 2, "--rate 100"},
        {{"plot", "Quillet", "-s", "Nothing=1", png}, 2, "has no parameter 'Nothing'"},
        {{"plot", "NoSuchPlugin", png}, 5, "NoSuchPlugin"},
        {{"plot", "Quillet", dir.path("missing/x.png")}, 4, "cannot write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.args.back() : "plot");
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_TRUE(dir.entries().empty()) << "a failed plot leaves nothing behind";
}

}  // namespace
}  // namespace veskar::clitest
