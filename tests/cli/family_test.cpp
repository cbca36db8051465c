// `veskar render` through each plug-in of the family: levels against what the plug-in must do,
// alignment through the plug-ins that delay, the side-chain, and chains. Tests of plug-ins not
// built yet are skipped.
#include <complex>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

constexpr double kTwoPi = 6.283185307179586;

/** Renders in through args (plug-ins and settings) into out; fails the test on an error. */
Audio renderThrough(const Scratch& dir, const Audio& in, std::vector<std::string> args, CliRun* runOut = nullptr) {
    writeAudio(dir.path("in.wav"), in);
    std::vector<std::string> all = {"render", dir.path("in.wav"), dir.path("out.wav")};
    all.insert(all.end(), args.begin(), args.end());
    const CliRun run = runCli(all);
    if (runOut != nullptr) *runOut = run;
    EXPECT_EQ(run.code, 0) << run.err;
    if (run.code != 0) return {};
    return readAudio(dir.path("out.wav"));
}

/** Both channels: a square wave of amplitude a (its magnitude never changes), period 100 frames. */
void addSquare(Audio& a, std::size_t from, std::size_t to, float amplitude) {
    for (std::size_t i = from; i < to; ++i) {
        const float v = (i / 50) % 2 == 0 ? amplitude : -amplitude;
        a.ch[0][i] = a.ch[1][i] = v;
    }
}

void addSine(Audio& a, std::size_t from, std::size_t to, double freq, double amplitude, int channel = -1) {
    for (std::size_t i = from; i < to; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(kTwoPi * freq * static_cast<double>(i - from) / a.rate));
        for (std::size_t c = 0; c < a.ch.size(); ++c) {
            if (channel < 0 || static_cast<int>(c) == channel) a.ch[c][i] += v;
        }
    }
}

