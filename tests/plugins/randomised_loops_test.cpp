// The built plug-ins against their plain reference loops, compiled here, over long random
// sessions: parameters (in range, at their exact switching points and hostile) change between
// blocks, the host suspends and changes the rate, block sizes are odd and change from call to
// call, the two entries alternate, buffers are shared, and the signals visit full scale,
// silence, the denormal range, the clip and threshold boundaries and non-finite samples. Every
// output sample must have the reference's bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "../../plugins/kestrin/kestrin_dsp.h"
#include "../../plugins/quillet/equaliser.h"
#include "../../plugins/sorvel/sorvel_dsp.h"
#include "../../plugins/tavisk/tavisk_dsp.h"
#include "harness.h"

namespace {

using veskar::test::GuardedBuffers;
using veskar::test::loadPlugin;

// Drives a loaded plug-in and a Reference object through one session and compares them after each
// block. sessions() makes a fresh reference per seed and hands it to expectSameSession, which
// draws parameter changes, rate changes, suspends, block sizes and signal from a single generator,
// so a seed replays its session. Both sides must get the same calls in the same order, because
// settings and memories carry over from block to block. The reference also steers the test: its
// boundaries() tells fillBlock where the current settings switch.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }
/** Same bits, except that any NaN matches any NaN: the sign and payload of a NaN mean nothing. */
bool sameSample(float a, float b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

/** The reference side of one plug-in: its working values, memories and plain loop. */
struct Reference {
    virtual ~Reference() = default;
    virtual void set(int32_t index, float value, float rate) = 0;
    virtual float get(int32_t index) const = 0;
    virtual void suspend(float rate) = 0;
    virtual void run(bool accumulate, float* const* in, float* const* out, int32_t frames) = 0;
    /** Sample values at which the current settings switch or round (thresholds, clip points). */
    virtual std::vector<float> boundaries() const = 0;
};

/** A dynamics plug-in's working values and memories, set and read back as its description
 *  (the one the shell's Effect builds the plug-in from) says. */
template <class P>
struct DynamicsReference : Reference {
    typename P::Settings p = P::initial(44100.0);
    typename P::State s;
    DynamicsReference() { P::reset(s, 44100.0); }
    void set(int32_t index, float value, float rate) override { P::set(p, index, value, rate); }
    // Reads the value back out of the stored settings, so it need not be the one that was set: a
    // Sorvel make-up of 0.3 comes back as 1.
    float get(int32_t index) const override { return P::table[static_cast<std::size_t>(index)].readBack(p); }
    // Clears the memories for the new rate but leaves p alone, so times set at the old rate keep
    // their old sample counts.
    void suspend(float rate) override { P::reset(s, rate); }
};

struct SorvelReference : DynamicsReference<veskar::sorvel::Sorvel> {
    void run(bool accumulate, float* const* in, float* const* out, int32_t n) override {
        using namespace veskar::sorvel;
        accumulate ? processReference<veskar::Output::Accumulate>(p, s, in[0], in[1], out[0], out[1], n)
                   : processReference<veskar::Output::Replace>(p, s, in[0], in[1], out[0], out[1], n);
    }
    std::vector<float> boundaries() const override {
        const float t = p.curve.thresholdGain;
        // The detector works on the square root of the smoothed input, so a steady input of t²
        // sits at the threshold: with t = 1/32 that is 1/1024. The last entry is the input that
        // leaves at 1.0 when the gain is 1; a factor of 0 makes it infinite.
        return {t, t * t, std::sqrt(t), 1.0f / p.outputFactor};
    }
};

struct TaviskReference : DynamicsReference<veskar::tavisk::Tavisk> {
    void run(bool accumulate, float* const* in, float* const* out, int32_t n) override {
        using namespace veskar::tavisk;
        accumulate ? processReference<veskar::Output::Accumulate>(p, s, in[0], in[1], out[0], out[1], n)
                   : processReference<veskar::Output::Replace>(p, s, in[0], in[1], out[0], out[1], n);
    }
    std::vector<float> boundaries() const override {
        const float t = p.thresholdGain;
        return {t, t * t, 1.0f / p.makeUpFactor, 1.0f};
    }
};

struct KestrinReference : DynamicsReference<veskar::kestrin::Kestrin> {
    void run(bool accumulate, float* const* in, float* const* out, int32_t n) override {
        using namespace veskar::kestrin;
        accumulate ? processReference<veskar::Output::Accumulate>(p, s, in[0], in[1], out[0], out[1], n)
                   : processReference<veskar::Output::Replace>(p, s, in[0], in[1], out[0], out[1], n);
    }
    std::vector<float> boundaries() const override {
        const float t = p.thresholdGain;
        return {t, t * t, 1.0f};
    }
};

struct QuilletReference : Reference {
    veskar::quillet::Settings settings = veskar::quillet::Settings::atConstruction(44100.0);
    veskar::quillet::Equaliser eq;
    void set(int32_t index, float value, float rate) override { settings.set(index, value, rate); }
    float get(int32_t index) const override {
        return veskar::quillet::kTable[static_cast<std::size_t>(index)].readBack(settings);
    }
    void suspend(float) override { eq.suspend(); }
    void run(bool accumulate, float* const* in, float* const* out, int32_t n) override {
        eq.processReference(settings, in, out, n,
                        accumulate ? veskar::Output::Accumulate : veskar::Output::Replace);
    }
    std::vector<float> boundaries() const override { return {1.0f, 0x1p-74f, 1.0f / settings.outputGain}; }
};

/** Raw values a host may send: anywhere in range, the switching points, and hostile ones. */
float hostValue(std::mt19937& rng, const std::vector<float>& specials) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int kind = static_cast<int>(rng() % 20);
    if (kind < 12) return unit(rng);
    if (kind < 17) return specials[rng() % specials.size()];
    const float hostile[] = {-0.25f, 1.5f, kNaN, -1e-38f, 7.0f, -0.0f};
    return hostile[rng() % (sizeof hostile / sizeof hostile[0])];
}

/** One block of test signal; kinds chosen to reach every branch of the loops. */
void fillBlock(std::mt19937& rng, std::vector<float>* ch, std::size_t n, const std::vector<float>& edges) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const int kind = static_cast<int>(rng() % 9);
    const float scale = std::pow(2.0f, static_cast<float>(static_cast<int>(rng() % 84)) - 80.0f);  // 2^-80 .. 2^3
    const float edge = edges[rng() % edges.size()];
    const double phase = unit(rng), freq = 0.001 + 0.2 * std::fabs(unit(rng));
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
            float x = 0.0f;
            switch (kind) {
                case 0: x = unit(rng); break;                                     // full scale noise
                case 1: x = unit(rng) * scale; break;                              // any level
                case 2: x = 0.0f; break;                                           // silence
                case 3: x = unit(rng) * 1e-38f; break;                             // denormal range
                case 4: {                                                          // at and around a boundary
                    const int ulps = static_cast<int>(rng() % 7) - 3;
                    // Adding to the integer form of a float steps to its neighbours: 1.0f plus one
                    // is 1.00000012. With an infinite edge the steps give NaN above and the
                    // largest finite values below, so this kind can send those too.
                    x = std::bit_cast<float>(std::bit_cast<int32_t>(edge) + ulps);
                    if (rng() % 2) x = -x;
                    break;
                }
                case 5: x = (rng() % 2 ? 1.0f : -1.0f) * (rng() % 3 == 0 ? std::nextafter(1.0f, 2.0f) : 1.0f); break;
                case 6: x = static_cast<float>(std::sin(phase + freq * static_cast<double>(i) + c)) * 8.0f; break;
                case 7: x = c == 0 ? unit(rng) : 0.0f; break;                      // one channel only
                default: x = static_cast<float>(std::sin(phase + freq * static_cast<double>(i))) * scale; break;
            }
            ch[c][i] = x;
        }
        // Drawn once per frame after both channels are written, so it can replace a sample of
        // whatever kind. Blocks average about 376 frames, so a 120-block session meets about nine
        // such samples, and the blocks after them show whether both sides recover alike.
        if (rng() % 5000 == 0) ch[rng() % 2][i] = (rng() % 2) ? kNaN : -kInf;
    }
}

