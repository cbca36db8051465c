// Inputs that are damaged or not audio at all: exit 3, one line of our own with a reason that
// fits, and nothing written.
#include "cli_support.h"

namespace veskar::clitest {
namespace {

Audio noiseOf(std::size_t frames) {
    Audio a = makeAudio(2, frames, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    uint32_t seed = 7;
    for (std::size_t i = 0; i < frames; ++i) {
        for (auto& ch : a.ch) {
            seed = seed * 1664525u + 1013904223u;
            ch[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)) + (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2);
        }
    }
    return a;
}

/** A FLAC whose header promises 44100 frames and whose data ends, cleanly, after 20480 of them:
 *  the encoder writes the same frames for the same samples, so the start of the whole file up to
 *  the length of a file of the first 20480 frames is the header and those frames. */
std::string cutFlac(const Scratch& dir) {
    const Audio whole = noiseOf(44100);
    Audio part = whole;
    for (auto& ch : part.ch) ch.resize(20480);
    writeAudio(dir.path("whole.flac"), whole);
    writeAudio(dir.path("part.flac"), part);
    const std::string bytes = fileBytes(dir.path("whole.flac")).substr(0, fileBytes(dir.path("part.flac")).size());
    fs::remove(dir.path("whole.flac"));
    fs::remove(dir.path("part.flac"));
    return bytes;
}

/** 10 kB of bytes in which libsndfile's MPEG decoder finds sync words and prints notes. */
std::string randomBytes() {
    std::string bytes;
    uint32_t seed = 1970;
    for (int i = 0; i < 10240; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes.push_back(static_cast<char>(seed >> 24));
    }
    return bytes;
}

struct InputCase {
    const char* what;
    std::vector<std::string> args;  // after "render @in @out"; "@bad" is the damaged file
    const char* file;               // the damaged file's name
    bool flac;                      // the damaged file is the cut FLAC, else the random bytes
    const char* line;
};

TEST(CliInput, DamagedOrNotAudio) {
    const InputCase cases[] = {
        {"a FLAC that ends early", {"render", "@bad", "@out", "-p", "Lunder"}, "cut.flac", true,
         "veskar render: input '@bad' ends after 20480 of the 44100 frames its header declares"},
        {"a side-chain FLAC that ends early", {"render", "@in", "@out", "-p", "Morvaine", "--sidechain", "@bad"}, "cut.flac", true,
         "veskar render: side-chain '@bad' ends after 20480 of the 44100 frames"},
        {"random bytes named .wav", {"render", "@bad", "@out", "-p", "Lunder"}, "noise.wav", false,
         "veskar render: input '@bad' is not an audio file that can be read: its contents are not recognised as any audio format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        Audio in = noiseOf(44100);
        in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        writeAudio(dir.path("in.wav"), in);
        const std::string bad = dir.path(c.file);
        writeBytes(bad, c.flac ? cutFlac(dir) : randomBytes());
        if (c.flac) {
            ASSERT_EQ(readAudio(bad).frames(), 20480u) << "libsndfile reads the cut file short, without an error";
        }
        const std::vector<std::string> before = dir.entries();
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (a == "@in") a = dir.path("in.wav");
            if (a == "@out") a = dir.path("out.wav");
            if (a == "@bad") a = bad;
            args.push_back(a);
        }
        const CliRun run = runCli(args);
        std::string line = c.line;
        line.replace(line.find("@bad"), 4, bad);
        EXPECT_EQ(run.code, 3) << run.err;
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
        EXPECT_EQ(dir.entries(), before);
    }
}

}  // namespace
}  // namespace veskar::clitest
