// Where `veskar render` writes: whatever OUT is (a new or existing file, a symlink, a device, a
// pipe, standard output, a name as long as the folder allows), it is written or refused, never
// replaced by something else, and nothing is left beside it.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

constexpr std::size_t kFrames = 1000;

Audio signal() {
    Audio a = makeAudio(2, kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        a.ch[0][i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
        a.ch[1][i] = static_cast<float>(0.25 * std::cos(0.03 * static_cast<double>(i)));
    }
    return a;
}

/** True when bytes are a WAV file of the render: kFrames stereo frames. */
bool isTheRender(const std::string& bytes, const Scratch& dir) {
    const std::string copy = dir.path("check.wav");
    writeBytes(copy, bytes);
    bool ok = false;
    try {
        const Audio a = readAudio(copy);
        ok = a.ch.size() == 2 && a.frames() == kFrames;
    } catch (const std::exception&) {
    }
    fs::remove(copy);
    return ok;
}

bool isCharDevice(const std::string& path, unsigned major, unsigned minor) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major && ::minor(st.st_rdev) == minor;
}

/** A device node in the scratch folder (never the real /dev); false where the system forbids it. */
bool makeDevice(const std::string& path, mode_t type, unsigned major, unsigned minor) {
    if (::mknod(path.c_str(), type | 0666, ::makedev(major, minor)) != 0) return false;
    if (type == S_IFCHR) {
        const int fd = ::open(path.c_str(), O_WRONLY);  // a folder mounted nodev refuses it
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

std::string symlinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(path, ec) ? fs::read_symlink(path, ec).string() : std::string();
}

struct OutputCase {
    const char* what;
    std::function<bool(const Scratch&)> setup;  // false: the system cannot make this case here
    std::string out;                            // OUT, in the scratch folder ("-": standard output)
    int code;
    const char* message;  // in the one stderr line of a failure
    std::vector<std::string> entries;           // the folder afterwards (sub-folders listed apart)
    std::function<void(const Scratch&, const CliRun&)> check;
};

TEST(CliOutput, WrittenThroughOrRefusedNeverReplaced) {
    const std::string old = "old contents that must give way to the render\n";
    const std::string name241 = std::string(237, 'a') + ".wav";
    const std::string name255 = std::string(251, 'b') + ".wav";
    const auto fileIsTheRender = [](const std::string& name) {
        return [name](const Scratch& dir, const CliRun&) { EXPECT_TRUE(isTheRender(fileBytes(dir.path(name)), dir)) << name; };
    };
    const OutputCase cases[] = {
        {"a new file", [](const Scratch&) { return true; }, "out.wav", 0, "", {"in.wav", "out.wav"}, fileIsTheRender("out.wav")},
        {"an existing file keeps its mode",
         [&](const Scratch& d) {
             writeBytes(d.path("out.wav"), old);
             return ::chmod(d.path("out.wav").c_str(), 0640) == 0;
         },
         "out.wav", 0, "", {"in.wav", "out.wav"},
         [](const Scratch& d, const CliRun&) {
             struct stat st{};
             ASSERT_EQ(::stat(d.path("out.wav").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             EXPECT_TRUE(isTheRender(fileBytes(d.path("out.wav")), d));
         }},
        {"a symlink: its target is written, beside the target",
         [&](const Scratch& d) {
             fs::create_directory(d.path("data"));
             writeBytes(d.path("data/take.wav"), old);
             fs::create_symlink("data/take.wav", d.path("out.wav"));
             return true;
         },
         "out.wav", 0, "", {"data", "in.wav", "out.wav"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_EQ(symlinkTarget(d.path("out.wav")), "data/take.wav");
             EXPECT_TRUE(isTheRender(fileBytes(d.path("data/take.wav")), d));
             std::vector<std::string> data;
             for (const auto& e : fs::directory_iterator(d.path("data"))) data.push_back(e.path().filename().string());
             EXPECT_EQ(data, std::vector<std::string>{"take.wav"});
         }},
        {"a chain of symlinks, one absolute",
         [&](const Scratch& d) {
             writeBytes(d.path("take.wav"), old);
             fs::create_symlink(d.path("take.wav"), d.path("b.wav"));
             fs::create_symlink("b.wav", d.path("out.wav"));
             return true;
         },
         "out.wav", 0, "", {"b.wav", "in.wav", "out.wav", "take.wav"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_EQ(symlinkTarget(d.path("out.wav")), "b.wav");
             EXPECT_EQ(symlinkTarget(d.path("b.wav")), d.path("take.wav"));
             EXPECT_TRUE(isTheRender(fileBytes(d.path("take.wav")), d));
         }},
        {"a dangling symlink: its target is made",
         [](const Scratch& d) {
             fs::create_symlink("new.wav", d.path("out.wav"));
             return true;
         },
         "out.wav", 0, "", {"in.wav", "new.wav", "out.wav"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_EQ(symlinkTarget(d.path("out.wav")), "new.wav");
             EXPECT_TRUE(isTheRender(fileBytes(d.path("new.wav")), d));
         }},
        {"a character device that takes everything",
         [](const Scratch& d) { return makeDevice(d.path("null"), S_IFCHR, 1, 3); }, "null", 0, "", {"in.wav", "null"},
         [](const Scratch& d, const CliRun&) { EXPECT_TRUE(isCharDevice(d.path("null"), 1, 3)); }},
        {"a symlink to a character device",
         [](const Scratch& d) {
             if (!makeDevice(d.path("null"), S_IFCHR, 1, 3)) return false;
             fs::create_symlink("null", d.path("out.wav"));
             return true;
         },
         "out.wav", 0, "", {"in.wav", "null", "out.wav"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_TRUE(isCharDevice(d.path("null"), 1, 3));
             EXPECT_EQ(symlinkTarget(d.path("out.wav")), "null");
         }},
        {"a character device that is full",
         [](const Scratch& d) { return makeDevice(d.path("full"), S_IFCHR, 1, 7); }, "full", 4, "No space left on device",
         {"full", "in.wav"}, [](const Scratch& d, const CliRun&) { EXPECT_TRUE(isCharDevice(d.path("full"), 1, 7)); }},
        {"a block device is refused",
         [](const Scratch& d) { return makeDevice(d.path("disk"), S_IFBLK, 7, 0); }, "disk", 4, "it is a block device",
         {"disk", "in.wav"},
         [](const Scratch& d, const CliRun&) {
             struct stat st{};
             EXPECT_TRUE(::lstat(d.path("disk").c_str(), &st) == 0 && S_ISBLK(st.st_mode));
         }},
        {"standard output", [](const Scratch&) { return true; }, "-", 0, "", {"in.wav"},
         [](const Scratch& d, const CliRun& run) {
             EXPECT_TRUE(isTheRender(run.out, d));
             EXPECT_NE(run.err.find("chain"), std::string::npos) << "the summary goes to stderr: " << run.err;
         }},
        {"a name of 241 bytes", [](const Scratch&) { return true; }, name241, 0, "", {name241, "in.wav"}, fileIsTheRender(name241)},
        {"a name of 255 bytes", [](const Scratch&) { return true; }, name255, 0, "", {name255, "in.wav"}, fileIsTheRender(name255)},
    };
    int skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        writeAudio(dir.path("in.wav"), signal());
        const std::string input = fileBytes(dir.path("in.wav"));
        if (!c.setup(dir)) {
            ++skipped;
            std::printf("skipped here (no device nodes): %s\n", c.what);
            continue;
        }
        const std::string out = c.out == "-" ? c.out : dir.path(c.out);
        std::vector<std::string> args = {"render", dir.path("in.wav"), out, "-p", "Lunder"};
        if (c.out != "-") args.push_back("-q");
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.code != 0) {
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
        EXPECT_EQ(dir.entries(), c.entries);
        EXPECT_EQ(fileBytes(dir.path("in.wav")), input);
        c.check(dir, run);
    }
    if (skipped > 0) GTEST_SKIP() << skipped << " cases need device nodes, which this system does not allow";
}

// A FIFO gets the complete file once it is made, as a reader at its other end sees it. The
// reader is open before the render starts, and the file is smaller than the pipe's buffer.
TEST(CliOutput, WrittenThroughAFifo) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), signal());
    ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
    const int reader = ::open(dir.path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("pipe"), "-q", "-p", "Lunder"});
    std::string received;
    char buf[4096];
    for (ssize_t got; (got = ::read(reader, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(got));
    ::close(reader);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(isTheRender(received, dir));
    struct stat st{};
    EXPECT_TRUE(::lstat(dir.path("pipe").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "pipe"}));
}

}  // namespace
}  // namespace veskar::clitest
