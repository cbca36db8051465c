/*
 * Exercises a two-channel equaliser at two levels: as a loaded plug-in through its host interface,
 * and directly through its settings and DSP classes. Sound tests render a signal and hold the
 * result against a gain measured by fitting a sine, or sample for sample against a small scalar
 * model that keeps its own filter memories. The last tests run the same blocks through the
 * reference loop and the faster forms and compare both output and memories. Most comparisons are
 * exact, so the helpers must round in the same places as the code under test. Filter memories
 * carry over from one render to the next until suspend, which makes the order of calls within a
 * test part of its meaning.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../plugins/quillet/equaliser.h"
#include "biquad.h"
#include "harness.h"
#include "textformat.h"

namespace {

using veskar::BiquadMemory;
using veskar::BiquadSection;
using veskar::host::Plugin;
using veskar::test::GuardedBuffers;
using veskar::test::loadPlugin;
using veskar::test::render;
using Signal = std::vector<std::vector<float>>;

namespace q = veskar::quillet;

constexpr double kPi = 3.14159265358979323846;
// Has to match the rate loadPlugin uses when a test gives none, because sine, amplitude and the
// model's designs all take it from here.
constexpr double kRate = 44100.0;

// The sum is formed in double and rounded once. Zero of either sign becomes 1e-30f, while a sample
// above roughly 3e-23 in size comes back unchanged, since 1e-30 is less than half a float step
// there.
float guarded(float x) { return static_cast<float>(static_cast<double>(x) + 1e-30); }

// Uses the plug-in family's own formatter, so an expected string follows its digits and its text
// for NaN. The result has to fit in 16 bytes with its terminator.
std::string number(float v) {
    char text[16];
    veskar::float2string(v, text);
    return text;
}

/** The display text of index, with the buffer pre-filled so that "nothing written" shows. */
std::string display(const Plugin& p, int32_t index) {
    char text[64];
    // Zeros behind the marker keep the string terminated even if the call writes characters and no
    // terminator of its own.
    std::memset(text, 0, sizeof text);
    std::strcpy(text, "untouched");
    p.dispatch(vst::effGetParamDisplay, index, 0, text);
    return text;
}

// The generator is seeded per call, so equal arguments give an equal signal. The second channel
// continues the random sequence of the first; the two therefore differ, and swapped or mixed
// channels show up in a comparison.
Signal noise(std::size_t frames, unsigned seed, float level = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-level, level);
    Signal s(2, std::vector<float>(frames));
    for (auto& ch : s) {
        for (float& x : ch) x = u(rng);
    }
    return s;
}

// The default amplitude of 0.25 is the number gainAt divides by; change both together.
Signal sine(double f, std::size_t frames, double amplitude = 0.25) {
    Signal s(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        s[0][i] = s[1][i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * f * double(i) / kRate));
    }
    return s;
}

/** Least-squares amplitude of a sine of frequency f in y[from..]. */
double amplitude(const std::vector<float>& y, std::size_t from, double f) {
    // Fits y = p·sin(w) + r·cos(w) through the normal equations. The mixed sum sc is kept because
    // the window need not hold a whole number of periods, and then sine and cosine are not
    // orthogonal over it.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double w = 2.0 * kPi * f * double(i) / kRate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    // Cramer's rule for the two unknowns; the hypotenuse drops whatever phase the filters added.
    // At f = 0 every sine term vanishes, det becomes 0 and there is no result, so f must lie
    // strictly between zero and half the rate.
    const double p = (ys * cc - yc * sc) / det, r = (yc * ss - ys * sc) / det;
    return std::hypot(p, r);
}

/** Gain of the plug-in at f, measured with a sine once the filters have settled. */
double gainAt(const Plugin& p, double f) {
    // Starts the filters from cleared memories, so a tail from an earlier measurement or render
    // cannot leak into this one.
    p.suspend();
    const std::size_t frames = 16384;
    const Signal out = render(p, sine(f, frames), 512);
    // Only the second half is fitted: the first 8192 frames, about 186 ms, are left for the
    // transient to die away.
    const double left = amplitude(out[0], frames / 2, f);
    EXPECT_NEAR(amplitude(out[1], frames / 2, f), left, 1e-9) << "both channels alike";
    return left / 0.25;
}

/** The frequency between lo and hi (gain monotonic there) at which the plug-in's gain crosses target. */
double crossing(const Plugin& p, double lo, double hi, double target) {
    // The direction is measured once and decides which end moves later. The target has to lie
    // between the gains at lo and hi, otherwise the search merely runs into one end.
    const bool rising = gainAt(p, lo) < gainAt(p, hi);
    for (int i = 0; i < 24; ++i) {
        // The geometric mean halves the interval in octaves. From one decade, 3.3 octaves, 24
        // halvings leave about 2e-7 octaves.
        const double mid = std::sqrt(lo * hi);
        // One test serves both directions: on a rising curve a gain below the target moves lo up,
        // and on a falling curve a gain at or above the target does.
        if ((gainAt(p, mid) < target) == rising) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return std::sqrt(lo * hi);
}

/** The host value that puts a frequency control at f Hz (below its limit). */
float rawForFrequency(double f) { return static_cast<float>(std::cbrt((f - 5.0) / 23995.0)); }

// ---------------------------------------------------------------------------------------------
// Identity and parameters, through the binary interface.

TEST(QuilletIdentity, AnswersAsTheFamilyDoes) {
    // Hosts recognise a plug-in in saved sessions by its unique ID and address its parameters by
    // index, so a changed ID or parameter count here affects existing sessions and not only this
    // test.
    auto p = loadPlugin("Quillet");
    EXPECT_EQ(p->effectName(), "Quillet");
    EXPECT_EQ(p->productString(), "Quillet");
    EXPECT_EQ(p->vendorString(), "Veskar");
    EXPECT_EQ(p->vendorVersion(), 1000);
    EXPECT_EQ(p->category(), 1);
    EXPECT_EQ(p->uniqueId(), 0x4B535456);
    EXPECT_EQ(p->numInputs(), 2);
    EXPECT_EQ(p->numOutputs(), 2);
    EXPECT_EQ(p->numParams(), 15);
    EXPECT_EQ(p->numPrograms(), 1);
    EXPECT_EQ(p->programName(), "Default");
    EXPECT_EQ(p->flags(), vst::effFlagsCanReplacing);
    EXPECT_EQ(p->initialDelay(), 0);
}

TEST(QuilletParameters, TableOfAFreshInstance) {
    struct Row {
        const char* name;
        const char* label;
        float raw;
        const char* display;
    };
    // Raw values are compared exactly, so they are the floats that the inverse curves produce: a
    // width of 1 octave is sqrt(0.95/4.95) = 0.438085824. The numeric texts are cut to eight
    // characters, which is why 240 and 12000 differ in decimals. A band gain at the middle reads
    // OFF, but the output control at the same raw value reads 0 dB.
    const Row rows[15] = {
        {"Highpass - - - -", "Hz", 0.0f, "OFF"},
        {"Low Shelving - - - -", "Hz", 0.213951677f, "240.0000"},
        {"Gain", "dB", 0.5f, "OFF"},
        {"Peaking - - - -", "Hz", 0.201050252f, "200.0000"},
        {"Width", "Oct", 0.438085824f, "1.000000"},
        {"Gain", "dB", 0.5f, "OFF"},
        {"Peaking - - - -", "Hz", 0.321180224f, "800.0000"},
        {"Width", "Oct", 0.438085824f, "1.000000"},
        {"Gain", "dB", 0.5f, "OFF"},
        {"Peaking - - - -", "Hz", 0.470236778f, "2500.000"},
        {"Width", "Oct", 0.438085824f, "1.000000"},
        {"Gain", "dB", 0.5f, "OFF"},
        {"High Shelving - - - -", "Hz", 0.793645382f, "12000.00"},
        {"Gain", "dB", 0.5f, "OFF"},
        {"Output - - - -", "dB", 0.5f, "0.000000"},
    };
    auto p = loadPlugin("Quillet");
    for (int32_t i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p->paramName(i), rows[i].name);
        EXPECT_EQ(p->paramLabel(i), rows[i].label);
        EXPECT_EQ(p->getParameter(i), rows[i].raw);
        EXPECT_EQ(display(*p, i), rows[i].display);
    }
}