/** Loud material for the limiters: noise and a sine, peaks near ±1.5. */
Audio loudSignal(std::size_t frames, int rate) {
    Audio a = makeAudio(2, frames, rate);
    uint32_t seed = 99;
    for (std::size_t i = 0; i < frames; ++i) {
        for (auto& ch : a.ch) {
            seed = seed * 1664525u + 1013904223u;
            ch[i] = static_cast<float>(0.5 * std::sin(kTwoPi * 330.0 * static_cast<double>(i) / rate) +
                                       (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2.0);
        }
    }
    return a;
}

/** The summary row of a plug-in ("1. Kestrin ..."). */
std::string rowOf(const std::string& out, const std::string& start) {
    const auto at = out.find(start);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

std::string raw(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// ---- Kestrin --------------------------------------------------------------------------------

struct CeilingCase {
    double threshold, ceiling, saturation;
};

// No output sample exceeds the ceiling, and loud material is driven right up to it.
TEST(CliKestrin, OutputNeverExceedsTheCeiling) {
    for (const CeilingCase c : {CeilingCase{1.0, 0.0, 0.0}, CeilingCase{0.0, 0.5, 0.0}, CeilingCase{0.5, 1.0, 0.0},
                                CeilingCase{0.25, 0.0, 1.0}}) {
        SCOPED_TRACE("threshold " + raw(c.threshold) + ", ceiling " + raw(c.ceiling) + ", saturation " + raw(c.saturation));
        Scratch dir;
        const Audio o = renderThrough(dir, loudSignal(44100, 44100),
                                      {"-q", "-p", "Kestrin", "-s", "Threshold=" + raw(c.threshold),
                                       "-s", "Out Ceiling=" + raw(c.ceiling), "-s", "Saturation=" + raw(c.saturation)});
        ASSERT_EQ(o.frames(), 44100u);
        const double ceiling = familyGain(c.ceiling * 6.0 - 6.0);  // −6 to 0 dB
        const double peak = std::max(peakOf(o.ch[0]), peakOf(o.ch[1]));
        EXPECT_LE(peak, ceiling * (1.0 + 1e-6));
        EXPECT_NEAR(peak, ceiling, ceiling * 1e-6);
    }
}

// Below the threshold the signal is raised by its inverse; above it a steady magnitude p comes
// out as sqrt(p). Quiet then loud square waves: 0.01 → 0.04 at −12 dB, 0.5 → sqrt(0.5), so the
// largest gain reduction is 20 log10(0.04 / 0.01) − 20 log10(sqrt(0.5) / 0.5) = 9.03 dB.
TEST(CliKestrin, ThresholdBoostsAndSquareRootAbove) {
    Scratch dir;
    Audio in = makeAudio(2, 88200);
    addSquare(in, 0, 44100, 0.01f);
    addSquare(in, 44100, 88200, 0.5f);
    CliRun run;
    const Audio o = renderThrough(dir, in, {"-p", "Kestrin", "-s", "Threshold=0.4"}, &run);  // 20 × 0.4 − 20 = −12 dB
    ASSERT_EQ(o.frames(), in.frames());
    for (std::size_t i = 22050; i < 44100; ++i) ASSERT_NEAR(std::fabs(o.ch[0][i]), 0.04, 1e-5) << i;
    for (std::size_t i = 75000; i < 88200; ++i) ASSERT_NEAR(std::fabs(o.ch[1][i]), std::sqrt(0.5), 1e-4) << i;
    EXPECT_NE(rowOf(run.out, "1. Kestrin").find(" 9.0 dB"), std::string::npos) << run.out;
}

// ---- Quillet --------------------------------------------------------------------------------

/** |H| of the peaking section at f: the textbook design with A = 2^(G/12), bandwidth in octaves. */
double peakingMagnitude(double gainDb, double centre, double octaves, double fs, double f) {
    const double a = std::exp(gainDb * 0.5 * 0.11552453);
    const double w0 = kTwoPi * centre / fs;
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) * 0.5 * octaves * w0 / std::sin(w0));
    const double b0 = 1 + alpha * a, b1 = -2 * std::cos(w0), b2 = 1 - alpha * a;
    const double a0 = 1 + alpha / a, a1 = -2 * std::cos(w0), a2 = 1 - alpha / a;
    const std::complex<double> z1 = std::polar(1.0, -kTwoPi * f / fs), z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2));
}

// The second peaking band (800 Hz, one octave) at +24 dB: a gain of 16 at its centre, and the
// textbook response around it. The file's rate is 48 kHz, so the band must have been set up
// for 48 kHz, not for the 44.1 kHz a plug-in starts with.
TEST(CliQuillet, PlusTwentyFourDecibelsAtTheCentre) {
    const double freqs[] = {800.0, 400.0, 1600.0, 100.0, 6000.0};
    const std::size_t segment = 24000;
    Audio in = makeAudio(2, segment * std::size(freqs), 48000);
    for (std::size_t k = 0; k < std::size(freqs); ++k) addSine(in, k * segment, (k + 1) * segment, freqs[k], 0.01);
    for (const char* spelling : {"Gain:3=1", "#8=1"}) {
        SCOPED_TRACE(spelling);
        Scratch dir;
        const Audio o = renderThrough(dir, in, {"-q", "-p", "Quillet", "-s", spelling});
        ASSERT_EQ(o.frames(), in.frames());
        for (std::size_t k = 0; k < std::size(freqs); ++k) {
            const std::size_t from = k * segment + segment / 2, to = (k + 1) * segment;
            const double gain = rmsOf(o.ch[0], from, to) / rmsOf(in.ch[0], from, to);
            const double expected = peakingMagnitude(24.0, 800.0, 1.0, 48000.0, freqs[k]);
            EXPECT_NEAR(gain, expected, expected * 0.005) << freqs[k] << " Hz";
            if (k == 0) {
                EXPECT_NEAR(gain, 16.0, 0.08);
            }
        }
    }
}

