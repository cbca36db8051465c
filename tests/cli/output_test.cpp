// Where `veskar render` and `veskar plot` write: whatever OUT is (a new or existing file, a
// symlink, a device, a pipe, standard output, a name as long as the folder allows), it is written
// or refused, never replaced by something else, and nothing is left beside it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <map>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

// Small enough for the FIFO test, where nothing is read until the command has ended: at 4 bytes a
// sample, 1000 stereo frames are 8000 bytes plus a header, and a Linux pipe holds 65536 by
// default.
constexpr std::size_t kFrames = 1000;

// The channels differ in level and frequency, and their peaks of 0.5 and 0.25 stay clear of full
// scale.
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
    // readAudio takes a path, so the bytes go through a file in the case's own folder. It has to
    // be gone again on return: the FIFO test lists the folder after this call, and check.wav would
    // count as a leftover.
    const std::string copy = dir.path("check.wav");
    writeBytes(copy, bytes);
    bool ok = false;
    // Bytes that cannot be read as audio make the answer false instead of ending the test with an
    // exception, so the caller's expectation reports them.
    try {
        const Audio a = readAudio(copy);
        // Only the shape is compared, not the samples. That is enough to tell the render from the
        // old text a case puts at OUT.
        ok = a.ch.size() == 2 && a.frames() == kFrames;
    } catch (const std::exception&) {
    }
    fs::remove(copy);
    return ok;
}

bool isCharDevice(const std::string& path, unsigned major, unsigned minor) {
    struct stat st{};
    // lstat looks at the name itself, so a symlink or a regular file put in the node's place
    // fails, and the two numbers rule out another device.
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major && ::minor(st.st_rdev) == minor;
}