TEST(QuilletParameters, DisplaysAndReadBacksAfterSetting) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float rate;
        int32_t index;
        float raw;
        std::string display;
        float readBack;
    };
    // Gains follow a signed square around the middle: raw 0.75 is (2·0.75 − 1)² = 0.25 of the
    // range, so 6 dB of a band's 24, and raw 0.25 gives −3 dB of the output's 12. Frequency tops
    // depend on the rate: at 44.1 kHz the high-pass ends at 22040 Hz and the bands at 20000, at 96
    // kHz both end at 24000. Widths read back through the inverse curve and not as the value set,
    // hence 1 for a raw 2.
    const Row rows[] = {
        {44100, q::kHighPassFreq, 1.0f, "22040.00", 1.0f},
        {44100, q::kLowShelfFreq, 1.0f, "20000.00", 1.0f},
        {44100, q::kPeak2Freq, 1.0f, "20000.00", 1.0f},
        {44100, q::kHighShelfFreq, 1.0f, "20000.00", 1.0f},
        {96000, q::kHighPassFreq, 1.0f, "24000.00", 1.0f},
        {96000, q::kPeak3Freq, 1.0f, "24000.00", 1.0f},
        {44100, q::kPeak1Freq, 0.0f, "5.000000", 0.0f},
        {44100, q::kHighPassFreq, 0.0f, "OFF", 0.0f},
        {44100, q::kHighPassFreq, 1e-6f, "5.000000", 1e-6f},  // on, at the bottom of the curve
        {44100, q::kHighPassFreq, -0.5f, "untouched", -0.5f},  // off, and nothing to show
        {44100, q::kLowShelfGain, 0.75f, "6.000000", 0.75f},
        {44100, q::kPeak1Gain, 0.25f, "-6.00000", 0.25f},
        {44100, q::kPeak2Gain, 1.0f, "24.00000", 1.0f},
        {44100, q::kHighShelfGain, 0.0f, "-24.0000", 0.0f},
        {44100, q::kPeak3Gain, 0.5f, "OFF", 0.5f},
        {44100, q::kPeak3Gain, nan, number(nan), nan},
        {44100, q::kPeak1Width, 0.25f, number(veskar::widthFromRaw(0.25f)), 0.25f},
        {44100, q::kPeak2Width, 0.0f, "0.050000", veskar::rawFromWidth(0.05f)},
        {44100, q::kPeak3Width, 1.0f, "5.000000", 1.0f},
        {44100, q::kOutput, 0.25f, "-3.00000", 0.25f},
        {44100, q::kOutput, 1.0f, "12.00000", 1.0f},
        // Host values beyond 0..1 are kept, and meet the curves at the nearest end.
        {44100, q::kPeak1Freq, 1.5f, "20000.00", 1.5f},
        {44100, q::kPeak1Freq, -1.0f, "5.000000", -1.0f},
        {44100, q::kPeak1Gain, 3.0f, "24.00000", 3.0f},
        {44100, q::kPeak1Width, 2.0f, "5.000000", 1.0f},
        {44100, q::kOutput, -2.0f, "-12.0000", -2.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "index " << r.index << " raw " << r.raw << " at " << r.rate);
        // A new instance for each row keeps one setting from influencing the next and applies the
        // row's rate before the parameter is set.
        auto p = loadPlugin("Quillet", {r.rate, 512});
        p->setParameter(r.index, r.raw);
        EXPECT_EQ(display(*p, r.index), r.display);
        const float back = p->getParameter(r.index);
        // NaN compares unequal to itself, so this row cannot go through the equality check.
        if (std::isnan(r.readBack)) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            EXPECT_EQ(back, r.readBack);
        }
    }
    // The inverse curve does not return to 0 at the narrowest width: 0.05f is about 7.45e-10 above
    // 0.05, and sqrt(7.45e-10/4.95) is 1.23e-5. The square root enlarges that tiny rounding, so a
    // raw 0 reads back as this value.
    EXPECT_NEAR(veskar::rawFromWidth(0.05f), 0.0000123f, 5e-8f);
}

TEST(QuilletParameters, OutputFactorAndTheValueItsDisplayShows) {
    // Works on the settings directly, because the linear factor cannot be read through the host
    // interface. The rate is passed to each set call, since frequency limits and filter designs
    // depend on it.
    q::Settings s = q::Settings::atConstruction(kRate);
    s.set(q::kOutput, 0.25f, kRate);
    // The factor is exp(dB · ln 2 / 6), so 6 dB doubles the level: −3 dB gives 0.7071, +12 dB
    // gives 4 and −12 dB gives 0.25.
    EXPECT_EQ(s.outputGain, 0.707106769f);
    EXPECT_EQ(s.outputDb(), -3.00000024f) << "the round trip through ln is not exactly -3";
    s.set(q::kOutput, 1.0f, kRate);
    EXPECT_EQ(s.outputGain, 4.0f);
    EXPECT_EQ(s.outputDb(), 12.0f);
    s.set(q::kOutput, 0.0f, kRate);
    EXPECT_EQ(s.outputGain, 0.25f);
}

