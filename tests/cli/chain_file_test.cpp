// `veskar render IN OUT --chain FILE` through the built binary: the same output as the command
// line it stands for, the summary's form read as it is, the shipped examples, and mistakes
// reported with where they are.
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

/** Bit for bit the same audio (the files' headers may differ: a float WAV's peak chunk holds the time). */
::testing::AssertionResult sameSamples(const std::string& a, const std::string& b) {
    // readAudio throws if either file is missing or unreadable, so a render that wrote nothing
    // shows up as a test failure, not as a match.
    const Audio x = readAudio(a), y = readAudio(b);
    if (x.rate != y.rate || x.format != y.format || x.ch.size() != y.ch.size()) {
        return ::testing::AssertionFailure() << a << " and " << b << " differ in rate, format or channels";
    }
    for (std::size_t c = 0; c < x.ch.size(); ++c) {
        // Checked before the samples are walked, as the loop below indexes y with positions taken
        // from x.
        if (x.ch[c].size() != y.ch[c].size()) return ::testing::AssertionFailure() << "lengths differ";
        for (std::size_t i = 0; i < x.ch[c].size(); ++i) {
            // Bytes are compared, not values: 0.0 and -0.0 count as different, and two NaNs with
            // the same bits count as equal, which == would get the other way round in both cases.
            if (std::memcmp(&x.ch[c][i], &y.ch[c][i], sizeof(float)) != 0) {
                return ::testing::AssertionFailure() << "channel " << c << " differs from frame " << i << ": "
                                                     << x.ch[c][i] << " and " << y.ch[c][i];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a later runCli opens it. An existing file is truncated, so tests can reuse one name for
// case after case.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

constexpr int kRate = 44100;
constexpr std::size_t kHalf = 66150;  // 1.5 s: a quiet half, then a loud one

/** Music-like enough for dynamics: a chord and noise bursts on every beat, quiet then loud. */
Audio programme() {
    Audio a = makeAudio(2, 2 * kHalf, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same noise on every
    // run.
    uint32_t seed = 12345;
    for (std::size_t i = 0; i < a.frames(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed run from 0 to 16777215, so dividing by 8388608 and
        // subtracting 1 gives noise from -1 up to just under 1.
        const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        const double t = static_cast<double>(i) / kRate;
        const double beat = std::fmod(t, 0.25);
        // The burst restarts every 0.25 s and decays quickly: 0.03 s after the beat it is at about
        // 0.37, and just before the next one at about 0.0002.
        const double hit = noise * std::exp(-beat / 0.03);
        const double chord = std::sin(2 * M_PI * 220.0 * t) + 0.6 * std::sin(2 * M_PI * 277.2 * t) + 0.4 * std::sin(2 * M_PI * 330.0 * t);
        // 0.35 over 0.03 is a step of about 21.3 dB, which is the spread the dynamics examples
        // have to reduce.
        const double level = i < kHalf ? 0.03 : 0.35;
        // The chord never exceeds 2, so the left channel stays within 0.35 * (0.5 * 2 + 1) = 0.7
        // and the input itself is below full scale. The right channel has another mix, so taking
        // the wrong channel would change the samples.
        a.ch[0][i] = static_cast<float>(level * (0.5 * chord + hit));
        a.ch[1][i] = static_cast<float>(level * (0.45 * chord + 0.9 * hit));
    }
    return a;
}

/** A key for ducking: a short burst every half second. */
Audio key() {
    Audio a = makeAudio(1, 2 * kHalf, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        // Time restarts with each burst, so every burst begins at the sine's zero crossing and is
        // identical to the others. The 0.5 s period and 0.08 s length are repeated in
        // rmsWhileKeyed and must change together with it.
        const double t = std::fmod(static_cast<double>(i) / kRate, 0.5);
        a.ch[0][i] = t < 0.08 ? static_cast<float>(0.8 * std::sin(2 * M_PI * 60.0 * t)) : 0.0f;
    }
    return a;
}

// Averages the power of the channels, not their decibels: each RMS is squared again, summed and
// divided by the channel count. rmsOf does not clamp its range, so to must not exceed the frame
// count. spread starts its windows 22050 frames (0.5 s) into each half, which leaves out the first
// reaction to the level change.
double rmsDb(const Audio& a, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (const auto& ch : a.ch) {
        const double r = rmsOf(ch, from, to);
        s += r * r;
    }
    return 10.0 * std::log10(s / static_cast<double>(a.ch.size()));
}

// The highest peak of any channel counts. Silence gives minus infinity, which passes an upper
// limit.
double peakDb(const Audio& a) {
    float p = 0.0f;
    for (const auto& ch : a.ch) p = std::max(p, peakOf(ch));
    return 20.0 * std::log10(p);
}

/** Loud half over quiet half, dB. */
double spread(const Audio& a) { return rmsDb(a, kHalf + kHalf / 3, 2 * kHalf) - rmsDb(a, kHalf / 3, kHalf); }

/** RMS of the frames where the key sounds, dB. */
double rmsWhileKeyed(const Audio& a) {
    double s = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.frames(); ++i) {
        // Skips the gaps between the key's bursts, using the same period and length as key().
        if (std::fmod(static_cast<double>(i) / kRate, 0.5) > 0.08) continue;
        for (const auto& ch : a.ch) s += static_cast<double>(ch[i]) * ch[i];
        // Counts samples, not frames, because the sum above runs over all the channels.
        n += a.ch.size();
    }
    return 10.0 * std::log10(s / static_cast<double>(n));
}

// The command line is rendered once to line.wav, and each way of writing the same chain as JSON
// must then reproduce that file.
TEST(CliChainFile, GivesTheOutputOfTheCommandLineItWritesDown) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), programme());
    const CliRun line = runCli({"render", dir.path("in.wav"), dir.path("line.wav"), "-q", "--block-size", "100",
                                "-p", "Quillet", "-s", "Highpass=30Hz", "-s", "Gain:4=0.75",
                                "-p", "Sorvel", "-s", "Threshold=-20dB", "-s", "Ratio=4:1", "-s", "Attack=0.3"});
    ASSERT_EQ(line.code, 0) << line.err;

    struct Form {
        const char* name;
        // A std::string and not a literal, because the summary's form is put together with the
        // plug-in folder at run time.
        std::string json;
    };
    // In the summary's form the second stage's path points into a folder that should not exist, so
    // that stage has to be found by its name, and its Threshold and Ratio have only a display and
    // a label, no raw value.
    const Form forms[] = {
        {"values as --set takes them",
         R"({"stages": [
              {"plugin": "Quillet", "parameters": [{"name": "Highpass", "value": "30Hz"}, {"name": "Gain:4", "value": 0.75}]},
              {"plugin": "Sorvel", "parameters": [{"name": "Threshold", "value": "-20dB"}, {"name": "Ratio", "value": "4:1"},
                                                   {"name": "Attack", "value": "0.3"}]}],
             "block_size": 100})"},
        // The summary's form: the library's path, indices, raw values read back, and fields a
        // chain file does not need.
        {"the summary's form",
         std::string(R"({"schema": "veskar-render-summary", "version": 1, "status": "ok",
             "input": {"path": "elsewhere.wav", "levels": {"sample_peak_dbfs": null}},
             "output": {"path": "out.wav"}, "sidechain": null, "block_size": 100, "latency_compensation": true,
             "channels": [1, 2], "future_field": {"anything": [1, 2, 3]},
             "stages": [
              {"plugin": {"path": ")") + VESKAR_PLUGIN_DIR + R"(/Quillet.so", "name": "Quillet", "unique_id": "KSTV"},
               "parameters": [{"index": 0, "name": "Highpass - - - -", "raw": 0.101377, "display": "30.00000", "label": "Hz"},
                              {"index": 11, "name": "Gain:4", "raw": 0.75, "display": "6.000000", "label": "dB"}],
               "latency": 0, "seconds": 0.001},
              {"plugin": {"path": "/no/such/folder/Sorvel.so", "name": "Sorvel"},
               "parameters": [{"index": 0, "name": "Threshold", "display": "-20.0000", "label": "dB"},
                              {"index": 1, "name": "Ratio", "display": "4.000000", "label": ":1"},
                              {"index": 2, "name": "Attack", "raw": 0.3}]}],
             "chain": {"latency": 0}})"},
        {"parameters by index",
         R"({"stages": [
              {"plugin": "Quillet", "parameters": [{"index": 0, "value": "30 Hz"}, {"index": 11, "raw": 0.75}]},
              {"plugin": "Sorvel", "parameters": [{"index": 0, "value": "-20 dB"}, {"index": 1, "value": "4:1"}, {"index": 2, "raw": 0.3}]}],
             "block_size": 100})"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Each form replaces chain.json. After the loop it still holds the last one, parameters by
        // index, which the two runs below reuse.
        writeText(dir.path("chain.json"), form.json);
        const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("file.wav"), "--chain", dir.path("chain.json")});
        // Stops the test here, as file.wav could otherwise be the previous form's output and match
        // by mistake.
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(sameSamples(dir.path("file.wav"), dir.path("line.wav")));
        // Each form gives Ratio as text, and each must arrive at the same raw value, 0.5625, in
        // the listing on stdout. This is why these runs go without -q.
        EXPECT_NE(run.out.find("Ratio = 0.5625 (4.000000 :1)"), std::string::npos) << run.out;
    }

    // Options on the command line win over the file's: another block size, the same output
    // here (the chain does not depend on it), and a different one where it would.
    const CliRun blocks = runCli({"render", dir.path("in.wav"), dir.path("blocks.wav"), "-q", "--chain",
                                  dir.path("chain.json"), "--block-size", "64"});
    ASSERT_EQ(blocks.code, 0) << blocks.err;
    EXPECT_TRUE(sameSamples(dir.path("blocks.wav"), dir.path("line.wav")));
    // Unlike the block size, plug-ins on the command line do not override the file's: the
    // combination is refused with code 2.
    const CliRun both = runCli({"render", dir.path("in.wav"), dir.path("x.wav"), "--chain", dir.path("chain.json"), "-p", "Sorvel"});
    EXPECT_EQ(both.code, 2);
    EXPECT_NE(both.err.find("give the plug-ins one way"), std::string::npos) << both.err;
}