TEST(CliQuillet, SharedNamesNeedTheirNumber) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), makeAudio(2, 1000));
    struct Case {
        const char* set;
        const char* message;
    };
    for (const Case c : {Case{"Gain=1", "'Gain' names 5 parameters of Quillet: 'Gain:1' (#2), 'Gain:2' (#5), 'Gain:3' (#8), "
                                        "'Gain:4' (#11), 'Gain:5' (#13); pick one as NAME:N or #INDEX"},
                         Case{"width=0.3", "'width' names 3 parameters"},
                         Case{"Peaking=0.3", "'Peaking' names 3 parameters"},
                         Case{"Gain:6=1", "Quillet has 5 parameters named 'Gain'"}}) {
        SCOPED_TRACE(c.set);
        const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Quillet", "-s", c.set});
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.path("out.wav")));
    }
    // The decoration after a band's name is optional.
    const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Quillet", "-s", "highpass=0.2",
                               "-s", "Output=0.25"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Highpass - - - - = 0.2 ("), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Output - - - - = 0.25 (-3.00000 dB)"), std::string::npos) << run.out;
}

// ---- Brenmar --------------------------------------------------------------------------------

/** A quiet 100 Hz sine with a click on the left early on and one on the right near the end. */
Audio clicks(std::size_t frames, int rate, std::size_t early, std::size_t late) {
    Audio a = makeAudio(2, frames, rate);
    addSine(a, 0, frames, 100.0, 0.05);
    a.ch[0][early] += 0.5f;
    a.ch[1][late] -= 0.4f;
    return a;
}

// At its defaults Brenmar passes every half-wave that stays within full scale unchanged, one
// second late: with the delay compensated the output is the input, sample for sample, the
// last second (flushed out by silence) included, whatever the block size.
TEST(CliBrenmar, OutputAlignedWithTheInput) {
    const Audio in = clicks(120000, 48000, 12345, 119900);
    for (const char* block : {"512", "1", "63", "4096"}) {
        SCOPED_TRACE(std::string("block size ") + block);
        Scratch dir;
        CliRun run;
        const Audio o = renderThrough(dir, in, {"-p", "Brenmar", "--block-size", block}, &run);
        ASSERT_EQ(o.frames(), in.frames());
        for (std::size_t i = 0; i < in.frames(); ++i) {
            ASSERT_EQ(o.ch[0][i], in.ch[0][i]) << "frame " << i;
            ASSERT_EQ(o.ch[1][i], in.ch[1][i]) << "frame " << i;
        }
        // One second at 48 kHz less one frame, after the switch-off that sizes the delay line.
        EXPECT_NE(rowOf(run.out, "1. Brenmar").find(" 47999 "), std::string::npos) << run.out;
    }
}

TEST(CliBrenmar, RawStreamKeepsTheDelay) {
    Scratch dir;
    const Audio in = clicks(100000, 48000, 1000, 50000);
    const Audio o = renderThrough(dir, in, {"-q", "-p", "Brenmar", "--no-latency-compensation"});
    ASSERT_EQ(o.frames(), in.frames());
    for (std::size_t i = 0; i < 47999; ++i) ASSERT_EQ(o.ch[0][i], 0.0f) << i;
    for (std::size_t i = 47999; i < in.frames(); ++i) {
        ASSERT_EQ(o.ch[0][i], in.ch[0][i - 47999]) << i;
        ASSERT_EQ(o.ch[1][i], in.ch[1][i - 47999]) << i;
    }
}

// Threshold −10 dB, Ceiling −3 dB, no release: every half-wave louder than the threshold comes
// out with its peak at the ceiling, quieter ones are raised by ceiling / threshold (+7 dB).
TEST(CliBrenmar, HalfWavesHeldAtTheCeiling) {
    Scratch dir;
    Audio in = makeAudio(2, 96000, 48000);
    addSine(in, 0, 48000, 200.0, 0.8);      // 240 frames a period, its peaks on whole frames
    addSine(in, 48000, 96000, 200.0, 0.05);
    const Audio o = renderThrough(dir, in, {"-q", "-p", "Brenmar", "-s", "Threshold=0.5", "-s", "Ceiling=0.5"});
    ASSERT_EQ(o.frames(), in.frames());
    const double ceiling = familyGain(-3.0), threshold = familyGain(-10.0);
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(peakOf(o.ch[static_cast<std::size_t>(c)], 240, 47760), ceiling, 1e-5);
        EXPECT_NEAR(rmsOf(o.ch[static_cast<std::size_t>(c)], 240, 47760), ceiling / std::sqrt(2.0), ceiling * 1e-3);
        EXPECT_NEAR(peakOf(o.ch[static_cast<std::size_t>(c)], 48240, 95760), 0.05 * ceiling / threshold, 1e-5);
    }
}