TEST(QuilletParameters, IndicesOutsideTheTableChangeAndWriteNothing) {
    auto p = loadPlugin("Quillet");
    std::vector<float> before;
    // A snapshot of the whole table, compared after the stray calls to show that no neighbouring
    // parameter was hit.
    for (int32_t i = 0; i < 15; ++i) before.push_back(p->getParameter(i));
    p->setParameter(15, 0.9f);
    p->setParameter(-1, 0.9f);
    EXPECT_EQ(p->getParameter(15), 0.0f);
    EXPECT_EQ(p->getParameter(-1), 0.0f);
    for (int32_t index : {15, -1, 1000}) {
        for (int32_t opcode : {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            char text[32] = "untouched";
            p->dispatch(opcode, index, 0, text);
            EXPECT_STREQ(text, "untouched") << "opcode " << opcode << " index " << index;
        }
    }
    for (int32_t i = 0; i < 15; ++i) EXPECT_EQ(p->getParameter(i), before[static_cast<std::size_t>(i)]) << i;
    // Reading the parameters back would miss a stray write that reached only the filter settings,
    // so a render checks those as well.
    const Signal in = noise(300, 1);
    const Signal out = render(*p, in, 64);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(out[0][i], guarded(in[0][i])) << "every stage still off";
}

// ---------------------------------------------------------------------------------------------
// Sound, through the binary interface.

TEST(QuilletAudio, FreshInstanceAddsOnlyTheGuard) {
    auto p = loadPlugin("Quillet");
    const Signal in = noise(1000, 2, 1e-20f);  // small enough that the guard shows
    const Signal out = render(*p, in, 128);
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < in[0].size(); ++i) ASSERT_EQ(out[c][i], guarded(in[c][i])) << c << ":" << i;
    }
    // The noise rendered just before must leave no trace: with every stage off, a zero sample
    // comes out as exactly the guard value.
    const Signal silence = render(*p, Signal(2, std::vector<float>(64, 0.0f)), 64);
    for (float y : silence[0]) ASSERT_EQ(y, 1e-30f);

    GuardedBuffers zeros(2, 64, 0.0f), half(2, 64, 0.5f);
    // Adding 1e-30 to 0.5 rounds back to 0.5, so accumulating a silent input leaves the
    // destination bit for bit as it was.
    p->process(zeros.channels(), half.channels(), 64);
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(half.channel(c)[i], 0.5f);
    }
    // A frame count of zero or below must process nothing in either call; the 0.75 already in the
    // destination shows that neither wrote to it.
    for (int32_t frames : {0, -5}) {
        GuardedBuffers a(2, 8, 0.25f), b(2, 8, 0.75f);
        p->processReplacing(a.channels(), b.channels(), frames);
        p->process(a.channels(), b.channels(), frames);
        for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(b.channel(0)[i], 0.75f);
        EXPECT_TRUE(a.guardsIntact() && b.guardsIntact());
    }
    EXPECT_TRUE(zeros.guardsIntact() && half.guardsIntact());
}

TEST(QuilletAudio, PeakingBandHasItsGainAtTheCentreAndItsWidthBetweenTheHalfGainPoints) {
    auto p = loadPlugin("Quillet");
    p->setParameter(q::kPeak2Gain, 1.0f);  // +24 dB at 800 Hz
    // +24 dB is a factor of 2⁴ = 16 at the centre, while 40 Hz and 15 kHz lie far enough away at
    // the default width of one octave to stay within 1 % of unity.
    EXPECT_NEAR(gainAt(*p, 800.0), 16.0, 16.0 * 1e-3);
    EXPECT_NEAR(gainAt(*p, 40.0), 1.0, 0.01);
    EXPECT_NEAR(gainAt(*p, 15000.0), 1.0, 0.01);

    auto w = loadPlugin("Quillet");
    w->setParameter(q::kPeak3Freq, rawForFrequency(1000.0));
    // Inverts width = 0.05 + 4.95·raw², so 2 octaves need a raw value of sqrt(1.95/4.95), about
    // 0.628.
    w->setParameter(q::kPeak3Width, std::sqrt((2.0f - 0.05f) / 4.95f));  // 2 octaves
    // Inverts the signed square of the gain curve: raw 0.8536 gives (2·0.8536 − 1)² = 0.5, half of
    // 24 dB.
    w->setParameter(q::kPeak3Gain, 0.5f + 0.5f * std::sqrt(0.5f));       // +12 dB
    EXPECT_NEAR(gainAt(*w, 1000.0), 4.0, 4e-3);
    // The width is defined between the points with half the gain in dB. For +12 dB, a factor of 4,
    // those are the +6 dB points with a factor of 2, nominally near 500 and 2000 Hz. Each search
    // stays on one side of the centre, where the gain is monotonic.
    const double lo = crossing(*w, 100.0, 1000.0, 2.0);
    const double hi = crossing(*w, 1000.0, 10000.0, 2.0);
    EXPECT_NEAR(std::log2(hi / lo), 2.0, 0.01);
    EXPECT_NEAR(std::sqrt(lo * hi), 1000.0, 5.0);
}

TEST(QuilletAudio, ShelvesReachFullGainFarFromTheCornerAndHalfOfItThere) {
    auto low = loadPlugin("Quillet");
    low->setParameter(q::kLowShelfGain, 1.0f);  // +24 dB below 240 Hz
    // Half of the gain is meant in dB: 24 dB is a factor of 16, and at the corner 12 dB leaves its
    // square root, 4.
    EXPECT_NEAR(gainAt(*low, 240.0), 4.0, 4e-3);
    EXPECT_NEAR(gainAt(*low, 15.0), 16.0, 0.1);
    EXPECT_NEAR(gainAt(*low, 12000.0), 1.0, 1e-3);

    auto high = loadPlugin("Quillet");
    // Runs the raw value back through the plug-in's own curve, because the trip through a float
    // cube root need not land exactly on 1000 Hz, and the gain is measured at the corner really in
    // use.
    const float corner = veskar::frequencyFromRaw(rawForFrequency(1000.0), veskar::peakFrequencyLimit(kRate));
    high->setParameter(q::kHighShelfFreq, rawForFrequency(1000.0));
    high->setParameter(q::kHighShelfGain, 0.0f);  // −24 dB above 1 kHz
    EXPECT_NEAR(gainAt(*high, corner), 0.25, 0.25e-3);
    EXPECT_NEAR(gainAt(*high, 20000.0), 1.0 / 16, 1.0 / 16 * 0.02);
    EXPECT_NEAR(gainAt(*high, 30.0), 1.0, 0.01) << "the gentle slope still rises five octaves down";
}

