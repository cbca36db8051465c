// Plug-ins that crash, hang or lie about their latency: `veskar` survives them with its
// documented exit code, one line naming the plug-in and what happened, and nothing left behind.
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

std::string faulty(const std::string& mode) { return std::string(VESKAR_FAULTY_DIR) + "/" + mode + ".so"; }

// The fixtures' crashes are real signals, not the sanitizer's reports of them.
const std::vector<std::string> kCrashEnv = {"ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:allow_user_segv_handler=1"};

Audio twoSeconds() {
    Audio a = makeAudio(2, 2 * 44100);
    for (std::size_t i = 0; i < a.frames(); ++i) a.ch[0][i] = a.ch[1][i] = static_cast<float>(0.5 * std::sin(0.02 * static_cast<double>(i)));
    return a;
}

struct FaultCase {
    const char* what;
    std::vector<std::string> args;  // "@in", "@out", "@png" and "@faulty:MODE" are replaced
    int code;
    const char* line;  // the one stderr line contains this
};

TEST(CliIsolation, MisbehavingPluginsEndCleanly) {
    const FaultCase cases[] = {
        {"segfault in a block", {"render", "@in", "@out", "-p", "@faulty:segfault"}, 1,
         "veskar render: plug-in Faulty-segfault crashed (SIGSEGV); nothing was written"},
        {"abort in a block", {"render", "@in", "@out", "-p", "@faulty:abort"}, 1,
         "veskar render: plug-in Faulty-abort crashed (SIGABRT); nothing was written"},
        {"crash behind another plug-in", {"render", "@in", "@out", "-p", "Lunder", "-p", "@faulty:segfault"}, 1,
         "plug-in Faulty-segfault crashed (SIGSEGV)"},
        {"crash while it is opened", {"render", "@in", "@out", "-p", "@faulty:open"}, 1, "open.so' crashed (SIGSEGV)"},
        {"latency of 2^31 - 1 samples", {"render", "@in", "@out", "-p", "@faulty:latency"}, 1,
         "plug-in Faulty-latency reports a latency of 2147483647 samples"},
        {"latency, raw stream", {"render", "@in", "@out", "-p", "@faulty:latency", "--no-latency-compensation"}, 1,
         "reports a latency of 2147483647 samples"},
        {"plot a plug-in that crashes in a block", {"plot", "@faulty:segfault", "@png"}, 1,
         "veskar plot: plug-in Faulty-segfault crashed (SIGSEGV); nothing was drawn"},
        {"plot a latency of 2^31 - 1 samples", {"plot", "@faulty:latency", "@png"}, 1,
         "veskar plot: plug-in Faulty-latency reports a latency of 2147483647 samples"},
        {"info on a plug-in that crashes while opened", {"info", "@faulty:open"}, 1,
         "veskar info: plug-in '" VESKAR_FAULTY_DIR "/open.so' crashed (SIGSEGV)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        writeAudio(dir.path("in.wav"), twoSeconds());
        const std::string input = fileBytes(dir.path("in.wav"));
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (a == "@in") a = dir.path("in.wav");
            if (a == "@out") a = dir.path("out.wav");
            if (a == "@png") a = dir.path("out.png");
            if (a.rfind("@faulty:", 0) == 0) a = faulty(a.substr(8));
            args.push_back(a);
        }
        RunOptions options;
        options.env = kCrashEnv;
        // Memory in proportion to a latency would be gigabytes: a limit turns that into a failure.
        if (!addressSanitized()) options.addressSpaceLimit = 2LL << 30;
        const CliRun run = runCliWith(options, args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
        EXPECT_EQ(fileBytes(dir.path("in.wav")), input);
    }
}

// A latency that is long but believable (more than the file) still renders: the output is the
// input, aligned. The limit is the input plus a minute.
TEST(CliIsolation, LongLatencyWithinTheLimitRenders) {
    Scratch dir;
    Audio shortInput = makeAudio(2, 4410);  // 0.1 s, under Brenmar's delay of almost a second
    for (std::size_t i = 0; i < shortInput.frames(); ++i) shortInput.ch[0][i] = shortInput.ch[1][i] = 0.1f;
    writeAudio(dir.path("in.wav"), shortInput);
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-q", "-p", "Brenmar"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readAudio(dir.path("out.wav")).frames(), shortInput.frames());
}

struct HangCase {
    const char* what;
    bool toGroup;  // as a terminal sends it: to veskar and its child alike
    int signal;
    const char* command;  // "render" in.wav to out.wav, or "plot" to out.png
};

// A plug-in that never returns is ended by a second interrupt, with exit 130 and no leftovers:
// the output's temporary is there while the plug-in runs, and goes with the child.
TEST(CliIsolation, HungPluginEndedBySecondInterrupt) {
    const HangCase cases[] = {{"SIGTERM to veskar", false, SIGTERM, "render"},
                              {"SIGINT to the process group", true, SIGINT, "render"},
                              {"plot, SIGTERM to veskar", false, SIGTERM, "plot"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        writeAudio(dir.path("in.wav"), twoSeconds());
        const std::string command = c.command;
        std::vector<std::string> args = {VESKAR_CLI, command};
        if (command == "render") {
            args.insert(args.end(), {dir.path("in.wav"), dir.path("out.wav"), "-q", "-p", faulty("hang")});
        } else {
            args.insert(args.end(), {faulty("hang"), dir.path("out.png"), "-q"});
        }
        std::vector<char*> argv = argvOf(args);
        FILE* err = std::tmpfile();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        const auto send = [&] { ::kill(c.toGroup ? -pid : pid, c.signal); };

        // The render has started (its temporary is there) and then hangs in the plug-in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dir.entries().size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(dir.entries().size(), 2u) << "the output's temporary is there while the plug-in runs";
        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the first interrupt cannot end a plug-in that never returns";
        send();
        // Ended within seconds; if not, the test ends it and fails.
        bool ended = false;
        for (int k = 0; k < 100 && !ended; ++k) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "a second interrupt did not end veskar";
        const std::string text = slurp(err);
        std::fclose(err);
        EXPECT_EQ(exitCode(status), 130);
        EXPECT_EQ(linesOf(text).size(), 1u) << text;
        EXPECT_NE(text.find("veskar " + command + ": interrupted; plug-in Faulty-hang did not return"), std::string::npos) << text;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
    }
}

}  // namespace
}  // namespace veskar::clitest