// ---- Morvaine -------------------------------------------------------------------------------

// An Attack Start of −0.1 s is a look-ahead of 4800 frames at 48 kHz; with the reported delay
// skipped a click stays where it was. Below the threshold the gain is 1, so the output is the
// input exactly.
TEST(CliMorvaine, LookAheadKeepsTheClickInPlace) {
    Scratch dir;
    const Audio in = clicks(60000, 48000, 10000, 59950);
    CliRun run;
    const Audio o = renderThrough(dir, in, {"-p", "Morvaine", "-s", "Attack Start=0"}, &run);
    ASSERT_EQ(o.frames(), in.frames());
    const std::string row = rowOf(run.out, "1. Morvaine");
    // Where the click came out: a shift means the reported delay is not the delay of the audio.
    std::size_t at = 0;
    for (std::size_t i = 0; i < o.frames(); ++i) {
        if (std::fabs(o.ch[0][i]) > std::fabs(o.ch[0][at])) at = i;
    }
    EXPECT_EQ(at, 10000u) << "the click moved by " << static_cast<long>(at) - 10000L
                          << " frames; the summary reads: " << row;
    for (std::size_t i = 0; i < in.frames(); ++i) {
        ASSERT_EQ(o.ch[0][i], in.ch[0][i]) << "frame " << i << "; " << row;
        ASSERT_EQ(o.ch[1][i], in.ch[1][i]) << "frame " << i << "; " << row;
    }
}

/** Morvaine listening only to its side-chain: Feed SIDE, threshold −90 dB, ratio ∞:1, instant attack. */
const std::vector<std::string> kKeyed = {"-p", "Morvaine", "-s", "Feed=1", "-s", "Threshold=0", "-s", "Ratio=1",
                                         "-s", "Attack=0"};

Audio keyedMain() {
    Audio a = makeAudio(2, 144000, 48000);  // 3 s
    addSine(a, 0, a.frames(), 220.0, 0.3);
    return a;
}

// Without --sidechain the side-chain inputs get silence: nothing to react to, the output is
// the input. A loud side-chain pulls the output down by some 85 dB; one that ends early is
// padded with silence, and the gain comes back.
TEST(CliMorvaine, SideChainDrivesTheGain) {
    const Audio in = keyedMain();
    {
        Scratch dir;
        const Audio o = renderThrough(dir, in, kKeyed);
        ASSERT_EQ(o.frames(), in.frames());
        for (std::size_t i = 0; i < in.frames(); ++i) ASSERT_EQ(o.ch[0][i], in.ch[0][i]) << i;
    }
    struct Case {
        std::size_t length;  // of the side-chain
        int channels;
    };
    for (const Case c : {Case{144000, 2}, Case{144000, 1}, Case{48000, 2}}) {
        SCOPED_TRACE(std::to_string(c.length) + " frames, " + std::to_string(c.channels) + " channels");
        Scratch dir;
        Audio key = makeAudio(c.channels, c.length, 48000);
        addSine(key, 0, c.length, 1000.0, 0.5);
        writeAudio(dir.path("key.wav"), key);
        std::vector<std::string> args = kKeyed;
        args.insert(args.end(), {"--sidechain", dir.path("key.wav"), "-q"});
        const Audio o = renderThrough(dir, in, args);
        ASSERT_EQ(o.frames(), in.frames());
        EXPECT_LT(rmsOf(o.ch[0], 14400, 43200), 1e-3 * rmsOf(in.ch[0], 14400, 43200));
        if (c.length < in.frames()) {
            for (std::size_t i = 96000; i < in.frames(); ++i) ASSERT_EQ(o.ch[1][i], in.ch[1][i]) << i;
        } else {
            EXPECT_LT(rmsOf(o.ch[1], 96000, 144000), 1e-3 * rmsOf(in.ch[1], 96000, 144000));
        }
    }
}