struct RoundTrip {
    const char* what;
    // Given to the first render only. The second must recover all of it from the summary.
    std::vector<std::string> options;  // plug-ins, settings and render options
};

TEST(CliChainFile, TheJsonSummaryIsAChainFileThatRendersTheSameOutputBitForBit) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), programme());
    writeAudio(dir.path("key.wav"), key());
    const RoundTrip trips[] = {
        {"settings shown, words and raw values",
         {"-p", "Quillet", "-s", "Highpass=30Hz", "-s", "Gain:4=+6dB", "-s", "Width:3=0.3", "-p", "Morvaine", "-s",
          "Threshold=-24dB", "-s", "Ratio=3:1", "-s", "Envelope Detector=LIMIT", "-s", "RMS Size=5ms", "-s", "Attack Start=-3ms"}},
        {"a side-chain and a block size", {"-p", "Morvaine", "-s", "Feed=SIDE", "-s", "Threshold=-30dB", "--sidechain",
                                           dir.path("key.wav"), "--block-size", "77"}},
        {"one channel of the file", {"-p", "Ombrel", "-s", "Side=0.7", "--channels", "2"}},
        {"the raw stream of a delaying chain", {"-p", "Brenmar", "-s", "Threshold=-8dB", "--no-latency-compensation"}},
    };
    for (const auto& t : trips) {
        SCOPED_TRACE(t.what);
        // The first render writes summary.json, and the second reads that same file as its chain.
        std::vector<std::string> args = {"render", dir.path("in.wav"), dir.path("first.wav"), "-q", "--json", dir.path("summary.json")};
        args.insert(args.end(), t.options.begin(), t.options.end());
        const CliRun first = runCli(args);
        ASSERT_EQ(first.code, 0) << first.err;
        // Nothing from t.options is repeated here, so a side-chain, block size, channel choice or
        // compensation setting missing from the summary would change the output or fail the run.
        const CliRun again = runCli({"render", dir.path("in.wav"), dir.path("again.wav"), "-q", "--chain", dir.path("summary.json")});
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_TRUE(sameSamples(dir.path("again.wav"), dir.path("first.wav")));
    }
}

