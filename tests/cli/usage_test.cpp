// Bad command lines of every command: exit 2 and one line that points to the help, never the
// usage text; channels that the file does not have are an input error (3).
#include "cli_support.h"

namespace veskar::clitest {
namespace {

struct UsageCase {
    std::vector<std::string> args;  // "@in" and "@out" are files in the scratch folder
    int code;
    const char* line;  // the whole stderr line
};

TEST(CliUsage, EveryErrorIsOneLine) {
    const UsageCase cases[] = {
        {{}, 2, "veskar: no command given (see veskar --help)"},
        {{"bogus"}, 2, "veskar: unknown command 'bogus' (see veskar --help)"},
        {{"help", "bogus"}, 2, "veskar: unknown command 'bogus' (see veskar --help)"},
        {{"render", "@in", "@out", "-p", "Lunder", "--channels", "0"}, 2,
         "veskar render: --channels 0: channels are counted from 1 (see veskar render --help)"},
        {{"render", "@in", "@out", "-p", "Lunder", "--channels", "1,-2"}, 2,
         "veskar render: --channels 1,-2: channels are counted from 1 (see veskar render --help)"},
        {{"render", "@in", "@out", "-p", "Lunder", "--channels", "1,2,3"}, 2,
         "veskar render: --channels 1,2,3: pick one or two channels (see veskar render --help)"},
        {{"render", "@in", "@out", "-p", "Lunder", "--channels", "3"}, 3, nullptr},
        {{"info"}, 2, "veskar info: expected a plug-in (a name or a path) (see veskar info --help)"},
        {{"demo", "a", "b"}, 2, "veskar demo: one folder at most: b (see veskar demo --help)"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        Scratch dir;
        writeAudio(dir.path("in.wav"), makeAudio(2, 100));
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "@in" ? dir.path("in.wav") : a == "@out" ? dir.path("out.wav") : a);
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::vector<std::string> lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        if (c.line != nullptr) {
            EXPECT_EQ(lines[0], c.line);
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
    }
}

// The bar's total is the file's length, not the file plus the latency flushed behind it.
TEST(CliProgress, TotalIsTheFileLength) {
    Scratch dir;
    Audio in = makeAudio(2, 2 * 44100);
    for (std::size_t i = 0; i < in.frames(); ++i) in.ch[0][i] = in.ch[1][i] = 0.1f;
    writeAudio(dir.path("in.wav"), in);
    const CliRun run = runCliOnTerminal({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Brenmar"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("100%  0:02.0 / 0:02.0"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("/ 0:02.9"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("/ 0:03.0"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace veskar::clitest
