// Morvaine through its binary interface: identity, parameter table, side-chain, detector,
// gain computer, output stage, life cycle and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "biquad.h"
#include "harness.h"
#include "textformat.h"

namespace {

using veskar::host::Plugin;
using veskar::test::loadPlugin;
using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// The order is that of the plug-in's parameter table, because the enumerators go straight to
// setParameter, getParameter and the text queries as indices. kCount is the table size, 22, and so
// also the first index past its end, which some tests use on purpose.
enum Index : int32_t {
    kThreshold, kRatio, kKnee, kAttackStart, kAttack, kAttackShape, kRelease, kReleaseShape,
    kEnvelope, kSmooth, kRms, kLowPass, kPeak, kWidth, kGain, kHighPass, kListen, kFeed,
    kMakeUp, kOutput, kSaturation, kDryMix, kCount
};

// A decibel here is ln 2 / 6, so 6 dB is a factor of two and not 1.9953: a threshold of −6 dB
// gives a gain of 0.5. Expected values worked out with the usual 20·log10 would miss the tight
// tolerances below.
constexpr double kLogPerDb = 0.11552453;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Inverse of dbOfGain, whose factor is 6 / ln 2. For example −20 dB gives 2^(−20/6), about 0.0992.
double gainOfDb(double db) { return std::exp(db * kLogPerDb); }
double dbOfGain(double g) { return std::log(g) * 8.656170245; }

/** Threshold raw value for a level in dB: 90 × v^(1/4) − 90 = db. */
float thresholdRaw(double db) { return static_cast<float>(std::pow((db + 90.0) / 90.0, 4.0)); }
/** The threshold the plug-in derives from a raw value, as the table defines it. */
float thresholdDbOf(float raw) {
    // The power is taken in double and only the result is narrowed to float. Tests compare outputs
    // with this value for equality, so the rounding has to happen at the same place as in the
    // plug-in.
    const float db = static_cast<float>(90.0f * std::pow(static_cast<double>(raw), 0.25) - 90.0f);
    // Raw 1.0 would give 0 dB and is held at −0.1 dB, so a derived threshold stays below full
    // scale. The comparison is written so that a NaN also ends up at −0.1.
    return db < -0.1f ? db : -0.1f;
}
// The linear level at which a hard ratio holds the signal. It goes through the rounded decibel
// value rather than straight from the raw one, to end on the same float as the plug-in.
float thresholdGainOf(float raw) { return static_cast<float>(gainOfDb(thresholdDbOf(raw))); }

Signal constant(std::size_t n, float v) { return Signal(n, v); }

// The seed fixes the sequence, so two calls with equal arguments give identical signals and two
// instances can be compared sample by sample. Different seeds keep the channels distinguishable,
// which exposes a swapped pair.
Signal noise(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Signal s(n);
    for (float& x : s) x = dist(rng);
    return s;
}

// A test that depends on how blocks are cut passes its own size. Lengths such as 333 or 700 do not
// divide the signal evenly, so state has to carry over uneven block borders.
Channels run(const Plugin& p, const Channels& in, std::size_t block = 512) {
    return veskar::test::render(p, in, block);
}

/** Text of a query with a buffer prefilled with '#', to see whether the plug-in wrote. */
std::string rawText(const Plugin& p, int32_t opcode, int32_t index) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // The terminator bounds the string when the plug-in writes nothing. An untouched buffer
    // therefore reads as 63 '#' characters, which is the value the tests compare with.
    buffer[63] = '\0';
    p.dispatch(opcode, index, 0, buffer);
    return buffer;
}

// Builds a running instance: the values are set in list order and resume comes last. Tests that
// call setParameter on the result are changing a plug-in that has already been resumed, while
// those that use loadPlugin directly start from the state before it.
std::unique_ptr<Plugin> morvaine(std::initializer_list<std::pair<int32_t, float>> values = {},
                                 float rate = 44100.0f) {
    auto p = loadPlugin("Morvaine", {rate, 512});
    for (const auto& [index, value] : values) p->setParameter(index, value);
    p->resume();
    return p;
}

// A compressor that follows the waveform at once: DISTR detector, immediate attack and
// release, hard ratio line.
const std::initializer_list<std::pair<int32_t, float>> kInstant = {
    {kEnvelope, 0.0f}, {kAttack, 0.0f}, {kRelease, 0.0f}};

// ---------------------------------------------------------------------------------------------

TEST(MorvaineIdentity, ReportsItselfAsTheFourInputCompressor) {
    auto p = loadPlugin("Morvaine");
    EXPECT_EQ(p->effectName(), "Morvaine");
    EXPECT_EQ(p->productString(), "Morvaine");
    EXPECT_EQ(p->vendorString(), "Veskar");
    EXPECT_EQ(p->vendorVersion(), 1000);
    EXPECT_EQ(p->category(), 1);
    EXPECT_EQ(p->uniqueId(), 0x524E5457);
    EXPECT_EQ(p->numInputs(), 4);
    EXPECT_EQ(p->numOutputs(), 2);
    EXPECT_EQ(p->numParams(), 22);
    EXPECT_EQ(p->numPrograms(), 1);
    EXPECT_EQ(p->programName(), "Default");
    // Equality, not a bit test: a further flag in the word would fail here as well.
    EXPECT_EQ(p->flags(), vst::effFlagsCanReplacing);
    // The default Attack Start of 0.5 means 0 ms, so no look-ahead is reported until that
    // parameter goes below the middle.
    EXPECT_EQ(p->initialDelay(), 0);
}