TEST(QuilletAudio, HighPassHasHalfPowerAtItsCorner) {
    auto p = loadPlugin("Quillet");
    const float raw = rawForFrequency(100.0);
    p->setParameter(q::kHighPassFreq, raw);
    // The high-pass has its own upper limit, above that of the bands, so its corner must come from
    // passFrequencyLimit.
    const float corner = veskar::frequencyFromRaw(raw, veskar::passFrequencyLimit(kRate));
    EXPECT_NEAR(gainAt(*p, corner), 1.0 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(gainAt(*p, 10000.0), 1.0, 1e-3);
    // A second-order high-pass falls with the square of the frequency: a tenth of the corner gives
    // 0.1² = 0.01, and the bound leaves a tenth of that as margin.
    EXPECT_LT(gainAt(*p, 10.0), 0.011);
    p->setParameter(q::kOutput, 0.0f);  // the output factor comes after the filters
    EXPECT_NEAR(gainAt(*p, corner), 0.25 / std::sqrt(2.0), 1e-3);
}

/** Sections and memories of an independent model of the chain, one frame at a time. */
struct Model {
    // One section with its switch and a memory for each channel. A stage that is off is never
    // stepped, so its memories stay as they were, the behaviour the chain tests rely on.
    struct Stage {
        BiquadSection s;
        bool on = false;
        bool highPass = false;
        BiquadMemory m[2];
    };
    // The tests address stages by these indices, and settingsWith numbers its bits in the same
    // order. Reordering the array changes the sound being modelled as well as the meaning of each
    // index.
    Stage stage[6];  // peak1, peak2, peak3, low shelf, high shelf, high-pass
    float gain = 1.0f;

    // Advances one channel of one stage by a sample, in direct form I: two past inputs and two
    // past outputs, all kept as floats.
    float step(Stage& st, int c, float x) {
        BiquadMemory& m = st.m[c];
        const BiquadSection& s = st.s;
        // A product of two floats is exact in double, so only the additions round, and they do so
        // from left to right. Summing in another order or in float could change the last bit and
        // fail the exact comparisons.
        const double acc = double(s.b0) * x + double(s.b1) * m.x1 + double(s.b2) * m.x2 - double(s.a1) * m.y1 -
                           double(s.a2) * m.y2;
        const float y = static_cast<float>(acc);
        // The older slot must be filled before the newer one is overwritten, or both would end up
        // holding the same sample.
        m.x2 = m.x1;
        m.x1 = x;
        m.y2 = m.y1;
        // A high-pass removes the constant 1e-30 that the input guard adds, so its feedback needs
        // a guard of its own to keep it from decaying into denormals, below about 1.2e-38. Only
        // the stored value carries it; the returned sample does not.
        m.y1 = st.highPass ? static_cast<float>(double(y) + 1e-30) : y;
        return y;
    }

    // Memories survive between calls, so consecutive runs continue one stream just as consecutive
    // renders do. The model knows no blocks, which lets it reveal any effect of block boundaries
    // in the plug-in.
    Signal run(const Signal& in) {
        Signal out(2, std::vector<float>(in[0].size()));
        for (std::size_t i = 0; i < in[0].size(); ++i) {
            for (int c = 0; c < 2; ++c) {
                // The guard is added once, ahead of the first stage, and also when every stage is
                // off.
                float w = guarded(in[c][i]);
                for (Stage& st : stage) {
                    if (st.on) w = step(st, c, w);
                }
                // The factor multiplies a sample already rounded to float, so the product is
                // rounded a second time. Folding it into the last stage would give different bits.
                out[c][i] = gain * w;
            }
        }
        return out;
    }
};

// Designs from the frequency as given. The limit of the rate is not applied here, so the caller
// has to hold f below it first.
BiquadSection peaking(float f, float width, float gainDb, double fs = kRate) {
    BiquadSection s;
    s.frequency = f;
    s.width = width;
    s.gainDb = gainDb;
    // The design reads its inputs from the section's own fields, so they have to be filled in
    // before this call.
    veskar::designPeaking(s, fs);
    return s;
}

BiquadSection shelf(bool high, float f, float gainDb, double fs = kRate) {
    BiquadSection s;
    s.frequency = f;
    s.gainDb = gainDb;
    // The high shelf uses half the slope of the low one, so its transition is spread over more
    // octaves; the model has to copy that difference to match the plug-in.
    s.shelfSlope = high ? 0.5f : 1.0f;
    high ? veskar::designHighShelf(s, fs) : veskar::designLowShelf(s, fs);
    return s;
}

BiquadSection highPass(float f, double fs = kRate) {
    BiquadSection s;
    s.frequency = f;
    // Frequency is the only field set for a high-pass; width, gain and slope keep the section's
    // defaults.
    veskar::designHighPass(s, fs);
    return s;
}

// A failed ASSERT leaves only this helper, so the calling test goes on to its next step. The
// comparison uses ==, which accepts zeros of either sign as equal and never accepts NaN.
void expectSame(const Signal& got, const Signal& want, const char* what) {
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < want[0].size(); ++i) {
            ASSERT_EQ(got[c][i], want[c][i]) << what << ", channel " << c << ", frame " << i;
        }
    }
}

// All six stages in the chain order, checked sample for sample against the model; then bands
// switched off pass the signal untouched and, switched on again, go on from their old memories.
TEST(QuilletAudio, ChainFollowsItsOrderAndSkippedStagesKeepTheirMemories) {
    const double peakLimit = veskar::peakFrequencyLimit(kRate), passLimit = veskar::passFrequencyLimit(kRate);
    // Raw values go through the same curves the plug-in uses, so the model's designs start from
    // identical floats.
    auto f = [&](float raw) { return veskar::frequencyFromRaw(raw, peakLimit); };
    auto g = [](float raw) { return veskar::gainDbFromRaw(raw, 24.0f); };
    auto p = loadPlugin("Quillet");
    const std::pair<int32_t, float> settings[] = {
        {q::kPeak1Freq, 0.25f},  {q::kPeak1Width, 0.6f},  {q::kPeak1Gain, 0.9f},
        {q::kPeak2Freq, 0.4f},   {q::kPeak2Width, 0.1f},  {q::kPeak2Gain, 0.2f},
        {q::kPeak3Freq, 0.7f},   {q::kPeak3Width, 0.9f},  {q::kPeak3Gain, 0.65f},
        {q::kLowShelfFreq, 0.3f}, {q::kLowShelfGain, 0.35f}, {q::kHighShelfFreq, 0.6f},
        {q::kHighShelfGain, 0.8f}, {q::kHighPassFreq, 0.12f}, {q::kOutput, 0.4f},
    };
    for (const auto& [index, raw] : settings) p->setParameter(index, raw);

    Model m;
    m.stage[0].s = peaking(f(0.25f), veskar::widthFromRaw(0.6f), g(0.9f));
    m.stage[1].s = peaking(f(0.4f), veskar::widthFromRaw(0.1f), g(0.2f));
    m.stage[2].s = peaking(f(0.7f), veskar::widthFromRaw(0.9f), g(0.65f));
    m.stage[3].s = shelf(false, f(0.3f), g(0.35f));
    m.stage[4].s = shelf(true, f(0.6f), g(0.8f));
    m.stage[5].s = highPass(veskar::frequencyFromRaw(0.12f, passLimit));
    m.stage[5].highPass = true;
    for (auto& st : m.stage) st.on = true;
    // The exponential is taken in double and rounded to float once. Raw 0.4 stands for −0.2²·12 =
    // −0.48 dB, a factor of about 0.946.
    m.gain = static_cast<float>(std::exp(double(veskar::gainDbFromRaw(0.4f, 12.0f)) * 0.11552453));

    Signal in = noise(3000, 3);
    // The plug-in works in blocks of 100 and the model in one pass, so equality also shows that
    // the block edges leave no trace.
    expectSame(render(*p, in, 100), m.run(in), "all six on");
    in = Signal(2, std::vector<float>(44100, 0.0f));  // a second of decay, down to where the guards act
    expectSame(render(*p, in, 1024), m.run(in), "silence");

    // Bands 1 and 3 and the high-pass off: they pass the signal and their memories wait.
    p->setParameter(q::kPeak1Gain, 0.5f);
    // The middle of a gain control turns its band off, while the high-pass is turned off by a raw
    // frequency of 0.
    p->setParameter(q::kPeak3Gain, 0.5f);
    p->setParameter(q::kHighPassFreq, 0.0f);
    m.stage[0].on = m.stage[2].on = m.stage[5].on = false;
    in = noise(777, 4);
    // 777 frames do not divide by 64, so the last block is a short one of 9 frames.
    expectSame(render(*p, in, 64), m.run(in), "three off");

    // Everything off: the input comes through with the guard and the output factor only.
    p->setParameter(q::kPeak2Gain, 0.5f);
    p->setParameter(q::kLowShelfGain, 0.5f);
    p->setParameter(q::kHighShelfGain, 0.5f);
    p->setParameter(q::kOutput, 0.5f);
    in = noise(200, 5);
    // The model can sit out these 200 frames: with every stage off nothing would be stepped, and
    // its memories would be the same afterwards.
    const Signal plain = render(*p, in, 50);
    for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(plain[1][i], guarded(in[1][i])) << i;

    // Back on: each stage goes on from the samples it saw last.
    for (const auto& [index, raw] : settings) p->setParameter(index, raw);
    for (auto& st : m.stage) st.on = true;
    in = noise(1500, 6);
    expectSame(render(*p, in, 333), m.run(in), "back on");
}