void expectSameSession(const std::string& name, Reference& ref, uint32_t seed, int blocks) {
    auto plugin = loadPlugin(name);
    std::mt19937 rng(seed);
    const int32_t numParams = plugin->numParams();
    float rate = 44100.0f;
    // The rate at which the plug-in was last switched on. It trails rate until a resume sees the
    // difference, which is when the parameters are set again.
    float switchOnRate = 44100.0f;
    // The power is the raw threshold for −0.5 dB, since 90 × 89.5/90 − 90 = −0.5; Sorvel's
    // handling of its gain memory changes near there. The last two are the smallest float above 0
    // and the largest below 1.
    std::vector<float> specials = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, std::pow(89.5f / 90.0f, 4.0f),
                                   std::nextafter(0.0f, 1.0f), std::nextafter(1.0f, 0.0f)};
    for (int block = 0; block < blocks; ++block) {
        const int changes = static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; ++k) {
            const auto index = static_cast<int32_t>(rng() % static_cast<uint32_t>(numParams));
            const float v = hostValue(rng, specials);
            plugin->setParameter(index, v);
            // Passes the current rate even if no suspend has followed the rate change: a newly set
            // time counts at the new rate at once.
            ref.set(index, v, rate);
            ASSERT_TRUE(sameSample(plugin->getParameter(index), ref.get(index)))
                << name << " seed " << seed << " getParameter " << index << " after " << v;
        }
        if (rng() % 25 == 0) {
            const float rates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 11025.5f};
            rate = rates[rng() % 7];
            // The reference is not told here: it learns the rate from the next set or suspend, and
            // until then its loop runs on with the old settings.
            plugin->setSampleRate(rate);
        }
        if (rng() % 15 == 0) {
            plugin->suspend();
            ref.suspend(rate);
            plugin->resume();
            if (rate != switchOnRate) {  // a switch-on at a new rate sets everything again
                // Feeds back what get() returns, not the raw values sent earlier; the two differ
                // where a setting rounds. The second suspend then clears the memories again under
                // the new settings.
                for (int32_t i = 0; i < numParams; ++i) ref.set(i, ref.get(i), rate);
                ref.suspend(rate);
                switchOnRate = rate;
            }
        }
        const std::size_t sizes[] = {1, 2, 3, 15, 16, 17, 31, 33, 255, 256, 257, 511, 513, 4095};
        // One block in three takes a listed size, such as 15 to 17 or 511 and 513, where a loop
        // working in groups has its remainders; the others have 0 to 699 frames, so empty blocks
        // occur as well.
        const std::size_t n = rng() % 3 == 0 ? sizes[rng() % 14] : rng() % 700;
        const bool accumulate = rng() % 3 == 0;
        const int sharing = static_cast<int>(rng() % 3);  // apart, in place, one buffer for both inputs
        GuardedBuffers in(2, n), outPlugin(2, n), outRef(2, n);
        std::vector<float> ch[2] = {std::vector<float>(n), std::vector<float>(n)};
        fillBlock(rng, ch, n, ref.boundaries());
        if (sharing == 2) ch[1] = ch[0];
        std::uniform_real_distribution<float> prior(-1.0f, 1.0f);
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                in.channel(c)[i] = ch[c][i];
                // For in-place blocks the output must hold the input beforehand. Otherwise it
                // holds noise, equal on both sides, which the accumulating entry adds to and the
                // replacing entry must overwrite.
                const float before = sharing == 1 ? ch[c][i] : prior(rng);
                outPlugin.channel(c)[i] = outRef.channel(c)[i] = before;
            }
        }
        const auto frames = static_cast<int32_t>(n);
        auto sources = [&](GuardedBuffers& out) {
            std::vector<float*> src = {in.channel(0), in.channel(sharing == 2 ? 0 : 1)};
            // Each side reads its own output buffer here; with a shared one, the second run would
            // read what the first had already written.
            if (sharing == 1) src = {out.channel(0), out.channel(1)};
            return src;
        };
        std::vector<float*> srcPlugin = sources(outPlugin), srcRef = sources(outRef);
        if (accumulate) {
            plugin->process(srcPlugin.data(), outPlugin.channels(), frames);
        } else {
            plugin->processReplacing(srcPlugin.data(), outPlugin.channels(), frames);
        }
        // An empty block still goes to the plug-in, which must come through it with its memories
        // as they were, while the reference is left out.
        if (frames > 0) ref.run(accumulate, srcRef.data(), outRef.channels(), frames);
        ASSERT_TRUE(in.guardsIntact() && outPlugin.guardsIntact()) << name << " seed " << seed << " block " << block;
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                // Stops at the first difference, because later ones may just follow from it
                // through the memories. The input is printed from ch, as an in-place block has
                // overwritten its buffer.
                ASSERT_TRUE(sameSample(outPlugin.channel(c)[i], outRef.channel(c)[i]))
                    << name << " seed " << seed << " block " << block << " (" << n << " frames, "
                    << (accumulate ? "process" : "processReplacing") << ", sharing " << sharing << ") channel " << c
                    << " frame " << i << ": " << outPlugin.channel(c)[i] << " vs " << outRef.channel(c)[i]
                    << " input " << ch[c][i];
            }
        }
    }
}