// Behind Brenmar's second of delay the side-chain is delayed as much as the main signal, so
// that a burst in the side-chain ducks the output at the burst's own time.
TEST(CliMorvaine, SideChainAlignedBehindAnEarlierDelay) {
    Scratch dir;
    const Audio in = keyedMain();
    Audio key = makeAudio(2, 144000, 48000);
    addSine(key, 48000, 72000, 1000.0, 0.5);  // 1.0 s to 1.5 s
    writeAudio(dir.path("key.wav"), key);
    std::vector<std::string> args = {"-q", "-p", "Brenmar"};
    args.insert(args.end(), kKeyed.begin(), kKeyed.end());
    args.insert(args.end(), {"--sidechain", dir.path("key.wav")});
    const Audio o = renderThrough(dir, in, args);
    ASSERT_EQ(o.frames(), in.frames());
    for (std::size_t i = 14400; i < 43200; ++i) ASSERT_EQ(o.ch[0][i], in.ch[0][i]) << i;  // 0.3 s to 0.9 s untouched
    EXPECT_LT(rmsOf(o.ch[0], 52800, 69600), 1e-3 * rmsOf(in.ch[0], 52800, 69600));       // 1.1 s to 1.45 s ducked
}

TEST(CliMorvaine, SideChainThatDoesNotFit) {
    Scratch dir;
    writeAudio(dir.path("in.wav"), makeAudio(2, 1000, 48000));
    writeAudio(dir.path("three.wav"), makeAudio(3, 1000, 48000));
    writeAudio(dir.path("rate.wav"), makeAudio(2, 1000, 44100));
    struct Case {
        const char* file;
        const char* message;
    };
    for (const Case c : {Case{"three.wav", "has 3 channels; give a mono or stereo file"},
                         Case{"rate.wav", "runs at 44100 Hz and the input at 48000 Hz"}}) {
        SCOPED_TRACE(c.file);
        const CliRun run = runCli({"render", dir.path("in.wav"), dir.path("out.wav"), "-p", "Morvaine", "--sidechain", dir.path(c.file)});
        EXPECT_EQ(run.code, 3);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.path("out.wav")));
    }
}

// ---- Sorvel ---------------------------------------------------------------------------------

struct CurveCase {
    double threshold, ratio;  // raw values
    float amplitude;          // of a square wave: the detector settles at sqrt(amplitude)
};

// The static curve in steady state, from an independent reading of the mapping: threshold
// 90 × raw^(1/4) − 90 dB, slope 1 − sqrt(ratio), gain T × (L / T)^slope / L above it.
TEST(CliSorvel, SteadyLevelsFollowTheCurve) {
    const CurveCase cases[] = {
        {0.56415, 1.0, 0.25f},   // −12 dB, ∞:1: held at the threshold
        {0.56415, 0.25, 0.25f},  // −12 dB, 2:1
        {0.56415, 0.25, 0.01f},  // below the threshold: untouched
        {0.0, 1.0, 0.25f},       // −90 dB
    };
    for (const CurveCase& c : cases) {
        SCOPED_TRACE("threshold " + raw(c.threshold) + ", ratio " + raw(c.ratio) + ", amplitude " + raw(c.amplitude));
        Scratch dir;
        Audio in = makeAudio(2, 88200);
        addSquare(in, 0, in.frames(), c.amplitude);
        const Audio o = renderThrough(dir, in, {"-q", "-p", "Sorvel", "-s", "Threshold=" + raw(c.threshold), "-s",
                                                "Ratio=" + raw(c.ratio)});
        ASSERT_EQ(o.frames(), in.frames());
        const double thresholdDb = std::min(90.0 * std::pow(c.threshold, 0.25) - 90.0, -0.1);
        const double t = familyGain(thresholdDb), slope = 1.0 - std::sqrt(c.ratio);
        const double level = std::sqrt(static_cast<double>(c.amplitude));
        const double gain = level > t ? t * std::pow(level / t, slope) / level : 1.0;
        for (std::size_t i = 66150; i < in.frames(); ++i) {
            ASSERT_NEAR(std::fabs(o.ch[0][i]), c.amplitude * gain, c.amplitude * gain * 2e-3 + 1e-9) << i;
        }
    }
}