TEST(QuilletAudio, FirstSampleAfterSuspendIsB0TimesTheGuardedInput) {
    auto p = loadPlugin("Quillet");
    p->setParameter(q::kHighPassFreq, 0.3f);
    p->setParameter(q::kOutput, 0.25f);
    // Fills the memories with something other than zero, so that the suspend after it has a
    // visible effect.
    render(*p, noise(500, 7), 100);
    p->suspend();
    const BiquadSection hp = highPass(veskar::frequencyFromRaw(0.3f, veskar::passFrequencyLimit(kRate)));
    const float outputGain = 0.707106769f;
    const Signal out = render(*p, Signal{{0.3f}, {-0.7f}}, 1);
    // With cleared memories the four products of past samples are zero and only b0 times the input
    // remains. The parentheses keep the rounding order: to float after the filter, and again after
    // the output factor.
    EXPECT_EQ(out[0][0], outputGain * static_cast<float>(double(hp.b0) * guarded(0.3f)));
    EXPECT_EQ(out[1][0], outputGain * static_cast<float>(double(hp.b0) * guarded(-0.7f)));
}

TEST(QuilletAudio, RateChangeAloneKeepsTheDesignsOfTheRateTheyWereMadeAt) {
    auto changed = loadPlugin("Quillet");
    auto steady = loadPlugin("Quillet");
    // Both instances get the same settings at the same rate, so whatever differs later comes from
    // the rate change alone.
    for (Plugin* p : {changed.get(), steady.get()}) {
        p->setParameter(q::kPeak2Freq, 1.0f);
        p->setParameter(q::kPeak2Gain, 0.8f);
        p->setParameter(q::kHighPassFreq, 0.2f);
    }
    changed->setSampleRate(96000.0f);
    // Both are suspended, so the two comparisons start from the same empty memories.
    changed->suspend();
    steady->suspend();
    const Signal in = noise(2000, 8);
    expectSame(render(*changed, in, 256), render(*steady, in, 256), "after the rate change");
    EXPECT_EQ(display(*changed, q::kPeak2Freq), "20000.00") << "the limit of the old rate stays";

    // Setting the same raw value again is not a no-op here: the control is evaluated at the rate
    // now in force, which raises the limit from 20 to 24 kHz.
    changed->setParameter(q::kPeak2Freq, 1.0f);  // designed now, at 96 kHz
    EXPECT_EQ(display(*changed, q::kPeak2Freq), "24000.00");
    // The model built next starts from zero memories, so the plug-in has to as well.
    changed->suspend();
    Model m;
    m.stage[1].s = peaking(24000.0f, 1.0f, veskar::gainDbFromRaw(0.8f, 24.0f), 96000.0);
    m.stage[1].on = true;
    // The high-pass was not touched after the rate change and so keeps its 44.1 kHz design,
    // although the samples now run at 96 kHz.
    m.stage[5].s = highPass(veskar::frequencyFromRaw(0.2f, veskar::passFrequencyLimit(kRate)), kRate);
    m.stage[5].on = m.stage[5].highPass = true;
    expectSame(render(*changed, in, 256), m.run(in), "band redesigned, high-pass not");
}

// Checked separately from the model because equal infinities would pass a plain comparison.
bool allFinite(const Signal& s) {
    for (const auto& ch : s) {
        for (float x : ch) {
            if (!std::isfinite(x)) return false;
        }
    }
    return true;
}