/** A device node in the scratch folder (never the real /dev); false where the system forbids it. */
bool makeDevice(const std::string& path, mode_t type, unsigned major, unsigned minor) {
    // Making device nodes usually needs privileges; without them mknod fails, and the case is
    // counted as skipped, not as failed.
    if (::mknod(path.c_str(), type | 0666, ::makedev(major, minor)) != 0) return false;
    // A block device is not opened here: its cases expect the command to refuse it, so the node
    // only has to exist.
    if (type == S_IFCHR) {
        const int fd = ::open(path.c_str(), O_WRONLY);  // a folder mounted nodev refuses it
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

std::string symlinkTarget(const std::string& path) {
    // With the error code nothing is thrown: a missing name or one that is no symlink gives an
    // empty string, which differs from the target a case expects. A link comes back as the text
    // stored in it, so a relative target stays relative.
    std::error_code ec;
    return fs::is_symlink(path, ec) ? fs::read_symlink(path, ec).string() : std::string();
}

/** A listening Unix socket at path, closed again (its name stays in the folder). */
bool makeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must fit with its terminating zero, which the copy below includes, hence >= and not
    // >. A scratch path too long for that makes the case one that cannot be made here.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // bind alone creates the name in the folder, and closing the descriptor does not remove it, so
    // the command meets a socket with nobody behind it.
    const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return made;
}

// Follows symlinks, unlike the type checks with lstat. The mask drops the file type and keeps the
// permission, set-id and sticky bits; a name that cannot be examined gives 0.
mode_t fileMode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/** The mode a new file gets under the process's umask. */
mode_t usualMode() {
    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process: a file another thread made in between would get the wrong mode. With a mask of 022
    // the result is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

/** True when bytes are a whole picture of plot: a PNG from its signature to its end chunk, or
 *  an SVG document. */
bool isThePicture(const std::string& bytes) {
    static const std::string png("\x89PNG\r\n\x1a\n", 8);
    // A PNG ends with a chunk of 4 bytes length, 4 bytes type and 4 bytes checksum, so "IEND"
    // starts 8 bytes before the end, and a picture cut short fails. Signature and end chunk alone
    // are 8 + 12 = 20 bytes; asking for more also keeps size() - 8 from wrapping round.
    if (bytes.compare(0, png.size(), png) == 0) return bytes.size() > 20 && bytes.compare(bytes.size() - 8, 4, "IEND") == 0;
    // The closing tag is what shows that the document was written to its end.
    return bytes.rfind("<?xml", 0) == 0 && bytes.find("<svg") != std::string::npos && bytes.find("</svg>") != std::string::npos;
}

// A row brings its own before and after: setup makes whatever OUT is to be, and check looks at
// what became of it. The exit code, the error line and the folder's entries are compared for it by
// runOutputCases.
struct OutputCase {
    const char* what;
    std::function<bool(const Scratch&)> setup;  // false: the system cannot make this case here
    std::string out;                            // OUT, in the scratch folder ("-": standard output)
    int code;
    // Not looked at when code is 0, so successful cases leave it empty.
    const char* message;  // in the one stderr line of a failure
    // Compared as a whole list, so the names stand in sorted order and a temporary left behind
    // shows up as one too many.
    std::vector<std::string> entries;           // the folder afterwards (sub-folders listed apart)
    std::function<void(const Scratch&, const CliRun&)> check;
};

/** The command line of a run, OUT given. */
using CommandFor = std::function<std::vector<std::string>(const Scratch&, const std::string& out)>;

/**
 * Runs each case in a scratch folder of its own, after `prepare` has put the command's inputs
 * there (which stay as they were). Returns the number of cases this system cannot make.
 */
int runOutputCases(const std::vector<OutputCase>& cases, const std::function<void(const Scratch&)>& prepare,
                   const CommandFor& command) {
    int skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        prepare(dir);
        std::map<std::string, std::string> inputs;
        // Taken before setup runs, so it holds only what prepare made. Files that setup places at
        // OUT are meant to change and must not be in it.
        for (const auto& name : dir.entries()) inputs[name] = fileBytes(dir.path(name));
        if (!c.setup(dir)) {
            ++skipped;
            std::printf("skipped here (no device nodes): %s\n", c.what);
            continue;
        }
        // "-" has to reach the command as it is; with the folder in front it would be an ordinary
        // file name.
        const CliRun run = runCli(command(dir, c.out == "-" ? c.out : dir.path(c.out)));
        EXPECT_EQ(run.code, c.code) << run.err;
        // A success is not held to an empty stderr here, because the summary goes there when OUT
        // is standard output.
        if (c.code != 0) {
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
        // Compared before check runs, since isTheRender puts a file of its own in the folder for a
        // moment.
        EXPECT_EQ(dir.entries(), c.entries);
        for (const auto& [name, bytes] : inputs) EXPECT_EQ(fileBytes(dir.path(name)), bytes) << name;
        c.check(dir, run);
    }
    return skipped;
}

TEST(CliOutput, WrittenThroughOrRefusedNeverReplaced) {
    const std::string old = "old contents that must give way to the render\n";
    // 237 + 4 = 241 bytes and 251 + 4 = 255, the longest name common Linux file systems take. A
    // temporary named by lengthening OUT's name would have 14 bytes to spare with the first and
    // none with the second.
    const std::string name241 = std::string(237, 'a') + ".wav";
    const std::string name255 = std::string(251, 'b') + ".wav";
    const auto fileIsTheRender = [](const std::string& name) {
        // The name is captured by value because the returned function is kept in the table and
        // runs long after this call's argument is gone.
        return [name](const Scratch& dir, const CliRun&) { EXPECT_TRUE(isTheRender(fileBytes(dir.path(name)), dir)) << name; };
    };
    const std::vector<OutputCase> cases = {
        {"a new file", [](const Scratch&) { return true; }, "out.wav", 0, "", {"in.wav", "out.wav"}, fileIsTheRender("out.wav")},
        {"an existing file keeps its mode",
         [&](const Scratch& d) {
             writeBytes(d.path("out.wav"), old);
             // Set explicitly, so that the mode differs from the 0644 a new file gets under the
             // common mask of 022; a file made anew in place of the old one would then be noticed.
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
             // A relative target counts from the folder of the link, not from the one the command
             // runs in, so the command has to resolve it that way to reach data/take.wav.
             fs::create_symlink("data/take.wav", d.path("out.wav"));
             return true;
         },
         "out.wav", 0, "", {"data", "in.wav", "out.wav"},
         [](const Scratch& d, const CliRun&) {
             // The link must still hold the same text: a render moved over the name would have
             // left a regular file, for which symlinkTarget gives an empty string.
             EXPECT_EQ(symlinkTarget(d.path("out.wav")), "data/take.wav");
             EXPECT_TRUE(isTheRender(fileBytes(d.path("data/take.wav")), d));
             std::vector<std::string> data;
             // The runner lists only the scratch folder itself, so a temporary left beside the
             // target has to be looked for here.
             for (const auto& e : fs::directory_iterator(d.path("data"))) data.push_back(e.path().filename().string());
             EXPECT_EQ(data, std::vector<std::string>{"take.wav"});
         }},
        {"a chain of symlinks, one absolute",
         [&](const Scratch& d) {
             writeBytes(d.path("take.wav"), old);
             // Two steps of different kinds: out.wav leads to b.wav by a relative name, and b.wav
             // to take.wav by an absolute one. Both links must survive, and only take.wav gets the
             // render.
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
             // Without the node the link would dangle, and the run would test making a new file
             // instead, so the case is given up here.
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
             // This case runs without -q, so the summary is printed too; it must go to stderr and
             // leave stdout to the file.
             EXPECT_TRUE(isTheRender(run.out, d));
             EXPECT_NE(run.err.find("chain"), std::string::npos) << "the summary goes to stderr: " << run.err;
         }},
        {"a name of 241 bytes", [](const Scratch&) { return true; }, name241, 0, "", {name241, "in.wav"}, fileIsTheRender(name241)},
        {"a name of 255 bytes", [](const Scratch&) { return true; }, name255, 0, "", {name255, "in.wav"}, fileIsTheRender(name255)},
    };
    const int skipped = runOutputCases(
        cases, [](const Scratch& dir) { writeAudio(dir.path("in.wav"), signal()); },
        [](const Scratch& dir, const std::string& out) {
            std::vector<std::string> args = {"render", dir.path("in.wav"), out, "-p", "Lunder"};
            if (out != "-") args.push_back("-q");
            return args;
        });
    // Reached only after every case that can be made has run. The test is then shown as skipped,
    // but an expectation that failed earlier still makes it fail.
    if (skipped > 0) GTEST_SKIP() << skipped << " cases need device nodes, which this system does not allow";
}

// The picture of plot goes by the same rules as the render's OUT.
TEST(CliOutput, PlotWritesItsPictureByTheSameRules) {
    const std::string old = "old contents that must give way to the picture\n";
    const std::string name241 = std::string(237, 'a') + ".png";
    const std::string name255 = std::string(251, 'b') + ".png";
    const auto fileIsThePicture = [](const std::string& name) {
        return [name](const Scratch& dir, const CliRun&) {
            EXPECT_TRUE(isThePicture(fileBytes(dir.path(name)))) << name;
            // A picture first written to a private temporary, with mode 0600 for instance, and
            // then renamed would keep that mode; the comparison demands what the umask gives an
            // ordinary new file.
            EXPECT_EQ(fileMode(dir.path(name)), usualMode()) << name;
        };
    };
    const auto isUnchanged = [](const std::string& name, mode_t type) {
        return [name, type](const Scratch& d, const CliRun&) {
            struct stat st{};
            // S_IFMT leaves only the type bits, so one check serves the block device, the folder
            // and the socket. Being refused must not turn any of them into something else.
            EXPECT_TRUE(::lstat(d.path(name).c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type) << name;
        };
    };
    const std::vector<OutputCase> cases = {
        {"a new file gets the usual mode", [](const Scratch&) { return true; }, "out.png", 0, "", {"out.png"},
         fileIsThePicture("out.png")},
        {"an existing file keeps its mode",
         [&](const Scratch& d) {
             // The only named file here that ends in .svg, so this case also takes the SVG branch
             // of isThePicture.
             writeBytes(d.path("out.svg"), old);
             return ::chmod(d.path("out.svg").c_str(), 0640) == 0;
         },
         "out.svg", 0, "", {"out.svg"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_EQ(fileMode(d.path("out.svg")), 0640u);
             EXPECT_TRUE(isThePicture(fileBytes(d.path("out.svg"))));
         }},
        {"a symlink: its target is written, beside the target",
         [&](const Scratch& d) {
             fs::create_directory(d.path("data"));
             writeBytes(d.path("data/take.png"), old);
             fs::create_symlink("data/take.png", d.path("out.png"));
             return true;
         },
         "out.png", 0, "", {"data", "out.png"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_EQ(symlinkTarget(d.path("out.png")), "data/take.png");
             EXPECT_TRUE(isThePicture(fileBytes(d.path("data/take.png"))));
             std::vector<std::string> data;
             for (const auto& e : fs::directory_iterator(d.path("data"))) data.push_back(e.path().filename().string());
             EXPECT_EQ(data, std::vector<std::string>{"take.png"});
         }},
        {"a dangling symlink: its target is made",
         [](const Scratch& d) {
             fs::create_symlink("new.png", d.path("out.png"));
             return true;
         },
         "out.png", 0, "", {"new.png", "out.png"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_EQ(symlinkTarget(d.path("out.png")), "new.png");
             EXPECT_TRUE(isThePicture(fileBytes(d.path("new.png"))));
         }},
        {"a character device that takes everything",
         [](const Scratch& d) { return makeDevice(d.path("null.png"), S_IFCHR, 1, 3); }, "null.png", 0, "", {"null.png"},
         [](const Scratch& d, const CliRun&) { EXPECT_TRUE(isCharDevice(d.path("null.png"), 1, 3)); }},
        {"a symlink to a character device",
         [](const Scratch& d) {
             if (!makeDevice(d.path("null"), S_IFCHR, 1, 3)) return false;
             // The link has the .png ending and the node has none: the name given on the command
             // line differs from the one finally written to.
             fs::create_symlink("null", d.path("out.png"));
             return true;
         },
         "out.png", 0, "", {"null", "out.png"},
         [](const Scratch& d, const CliRun&) {
             EXPECT_TRUE(isCharDevice(d.path("null"), 1, 3));
             EXPECT_EQ(symlinkTarget(d.path("out.png")), "null");
         }},
        {"a character device that is full",
         [](const Scratch& d) { return makeDevice(d.path("full.png"), S_IFCHR, 1, 7); }, "full.png", 4,
         "No space left on device", {"full.png"},
         [](const Scratch& d, const CliRun&) { EXPECT_TRUE(isCharDevice(d.path("full.png"), 1, 7)); }},
        {"a block device is refused",
         [](const Scratch& d) { return makeDevice(d.path("disk.png"), S_IFBLK, 7, 0); }, "disk.png", 4,
         "it is a block device", {"disk.png"}, isUnchanged("disk.png", S_IFBLK)},
        {"a folder is refused",
         [](const Scratch& d) { return fs::create_directory(d.path("folder.png")); }, "folder.png", 4,
         "it is a directory", {"folder.png"}, isUnchanged("folder.png", S_IFDIR)},
        {"a socket is refused", [](const Scratch& d) { return makeSocket(d.path("socket.png")); }, "socket.png", 4,
         "it is a socket", {"socket.png"}, isUnchanged("socket.png", S_IFSOCK)},
        {"standard output", [](const Scratch&) { return true; }, "-", 0, "", {},
         [](const Scratch&, const CliRun& run) {
             EXPECT_TRUE(isThePicture(run.out));
             EXPECT_NE(run.err.find("response picture -"), std::string::npos) << "the report goes to stderr: " << run.err;
         }},
        {"a name of 241 bytes", [](const Scratch&) { return true; }, name241, 0, "", {name241}, fileIsThePicture(name241)},
        {"a name of 255 bytes", [](const Scratch&) { return true; }, name255, 0, "", {name255}, fileIsThePicture(name255)},
    };
    // plot needs no input file, so prepare does nothing and the expected entries hold only what
    // setup or the command makes; for standard output the folder stays empty.
    const int skipped = runOutputCases(cases, [](const Scratch&) {}, [](const Scratch&, const std::string& out) {
        std::vector<std::string> args = {"plot", "Lunder", out, "--kind", "response", "--size", "64x48"};
        // Standard output has no ending to tell the format by, so it is named. -q is left out for
        // this case because its check looks for the report on stderr.
        if (out == "-") {
            args.insert(args.end(), {"--format", "svg"});
        } else {
            args.push_back("-q");
        }
        return args;
    });
    if (skipped > 0) GTEST_SKIP() << skipped << " cases need device nodes, which this system does not allow";
}

// isTheFile has the signature of isTheRender, which needs the folder for its copy, so that
// function fits in directly; the one for plot ignores the folder.
struct FifoCase {
    const char* what;
    std::vector<std::string> args;  // "@in" and "@pipe" are replaced; with "@in", in.wav is made
    std::function<bool(const std::string& received, const Scratch&)> isTheFile;
};

// A FIFO gets the complete file once it is made, as a reader at its other end sees it. The
// reader is open before the command starts, and the file is smaller than the pipe's buffer.
TEST(CliOutput, WrittenThroughAFifo) {
    const FifoCase cases[] = {
        {"render", {"render", "@in", "@pipe", "-q", "-p", "Lunder"}, isTheRender},
        {"plot", {"plot", "Lunder", "@pipe", "--format", "png", "--kind", "response", "--size", "64x48", "-q"},
         [](const std::string& received, const Scratch&) { return isThePicture(received); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        std::vector<std::string> args, entries = {"pipe"};
        for (std::string a : c.args) {
            if (a == "@in") {
                writeAudio(dir.path("in.wav"), signal());
                // Put in front of "pipe" to keep the expected names in sorted order.
                entries.insert(entries.begin(), "in.wav");
                a = dir.path("in.wav");
            }
            if (a == "@pipe") a = dir.path("pipe");
            args.push_back(a);
        }
        ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
        // Without O_NONBLOCK this open would wait for a writer that is started only afterwards.
        // With the reader already there, the command's own open for writing does not have to wait
        // either.
        const int reader = ::open(dir.path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        // Returns only when the command has ended, and nothing is read until then, so a file
        // larger than the pipe's buffer would leave both sides waiting. The picture is far below
        // it: 64 x 48 pixels at 4 bytes are 12288 bytes even before compression.
        const CliRun run = runCli(args);
        std::string received;
        char buf[4096];
        // With the writer gone, read hands over what is left in the pipe and then returns 0, which
        // ends the loop; an error, as a negative result, ends it too.
        for (ssize_t got; (got = ::read(reader, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(got));
        ::close(reader);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(c.isTheFile(received, dir));
        struct stat st{};
        // The name must still be a FIFO. A command that renamed a finished file over it would have
        // left a regular file there, and the reader with nothing.
        EXPECT_TRUE(::lstat(dir.path("pipe").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        EXPECT_EQ(dir.entries(), entries);
    }
}

}  // namespace
}  // namespace veskar::clitest