// ---- Tavisk ---------------------------------------------------------------------------------

struct LimitCase {
    double threshold, release, ceiling;
    double bound;  // what no sample may exceed, and what the spikes reach
};

/** Quiet noise with spikes of 1.2 that stand far above the smoothed level. */
Audio spikySignal(std::size_t frames, int rate) {
    Audio a = makeAudio(2, frames, rate);
    uint32_t seed = 7;
    for (std::size_t i = 0; i < frames; ++i) {
        for (auto& ch : a.ch) {
            seed = seed * 1664525u + 1013904223u;
            ch[i] = static_cast<float>((static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2);
        }
        if (i % 441 == 100) a.ch[(i / 441) % 2][i] = (i / 882) % 2 ? 1.2f : -1.2f;
    }
    return a;
}

// With a release time the gain meets every peak in its own frame: a spike comes out at the
// ceiling applied twice, and nothing exceeds that. Without one the gain follows the smoothed
// level only, the spikes hit the clip at full scale, and come out at the ceiling.
TEST(CliTavisk, OutputWithinTheCeiling) {
    const LimitCase cases[] = {
        {0.5, 0.5, 0.0, 0.25},  // −10 dB, ceiling −6 dB twice
        {0.0, 0.3, 0.5, familyGain(-3.0) * familyGain(-3.0)},
        {0.0, 0.0, 0.0, 0.5},   // clipped, then −6 dB
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE("threshold " + raw(c.threshold) + ", release " + raw(c.release) + ", ceiling " + raw(c.ceiling));
        Scratch dir;
        const Audio o = renderThrough(dir, spikySignal(44100, 44100),
                                      {"-q", "-p", "Tavisk", "-s", "Threshold=" + raw(c.threshold), "-s",
                                       "Release=" + raw(c.release), "-s", "Ceiling=" + raw(c.ceiling)});
        ASSERT_EQ(o.frames(), 44100u);
        const double peak = std::max(peakOf(o.ch[0]), peakOf(o.ch[1]));
        EXPECT_LE(peak, c.bound * (1.0 + 1e-6));
        EXPECT_NEAR(peak, c.bound, c.bound * 1e-5);
    }
}

// ---- Chains ---------------------------------------------------------------------------------

// The mastering chain at neutral settings but for Morvaine's look-ahead: two delays in a row,
// compensated together, give back the input (Quillet adds only its 1e-30 guard).
TEST(CliChain, MasteringChainKeepsTimeAndLength) {
    Scratch dir;
    const Audio in = clicks(110000, 48000, 777, 109990);
    CliRun run;
    const Audio o = renderThrough(dir, in, {"-p", "Quillet", "-p", "Morvaine", "-s", "Attack Start=0", "-p", "Brenmar"}, &run);
    ASSERT_EQ(o.frames(), in.frames());
    EXPECT_EQ(o.format, in.format);
    for (std::size_t i = 0; i < in.frames(); ++i) {
        ASSERT_NEAR(o.ch[0][i], in.ch[0][i], 1e-9) << "frame " << i << "\n" << run.out;
        ASSERT_NEAR(o.ch[1][i], in.ch[1][i], 1e-9) << "frame " << i << "\n" << run.out;
    }
}

}  // namespace
}  // namespace veskar::clitest