// A design at a rate whose limit lies below the section's stored frequency (the constructor's
// 12 kHz high shelf at 22.05 kHz, a band set at a higher rate and then given a new gain) is
// made at the limit the frequency curve gives at that rate; the display keeps the stored
// frequency, and a section below the limit is designed as it always was. Each section alone at
// every rate a host may set, against the model of that one section.
TEST(QuilletAudio, SectionsAreDesignedBelowTheLimitOfTheRateInForce) {
    struct Section {
        const char* name;
        int stage;      // in the model's chain order
        int32_t freq;   // frequency control
        int32_t gain;   // gain control; -1 for the high-pass, which has none
        float builtHz;  // the frequency the constructor stores
    };
    const Section sections[] = {
        {"high-pass", 5, q::kHighPassFreq, -1, 5.0f},
        {"low shelf", 3, q::kLowShelfFreq, q::kLowShelfGain, 240.0f},
        {"peak 1", 0, q::kPeak1Freq, q::kPeak1Gain, 200.0f},
        {"peak 2", 1, q::kPeak2Freq, q::kPeak2Gain, 800.0f},
        {"peak 3", 2, q::kPeak3Freq, q::kPeak3Gain, 2500.0f},
        {"high shelf", 4, q::kHighShelfFreq, q::kHighShelfGain, 12000.0f},
    };
    const float gainRaw = 0.75f;  // +6 dB
    const Signal in = noise(3000, 21);
    for (const Section& sec : sections) {
        // The missing gain control marks the high-pass, which also has another frequency limit and
        // no gain to trigger a new design.
        const bool pass = sec.gain < 0;
        /** The model with only this section on, designed at fs for hz held below fs's limit. */
        auto model = [&](float hz, double fs) {
            const double limit = pass ? veskar::passFrequencyLimit(fs) : veskar::peakFrequencyLimit(fs);
            // A stored 24 kHz is designed at 44.1 kHz as 20000 Hz for a band and as 22040 Hz for
            // the high-pass; a frequency below the limit passes through unchanged.
            const float held = limit > hz ? hz : static_cast<float>(limit);
            Model m;
            Model::Stage& st = m.stage[sec.stage];
            st.on = true;
            st.highPass = pass;
            // The choice follows the model's stage order: 3 and 4 are the shelves, lower numbers
            // the peaking bands. The width of 1 octave is the default, and 6 dB is what gainRaw
            // stands for.
            st.s = pass ? highPass(held, fs)
                 : sec.stage >= 3 ? shelf(sec.stage == 4, held, 6.0f, fs)
                                  : peaking(held, 1.0f, 6.0f, fs);
            return m;
        };
        for (float rate : {8000.0f, 16000.0f, 22050.0f, 44100.0f, 96000.0f, 192000.0f}) {
            SCOPED_TRACE(testing::Message() << sec.name << " at " << rate << " Hz");
            if (!pass) {
                // The constructor's frequency, only the gain set at this rate.
                auto built = loadPlugin("Quillet", {rate, 512});
                // Setting the gain designs the band at this rate from the frequency stored at
                // construction, which is the step that has to respect the limit.
                built->setParameter(sec.gain, gainRaw);
                const Signal out = render(*built, in, 512);
                EXPECT_TRUE(allFinite(out));
                expectSame(out, model(sec.builtHz, rate).run(in), "constructor's frequency");
                // The design may have been held lower, but the display still shows the stored
                // value: 12000 Hz for the high shelf even at a rate of 8 kHz.
                EXPECT_EQ(display(*built, sec.freq), number(sec.builtHz));
            }
            // The top of the curve (24 kHz) set at 192 kHz, then this rate and a new gain; the
            // high-pass is designed only by its frequency control, set here at this rate.
            auto moved = loadPlugin("Quillet", {192000.0f, 512});
            moved->setParameter(sec.freq, 1.0f);
            // The new rate alone leaves the design as it is; the parameter set on the next line
            // brings it up to date.
            moved->setSampleRate(rate);
            moved->setParameter(pass ? sec.freq : sec.gain, pass ? 1.0f : gainRaw);
            const Signal out = render(*moved, in, 512);
            EXPECT_TRUE(allFinite(out));
            expectSame(out, model(24000.0f, rate).run(in), "frequency from 192 kHz");
            if (!pass) {
                EXPECT_EQ(display(*moved, sec.freq), "24000.00");
                // Back at 44.1 kHz a new gain designs the stored 24 kHz with that rate's limit.
                moved->setSampleRate(44100.0f);
                moved->setParameter(sec.gain, gainRaw);
                // The earlier render left the memories filled, whereas model() returns a fresh
                // copy starting from zero.
                moved->suspend();
                expectSame(render(*moved, in, 512), model(24000.0f, 44100.0).run(in), "back at 44.1 kHz");
            }
        }
    }
}

TEST(QuilletAudio, ProcessAddsWhatProcessReplacingWrites) {
    auto replacing = loadPlugin("Quillet");
    auto adding = loadPlugin("Quillet");
    // The two instances need identical settings, since each goes through its own filters and their
    // memories have to stay in step over the ten blocks.
    for (Plugin* p : {replacing.get(), adding.get()}) {
        p->setParameter(q::kPeak1Gain, 0.9f);
        p->setParameter(q::kLowShelfGain, 0.2f);
        p->setParameter(q::kHighPassFreq, 0.15f);
    }
    const Signal in = noise(1200, 9);
    const std::size_t block = 120;
    for (std::size_t pos = 0; pos < 1200; pos += block) {
        GuardedBuffers input(2, block), written(2, block, 0.0f), added(2, block);
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < block; ++i) {
                input.channel(c)[i] = in[static_cast<std::size_t>(c)][pos + i];
                // The existing content runs from −0.3 to 0.45 and repeats every seven frames, so
                // overwriting, or adding at the wrong frame, changes the result.
                added.channel(c)[i] = 0.125f * static_cast<float>(i % 7) - 0.3f;
            }
        }
        // Copied before the call, because process changes the destination in place.
        const std::vector<float> before[2] = {{added.channel(0), added.channel(0) + block},
                                              {added.channel(1), added.channel(1) + block}};
        replacing->processReplacing(input.channels(), written.channels(), static_cast<int32_t>(block));
        adding->process(input.channels(), added.channels(), static_cast<int32_t>(block));
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < block; ++i) {
                // The output factor is 1, so the scaled result is the written sample exactly.
                const float want = static_cast<float>(double(before[c][i]) + double(written.channel(c)[i]));
                ASSERT_EQ(added.channel(c)[i], want) << pos + i;
            }
        }
        ASSERT_TRUE(written.guardsIntact() && added.guardsIntact());
    }
}

// A bad sample poisons only the memories it reached, and only until the end of its block: the
// channel is finite again from the next block on, and the other channel never notices.
TEST(QuilletAudio, NonFiniteInputIsForgottenAtTheEndOfItsBlock) {
    auto p = loadPlugin("Quillet");
    p->setParameter(q::kPeak2Gain, 0.85f);
    p->setParameter(q::kHighPassFreq, 0.1f);
    Model m;
    // Built from the constructor's 800 Hz and 1 octave, since the test sets only the gain of this
    // band.
    m.stage[1].s = peaking(800.0f, 1.0f, veskar::gainDbFromRaw(0.85f, 24.0f));
    m.stage[1].on = true;
    m.stage[5].s = highPass(veskar::frequencyFromRaw(0.1f, veskar::passFrequencyLimit(kRate)));
    m.stage[5].on = m.stage[5].highPass = true;

    Signal first = noise(256, 10);
    expectSame(render(*p, first, 256), m.run(first), "before");
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        Signal in = noise(256, 11);
        // One bad sample, in the left channel only and in mid-block, leaves 40 frames before it
        // that must still match exactly.
        in[0][40] = bad;
        const Signal out = render(*p, in, 256);
        const Signal want = m.run(in);
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[1][i], want[1][i]) << "right channel, frame " << i;
        for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(out[0][i], want[0][i]) << i;
        // The feedback returns the bad value to each later sample, so it is still present in the
        // last frame of the block.
        EXPECT_FALSE(std::isfinite(out[0][255])) << "the block itself carries the fault on";
        // The model has no block end at which to forget, so the left memories of the two active
        // stages are cleared by hand. The right ones are kept, as the plug-in must keep them too.
        m.stage[1].m[0] = BiquadMemory{};
        m.stage[5].m[0] = BiquadMemory{};
        in = noise(500, 12);
        expectSame(render(*p, in, 250), m.run(in), "after");
    }
}