template <class Ref>
void sessions(const std::string& name, uint32_t seeds, int blocks) {
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        Ref ref;
        expectSameSession(name, ref, seed, blocks);
        // An ASSERT ends expectSameSession but not this loop. The check covers the whole test, so
        // once one plug-in has failed, a later sessions() call in that test stops after its first
        // seed.
        if (testing::Test::HasFatalFailure()) return;
    }
}

/** Runs f with the audio thread's flush-to-zero and denormals-are-zero modes on, as many hosts
 *  set them, and restores the modes after. */
template <class F>
void withFlushToZero(F f) {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned saved = _mm_getcsr();
    // Bit 15 flushes denormal results to zero and bit 6 reads denormal operands as zero; the OR
    // keeps the rounding mode and exception masks as they were.
    _mm_setcsr(saved | 0x8040u);
    f();
    _mm_setcsr(saved);
#else
    (void)f;
    GTEST_SKIP() << "no flush-to-zero mode to set here";
#endif
}

// Plug-in and reference are called on this one thread, so both start under the changed modes;
// their bits must agree with each other, not with those of a run in the normal mode.
TEST(RandomisedLoops, FlushToZeroModesChangeNothingBetweenTheForms) {
    withFlushToZero([] { sessions<SorvelReference>("Sorvel", 20, 120); });
    withFlushToZero([] { sessions<TaviskReference>("Tavisk", 20, 120); });
    withFlushToZero([] { sessions<KestrinReference>("Kestrin", 20, 120); });
    withFlushToZero([] { sessions<QuilletReference>("Quillet", 20, 120); });
}

TEST(RandomisedLoops, SorvelGivesItsReferenceBits) { sessions<SorvelReference>("Sorvel", 60, 120); }
TEST(RandomisedLoops, TaviskGivesItsReferenceBits) { sessions<TaviskReference>("Tavisk", 60, 120); }
TEST(RandomisedLoops, KestrinGivesItsReferenceBits) { sessions<KestrinReference>("Kestrin", 60, 120); }
TEST(RandomisedLoops, QuilletGivesItsReferenceBits) { sessions<QuilletReference>("Quillet", 60, 120); }

}  // namespace
