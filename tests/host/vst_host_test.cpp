// The host library: clear errors for what is not a usable plug-in, and the answers of a real host.
#include "vst_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using veskar::host::LoadError;
using veskar::host::Plugin;

// Checks the host library against small fixture libraries and the family's own plug-ins. loadError
// turns the exception of a failed load into text, which the first tests search for the path and
// the reason, the latter taken from dlopenError or from a table. The probe fixture notes the
// host's answers and the opcodes it receives, and a separately held Library reads those notes
// back, even after the plug-in is gone. The last tests cover exported symbols and the splitting of
// folder lists.
std::string fixture(const std::string& name) { return std::string(VESKAR_FIXTURE_DIR) + "/" + name + ".so"; }

/** The message load() throws for path; empty if it loaded. */
std::string loadError(const std::string& path) {
    // Only LoadError is turned into text; any other exception escapes and fails the test that
    // called.
    try {
        Plugin::load(path);
    } catch (const LoadError& e) {
        return e.what();
    }
    return {};
}

/** What dlopen itself says about path. */
std::string dlopenError(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        dlclose(handle);
        return {};
    }
    // dlerror() describes the latest failure and forgets it once read, so it is asked straight
    // after dlopen.
    return dlerror();
}

TEST(HostLibrary, SaysWhyAFileIsNoLibrary) {
    // The process id keeps test runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("veskar-host-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string text = (dir / "notes.so").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // anything tries to load it.
    std::ofstream(text) << "not a shared library\n";
    const std::string missing = (dir / "missing.so").string();
    for (const std::string& path : {text, missing}) {
        const std::string why = dlopenError(path);
        // An empty reason would be found in any message, and the check below would prove nothing.
        ASSERT_FALSE(why.empty());
        const std::string message = loadError(path);
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(why), std::string::npos) << "dlerror's text is missing from: " << message;
    }
    std::filesystem::remove_all(dir);
}

TEST(HostLibrary, SaysWhatIsWrongWithALibraryThatIsNoPlugin) {
    struct Case {
        const char* fixture;
        const char* says;
    };
    for (const Case c : {Case{"noentry", "no VSTPluginMain or main entry point"},
                         Case{"nullentry", "returned no instance"}, Case{"badmagic", "wrong magic number"}}) {
        const std::string message = loadError(fixture(c.fixture));
        EXPECT_NE(message.find(fixture(c.fixture)), std::string::npos) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

TEST(HostLibrary, FallsBackToMainAndAnswersAsARealHost) {
    veskar::host::Library probe(fixture("probe"));  // keeps the fixture loaded to read its notes
    auto answers = reinterpret_cast<const intptr_t* (*)()>(probe.symbol("probeAnswers"));
    auto opcodes = reinterpret_cast<const int32_t* (*)(int*)>(probe.symbol("probeOpcodes"));
    // Stops here if a symbol is missing, since both are called as functions below.
    ASSERT_TRUE(answers && opcodes);
    // With no VSTPluginMain in the fixture, a successful load below must have gone through main.
    ASSERT_EQ(probe.symbol("VSTPluginMain"), nullptr);
    {
        // The inner scope matters: destroying p at its end sends the effClose that is looked for
        // afterwards.
        auto p = Plugin::load(fixture("probe"), {48000.0f, 256});
        EXPECT_EQ(p->effectName(), "Probe");
        p->setSampleRate(96000.0f);
        p->setBlockSize(128);
        p->dispatch(vst::effStartProcess);
        // Three groups of five answers. The first two carry the rate and block size given to
        // load(), 48000 and 256; the third, noted at effStartProcess, must show the 96000 and 128
        // set since.
        const intptr_t want[] = {2400, 48000, 256, 0, 0,  // inside the entry point, no record yet
                                 2400, 48000, 256, 0, 0,  // at effOpen
                                 2400, 96000, 128, 0, 0};
        EXPECT_EQ(std::vector<intptr_t>(answers(), answers() + 15), std::vector<intptr_t>(std::begin(want), std::end(want)));
        int n = 0;
        const int32_t* sent = opcodes(&n);
        // Open, then the rate and block size; never switched on, so never switched off.
        EXPECT_EQ(std::vector<int32_t>(sent, sent + 3),
                  (std::vector<int32_t>{vst::effOpen, vst::effSetSampleRate, vst::effSetBlockSize}));
    }
    int n = 0;
    // Asked again after p is gone, because n and the list have grown since the first look.
    const int32_t* sent = opcodes(&n);
    ASSERT_GT(n, 0);
    EXPECT_EQ(sent[n - 1], vst::effClose);
    EXPECT_EQ(std::count(sent, sent + n, vst::effMainsChanged), 0);
    {
        // This time the plug-in is switched on, so its destruction must send effMainsChanged
        // before effClose.
        auto p = Plugin::load(fixture("probe"));
        p->resume();
    }
    sent = opcodes(&n);
    // Makes sure that sent + n - 2 below stays inside the list.
    ASSERT_GE(n, 3);
    EXPECT_EQ(std::vector<int32_t>(sent + n - 2, sent + n),
              (std::vector<int32_t>{vst::effMainsChanged, vst::effClose}));
}

TEST(HostLibrary, LoadsOurPluginsWithBothEntryPointsPresent) {
    for (const std::string& name : veskar::test::familyNames()) {
        veskar::host::Library library(veskar::test::pluginPath(name));
        EXPECT_NE(library.symbol("VSTPluginMain"), nullptr) << name;
        EXPECT_NE(library.symbol("main"), nullptr) << name;
        // The plug-in's inner factory must not be visible from outside, where another library's
        // lookup could bind to it.
        EXPECT_EQ(library.symbol("createEffectInstance"), nullptr) << name;
    }
}

}  // namespace

TEST(HostLibrary, SplitsAFolderListAsVstPathIsWritten) {
    // Empty pieces are dropped and spaces kept: the five colons in the last case make six pieces,
    // of which only /a and /b remain.
    const struct {
        const char* list;
        std::vector<std::string> folders;
    } cases[] = {
        {"", {}},
        {"/a", {"/a"}},
        {"/a:/b c", {"/a", "/b c"}},
        {"::/a::/b:", {"/a", "/b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(veskar::host::splitPathList(c.list), c.folders) << c.list;
}