TEST(QuilletAudio, HostValuesBeyondTheRangeKeepTheFiltersStable) {
    auto p = loadPlugin("Quillet");
    // Each value is taken to the nearest end of its curve: both low bands go to 5 Hz with +24 dB,
    // the width to 5 octaves and the output to +12 dB. For a steady sine at level 0.5 that is at
    // most about 0.5·16·16·4 = 512, well inside the bound checked below.
    p->setParameter(q::kPeak1Freq, -1.0f);
    p->setParameter(q::kPeak1Gain, 1.0f);
    p->setParameter(q::kLowShelfFreq, -3.0f);
    p->setParameter(q::kLowShelfGain, 9.0f);
    p->setParameter(q::kPeak2Width, 40.0f);
    p->setParameter(q::kPeak2Gain, 0.0f);
    p->setParameter(q::kOutput, 100.0f);
    const Signal out = render(*p, noise(44100, 13), 512);
    for (float y : out[0]) ASSERT_TRUE(std::isfinite(y) && std::fabs(y) < 1e4f) << y;
}

// setParameter from another thread while blocks run (a target for the thread sanitizer too).
// Designs jumping between blocks give transients of some tens with this input, as any direct
// form does; a section running half-updated coefficients could run away instead.
TEST(QuilletConcurrency, SettingParametersDuringPlaybackKeepsTheOutputBounded) {
    auto p = loadPlugin("Quillet");
    std::atomic<bool> stop{false};
    // From here to the join the test must not return early: destroying a thread that is still
    // joinable ends the whole process. An ASSERT in the playback loop could do that.
    std::thread gui([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Sweeps 0 to 0.99 in a hundred steps. At t = 0.5 both moving gains reach exactly 0.5,
            // so their bands turn off and on during playback, while the high-pass frequency never
            // reaches 0 and its stage stays on.
            const float t = static_cast<float>(i % 100) / 100.0f;
            p->setParameter(q::kPeak1Freq, 0.05f + 0.9f * t);
            p->setParameter(q::kPeak1Gain, 0.25f + 0.5f * t);
            p->setParameter(q::kHighPassFreq, 0.9f * (1.0f - t));
            p->setParameter(q::kHighShelfFreq, t);
            p->setParameter(q::kPeak2Width, t);
            p->setParameter(q::kPeak2Gain, 0.75f - 0.5f * t);
            (void)p->getParameter(q::kPeak2Width);
            // Display text is also requested while audio runs, so the settings are read as well as
            // written from this thread.
            char text[64];
            p->dispatch(vst::effGetParamDisplay, q::kPeak1Freq, 0, text);
        }
    });
    const Signal in = noise(64, 14, 0.25f);
    GuardedBuffers out(2, 64);
    float peak = 0.0f;
    for (int block = 0; block < 3000; ++block) {
        // The interface takes pointers to non-const samples, hence the cast. The input must stay
        // unwritten, because all 3000 blocks play the same 64 frames again.
        float* ins[2] = {const_cast<float*>(in[0].data()), const_cast<float*>(in[1].data())};
        p->processReplacing(ins, out.channels(), 64);
        for (std::size_t i = 0; i < 64; ++i) peak = std::max(peak, std::fabs(out.channel(0)[i]));
    }
    // Must come before the join, as the other thread loops until it sees this flag.
    stop = true;
    gui.join();
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LT(peak, 1000.0f);
}

// ---------------------------------------------------------------------------------------------
// The pipelined chain against the plain loop, directly on the DSP class.

q::Settings settingsWith(unsigned sections) {
    // The argument is a bit mask: bits 0 to 4 turn on the bands in the order of the gains table,
    // bit 5 the high-pass. So 0 leaves every section off, 33 is the first peak with the high-pass,
    // and 63 is all six. Frequencies and widths are set in any case, which turns nothing on,
    // because a band depends on its gain.
    q::Settings s = q::Settings::atConstruction(kRate);
    const float gains[5] = {0.85f, 0.3f, 0.62f, 0.2f, 0.9f};  // peak1, peak2, peak3, low, high
    const int32_t gainIndex[5] = {q::kPeak1Gain, q::kPeak2Gain, q::kPeak3Gain, q::kLowShelfGain, q::kHighShelfGain};
    s.set(q::kPeak1Freq, 0.15f, kRate);
    s.set(q::kPeak2Width, 0.05f, kRate);
    s.set(q::kPeak3Freq, 0.8f, kRate);
    s.set(q::kLowShelfFreq, 0.12f, kRate);
    for (int k = 0; k < 5; ++k) {
        if (sections & (1u << k)) s.set(gainIndex[k], gains[k], kRate);
    }
    if (sections & (1u << 5)) s.set(q::kHighPassFreq, 0.08f, kRate);
    // Raw 0.62 is 0.24²·12 = 0.69 dB, a factor of about 1.083, so an output scaling that is left
    // out shows even with no section on.
    s.set(q::kOutput, 0.62f, kRate);
    return s;
}