// The index is not checked against the pin count: 9 is accepted too and gets the flags of an odd
// pin. The structure arrives with a label and the active flag already set, so the test also shows
// that neither is lost in the call.
TEST(MorvaineIdentity, EvenPinsStartStereoPairs) {
    auto p = loadPlugin("Morvaine");
    for (int32_t opcode : {vst::effGetInputProperties, vst::effGetOutputProperties}) {
        for (int32_t index : {0, 1, 2, 3, 9}) {
            vst::VstPinProperties pin{};
            std::strcpy(pin.label, "host");
            pin.flags = vst::kVstPinIsActive;
            EXPECT_EQ(p->dispatch(opcode, index, 0, &pin), 1) << index;
            const int32_t expected = vst::kVstPinIsActive | (index % 2 == 0 ? vst::kVstPinIsStereo : 0);
            EXPECT_EQ(pin.flags, expected) << opcode << " pin " << index;
            EXPECT_STREQ(pin.label, "host");
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(MorvaineParameters, NamesLabelsAndDefaults) {
    struct Row {
        const char* name;
        const char* label;
        float value;
        const char* display;
    };
    // Rows are matched to parameters by position, so a new parameter needs its row at the same
    // place as its enumerator. The raw defaults are the curves solved for round values: Attack is
    // 1000 × raw^4, and 0.37606031^4 = 0.02 gives 20 ms; Release is 2500 × raw^3, and 0.43088692^3
    // = 0.08 gives 200 ms.
    const Row rows[kCount] = {
        {"Threshold", "dB", 1.0f, "-0.10000"},
        {"Ratio", ":1", 0.0f, "1.000000"},
        {"Knee", "dB", 0.0f, "0.000000"},
        {"Attack Start", "ms", 0.5f, "0.000000"},
        {"Attack", "ms", 0.37606031f, "20.00000"},
        {"Attack Shape", "Curve", 0.0f, "LOG"},
        {"Release", "ms", 0.43088692f, "200.0000"},
        {"Release Shape", "Curve", 0.0f, "LOG"},
        {"Envelope Detector", "Mode", 0.5f, "COMP"},
        {"Smoothen Envelope", "%", 0.5f, "50.00000"},
        {"RMS Size", "ms", 0.0f, "PEAK"},
        {"Low-Pass", "Hz", 1.0f, "OFF"},
        {"Peak", "Hz", 0.47023678f, "2500.000"},
        {"Width", "Oct", 0.43808583f, "1.000000"},
        {"Gain", "dB", 0.5f, "OFF"},
        {"High-Pass", "Hz", 0.0f, "OFF"},
        {"Listen", "Mode", 0.0f, "OUT"},
        {"Feed", "Mode", 0.0f, "FF"},
        {"Make-Up", "Mode", 0.0f, "OFF"},
        {"Output", "dB", 0.125f, "0.000000"},
        {"Saturation", "%", 0.0f, "0.000000"},
        {"Dry Mix", "dB", 0.0f, "-oo"},
    };
    auto p = loadPlugin("Morvaine");
    for (int32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(p->paramName(i), rows[i].name) << i;
        EXPECT_EQ(p->paramLabel(i), rows[i].label) << i;
        EXPECT_FLOAT_EQ(p->getParameter(i), rows[i].value) << rows[i].name;
        EXPECT_EQ(p->paramDisplay(i), rows[i].display) << rows[i].name;
    }
}

TEST(MorvaineParameters, DisplaysAndReadBacks) {
    // One value set on a new instance, with the text it shows and the value read back. The two raw
    // values differ where a switch snaps to its position: Feed 0.99 reads back as 0.5, and Make-Up
    // 0.01 as 1.0. Switch values outside the range leave the display buffer untouched.
    struct Row {
        int32_t index;
        float value;
        const char* display;  // nullptr: the host's text stays untouched
        float readBack;
    };
    // The numbers follow from the curves. Ratio is 1 / (1 − √raw), so 0.5625 gives 1 / 0.25 = 4.
    // The filter frequencies are 5 + 23995 × raw^3, so 0.5 gives 3004.375 Hz. Gain is 12 × (2·raw
    // − 1)², negative below the middle, so 0.75 gives 3 dB. RMS is raw^3 seconds cut to whole
    // frames, so 0.5 gives 5512 of 5512.5 frames and 124.9886 ms.
    const Row rows[] = {
        {kThreshold, 0.97f, nullptr, 0.97f},  // display checked below
        {kRatio, 1.0f, "oo", 1.0f},
        {kRatio, 0.25f, "2.000000", 0.25f},
        {kRatio, 0.5625f, "4.000000", 0.5625f},
        {kKnee, 1.0f, "24.00000", 1.0f},
        {kKnee, 0.5f, "12.00000", 0.5f},
        {kAttackStart, 0.0f, "-100.000", 0.0f},
        {kAttackStart, 1.0f, "100.0000", 1.0f},
        {kAttackStart, 0.5f, "0.000000", 0.5f},
        {kAttack, 1.0f, "1000.000", 1.0f},
        {kAttackShape, 1.0f, "LIN", 1.0f},
        {kAttackShape, 0.99f, "LOG", 0.0f},
        {kAttackShape, 2.0f, nullptr, 2.0f},
        {kRelease, 1.0f, "2500.000", 1.0f},
        {kReleaseShape, 1.0f, "LIN", 1.0f},
        {kEnvelope, 0.49f, "DISTR", 0.0f},
        {kEnvelope, 0.5f, "COMP", 0.5f},
        {kEnvelope, 1.0f, "LIMIT", 1.0f},
        {kEnvelope, 2.0f, nullptr, 2.0f},
        {kSmooth, 0.25f, "25.00000", 0.25f},
        {kRms, 0.0f, "PEAK", 0.0f},
        {kRms, 0.03f, "PEAK", 0.03f},       // 1.19 samples: one slot is no window
        {kRms, 0.5f, "124.9886", 0.5f},     // 5512 samples
        {kRms, 1.0f, "1000.000", 1.0f},
        {kLowPass, 1.0f, "OFF", 1.0f},
        {kLowPass, 0.99f, "22040.00", 0.99f},  // 23287.3 Hz, held below Nyquist
        {kLowPass, 0.5f, "3004.375", 0.5f},
        {kLowPass, 1.5f, nullptr, 1.5f},
        {kPeak, 1.0f, "20000.00", 1.0f},
        {kPeak, 0.0f, "5.000000", 0.0f},
        {kWidth, 1.0f, "5.000000", 1.0f},
        {kWidth, 0.0f, "0.050000", 1.2268528e-5f},  // 0.05 as a float is a little above 0.05
        {kWidth, 0.3f, "0.495500", 0.3f},
        {kGain, 0.5f, "OFF", 0.5f},
        {kGain, 0.0f, "-12.0000", 0.0f},
        {kGain, 1.0f, "12.00000", 1.0f},
        {kGain, 0.75f, "3.000000", 0.75f},
        {kHighPass, 0.0f, "OFF", 0.0f},
        {kHighPass, 0.1f, "28.99500", 0.1f},
        {kHighPass, -0.5f, nullptr, -0.5f},
        {kListen, 1.0f, "DET+F", 1.0f},
        {kListen, 0.5f, "OUT", 0.0f},
        {kFeed, 0.5f, "FBQ", 0.5f},
        {kFeed, 0.99f, "FBQ", 0.5f},
        {kFeed, 1.0f, "SIDE", 1.0f},
        {kFeed, 1.5f, nullptr, 1.5f},
        {kMakeUp, 0.01f, "ON", 1.0f},
        {kMakeUp, 0.0f, "OFF", 0.0f},
        {kMakeUp, 1.5f, nullptr, 2.0f},
        {kOutput, 0.0f, "-oo", 0.0f},
        {kOutput, 0.25f, "6.000000", 0.25f},
        {kSaturation, 1.0f, "100.0000", 1.0f},
        {kSaturation, 0.3f, "30.00000", 0.3f},
        {kDryMix, 0.5f, "0.000000", 0.5f},
    };
    for (const Row& r : rows) {
        // A new instance for each row, so that no result depends on the parameters set by the rows
        // before it.
        auto p = loadPlugin("Morvaine");
        p->setParameter(r.index, r.value);
        SCOPED_TRACE(p->paramName(r.index) + " = " + std::to_string(r.value));
        EXPECT_NEAR(p->getParameter(r.index), r.readBack, 2e-7f);
        if (r.display != nullptr) {
            EXPECT_EQ(p->paramDisplay(r.index), r.display);
        } else if (r.index != kThreshold) {
            EXPECT_EQ(rawText(*p, vst::effGetParamDisplay, r.index), std::string(63, '#'));
        }
    }

    // The threshold display is its gain turned back into decibels.
    auto p = loadPlugin("Morvaine");
    // The expected text goes through the same formatter and starts from the gain, not from the
    // decibel value, because the trip through a float gain can change the last digits shown.
    for (float raw : {0.0f, 0.97f, thresholdRaw(-30.0)}) {
        p->setParameter(kThreshold, raw);
        char expected[16];
        veskar::dB2string(thresholdGainOf(raw), expected);
        EXPECT_EQ(p->paramDisplay(kThreshold), expected) << raw;
    }
    // Ties the helper to its formula at the lower end: raw 0 makes the power vanish and leaves −90
    // dB.
    EXPECT_NEAR(dbOfGain(thresholdGainOf(0.0f)), -90.0, 1e-4);
}

TEST(MorvaineParameters, IndicesOutsideTheTableAreIgnored) {
    auto p = loadPlugin("Morvaine");
    // −1 and 22 lie directly beside the valid range 0 to 21, so an off-by-one in the bounds check
    // would show here.
    for (int32_t index : {-1, 22, 1000}) {
        EXPECT_EQ(p->getParameter(index), 0.0f);
        p->setParameter(index, 0.3f);
        for (int32_t opcode : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            EXPECT_EQ(rawText(*p, opcode, index), std::string(63, '#')) << index;
        }
    }
    // A write that landed in a neighbouring parameter would change one of these texts, so the
    // whole table is compared with that of an untouched instance.
    for (int32_t i = 0; i < kCount; ++i) EXPECT_EQ(p->paramDisplay(i), loadPlugin("Morvaine")->paramDisplay(i));
}

// Times are kept as frame counts and frequencies in Hz, both computed when a value is set. A new
// rate therefore leaves the counts alone and changes only what they mean, until the parameter is
// set again.
TEST(MorvaineParameters, RateChangeRecomputesNothingUntilAValueIsSet) {
    auto p = morvaine();
    p->setSampleRate(96000.0f);
    EXPECT_EQ(p->paramDisplay(kAttack), "9.187500");      // 882 samples shown at 96 kHz
    EXPECT_EQ(p->paramDisplay(kLowPass), "OFF");
    p->setParameter(kLowPass, 0.99f);
    EXPECT_EQ(p->paramDisplay(kLowPass), "23287.32");    // below the new limit of 47990 Hz
    p->setParameter(kAttackStart, 0.0f);
    // 0.1 s at 96 kHz is a window of 9600 frames, and the audio lags by one frame less than the
    // window.
    EXPECT_EQ(p->initialDelay(), 9599);
    EXPECT_EQ(p->paramDisplay(kAttackStart), "-100.000");
    p->setParameter(kRms, 1.0f);                          // grows past the 44.1 kHz capacity
    EXPECT_EQ(p->paramDisplay(kRms), "1000.000");

    // The look-ahead at the new rate: an impulse comes out 9599 frames later.
    Signal in(12000, 0.0f);
    in[100] = 0.5f;
    const Channels out = run(*p, {in, in}, 700);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == 100 + 9599) {
            EXPECT_GT(out[0][i], 0.0f);
        } else {
            // Exact zero is required: neither old audio from the delay line nor the tiny offset
            // added in the side-chain may reach the output.
            EXPECT_EQ(out[0][i], 0.0f) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(MorvaineGain, MakeUpAddsBackTheFullScaleReduction) {
    struct Row {
        float rms;
        double divisor;
    };
    // Threshold −30 dB, slope 0.5: +15 dB; an RMS window of raw 0.3 takes a further 1.6 off.
    for (const Row r : {Row{0.0f, 1.0}, Row{0.3f, 1.6}, Row{0.03f, 1.0}}) {
        const float raw = thresholdRaw(-30.0);
        auto p = morvaine({{kThreshold, raw}, {kRatio, 0.25f}, {kMakeUp, 1.0f}, {kRms, r.rms},
                           {kEnvelope, 0.0f}});
        // Both levels lie far below the −30 dB threshold, at about −60 and −54 dB. No reduction
        // takes place and output divided by input is the make-up gain alone.
        const Channels out = run(*p, {constant(2000, 0.001f), constant(2000, -0.002f)});
        const double expected = std::exp(-thresholdDbOf(raw) * 0.5 * kLogPerDb) / r.divisor;
        // Checks the reference itself: the threshold was rounded to float, and the expected gain
        // must still be 15 dB before the RMS divisor.
        EXPECT_NEAR(expected / std::exp(15.0 * kLogPerDb) * r.divisor, 1.0, 1e-5);
        EXPECT_NEAR(out[0][1999] / 0.001, expected, expected * 1e-6) << r.rms;
        EXPECT_NEAR(out[1][1999] / -0.002, expected, expected * 1e-6) << r.rms;
    }
}

// The knee runs from −26 to −14 dB. At −20 dB the output is −26 + 6 × 0.75 = −21.5; at −14 dB the
// knee gives −26 + 12 × 0.75 = −17, which is also −20 + 6 × 0.5 on the ratio line, so the two
// parts meet without a step. The two lowest rows lie under the knee and pass unchanged.
TEST(MorvaineGain, StaticCurveWithKnee) {
    // Threshold −20 dB, knee half-width 6 dB, ratio 2:1; output dB for a steady input.
    struct Row {
        double in;
        double out;
    };
    // In the knee the output follows a line of slope 0.75 from −26 dB to the ratio line.
    const Row rows[] = {{-30.0, -30.0}, {-26.5, -26.5}, {-23.0, -23.75}, {-20.0, -21.5},
                        {-14.0, -17.0}, {-8.0, -14.0},  {0.0, -10.0}};
    for (const Row& r : rows) {
        auto p = morvaine(kInstant);
        p->setParameter(kThreshold, thresholdRaw(-20.0));
        p->setParameter(kRatio, 0.25f);
        // Raw 0.5 displays as 12 dB, the full width of the knee; half of it lies on each side of
        // the threshold.
        p->setParameter(kKnee, 0.5f);
        const float x = static_cast<float>(gainOfDb(r.in));
        const Channels out = run(*p, {constant(64, x), constant(64, x)});
        EXPECT_NEAR(dbOfGain(out[0][63]), r.out, 2e-4) << r.in;
    }
}

// Runs with the default attack and release, so 40000 frames are given for the gain to settle. RMS
// raw 0.2 is a window of 352 frames; for a steady signal a full window reads the same level as
// none, so both rows end at the threshold.
TEST(MorvaineGain, InfiniteRatioHoldsASteadySignalAtTheThreshold) {
    for (float rms : {0.0f, 0.2f}) {
        const float raw = thresholdRaw(-20.0);
        auto p = morvaine({{kThreshold, raw}, {kRatio, 1.0f}, {kEnvelope, 0.0f}, {kRms, rms}});
        const Channels out = run(*p, {constant(40000, 0.5f), constant(40000, 0.5f)});
        EXPECT_NEAR(out[0].back(), thresholdGainOf(raw), 1e-6) << rms;
    }
}

// Raw 0.98 is about −0.45 dB and raw 0.97 about −0.68 dB, so the point where the reset starts lies
// between them. The rows hold that boundary in place from both sides.
TEST(MorvaineGain, ThresholdNearFullScaleResetsTheGain) {
    struct Row {
        float raw;
        bool resets;
    };
    for (const Row r : {Row{1.0f, true}, Row{0.98f, true}, Row{0.97f, false}}) {
        auto p = morvaine({{kThreshold, thresholdRaw(-20.0)}, {kRatio, 1.0f}, {kEnvelope, 0.0f}});
        run(*p, {constant(4000, 1.0f), constant(4000, 1.0f)});  // gain down to −20 dB
        p->setParameter(kThreshold, r.raw);
        // A single frame tells the cases apart. Without a reset, the 200 ms release can move the
        // gain only slightly away from 0.1 in one frame; an output above 0.9 means that the gain
        // jumped back.
        const Channels out = run(*p, {constant(1, 1.0f), constant(1, 1.0f)});
        EXPECT_EQ(out[0][0] > 0.9f, r.resets) << r.raw << ": " << out[0][0];
    }
}

/** The hold of a positive Attack Start, as the table computes it. */
float attackStartSamples(float raw, double fs) {
    // The subtraction is done in float and only then widened, in keeping with the float parameter;
    // the cube follows in double.
    const double d = raw - 0.5f;
    return static_cast<float>(0.8 * d * d * d * fs);
}

/** Index of the first frame whose output differs from the input. */
std::size_t firstReduced(const Signal& in, const Signal& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (out[i] != in[i]) return i;
    }
    return in.size();
}

TEST(MorvaineGain, AttackStartHoldsTheTargetAndAnyCallReArmsIt) {
    const float raw = 0.7321f;  // about +10 ms
    // Raw 0.7321 gives 0.8 × 0.2321^3 s, or about 441.1 frames. The first 441 frames, 0 to 440,
    // pass unchanged, and frame 441 is the first with a reduction.
    const auto held = static_cast<std::size_t>(std::floor(attackStartSamples(raw, 44100.0)));
    ASSERT_NEAR(held, 441, 1);
    const Signal loud = constant(3000, 0.8f);
    {
        auto p = morvaine(kInstant);
        p->setParameter(kThreshold, thresholdRaw(-20.0));
        p->setParameter(kRatio, 1.0f);
        p->setParameter(kAttackStart, raw);
        const Channels out = run(*p, {loud, loud});
        EXPECT_EQ(firstReduced(loud, out[0]), held);
    }
    // Any setParameter, even of an index outside the table, restarts the hold at the next block.
    for (int32_t index : {int32_t{kOutput}, int32_t{kCount}, int32_t{-1}}) {
        auto p = morvaine(kInstant);
        p->setParameter(kThreshold, thresholdRaw(-20.0));
        p->setParameter(kRatio, 1.0f);
        p->setParameter(kAttackStart, raw);
        // 300 frames are less than the hold, so nothing has been reduced when the next parameter
        // call comes. If the hold simply went on, the second run would be reduced after 141 frames
        // instead of 441.
        const Channels first = run(*p, {constant(300, 0.8f), constant(300, 0.8f)});
        EXPECT_EQ(firstReduced(constant(300, 0.8f), first[0]), 300u);
        // 0.125 is the default of Output, so the call changes no level. What restarts the hold is
        // the call, not a new value.
        p->setParameter(index, index == kOutput ? 0.125f : 0.3f);
        const Channels out = run(*p, {loud, loud});
        EXPECT_EQ(firstReduced(loud, out[0]), held) << index;
    }
}

TEST(MorvaineGain, OnlyADipLongerThanTheHoldReArmsIt) {
    const float raw = 0.7321f;
    const auto x = attackStartSamples(raw, 44100.0);
    const auto held = static_cast<std::size_t>(std::floor(x));
    // The lengths surround the limit of about 441.1 frames: 10 and 441 stay under it, 442 and 900
    // exceed it.
    for (std::size_t dip : {std::size_t{10}, held, held + 1, std::size_t{900}}) {
        auto p = morvaine(kInstant);
        p->setParameter(kThreshold, thresholdRaw(-20.0));
        p->setParameter(kRatio, 1.0f);
        p->setParameter(kAttackStart, raw);
        // 1000 loud frames outlast the hold, so reduction is active when the dip begins. The dip
        // at 0.01 is about −40 dB, well under the −20 dB threshold.
        Signal in = constant(1000, 0.8f);
        in.insert(in.end(), dip, 0.01f);
        const std::size_t back = in.size();
        in.insert(in.end(), 1000, 0.8f);
        const Channels out = run(*p, {in, in});
        const Signal tail(out[0].begin() + static_cast<std::ptrdiff_t>(back), out[0].end());
        // The comparison uses the unrounded hold length. A dip of 441 frames is shorter than 441.1
        // and does not re-arm, so the returning loud signal is reduced from its first frame and
        // firstReduced gives 0.
        const bool rearmed = static_cast<float>(dip) > x;
        EXPECT_EQ(firstReduced(Signal(1000, 0.8f), tail), rearmed ? held : 0u) << "dip " << dip;
    }
}

TEST(MorvaineGain, LogAttackMovesAConstantNumberOfDecibelsPerFrame) {
    // Threshold −20 dB, 20 ms LOG attack (882 frames), target −20 dB: 20/882 dB per frame.
    const float raw = thresholdRaw(-20.0);
    auto p = morvaine({{kThreshold, raw}, {kRatio, 1.0f}, {kEnvelope, 0.0f}});
    // The input is 1.0, so each output sample is the gain itself.
    const Channels out = run(*p, {constant(1200, 1.0f), constant(1200, 1.0f)});
    const double targetDb = thresholdDbOf(raw);
    // The gain already moves on the first frame, hence k + 1: frame 440 is 441/882 of the way,
    // which is −10 dB.
    for (std::size_t k : {0u, 100u, 440u, 870u}) {
        EXPECT_NEAR(dbOfGain(out[0][k]), targetDb * static_cast<double>(k + 1) / 882.0, 2e-3) << k;
    }
    std::size_t reached = 0;
    while (out[0][reached] != thresholdGainOf(raw)) ++reached;
    // Rounding adds up over the steps, so the target may be met up to two frames before the
    // nominal last one. Once there the gain must equal the threshold gain exactly and stay.
    EXPECT_GE(reached, 880u);
    EXPECT_LE(reached, 882u);
    EXPECT_EQ(out[0].back(), thresholdGainOf(raw));
}

// After 100 loud frames the level drops to 0.1, about −20 dB and below the threshold, so the
// target gain becomes 1. 200 ms are 8820 frames, which makes each step (1 − 0.5) / 8820 in linear
// gain.
TEST(MorvaineGain, LinReleaseRisesLinearlyBackToUnity) {
    // Threshold −6 dB, hard ratio, immediate attack: gain 0.5; LIN release of 200 ms.
    const float raw = thresholdRaw(-6.0);
    auto p = morvaine({{kThreshold, raw}, {kRatio, 1.0f}, {kEnvelope, 0.0f}, {kAttack, 0.0f},
                       {kReleaseShape, 1.0f}});
    Signal in = constant(100, 1.0f);
    in.insert(in.end(), 9000, 0.1f);
    const Channels out = run(*p, {in, in});
    const double g0 = thresholdGainOf(raw);
    ASSERT_NEAR(out[0][99], g0, 1e-6);
    const double step = (1.0 - g0) / 8820.0;
    for (std::size_t k : {0u, 1000u, 4410u, 8800u}) {
        EXPECT_NEAR(out[0][100 + k], 0.1 * (g0 + step * static_cast<double>(k + 1)), 2e-5) << k;
    }
    // The nominal end is at offset 8819. Offset 8825 leaves room for rounding and must give a gain
    // of exactly 1, while at 8810 the gain must still be below it.
    EXPECT_EQ(out[0][100 + 8825], 0.1f);
    EXPECT_LT(out[0][100 + 8810], 0.1f);
}

// The order of the output stage shows in the numbers. Output is a factor of 8 × raw on the wet
// signal, the limit at ±1 comes before the sine shaper, and Dry Mix adds 2 × raw of the input
// without the output gain. In the last row 0.1 gives 0.1 × 0.5 = 0.05 dry and 0.1 × 2 = 0.2 wet.
TEST(MorvaineGain, SaturationDryMixAndOutput) {
    struct Row {
        std::initializer_list<std::pair<int32_t, float>> values;
        float in;
        double out;
    };
    const Row rows[] = {
        {{{kSaturation, 1.0f}}, 0.5f, std::sin(3.141592654 * 0.25)},  // 0.7071
        {{{kSaturation, 1.0f}, {kOutput, 0.5f}}, 0.5f, 1.0},           // wet 2.0 is limited to 1
        {{{kSaturation, 1.0f}, {kOutput, 0.5f}}, -0.5f, -1.0},
        {{{kSaturation, 0.3f}}, 0.25f, std::sin(3.141592654 * 0.15 * 0.25) / std::sin(3.141592654 * 0.15)},
        {{{kDryMix, 0.5f}, {kOutput, 0.0f}}, 0.3f, 0.3},  // the dry signal alone
        {{{kDryMix, 0.25f}, {kOutput, 0.25f}}, 0.1f, 0.05 + 0.2},
    };
    for (const Row& r : rows) {
        auto p = morvaine(r.values);
        // The second channel carries the inverted input and must give the inverted result, which
        // checks the negative half of the shaper in every row.
        const Channels out = run(*p, {constant(16, r.in), constant(16, -r.in)});
        EXPECT_NEAR(out[0][15], r.out, 1e-6) << r.in;
        EXPECT_NEAR(out[1][15], -r.out, 1e-6) << r.in;
    }
}

// ---------------------------------------------------------------------------------------------

/** The cookbook low-pass, peaking and high-pass chain in the order the side-chain runs it,
 *  with its own difference equation, for checking the side-chain filters. */
struct SideChainModel {
    // A section that a test does not design keeps its default coefficients. The model still runs
    // it, so it relies on those defaults passing the sample through.
    veskar::BiquadSection lp, pk, hp;
    // Past inputs and outputs of one section, indexed by section in chain order and then by
    // channel. The values are kept as double but hold samples already rounded to float.
    struct Mem {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    } m[3][2];

    // Direct form I. The output is rounded to float before it is stored, so the rounding enters
    // the recursion; a recursion in full double precision would drift away from the plug-in over
    // thousands of frames.
    static float step(const veskar::BiquadSection& s, Mem& m, float x, bool highPass) {
        const float y = static_cast<float>(s.b0 * static_cast<double>(x) + s.b1 * m.x1 + s.b2 * m.x2 -
                                           s.a1 * m.y1 - s.a2 * m.y2);
        m.x2 = m.x1;
        m.x1 = x;
        m.y2 = m.y1;
        // Only the stored output of the high-pass gets the offset, not the returned one. For
        // ordinary samples it disappears in rounding; in silence it keeps the memory at a normal
        // float value instead of decaying into denormals.
        m.y1 = highPass ? static_cast<float>(y + 1e-30) : y;
        return y;
    }
    // The offset is added once before the first section, then the low-pass, peaking and high-pass
    // follow. Each hands on a float, so the sections cannot be swapped without changing the
    // rounding.
    float run(int ch, float x) {
        x = static_cast<float>(x + 1e-30);
        x = step(lp, m[0][ch], x, false);
        x = step(pk, m[1][ch], x, false);
        return step(hp, m[2][ch], x, true);
    }
};

TEST(MorvaineSideChain, ListenPlaysTheFilteredExternalSideChain) {
    const double fs = 44100.0;
    // Feed 1.0 takes the detector signal from inputs 3 and 4, and Listen sends it to the output.
    // The main inputs carry louder, unrelated noise, so any of it reaching the output would break
    // the comparison.
    auto p = morvaine({{kFeed, 1.0f}, {kListen, 1.0f}, {kLowPass, 0.5f}, {kPeak, 0.4f},
                       {kWidth, 0.3f}, {kGain, 0.85f}, {kHighPass, 0.1f}});
    SideChainModel model;
    // The two kinds of section have different upper limits at 44.1 kHz: 22040 Hz for low-pass and
    // high-pass, and 20000 Hz for the peaking section.
    model.lp.frequency = veskar::frequencyFromRaw(0.5f, fs * 0.5 - 10.0);
    veskar::designLowPass(model.lp, fs);
    model.pk.frequency = veskar::frequencyFromRaw(0.4f, fs / 2.205);
    model.pk.width = veskar::widthFromRaw(0.3f);
    model.pk.gainDb = veskar::gainDbFromRaw(0.85f, 12.0f);
    veskar::designPeaking(model.pk, fs);
    model.hp.frequency = veskar::frequencyFromRaw(0.1f, fs * 0.5 - 10.0);
    veskar::designHighPass(model.hp, fs);

    const Signal main = noise(5000, 0.9f, 1), side0 = noise(5000, 0.5f, 2), side1 = noise(5000, 0.5f, 3);
    const Channels out = run(*p, {main, main, side0, side1}, 333);
    for (std::size_t i = 0; i < main.size(); ++i) {
        ASSERT_FLOAT_EQ(out[0][i], model.run(0, side0[i])) << i;
        ASSERT_FLOAT_EQ(out[1][i], model.run(1, side1[i])) << i;
    }
}

// Every side-chain section at every rate a host may set, heard through Listen "DET+F": a
// frequency left from the constructor or from another rate is designed no higher than the limit
// the frequency curve gives at the rate in force, its display keeps the stored frequency, and a
// section below the limit is designed as it always was.
TEST(MorvaineSideChain, SectionsAreDesignedBelowTheLimitOfTheRateInForce) {
    using Values = std::vector<std::pair<int32_t, float>>;
    // The limit passed here is far above the curve, so the result is the plain curve value, about
    // 23287 Hz.
    const float curveTop = veskar::frequencyFromRaw(0.99f, 1e9);  // raw 0.99 before any limit
    const float width03 = veskar::widthFromRaw(0.3f);
    // A row describes one section twice: as the sequence of host calls, and as the stored
    // frequency from which the model designs the same section. The reference list reaches that
    // design a third way, by setting all the values at the final rate.
    struct Row {
        const char* what;
        Values at192k;     // set at 192 kHz, before the host changes the rate
        Values atRate;     // then set at the rate under test
        Values reference;  // all set at the rate under test: the same designs, through the curve
        float lowPassHz, peakHz, highPassHz;  // stored frequencies (0: section off)
        float width, gainRaw;  // octaves; host value
    };
    // The first two rows have no reference list, since their value is already set through the
    // curve at the rate under test. The default peak of 2500 Hz is below the limit at each rate
    // tried, even 8 kHz, where it is about 3628 Hz; the 24000 Hz rows are the ones that get held.
    const Row rows[] = {
        {"low-pass", {}, {{kLowPass, 0.99f}}, {}, curveTop, 0, 0, 0, 0.5f},
        {"high-pass", {}, {{kHighPass, 0.99f}}, {}, 0, 0, curveTop, 0, 0.5f},
        {"peaking at the constructor's frequency", {}, {{kGain, 0.75f}}, {{kPeak, 0.47023678f}, {kGain, 0.75f}},
         0, 2500.0f, 0, 1.0f, 0.75f},
        {"peaking from 192 kHz, new gain", {{kPeak, 1.0f}, {kWidth, 0.3f}}, {{kGain, 0.75f}},
         {{kPeak, 1.0f}, {kWidth, 0.3f}, {kGain, 0.75f}}, 0, 24000.0f, 0, width03, 0.75f},
        {"peaking from 192 kHz, new width", {{kPeak, 1.0f}, {kGain, 0.75f}}, {{kWidth, 0.3f}},
         {{kPeak, 1.0f}, {kGain, 0.75f}, {kWidth, 0.3f}}, 0, 24000.0f, 0, width03, 0.75f},
    };
    const Signal x0 = noise(3000, 0.5f, 31), x1 = noise(3000, 0.5f, 32), silent(3000, 0.0f);
    auto held = [](float hz, double limit) { return limit > hz ? hz : static_cast<float>(limit); };
    for (const Row& r : rows) {
        for (float rate : {8000.0f, 16000.0f, 22050.0f, 44100.0f, 96000.0f, 192000.0f}) {
            SCOPED_TRACE(testing::Message() << r.what << " at " << rate << " Hz");
            auto p = loadPlugin("Morvaine", {r.at192k.empty() ? rate : 192000.0f, 512});
            p->setParameter(kListen, 1.0f);
            for (const auto& [index, value] : r.at192k) p->setParameter(index, value);
            // The text is taken before the rate change. The later calls set only gain or width, so
            // the display must go on showing the stored frequency even where the section is
            // designed at a lower one.
            const std::string peakShown = p->paramDisplay(kPeak);
            // The order matters: the first values are stored at 192 kHz, then the rate changes,
            // and only the next parameter call designs the section again from the stored
            // frequency.
            p->setSampleRate(rate);
            for (const auto& [index, value] : r.atRate) p->setParameter(index, value);
            const Channels out = run(*p, {x0, x1, silent, silent}, 333);
            if (r.lowPassHz == 0 && r.highPassHz == 0) {
                EXPECT_EQ(p->paramDisplay(kPeak), peakShown);
            }

            SideChainModel model;
            if (r.lowPassHz > 0) {
                model.lp.frequency = held(r.lowPassHz, veskar::passFrequencyLimit(rate));
                veskar::designLowPass(model.lp, rate);
            }
            if (r.gainRaw != 0.5f) {
                model.pk.frequency = held(r.peakHz, veskar::peakFrequencyLimit(rate));
                model.pk.width = r.width;
                model.pk.gainDb = veskar::gainDbFromRaw(r.gainRaw, 12.0f);
                veskar::designPeaking(model.pk, rate);
            }
            if (r.highPassHz > 0) {
                model.hp.frequency = held(r.highPassHz, veskar::passFrequencyLimit(rate));
                veskar::designHighPass(model.hp, rate);
            }
            for (std::size_t i = 0; i < x0.size(); ++i) {
                // Finiteness is checked first because a section designed above half the sample
                // rate can become unstable, and the message then points to that rather than to a
                // mere mismatch.
                ASSERT_TRUE(std::isfinite(out[0][i]) && std::isfinite(out[1][i])) << i;
                ASSERT_FLOAT_EQ(out[0][i], model.run(0, x0[i])) << i;
                ASSERT_FLOAT_EQ(out[1][i], model.run(1, x1[i])) << i;
            }
            if (!r.reference.empty()) {
                auto direct = loadPlugin("Morvaine", {rate, 512});
                direct->setParameter(kListen, 1.0f);
                for (const auto& [index, value] : r.reference) direct->setParameter(index, value);
                // Stricter than the model comparison, which allows a few units of rounding: both
                // routes must end in the same coefficients and so give the same bits.
                EXPECT_TRUE(veskar::test::sameBits(out, run(*direct, {x0, x1, silent, silent}, 333)));
            }
        }
    }
}

TEST(MorvaineSideChain, SkippedFiltersPassTheGuardedSource) {
    // Defaults: every section is skipped; the side-chain is the source plus 1e-30.
    const Signal main = noise(2000, 0.9f, 4), side0 = noise(2000, 0.5f, 5), side1 = noise(2000, 0.5f, 6);
    struct Row {
        float feed;
        const Signal* expected0;
        const Signal* expected1;
    };
    for (const Row r : {Row{0.0f, &main, &main}, Row{1.0f, &side0, &side1}}) {
        auto p = morvaine({{kFeed, r.feed}, {kListen, 1.0f}});
        const Channels out = run(*p, {main, main, side0, side1});
        for (std::size_t i = 0; i < main.size(); ++i) {
            // The offset survives the rounding only for samples at or very close to zero, so for
            // nearly all the noise this demands the source sample itself.
            ASSERT_EQ(out[0][i], static_cast<float>((*r.expected0)[i] + 1e-30)) << i;
            ASSERT_EQ(out[1][i], static_cast<float>((*r.expected1)[i] + 1e-30)) << i;
        }
    }
}

// Only the main pair carries a signal here. With a threshold of −60 dB and an infinite ratio, any
// main signal leaking into the detector would cause heavy reduction. Exact equality also shows
// that the offset going through three active filters stays under the threshold.
TEST(MorvaineSideChain, SilentExternalSideChainAppliesNoReduction) {
    auto p = morvaine({{kFeed, 1.0f}, {kThreshold, thresholdRaw(-60.0)}, {kRatio, 1.0f},
                       {kHighPass, 0.2f}, {kLowPass, 0.3f}, {kGain, 1.0f}});
    const Signal main0 = noise(8000, 0.95f, 7), main1 = noise(8000, 0.95f, 8);
    const Channels out = run(*p, {main0, main1});
    EXPECT_EQ(out[0], main0);
    EXPECT_EQ(out[1], main1);
}

TEST(MorvaineSideChain, FeedbackDetectsThePreviousWetOutput) {
    // An independent model of the feedback loop with an instant, hard-ratio gain computer.
    struct Row {
        float saturation;
        float dry;
    };
    for (const Row r : {Row{0.0f, 0.0f}, Row{0.6f, 0.0f}, Row{0.6f, 0.4f}}) {
        const float raw = thresholdRaw(-12.0);
        auto p = morvaine(kInstant);
        const std::vector<std::pair<int32_t, float>> values = {
            {kFeed, 0.5f}, {kThreshold, raw}, {kRatio, 1.0f}, {kSaturation, r.saturation}, {kDryMix, r.dry}};
        for (const auto& [i, v] : values) p->setParameter(i, v);
        const Signal in0 = noise(4000, 1.0f, 9), in1 = noise(4000, 1.0f, 10);
        const Channels out = run(*p, {in0, in1}, 256);

        const float thrG = thresholdGainOf(raw);
        const double amount = r.saturation * 0.5f;
        const double norm = static_cast<float>(std::sin(3.141592654 * amount));
        float wet0 = 0.0f, wet1 = 0.0f;  // nothing has been output before the first frame
        for (std::size_t i = 0; i < in0.size(); ++i) {
            // One level serves both channels: the louder of the two previous wet samples. Both
            // channels therefore get the same gain.
            const float level = std::max(std::fabs(static_cast<float>(wet0 + 1e-30)),
                                         std::fabs(static_cast<float>(wet1 + 1e-30)));
            // With an infinite ratio and no attack or release, the gain is the one that brings the
            // level to the threshold. A previous output of 0.5 against a threshold of 0.25 gives a
            // gain of 0.5 for the next frame.
            const float g = level > thrG ? static_cast<float>(thrG / static_cast<double>(level)) : 1.0f;
            auto wet = [&](float x) {
                float w = x * g;
                // Without saturation both the shaper and the ±1 limit are skipped. The early
                // return also avoids 0 / 0, since norm is the sine of zero in that case.
                if (amount == 0.0) return w;
                w = std::clamp(w, -1.0f, 1.0f);
                return static_cast<float>(std::sin(3.141592654 * amount * w) / norm);
            };
            wet0 = wet(in0[i]);
            wet1 = wet(in1[i]);
            // The dry part is added only to the expected output and not to wet0, so the row with
            // Dry Mix 0.4 fails if the loop picks up the mixed output instead of the wet one.
            ASSERT_NEAR(out[0][i], 2.0f * r.dry * in0[i] + wet0, 2e-6) << i;
            ASSERT_NEAR(out[1][i], 2.0f * r.dry * in1[i] + wet1, 2e-6) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(MorvaineDetector, LookAheadDelaysTheAudioAndHoldsTheLevel) {
    // n = 4410: the audio comes n − 1 frames late, which is the delay reported, and an
    // impulse's level is held for n + 1 frames from its own frame on.
    const float raw = thresholdRaw(-20.0);
    auto p = morvaine(kInstant);
    p->setParameter(kThreshold, raw);
    p->setParameter(kRatio, 1.0f);
    p->setParameter(kAttackStart, 0.0f);
    EXPECT_EQ(p->initialDelay(), 4409);

    const std::size_t n = 4410, t0 = 6000;
    // The background of 0.01 is about −40 dB and under the threshold, so the impulse is the only
    // cause of reduction.
    Signal in = constant(16000, 0.01f);
    in[t0] = 1.0f;
    const Channels out = run(*p, {in, in}, 512);
    const float thrG = thresholdGainOf(raw);
    for (std::size_t j = 0; j < in.size(); ++j) {
        // Written as j + 1 >= n because the indices are unsigned and j − n + 1 must not wrap.
        // During the first 4409 frames the delay line still gives out zeros.
        const float delayed = j + 1 >= n ? in[j + 1 - n] : 0.0f;
        // The level is held for frames 6000 to 10410, while the impulse itself leaves the delay at
        // 6000 + 4409 = 10409. The gain is thus already down when the impulse comes out.
        const bool held = j >= t0 && j <= t0 + n;
        const float expected = held ? delayed * static_cast<float>(thrG / 1.0) : delayed;
        ASSERT_NEAR(out[0][j], expected, 1e-7f * std::fabs(expected) + 1e-12f) << j;
    }
}

TEST(MorvaineDetector, AttackStartChangeKeepsTheCountdownOfTheHeldLevel) {
    // Window 282 (raw 0.3): the side-chain's 1.0 at frame 0 holds until frame 282, then the 0.5
    // of frame 100 is held, valid until frame 381. The change to a window of 4 (raw 0.45) at
    // frame 300 clears the window and the delay line but not that countdown: after the 3 frames
    // of delay the main signal is still pulled down to the threshold by the 0.5, 82 frames from
    // the change, then passes unchanged. Small blocks run the chain frame by frame.
    const float threshold = 0.5f;
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
        SCOPED_TRACE(block);
        auto p = morvaine(kInstant);
        p->setParameter(kThreshold, threshold);
        p->setParameter(kRatio, 1.0f);
        p->setParameter(kFeed, 1.0f);
        p->setParameter(kAttackStart, 0.3f);
        ASSERT_EQ(p->initialDelay(), 281);
        Signal side(300, 0.0f);
        side[0] = 1.0f;
        side[100] = 0.5f;
        veskar::test::render(*p, {constant(300, 0.25f), constant(300, 0.25f), side, side}, block);

        p->setParameter(kAttackStart, 0.45f);
        ASSERT_EQ(p->initialDelay(), 3);
        const Channels out =
            veskar::test::render(*p, {constant(100, 0.25f), constant(100, 0.25f), Signal(100), Signal(100)}, block);
        // Raw 0.5 is a threshold of about −14.3 dB, a gain near 0.191. The held side-chain level
        // of 0.5 gives the main signal 0.25 × 0.191 / 0.5, about 0.096.
        const float pulled = 0.25f * thresholdGainOf(threshold) / 0.5f;
        for (std::size_t i = 0; i < 100; ++i) {
            // Frames 0 to 2 are the cleared delay line. The old level is valid up to frame 381 of
            // the stream, and 381 − 300 = 81 is the last reduced frame after the change.
            const float expected = i < 3 ? 0.0f : i < 82 ? pulled : 0.25f;
            ASSERT_NEAR(out[0][i], expected, 1e-6f * expected) << "frame " << i;
            ASSERT_EQ(out[1][i], out[0][i]) << "frame " << i;
        }
    }
}

TEST(MorvaineDetector, LookAheadStepsReportTheirDelay) {
    struct Row {
        float raw;
        int32_t delay;
    };
    // The audio delay of a window of n is n − 1 frames: −0.1 s at raw 0 is a window of 4410;
    // the buffers hold at most 0.8 s (35280), so raws below −0.5 are held there; a window of
    // one slot (raw 0.465, 1.51 samples) delays nothing.
    for (const Row r : {Row{0.5f, 0}, Row{1.0f, 0}, Row{0.0f, 4409}, Row{-0.5f, 35279},
                        Row{-3.0f, 35279}, Row{kNaN, 0}, Row{0.25f, 550}, Row{0.465f, 0}}) {
        auto p = morvaine();
        p->setParameter(kAttackStart, r.raw);
        EXPECT_EQ(p->initialDelay(), r.delay) << r.raw;
        // Going back to the middle must withdraw the reported delay, also after a window that was
        // held at the buffer capacity.
        p->setParameter(kAttackStart, 0.5f);
        EXPECT_EQ(p->initialDelay(), 0);
    }
}

// Listen feeds the side-chain into the delay line in place of the main signal, and switching it
// off does not clear the line. The 4409 frames already inside, all 0.3, come out first, and the
// main signal's 0.7 follows from frame 4409 on.
TEST(MorvaineDetector, ListenFillsTheDelayWithTheSideChain) {
    auto p = morvaine({{kFeed, 1.0f}, {kAttackStart, 0.0f}, {kListen, 1.0f}});
    const std::size_t n = 4410;
    run(*p, {constant(6000, 0.7f), constant(6000, 0.7f), constant(6000, 0.3f), constant(6000, 0.3f)});
    p->setParameter(kListen, 0.0f);
    const Channels out =
        run(*p, {constant(6000, 0.7f), constant(6000, 0.7f), constant(6000, 0.3f), constant(6000, 0.3f)});
    for (std::size_t k = 0; k < out[0].size(); ++k) {
        ASSERT_EQ(out[0][k], k + 1 < n ? 0.3f : 0.7f) << k;
    }
}

TEST(MorvaineDetector, RmsWindowAveragesTheSquaredLevel) {
    // DISTR, hard ratio, instant gain: the output of a steady input L is thrG × sqrt(n / (k + 1))
    // while the window fills, then thrG.
    const float raw = thresholdRaw(-20.0);
    auto p = morvaine(kInstant);
    p->setParameter(kThreshold, raw);
    p->setParameter(kRatio, 1.0f);
    p->setParameter(kRms, 0.5f);
    const std::size_t n = 5512;
    const Channels out = run(*p, {constant(12000, 0.5f), constant(12000, 0.5f)});
    const double thrG = thresholdGainOf(raw);
    // The first point lies where the growing average has long passed the threshold: at k = 1000
    // the level is 0.5 × √(1001 / 5512), about 0.213, against 0.099. The point n − 1 is the first
    // frame with a full window.
    for (std::size_t k : {std::size_t{1000}, std::size_t{3000}, n - 1, n + 100, std::size_t{11999}}) {
        const double level = 0.5 * std::sqrt(std::min(1.0, (k + 1.0) / n));
        EXPECT_NEAR(out[0][k], 0.5 * thrG / level, 2e-6) << k;
    }
    // "PEAK": a window of one slot or none changes nothing.
    const Channels plain = run(*morvaine(kInstant), {constant(300, 0.5f), constant(300, 0.5f)});
    for (float rms : {0.0f, 0.03f}) {
        auto q = morvaine(kInstant);
        q->setParameter(kRms, rms);
        // Compares the whole output for equality, so a one-slot window must be bypassed entirely:
        // squaring and taking the root again could already change the last bit.
        EXPECT_EQ(run(*q, {constant(300, 0.5f), constant(300, 0.5f)}), plain) << rms;
    }
}

TEST(MorvaineDetector, LimitEnvelopeNeverReadsBelowThePeak) {
    // With a hard ratio and instant gain, |output| is held at the threshold whenever the level
    // the gain is computed from is at least the frame's peak.
    const float raw = thresholdRaw(-20.0);
    auto p = morvaine({{kEnvelope, 1.0f}, {kAttack, 0.0f}, {kRelease, 0.0f}, {kThreshold, raw},
                       {kRatio, 1.0f}, {kSmooth, 1.0f}});
    const Signal in = noise(6000, 1.0f, 11);
    const Channels out = run(*p, {in, in});
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The output is peak × threshold / level, so it exceeds the threshold exactly when the
        // level falls short of the peak. The factor leaves room for rounding only.
        ASSERT_LE(std::fabs(out[0][i]), thresholdGainOf(raw) * 1.000001f) << i;
    }
}

// ---------------------------------------------------------------------------------------------

const std::initializer_list<std::pair<int32_t, float>> kHeavy = {
    {kThreshold, 0.19753086f}, {kRatio, 0.5625f}, {kKnee, 0.5f},     {kEnvelope, 0.5f},
    {kRms, 0.2154435f},        {kLowPass, 0.8f},  {kGain, 0.75f},    {kHighPass, 0.15f},
    {kAttackStart, 0.0f},      {kSaturation, 0.3f}, {kDryMix, 0.25f}, {kMakeUp, 1.0f}};

TEST(MorvaineLifecycle, SuspendClearsTheMemoriesMidStream) {
    // Feedback mode is left out because suspend keeps its source sample on purpose, and a used
    // instance would then start differently from a fresh one; the next test covers that case.
    for (float feed : {0.0f, 1.0f}) {
        const Signal a0 = noise(20000, 0.9f, 12), a1 = noise(20000, 0.9f, 13);
        const Signal b0 = noise(9000, 0.7f, 14), b1 = noise(9000, 0.7f, 15);
        auto fresh = morvaine(kHeavy);
        fresh->setParameter(kFeed, feed);
        auto used = morvaine(kHeavy);
        used->setParameter(kFeed, feed);
        // Fills the filters, the RMS window, the delay line and the gain with another signal.
        // Anything that suspend failed to clear would show in the comparison with the fresh
        // instance.
        run(*used, {a0, a1, a1, a0}, 300);
        used->suspend();
        used->resume();
        // The look-ahead is a setting and not a memory, so it has to survive the suspend.
        EXPECT_EQ(used->initialDelay(), 4409);
        EXPECT_EQ(run(*used, {b0, b1, b1, b0}, 128), run(*fresh, {b0, b1, b1, b0}, 128)) << feed;
    }
}

TEST(MorvaineLifecycle, SuspendKeepsTheFeedbackSource) {
    // The loop settles with its output well above the −40 dB threshold.
    auto p = morvaine(kInstant);
    p->setParameter(kFeed, 0.5f);
    p->setParameter(kThreshold, thresholdRaw(-40.0));
    p->setParameter(kRatio, 0.25f);
    // With a 2:1 ratio the loop settles where out = −0.5 × (out + 40), which is about −13.3 dB.
    run(*p, {constant(100, 1.0f), constant(100, 1.0f)});
    p->suspend();
    p->resume();
    const Channels out = run(*p, {constant(1, 0.05f), constant(1, 0.05f)});
    // The remembered output asks for about 13.3 dB of reduction, so 0.05 becomes roughly 0.011.
    // Had the source been cleared, the first frame would pass at 0.05.
    EXPECT_LT(out[0][0], 0.03f);  // the detector still sees the last output of before
}

TEST(MorvaineAudio, AccumulatingEntryAddsTheResult) {
    auto a = morvaine(kHeavy), b = morvaine(kHeavy);
    const Signal in0 = noise(3000, 0.9f, 16), in1 = noise(3000, 0.9f, 17);
    const Channels replaced = run(*a, {in0, in1});
    veskar::test::GuardedBuffers in(4, 3000), out(2, 3000, 0.25f);
    std::copy(in0.begin(), in0.end(), in.channel(0));
    std::copy(in1.begin(), in1.end(), in.channel(1));
    // The blocks match the default size that run uses for the other instance; the last one holds
    // the remaining 440 frames.
    for (int32_t pos = 0; pos < 3000; pos += 512) {
        const int32_t n = std::min(512, 3000 - pos);
        float* ins[4] = {in.channel(0) + pos, in.channel(1) + pos, in.channel(2) + pos, in.channel(3) + pos};
        float* outs[2] = {out.channel(0) + pos, out.channel(1) + pos};
        b->process(ins, outs, n);
    }
    EXPECT_TRUE(out.guardsIntact());
    for (std::size_t i = 0; i < 3000; ++i) {
        // The buffer started at 0.25, so the sum shows that process adds to what is there, while
        // the guards show that it stays within the 3000 frames.
        ASSERT_EQ(out.channel(0)[i], 0.25f + replaced[0][i]) << i;
        ASSERT_EQ(out.channel(1)[i], 0.25f + replaced[1][i]) << i;
    }
}

TEST(MorvaineAudio, SharedInputAndOutputBuffersGiveTheSameResult) {
    for (float listen : {0.0f, 1.0f}) {
        auto a = morvaine(kHeavy), b = morvaine(kHeavy);
        a->setParameter(kListen, listen);
        b->setParameter(kListen, listen);
        const Signal in0 = noise(4000, 0.9f, 18), in1 = noise(4000, 0.9f, 19);
        const Channels expected = run(*a, {in0, in1, in1, in0}, 500);
        // Copies, because the run writes its output over c0 and c1. The side inputs have buffers
        // of their own, so only the main pair is shared.
        Signal c0 = in0, c1 = in1, c2 = in1, c3 = in0;
        for (int32_t pos = 0; pos < 4000; pos += 500) {
            float* ins[4] = {c0.data() + pos, c1.data() + pos, c2.data() + pos, c3.data() + pos};
            float* outs[2] = {c0.data() + pos, c1.data() + pos};  // in place over the main pair
            // Each frame's inputs must be read before its outputs are written. With Listen on, the
            // output differs greatly from the main signal, so a late read would give a clearly
            // wrong result.
            b->processReplacing(ins, outs, 500);
        }
        EXPECT_EQ(c0, expected[0]);
        EXPECT_EQ(c1, expected[1]);
    }
}

TEST(MorvaineAudio, EmptyBlocksTouchNothing) {
    auto p = morvaine(kHeavy);
    veskar::test::GuardedBuffers in(4, 8, 0.5f), out(2, 8, 0.125f);
    // A negative count must behave like zero; taken as an unsigned length it would run far beyond
    // the eight frames.
    for (int32_t frames : {0, -5}) {
        p->processReplacing(in.channels(), out.channels(), frames);
        p->process(in.channels(), out.channels(), frames);
    }
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out.channel(c)[i], 0.125f);
    }
    EXPECT_TRUE(out.guardsIntact());
}

// ---------------------------------------------------------------------------------------------

TEST(MorvaineRobustness, NonFiniteSamplesActAsSilence) {
    // A NaN or infinity in any input leaves no trace in the state: the output equals that of
    // the same stream with silence in its place, and is finite throughout.
    for (float feed : {0.0f, 0.5f, 1.0f}) {
        Signal m0 = noise(30000, 0.9f, 20), m1 = noise(30000, 0.9f, 21);
        Signal s0 = noise(30000, 0.9f, 22), s1 = noise(30000, 0.9f, 23);
        Channels bad = {m0, m1, s0, s1}, clean = bad;
        const float poison[] = {kNaN, kInf, -kInf};
        for (std::size_t i = 5000; i < 5300; ++i) {
            for (std::size_t c = 0; c < 4; ++c) {
                // The index mixes frame and channel, so each input gets all three values in turn
                // and different kinds meet within one frame.
                bad[c][i] = poison[(i + c) % 3];
                clean[c][i] = 0.0f;
            }
        }
        auto a = morvaine(kHeavy), b = morvaine(kHeavy);
        a->setParameter(kFeed, feed);
        b->setParameter(kFeed, feed);
        const Channels out = run(*a, bad, 256);
        // A NaN is unequal to itself, so one on either side fails this comparison. Equal
        // infinities would pass it, which is why finiteness is checked separately.
        EXPECT_EQ(out, run(*b, clean, 256)) << feed;
        for (float v : out[0]) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(MorvaineRobustness, HugeSamplesDoNotPoisonTheChain) {
    for (float feed : {0.0f, 0.5f, 1.0f}) {
        Channels in = {noise(30000, 0.9f, 24), noise(30000, 0.9f, 25), noise(30000, 0.9f, 26),
                       noise(30000, 0.9f, 27)};
        for (std::size_t i = 5000; i < 5100; ++i) {
            // The largest float with alternating sign: its square is beyond the float range, and
            // the sign changes drive the filters hard.
            for (auto& c : in) c[i] = (i % 2 != 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
        }
        auto p = morvaine(kHeavy);
        p->setParameter(kFeed, feed);
        const Channels out = run(*p, in, 256);
        // The last huge sample enters at frame 5099 and leaves the delay at 9508. Checking starts
        // at 9510; what comes out before that is not judged, only that the chain has recovered
        // afterwards.
        for (std::size_t i = 5100 + 4410; i < out[0].size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[0][i]) && std::isfinite(out[1][i])) << feed << " " << i;
            ASSERT_LT(std::fabs(out[0][i]), 4.0f) << feed << " " << i;
        }
    }
}

TEST(MorvaineRobustness, HostValuesFarOutsideTheRangeAreSafe) {
    // Windows longer than the buffers are held at their capacity; nothing is indexed beyond it.
    auto p = morvaine({{kRms, 2.0f}, {kAttackStart, -3.0f}});
    EXPECT_EQ(p->paramDisplay(kRms), "1000.000");  // 8 s asked, one second held
    EXPECT_EQ(p->initialDelay(), 35279);
    const Channels out = run(*p, {noise(50000, 0.9f, 28), noise(50000, 0.9f, 29)}, 4096);
    for (float v : out[0]) ASSERT_TRUE(std::isfinite(v));

    // Every parameter at once at extreme values, then back in range: the output recovers.
    const float extremes[] = {-1e30f, -2.0f, 5.0f, 1e30f, kNaN, kInf};
    for (float v : extremes) {
        // All parameters get the same extreme value, those that size windows and index modes
        // included, and the run after it lets the effects reach the filters, buffers and gain.
        for (int32_t i = 0; i < kCount; ++i) p->setParameter(i, v);
        run(*p, {noise(3000, 0.9f, 30), noise(3000, 0.9f, 31)}, 1000);
    }
    auto fresh = loadPlugin("Morvaine");
    // The defaults are read from a new instance and set over the old state. There is no suspend in
    // between, so the chain has to recover through parameter changes and new audio alone.
    for (int32_t i = 0; i < kCount; ++i) p->setParameter(i, fresh->getParameter(i));
    // Turns the look-ahead on so that the delay line and the hold window are used again after the
    // extreme values.
    p->setParameter(kAttackStart, 0.0f);
    const Channels after = run(*p, {noise(20000, 0.9f, 32), noise(20000, 0.9f, 33)});
    // The first 10000 frames are skipped to let the delay of 4409 frames, the filters and the
    // release settle. After that the defaults apply no make-up, saturation or reduction, so noise
    // of amplitude 0.9 must stay under 1.
    for (std::size_t i = 10000; i < 20000; ++i) {
        ASSERT_TRUE(std::isfinite(after[0][i]) && std::isfinite(after[1][i])) << i;
        ASSERT_LT(std::fabs(after[0][i]), 1.0f) << i;
    }
}

}  // namespace