struct ExampleCase {
    const char* file;
    bool keyed;  // rendered with a key on the side-chain
    // unkeyed is the same chain rendered without the side-chain, or null when keyed is false. The
    // function returns void because gtest's ASSERT macros need that.
    std::function<void(const Audio& in, const Audio& out, const Audio* unkeyed)> check;
};

TEST(CliChainFile, ShippedExamplesRenderAndDoWhatTheySay) {
    Scratch dir;
    const Audio in = programme();
    writeAudio(dir.path("in.wav"), in);
    writeAudio(dir.path("key.wav"), key());
    const ExampleCase examples[] = {
        {"mastering.json", false,
         [](const Audio& a, const Audio& o, const Audio*) {
             // familyGain counts 6 dB per doubling while peakDb uses 20 log10, so the limit is
             // converted: -0.3 becomes about -0.301 dB, and 0.01 dB is allowed on top.
             EXPECT_LE(peakDb(o), 20.0 * std::log10(familyGain(-0.3)) + 0.01) << "the maximiser's ceiling";
             EXPECT_GT(rmsDb(o, kHalf / 3, kHalf), rmsDb(a, kHalf / 3, kHalf) + 3.0) << "the quiet half louder";
         }},
        {"vocal-levelling.json", false,
         [](const Audio& a, const Audio& o, const Audio*) {
             EXPECT_LT(spread(o), spread(a) - 6.0) << "loud and quiet closer together";
             EXPECT_LE(peakDb(o), 20.0 * std::log10(familyGain(-1.0)) + 0.01) << "the limiter's ceiling";
         }},
        {"drum-bus-glue.json", false,
         [](const Audio& a, const Audio& o, const Audio*) {
             EXPECT_LT(spread(o), spread(a) - 3.0) << "the loud half is held down";
             EXPECT_LT(peakDb(o), 0.0);
         }},
        {"ducking.json", true,
         [](const Audio&, const Audio& o, const Audio* unkeyed) {
             // On failure this leaves only the lambda, which is enough to keep the next line from
             // dereferencing null.
             ASSERT_NE(unkeyed, nullptr);
             // Measured against the unkeyed render and not the input, so gain that the chain
             // applies without a key does not count as ducking.
             EXPECT_LT(rmsWhileKeyed(o), rmsWhileKeyed(*unkeyed) - 3.0) << "down while the key sounds";
         }},
    };
    std::set<std::string> tested;
    for (const auto& e : examples) {
        SCOPED_TRACE(e.file);
        tested.insert(e.file);
        const std::string chain = std::string(VESKAR_EXAMPLES_DIR) + "/" + e.file;
        std::vector<std::string> args = {"render", dir.path("in.wav"), dir.path("out.wav"), "--chain", chain};
        if (e.keyed) args.insert(args.end(), {"--sidechain", dir.path("key.wav")});
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        // A successful render is expected to leave stderr empty.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.find("clipped"), std::string::npos) << run.out;
        const Audio o = readAudio(dir.path("out.wav"));
        // Has to hold before check runs, since the level helpers read fixed positions up to 2 *
        // kHalf without a bounds test.
        ASSERT_EQ(o.frames(), in.frames());
        // Declared outside the if so that the audio outlives the pointer handed to check.
        std::optional<Audio> unkeyed;
        if (e.keyed) {
            ASSERT_EQ(runCli({"render", dir.path("in.wav"), dir.path("unkeyed.wav"), "-q", "--chain", chain}).code, 0);
            unkeyed = readAudio(dir.path("unkeyed.wav"));
        }
        e.check(in, o, unkeyed ? &*unkeyed : nullptr);
    }
    // Catches the opposite gap: a .json file added to the folder without a case above fails here,
    // while a case whose file is gone already fails at its render.
    for (const auto& f : fs::directory_iterator(VESKAR_EXAMPLES_DIR)) {
        if (f.path().extension() == ".json") {
            EXPECT_TRUE(tested.count(f.path().filename().string())) << f.path() << " is not tested";
        }
    }
}