// Compares bits, so zeros of different sign count as different, but takes any two NaNs as equal
// because their payload may depend on the order of operations.
bool sameSample(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

TEST(QuilletPipeline, GivesThePlainLoopsOutputForEveryChainAndBlockSize) {
#ifndef VESKAR_QUILLET_PIPELINE
    GTEST_SKIP() << "built without the pipelined form";
#else
    // The build may contain the pipelined form while the machine cannot run it, so this has to be
    // asked at run time before processPipelined is called.
    if (!q::Equaliser::pipelineAvailable()) GTEST_SKIP() << "this machine runs the plain loop only";
    // Lengths lie below, at and just above the number of sections and several powers of two, where
    // starting and finishing a pipeline can go wrong. Zero frames must leave output and memories
    // alone.
    const std::size_t sizes[] = {0, 1, 2, 3, 5, 6, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 999, 4095};
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Six sections that are each on or off make 2⁶ = 64 chains.
    for (unsigned sections = 0; sections < 64; ++sections) {
        const q::Settings s = settingsWith(sections);
        for (bool inPlace : {false, true}) {
            for (veskar::Output mode : {veskar::Output::Replace, veskar::Output::Accumulate}) {
                SCOPED_TRACE(testing::Message() << "sections " << sections << (inPlace ? " in place" : " apart")
                                                << (mode == veskar::Output::Replace ? " replacing" : " adding"));
                // Created outside the loop over the sizes, so each block continues from the
                // memories of the one before.
                q::Equaliser plain, piped;
                int blockNo = 0;
                for (std::size_t frames : sizes) {
                    // Loud, quiet and silent blocks: only near silence does the guard show.
                    const float level = std::array<float, 3>{1.0f, 1e-27f, 0.0f}[blockNo++ % 3];
                    GuardedBuffers in(2, frames), outPlain(2, frames), outPiped(2, frames);
                    for (int c = 0; c < 2; ++c) {
                        for (std::size_t i = 0; i < frames; ++i) {
                            const float x = level * u(rng);
                            // NaN goes into every seventh chain, at frame 500 of each thousand.
                            // Only the blocks of 999 and 4095 frames are long enough to contain
                            // one.
                            in.channel(c)[i] = (i % 1000 == 500 && sections % 7 == 0) ? std::numeric_limits<float>::quiet_NaN() : x;
                            // In place, the output buffer has to hold the input beforehand. Apart,
                            // it holds half of the drawn sample, which accumulation must add to
                            // and replacement must overwrite.
                            outPlain.channel(c)[i] = outPiped.channel(c)[i] = inPlace ? in.channel(c)[i] : 0.5f * x;
                        }
                    }
                    const auto n = static_cast<int32_t>(frames);
                    plain.processReference(s, inPlace ? outPlain.channels() : in.channels(), outPlain.channels(), n, mode);
                    piped.processPipelined(s, inPlace ? outPiped.channels() : in.channels(), outPiped.channels(), n, mode);
                    ASSERT_TRUE(in.guardsIntact() && outPlain.guardsIntact() && outPiped.guardsIntact()) << frames;
                    for (int c = 0; c < 2; ++c) {
                        for (std::size_t i = 0; i < frames; ++i) {
                            ASSERT_TRUE(sameSample(outPiped.channel(c)[i], outPlain.channel(c)[i]))
                                << "block of " << frames << ", channel " << c << ", frame " << i << ": "
                                << outPiped.channel(c)[i] << " vs " << outPlain.channel(c)[i];
                        }
                    }
                    // Memories are compared after each block and for switched-off sections too,
                    // because a difference there might reach the output only in a later block or
                    // once a section is turned on.
                    for (int k = 0; k < q::Equaliser::kSections; ++k) {
                        for (int c = 0; c < 2; ++c) {
                            const BiquadMemory& a = piped.memory(k, c);
                            const BiquadMemory& b = plain.memory(k, c);
                            ASSERT_TRUE(sameSample(a.x1, b.x1) && sameSample(a.x2, b.x2) && sameSample(a.y1, b.y1) &&
                                        sameSample(a.y2, b.y2))
                                << "memory of section " << k << ", channel " << c << " after a block of " << frames;
                        }
                    }
                }
            }
        }
    }
#endif
}

// The chosen form, with its road for digital silence once the memories have settled on it,
// against the plain loop: long silence after audio and after a reset, in every block size of
// the table, in place and apart, replacing and adding, for chains with and without each stage,
// with settings that change while the silence lasts.
TEST(QuilletSilence, SettledSilenceGivesThePlainLoopsOutput) {
    // The lengths add up to 5886 frames, so the twelve rounds of a pass run for 70632 frames,
    // about 1.6 s at 44.1 kHz.
    const std::size_t sizes[] = {1, 2, 3, 5, 7, 16, 17, 64, 65, 100, 512, 999, 4095};
    std::mt19937 rng(16);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (unsigned sections : {0u, 1u, 8u, 32u, 33u, 63u}) {
        const q::Settings s = settingsWith(sections);
        for (bool inPlace : {false, true}) {
            for (veskar::Output mode : {veskar::Output::Replace, veskar::Output::Accumulate}) {
                SCOPED_TRACE(testing::Message() << "sections " << sections << (inPlace ? " in place" : " apart")
                                                << (mode == veskar::Output::Replace ? " replacing" : " adding"));
                // Both objects serve both passes: the first pass decays from audio, and the second
                // starts from the reset that ends the first.
                q::Equaliser plain, chosen;
                // Audio first (in the first pass only), then silence long enough to settle.
                for (int pass = 0; pass < 2; ++pass) {
                    std::size_t frame = 0;
                    // A fresh copy for each pass, so the late changes below do not outlast the
                    // pass.
                    q::Settings current = s;
                    for (int round = 0; round < 12; ++round) {
                        // Late in the silence: a new output factor, then a band turned on or moved.
                        if (pass == 1 && round == 9) current.set(q::kOutput, 0.3f, kRate);
                        // Raw 0.6 is 0.2²·24 = 0.96 dB. It turns the second band on in the chains
                        // that lack it and redesigns it in the full chain.
                        if (pass == 1 && round == 10) current.set(q::kPeak2Gain, 0.6f, kRate);
                        for (std::size_t frames : sizes) {
                            const bool audio = pass == 0 && round == 0;
                            // Now and then, in one block of settled silence, one sample that is
                            // not silence: in the tail after whole eights, or among them.
                            const bool click = pass == 1 && ((round == 3 && frames == 17) || (round == 7 && frames == 64) ||
                                                             (round == 11 && frames == 999));
                            // In the block of 64 the click falls on frame 40, the start of a group
                            // of eight. In the others it is the last frame: 16 comes after two
                            // whole groups, and 998 lies in the seven frames left after 124
                            // groups.
                            const std::size_t clickAt = frames == 64 ? 40 : frames - 1;
                            GuardedBuffers in(2, frames), outPlain(2, frames), outChosen(2, frames);
                            for (int c = 0; c < 2; ++c) {
                                for (std::size_t i = 0; i < frames; ++i) {
                                    // Silence alternates between +0 and −0, so a form that detects
                                    // it has to treat both signs alike. The guard turns either of
                                    // them into the same 1e-30.
                                    float x = audio ? u(rng) : (i % 2 == 0 ? 0.0f : -0.0f);
                                    // Integer division picks the channel: rounds 3 and 11 give 0
                                    // and round 7 gives 1, so a click in one channel meets silence
                                    // in the other on both sides.
                                    if (click && i == clickAt && c == round / 4 % 2) x = 1e-3f;
                                    in.channel(c)[i] = x;
                                    // In place, the prior content is the input itself. Apart, it
                                    // is noise, so accumulation has something to add to even
                                    // during silence.
                                    const float prior = inPlace ? x : 0.25f * u(rng);
                                    outPlain.channel(c)[i] = outChosen.channel(c)[i] = prior;
                                }
                            }
                            const auto n = static_cast<int32_t>(frames);
                            plain.processReference(current, inPlace ? outPlain.channels() : in.channels(), outPlain.channels(), n, mode);
                            // process picks the form to run by itself, while processReference
                            // above is always the plain loop; both get the same settings,
                            // including the late changes.
                            chosen.process(current, inPlace ? outChosen.channels() : in.channels(), outChosen.channels(), n, mode);
                            for (int c = 0; c < 2; ++c) {
                                for (std::size_t i = 0; i < frames; ++i) {
                                    ASSERT_TRUE(sameSample(outChosen.channel(c)[i], outPlain.channel(c)[i]))
                                        << "frame " << frame + i << " (block of " << frames << "), channel " << c << " i " << i << ": " << outChosen.channel(c)[i] << " vs " << outPlain.channel(c)[i];
                                }
                            }
                            for (int k = 0; k < q::Equaliser::kSections; ++k) {
                                for (int c = 0; c < 2; ++c) {
                                    // Compares whole memories byte for byte, stricter than
                                    // sameSample, since the input here contains no NaN.
                                    ASSERT_EQ(std::memcmp(&chosen.memory(k, c), &plain.memory(k, c), sizeof(BiquadMemory)), 0)
                                        << "memory of section " << k << ", channel " << c << " at frame " << frame;
                                }
                            }
                            frame += frames;
                        }
                    }
                    // Both are reset together, so the second pass begins in silence with empty
                    // memories on both sides.
                    plain.suspend();
                    chosen.suspend();
                }
            }
        }
    }
}

}  // namespace
