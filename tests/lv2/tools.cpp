// The bundle through the ecosystem's own command-line tools: the Turtle validates against the
// LV2 schemas, lv2ls and lv2info list every member, and lv2apply renders a file exactly as
// `veskar render` does through the VST 2 twin.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../support/harness.h"
#include "lilv_host.h"

namespace fs = std::filesystem;

namespace veskar::lv2test {
namespace {

// status holds what pclose returns, a wait status and not a plain exit code: 0 means the command
// ran and exited with 0, while other values need the wait macros to be read. It stays -1 when the
// pipe could not be opened.
struct Ran {
    int status;
    std::string output;
};

// The command goes through the shell, so callers must quote paths themselves. Standard error is
// merged into the output so that a failed expectation can print the tool's messages.
Ran run(const std::string& command) {
    Ran r{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    // Closing only after fread has reached the end lets the child finish writing; pclose then
    // waits for it and collects its status.
    r.status = pclose(pipe);
    return r;
}

// Taken from the first member's binary, so it stands for the whole family only while all members
// share one bundle folder.
std::string bundleDir() { return fs::path(binaryPath(findPlugin(family().front().uri))).parent_path().string(); }

/** The LV2 folders of LV2_PATH other than the one holding our bundle. */
std::vector<fs::path> systemLv2Dirs() {
    std::vector<fs::path> dirs;
    const char* path = std::getenv("LV2_PATH");
    std::string rest = path ? path : "";
    const fs::path ours = fs::path(bundleDir()).parent_path();
    // Each turn cuts one entry off the front: "/a::/b" gives "/a", an empty entry that is skipped,
    // then "/b". Without a colon, substr takes the whole remainder and the loop ends.
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        std::error_code ec;
        // equivalent compares the folders themselves, not their spelling, so a symbolic link or
        // trailing slash still matches ours. For a folder that does not exist it yields false
        // instead of throwing, and the entry stays in the list.
        if (!dir.empty() && !fs::equivalent(dir, ours, ec)) dirs.push_back(dir);
    }
    return dirs;
}

/** The Turtle of the LV2 specifications and schemas (lv2-dev): bundles that hold no binary. */
std::string schemaFiles() {
    std::string files;
    for (const fs::path& dir : systemLv2Dirs()) {
        std::error_code ec;
        for (const auto& bundle : fs::directory_iterator(dir, ec)) {
            if (!bundle.is_directory() || bundle.path().extension() != ".lv2") continue;
            // Directory order is unspecified, so a .so may turn up after the Turtle files. The
            // names are therefore held in ttl until the whole bundle has been seen.
            bool binary = false;
            std::string ttl;
            for (const auto& f : fs::directory_iterator(bundle.path(), ec)) {
                if (f.path().extension() == ".so") binary = true;
                if (f.path().extension() == ".ttl") ttl += " '" + f.path().string() + "'";
            }
            if (!binary) files += ttl;
        }
    }
    return files;
}

TEST(Lv2Tools, SordValidateFindsNoErrorAgainstTheLv2Schemas) {
    std::string ours;
    for (const auto& f : fs::directory_iterator(bundleDir())) {
        if (f.path().extension() == ".ttl") ours += " '" + f.path().string() + "'";
    }
    const std::string schemas = schemaFiles();
    ASSERT_NE(schemas.find("lv2core.ttl"), std::string::npos) << "the LV2 schemas (lv2-dev) are not in LV2_PATH";
    const Ran r = run("sord_validate" + schemas + ours);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Found 0 errors"), std::string::npos) << r.output;
}

TEST(Lv2Tools, Lv2lsAndLv2infoListEveryMember) {
    const Ran ls = run("lv2ls");
    ASSERT_EQ(ls.status, 0) << ls.output;
    for (const Member& m : family()) {
        // The newline keeps a URI from matching as the mere beginning of a longer one.
        EXPECT_NE(ls.output.find(std::string(m.uri) + "\n"), std::string::npos) << m.uri;
        const Ran info = run(std::string("lv2info ") + m.uri);
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find(std::string("Name:              ") + m.name + "\n"), std::string::npos) << info.output;
        const uint32_t ports = lilv_plugin_get_num_ports(findPlugin(m.uri));
        // Ports count from 0: with 7 ports, "Port 6:" must appear and "Port 7:" must not. The
        // colon keeps "Port 1:" from matching "Port 10:".
        EXPECT_NE(info.output.find("Port " + std::to_string(ports - 1) + ":"), std::string::npos) << m.name;
        EXPECT_EQ(info.output.find("Port " + std::to_string(ports) + ":"), std::string::npos) << m.name;
    }
}

// Needs at least one channel, and none shorter than the first. Samples are interleaved and stored
// as 32-bit float, so no quantisation disturbs the later bit comparison.
void writeWav(const std::string& path, const std::vector<std::vector<float>>& channels) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames;
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        for (const auto& c : channels) frames.push_back(c[i]);
    }
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(channels[0].size()));
    sf_close(f);
}

