// Every built plug-in and one built by other people, in one process at once: our reading of the
// record agrees with theirs, and no plug-in binds to another's code.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "vst_host.h"

namespace {

namespace fs = std::filesystem;
using Signals = std::vector<std::vector<float>>;

// Shows that plug-ins loaded together give the same bits as each one alone. The test looks for a
// third-party equaliser through findThirdParty, renders each plug-in of the family by itself, then
// loads the equaliser and two instances of each and renders them in turns of 512 frames. The solo
// renders must come first, while the equaliser is not yet loaded, since they are the reference for
// the final comparison.
constexpr const char* kThirdParty = "3BandEQ-vst.so";
constexpr const char* kThirdPartyPackage = "dpf-plugins-vst";

/** The folders Linux hosts search for VST 2 plug-ins: VST_PATH first, then the usual places. */
std::vector<fs::path> vstFolders() {
    std::vector<fs::path> dirs;
    for (const std::string& d : veskar::host::vstPathFolders()) dirs.emplace_back(d);
    // Without HOME there is no personal folder to search, and the entry is left out.
    if (const char* home = std::getenv("HOME")) dirs.push_back(fs::path(home) / ".vst");
    for (const char* d : {"/usr/local/lib/vst", "/usr/lib/vst", "/usr/lib/x86_64-linux-gnu/vst", "/usr/local/lib64/vst",
                          "/usr/lib64/vst"}) {
        dirs.emplace_back(d);
    }
    return dirs;
}

// The first folder that holds the file wins, so the order of vstFolders() decides between several
// copies. An empty result means not found.
std::string findThirdParty() {
    for (const fs::path& dir : vstFolders()) {
        std::error_code ec;
        // The error_code form makes a missing or unreadable folder count as no match, where the
        // other overload could throw and end the search.
        if (fs::is_regular_file(dir / kThirdParty, ec)) return (dir / kThirdParty).string();
    }
    return {};
}

/** Puts the thread's floating-point modes back as they were when it goes: the third-party
 *  plug-in switches flush-to-zero and denormals-are-zero on in the thread that runs it and
 *  leaves them on, which would change what later tests in the same process compute. */
class FloatModesKept {
public:
    FloatModesKept() { std::fegetenv(&saved_); }
    ~FloatModesKept() { std::fesetenv(&saved_); }
    FloatModesKept(const FloatModesKept&) = delete;
    FloatModesKept& operator=(const FloatModesKept&) = delete;

private:
    std::fenv_t saved_;
};

// Sums in double so that thousands of small squares keep their precision. x must not be empty, or
// the division is 0 by 0.
double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(SideBySide, OurPluginsAndAThirdPartyPluginShareOneProcess) {
    const FloatModesKept modes;
    const std::string thirdParty = findThirdParty();
    if (thirdParty.empty()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << kThirdParty << " not found: CI must install Debian's " << kThirdPartyPackage << " package";
        }
        GTEST_SKIP() << kThirdParty << " not found in VST_PATH, ~/.vst or the system VST folders: install Debian's "
                     << kThirdPartyPackage << " package (apt-get install " << kThirdPartyPackage << ") to run this test";
    }
    const auto names = veskar::test::builtPlugins();
    ASSERT_FALSE(names.empty());
    const std::size_t frames = 8192;

    // Each of ours alone first: what it gives when nothing else is loaded.
    std::map<std::string, Signals> alone;
    for (const std::string& name : names) {
        auto p = veskar::test::loadPlugin(name);
        p->resume();
        alone[name] = veskar::test::render(*p, veskar::test::loudSignal(p->numInputs(), frames), 512);
    }

    // Then everything at once, two instances of each of ours, interleaved block by block.
    auto eq = veskar::host::Plugin::load(thirdParty);
    std::vector<std::unique_ptr<veskar::host::Plugin>> ours;
    for (const std::string& name : names) {
        ours.push_back(veskar::test::loadPlugin(name));
        ours.push_back(veskar::test::loadPlugin(name));
    }

    EXPECT_EQ(eq->effectName(), "3 Band EQ");
    EXPECT_EQ(eq->numInputs(), 2);
    EXPECT_EQ(eq->numOutputs(), 2);
    ASSERT_EQ(eq->numParams(), 6);
    const std::vector<std::string> paramNames = {"Low", "Mid", "High", "Master", "Low-Mid Freq", "Mid-High Freq"};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(eq->paramName(i), paramNames[static_cast<std::size_t>(i)]) << i;

    eq->resume();
    for (auto& p : ours) p->resume();
    std::vector<Signals> inputs;
    for (const auto& p : ours) inputs.push_back(veskar::test::loudSignal(p->numInputs(), frames));
    std::vector<Signals> got(ours.size());
    Signals eqOut(2);
    const Signals stereo = veskar::test::loudSignal(2, frames);
    for (std::size_t pos = 0; pos < frames; pos += 512) {
        auto slice = [&](const Signals& s) {
            Signals part;
            for (const auto& ch : s) part.emplace_back(ch.begin() + static_cast<std::ptrdiff_t>(pos),
                                                      ch.begin() + static_cast<std::ptrdiff_t>(pos + 512));
            return part;
        };
        const Signals e = veskar::test::render(*eq, slice(stereo), 512);
        for (std::size_t c = 0; c < 2; ++c) eqOut[c].insert(eqOut[c].end(), e[c].begin(), e[c].end());
        for (std::size_t k = 0; k < ours.size(); ++k) {
            const Signals o = veskar::test::render(*ours[k], slice(inputs[k]), 512);
            got[k].resize(o.size());
            for (std::size_t c = 0; c < o.size(); ++c) got[k][c].insert(got[k][c].end(), o[c].begin(), o[c].end());
        }
    }
    for (std::size_t c = 0; c < 2; ++c) {
        for (float v : eqOut[c]) ASSERT_TRUE(std::isfinite(v));
        // At its default settings the equaliser passes the signal at about its own level.
        EXPECT_GT(rms(eqOut[c]), 0.5 * rms(stereo[c])) << "the third-party plug-in gave silence on channel " << c;
    }
    for (std::size_t k = 0; k < ours.size(); ++k) {
        const std::string& name = names[k / 2];
        EXPECT_EQ(ours[k]->effectName(), name);
        EXPECT_TRUE(veskar::test::sameBits(got[k], alone[name])) << name << " behaves differently beside the others";
    }
}

}  // namespace
