// An installed `veskar` finds the plug-ins installed with it (lib/vst under its prefix) with no
// build around, and says so in one line when there are none.
#include "cli_support.h"

namespace veskar::clitest {
namespace {

struct InstalledCase {
    const char* what;
    std::vector<std::string> args;  // "@dir/" is the scratch folder, "@prefix" the installation
    int code;
    const char* shown;  // in stdout; null: stdout is empty
    const char* line;   // the one stderr line contains this; null: stderr is empty
};

TEST(CliInstalled, FindsItsOwnPlugins) {
    Scratch dir;
    const std::string prefix = dir.path("prefix");
    // The quotes keep paths with spaces in one piece for the shell. Both output streams go to
    // install.log, which the assertion below prints when the installation fails.
    const std::string install = std::string("\"") + VESKAR_CMAKE + "\" --install \"" + VESKAR_BUILD_DIR + "\" --prefix \"" +
                                prefix + "\" > \"" + dir.path("install.log") + "\" 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << fileBytes(dir.path("install.log"));
    ASSERT_TRUE(fs::exists(prefix + "/bin/veskar"));
    ASSERT_TRUE(fs::exists(prefix + "/lib/vst/Kestrin.so"));
    Audio in = makeAudio(2, 4410);
    for (std::size_t i = 0; i < in.frames(); ++i) in.ch[0][i] = in.ch[1][i] = 0.25f;
    writeAudio(dir.path("in.wav"), in);
    fs::create_directories(dir.path("home"));

    RunOptions options;
    options.exe = prefix + "/bin/veskar";
    // The failing render's message lists the folders searched, so the environment must not add
    // others: HOME is an empty folder in the scratch folder, whose .vst is the one named there,
    // and VST_PATH is given without a value.
    options.env = {"HOME=" + dir.path("home"), "VST_PATH"};
    const InstalledCase withPlugins[] = {
        {"info by name", {"info", "Kestrin"}, 0, "@prefix/lib/vst/Kestrin.so\n", nullptr},
        {"render by name", {"render", "@dir/in.wav", "@dir/out.wav", "-q", "-p", "Kestrin"}, 0, nullptr, nullptr},
        {"demo", {"demo", "@dir/demo", "--quiet"}, 0, nullptr, nullptr},
    };
    // These run after lib/vst has been removed, yet the message must still name it as a place
    // searched. They write to out2.wav and demo2, so nothing the first list made can be mistaken
    // for theirs.
    const InstalledCase without[] = {
        {"render by name", {"render", "@dir/in.wav", "@dir/out2.wav", "-p", "Kestrin"}, 5, nullptr,
         "veskar render: no plug-in named 'Kestrin' in @prefix/lib/vst, @prefix/vst, @dir/home/.vst, /usr/local/lib/vst, "
         "/usr/lib/vst"},
        {"demo", {"demo", "@dir/demo2"}, 5, nullptr, "veskar demo: no plug-in of the family was found"},
    };
    // "@prefix" is replaced without a slash and "@dir/" with one, so the texts write "@prefix/lib"
    // but "@dir/in.wav".
    const auto fill = [&](std::string s) {
        for (std::size_t at; (at = s.find("@prefix")) != std::string::npos;) s.replace(at, 7, prefix);
        for (std::size_t at; (at = s.find("@dir/")) != std::string::npos;) s.replace(at, 5, dir.path(""));
        return s;
    };
    const auto check = [&](const InstalledCase& c) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(fill(a));
        const CliRun run = runCliWith(options, args);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.shown == nullptr) {
            EXPECT_EQ(run.out, "");
        } else {
            // rfind from position 0 can match only at the very start, so the path of the installed
            // copy has to come first in stdout; a Kestrin.so found in another folder fails here.
            EXPECT_EQ(run.out.rfind(fill(c.shown), 0), 0u) << run.out;
        }
        if (c.line == nullptr) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            EXPECT_NE(run.err.find(fill(c.line)), std::string::npos) << run.err;
        }
    };
    // The order matters: the plug-ins are removed for good between the two lists, so a case that
    // needs them belongs in the first.
    for (const auto& c : withPlugins) check(c);
    // The quiet render shows nothing on either stream, so the file itself is the evidence that it
    // wrote something.
    EXPECT_TRUE(fs::exists(dir.path("out.wav")));
    fs::remove_all(prefix + "/lib/vst");
    for (const auto& c : without) check(c);
}

}  // namespace
}  // namespace veskar::clitest