// Returns the samples interleaved, or an empty vector if the file cannot be opened.
std::vector<float> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    return frames;
}

// Nine significant digits are enough to tell any two floats apart, so a float survives the trip
// through the command line.
std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

class Lv2Apply : public ::testing::TestWithParam<Member> {};

TEST_P(Lv2Apply, RendersAFileAsVeskarRenderDoesThroughTheVstTwin) {
    if (VESKAR_SANITIZED) GTEST_SKIP() << "lv2apply cannot load libraries built with sanitizers";
    const Member& m = GetParam();
    const LilvPlugin* plugin = findPlugin(m.uri);
    ASSERT_NE(plugin, nullptr);
    const lv2::Model& model = modelOf(plugin);
    // The process id and member name keep test processes running side by side out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("veskar-lv2apply-" + std::to_string(::getpid()) + "-" + m.name);
    fs::create_directories(dir);
    const auto signal = test::loudSignal(m.inputs, 20000, 21);
    writeWav((dir / "in.wav").string(), signal);
    std::string veskarArgs;
    // lv2apply gets all channels in one file, while the render command takes the side chain
    // separately: channels 0 and 1 are the main input, 2 and 3 the side chain.
    if (m.inputs > 2) {
        writeWav((dir / "main.wav").string(), {signal[0], signal[1]});
        writeWav((dir / "side.wav").string(), {signal[2], signal[3]});
        veskarArgs = " '" + (dir / "main.wav").string() + "' --sidechain '" + (dir / "side.wav").string() + "'";
    } else {
        veskarArgs = " '" + (dir / "in.wav").string() + "'";
    }
    std::string controls, sets;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> random(0.0f, 1.0f);
    for (const auto& port : model.controls) {
        const double value = lv2::portValueFor(port, random(gen), 44100.0);
        controls += " -c " + port.symbol + " " + number(value);
        // The raw value is derived from the port value narrowed to float, so both renders start
        // from the same setting. The quotes stop the shell from reading # as the start of a
        // comment.
        sets += " -s '#" + std::to_string(port.param) + "=" + number(lv2::rawFor(port, static_cast<float>(value), 44100.0)) + "'";
    }
    const Ran applied = run("lv2apply -i '" + (dir / "in.wav").string() + "' -o '" + (dir / "lv2.wav").string() + "'" +
                            controls + " " + m.uri);
    ASSERT_EQ(applied.status, 0) << applied.output;
    // The outputs are compared sample by sample from the first frame, so the plug-in's latency has
    // to stay in this one.
    const Ran rendered = run(std::string(VESKAR_CLI) + " render" + veskarArgs + " '" + (dir / "vst.wav").string() +
                             "' --plugin-path '" + VESKAR_PLUGIN_DIR + "' -p " + m.name + sets +
                             " --no-latency-compensation -q");
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    const auto lv2 = readWav((dir / "lv2.wav").string());
    const auto vst = readWav((dir / "vst.wav").string());
    ASSERT_EQ(lv2.size(), vst.size());
    EXPECT_TRUE(test::sameBits({lv2}, {vst}));
    // A failed ASSERT above returns before this point and leaves the files for inspection.
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Family, Lv2Apply, ::testing::ValuesIn(family()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veskar::lv2test