struct MalformedCase {
    const char* json;
    int code;
    // Matched as a substring, so a case can give just the start of a message.
    const char* says;  // where, then what
};

TEST(CliChainFile, MistakesAreOneLineThatSaysWhere) {
    Scratch dir;
    // A short silent input is enough, because each case must be refused before any output exists.
    writeAudio(dir.path("in.wav"), makeAudio(2, 1000));
    const MalformedCase cases[] = {
        {"{\"stages\": [\n  {\"plugin\": \"Quillet\",}\n]}", 2, "line 2, column 24: syntax error"},
        {"", 2, "line 1, column 1: syntax error"},
        {"[1, 2]", 2, "/: expected an object with \"stages\", found a list"},
        {"{}", 2, "/: no \"stages\""},
        {R"({"stages": []})", 2, "/stages: expected a list of one plug-in or more"},
        {R"({"stages": [3]})", 2, "/stages/0: expected an object with \"plugin\", found a number"},
        {R"({"stages": [{"parameters": []}]})", 2, "/stages/0: no \"plugin\""},
        {R"({"stages": [{"plugin": {"unique_id": "KSTV"}}]})", 2, "/stages/0/plugin: give the plug-in's \"path\" or \"name\""},
        {R"({"stages": [{"plugin": "NoSuchPlugin"}]})", 5, "/stages/0/plugin: no plug-in named 'NoSuchPlugin'"},
        {R"({"stages": [{"plugin": "Quillet", "parameters": {"Gain": 1}}]})", 2, "/stages/0/parameters: expected a list"},
        {R"({"stages": [{"plugin": "Quillet", "parameters": [{"value": 1}]}]})", 2, "/stages/0/parameters/0: no \"name\""},
        {R"({"stages": [{"plugin": "Quillet", "parameters": [{"name": "Gain:4"}]}]})", 2, "/stages/0/parameters/0: no value"},
        {R"({"stages": [{"plugin": "Quillet", "parameters": [{"name": "Gain:4", "raw": 2}]}]})", 2,
         "/stages/0/parameters/0/raw: expected a raw value, a number from 0 to 1"},
        {R"({"stages": [{"plugin": "Quillet", "parameters": [{"name": "Gain:4", "raw": "0.5"}]}]})", 2,
         "/stages/0/parameters/0/raw: expected a raw value"},
        {R"({"stages": [{"plugin": "Quillet"}, {"plugin": "Quillet", "parameters": [{"name": "Volume", "raw": 0.5}]}]})", 2,
         "/stages/1/parameters/0: Quillet has no parameter 'Volume'"},
        {R"({"stages": [{"plugin": "Quillet", "parameters": [{"name": "Gain:4", "value": "+99dB"}]}]})", 2,
         "/stages/0/parameters/0: out of reach"},
        {R"({"stages": [{"plugin": "Quillet"}], "block_size": 0})", 2, "/block_size: expected a whole number from 1 to 65536"},
        {R"({"stages": [{"plugin": "Quillet"}], "sidechain": {"file": "k.wav"}})", 2, "/sidechain: no \"path\""},
        {R"({"stages": [{"plugin": "Quillet"}], "channels": [0]})", 2, "/channels/0: expected a channel number"},
        {R"({"stages": [{"plugin": "Quillet"}], "version": 2})", 2, "/version: version 2 is not known"},
        {R"({"stages": [{"plugin": "Quillet"}], "schema": "something-else"})", 2, "/schema: expected"},
        {R"({"status": "error", "stages": [{"plugin": "Quillet"}]})", 2, "/status: the summary of a render that did not succeed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        writeText(dir.path("bad.json"), c.json);
        const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "--chain", dir.path("bad.json")});
        EXPECT_EQ(run.code, c.code);
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the command and the file's name.
        EXPECT_EQ(run.err.rfind("veskar render: chain file '" + dir.path("bad.json") + "': ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The cases share out.wav, so a file left behind by one of them also fails those after it.
        EXPECT_FALSE(fs::exists(dir.path("out.wav")));
    }
    // A chain file that does not exist is reported like a mistake in one, with code 2.
    const CliRun missing = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "--chain", dir.path("none.json")});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace veskar::clitest
