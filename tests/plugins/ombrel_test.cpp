// Ombrel through its built library: mid/side in, left/right out, with mid and side gains,
// balance and swap.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using veskar::test::GuardedBuffers;
using Signals = std::vector<std::vector<float>>;

// These double as the indices passed to setParameter, getParameter and paramDisplay, so their
// order must match the plugin's own table, which ParameterTable walks from 0 to 3.
enum { kMid, kSide, kBalance, kSwap };

// Raw parameter values, with the plugin's own defaults: gains of 1, centred balance, no swap. The
// tests fill it by position, so reordering the fields would silently change their meaning.
struct Settings {
    float mid = 0.5f, side = 0.5f, balance = 0.5f, swap = 0.0f;
};

void apply(veskar::host::Plugin& p, const Settings& s) {
    p.setParameter(kMid, s.mid);
    p.setParameter(kSide, s.side);
    p.setParameter(kBalance, s.balance);
    p.setParameter(kSwap, s.swap);
}

/** The decoder written out step by step in 32-bit floats. */
std::pair<float, float> decode(const Settings& s, float m, float sd) {
    // Any value above zero swaps, however small. NaN fails the comparison and so counts as off.
    const float swapSign = s.swap > 0.0f ? -1.0f : 1.0f;
    // A raw 0.5 gives gain 1, 1.0 gives 4 and 0.25 gives 0.25. Squaring also makes a negative raw
    // value act like its positive twin.
    const float midGain = s.mid * s.mid * 4.0f;
    // The swap is nothing but a sign on the side gain: M - (-S) puts M + S on the left and M - S
    // on the right.
    const float sideGain = s.side * s.side * 4.0f * swapSign;
    // Maps 0..1 onto -1..1 without clamping, so a raw 1.5 becomes 2.
    const float balance = s.balance + s.balance - 1.0f;
    const float midSample = midGain * m;
    const float sideSample = sideGain * sd;
    float left = midSample - sideSample;
    // Balance only turns down the channel it moves away from; at exactly 0 neither branch runs. A
    // raw 0.75 becomes 0.5 and halves the left, while a raw 1.5 becomes 2 and multiplies it by -1.
    if (balance > 0.0f) left = left * (1.0f - balance);
    float right = sideSample + midSample;
    if (balance < 0.0f) right = right * (balance + 1.0f);
    return {left, right};
}

// Channel 0 carries mid and channel 1 side on the way in, left and right on the way out. The
// outputs have storage of their own, so this does not exercise in-place processing.
std::pair<float, float> runOneFrame(veskar::host::Plugin& p, float m, float s) {
    float in0 = m, in1 = s, l = 0.0f, r = 0.0f;
    float* in[2] = {&in0, &in1};
    float* out[2] = {&l, &r};
    p.processReplacing(in, out, 1);
    return {l, r};
}

// Nothing is set before reading, so the last two columns pin down the state of a freshly loaded
// plugin.
TEST(Ombrel, ParameterTable) {
    auto p = veskar::test::loadPlugin("Ombrel");
    struct Row {
        const char *name, *label, *display;
        float value;
    };
    const Row rows[] = {{"Mid", "dB", "0.000000", 0.5f},
                        {"Side", "dB", "0.000000", 0.5f},
                        {"Balance", "%", "0.000000", 0.5f},
                        {"Swap Left/Right", "Mode", "NO", 0.0f}};
    for (int32_t i = 0; i < 4; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(p->paramName(i), row.name);
        EXPECT_EQ(p->paramLabel(i), row.label);
        EXPECT_EQ(p->paramDisplay(i), row.display) << row.name;
        EXPECT_EQ(p->getParameter(i), row.value) << row.name;
    }
}

TEST(Ombrel, DisplaysAndReadBacks) {
    struct Row {
        int32_t index;
        float raw;
        const char* display;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The gain texts count 6 dB per doubling: raw 0.25 is gain 0.25, two halvings, hence -12.0000
    // and not the -12.04 that 20 log10 would give. Balance shows (2 raw - 1) * 100, so 1.5 reads
    // 200.0000. Numbers are cut to eight characters, sign and point included.
    const Row rows[] = {
        {kMid, 0.0f, "-oo"},         {kMid, 0.25f, "-12.0000"},   {kMid, 0.5f, "0.000000"},
        {kMid, 1.0f, "12.00000"},    {kMid, 2.0f, "24.00000"},    {kMid, -0.5f, "0.000000"},  // gain 4 raw² > 0
        {kSide, 0.0f, "-oo"},        {kSide, 0.25f, "-12.0000"},  {kSide, 1.0f, "12.00000"},
        {kBalance, 0.0f, "-100.000"}, {kBalance, 0.25f, "-50.0000"}, {kBalance, 0.5f, "0.000000"},
        {kBalance, 0.75f, "50.00000"}, {kBalance, 1.0f, "100.0000"}, {kBalance, 1.5f, "200.0000"},
        {kSwap, 0.0f, "NO"},         {kSwap, 1e-6f, "YES"},       {kSwap, 0.5f, "YES"},
        {kSwap, 1.0f, "YES"},        {kSwap, -0.5f, "NO"},        {kSwap, 2.0f, "YES"},
        {kSwap, -3.0f, "NO"},        {kSwap, nan, "NO"},
    };
    for (const Row& row : rows) {
        // A new instance for each row keeps one row's value from influencing the next.
        auto p = veskar::test::loadPlugin("Ombrel");
        p->setParameter(row.index, row.raw);
        EXPECT_EQ(p->paramDisplay(row.index), row.display) << "index " << row.index << " raw " << row.raw;
        const float back = p->getParameter(row.index);
        // NaN never equals itself, so the NaN row needs the second half of the condition. Values
        // such as -3 and 2 must come back unclamped.
        EXPECT_TRUE(back == row.raw || (std::isnan(back) && std::isnan(row.raw))) << "raw values are kept as they come";
    }
}

// With the swap carried as a sign on the side gain, a text derived from the signed gain would need
// the logarithm of a negative number. The display has to depend on the magnitude alone.
TEST(Ombrel, SideDisplayIgnoresTheSwap) {
    auto p = veskar::test::loadPlugin("Ombrel");
    for (float side : {0.0f, 0.3f, 0.5f, 1.0f}) {
        p->setParameter(kSide, side);
        // From the second pass on, the side value above arrives while the swap is still on from
        // the pass before, so clearing it here also checks that no sign is left behind.
        p->setParameter(kSwap, 0.0f);
        const std::string plain = p->paramDisplay(kSide);
        p->setParameter(kSwap, 1.0f);
        EXPECT_EQ(p->paramDisplay(kSide), plain) << side;
        p->setParameter(kSide, side);  // set again while swapped: the same text
        EXPECT_EQ(p->paramDisplay(kSide), plain) << side;
    }
}

TEST(Ombrel, DecodesWithGainsBalanceAndSwap) {
    // M = 0.5 and S = 0.25 throughout: at the defaults left = M - S = 0.25, right = M + S = 0.75.
    struct Row {
        Settings s;
        float left, right;
        const char* what;
    };
    // Inputs, gains and balance factors are short binary fractions, so the results are exact and
    // can be compared with EXPECT_EQ. For example, mid 1.5 gives gain 9 and a left of 4.5 - 0.25 =
    // 4.25; balance -0.5 becomes -2 and scales the right by -1, giving -0.75.
    const Row rows[] = {
        {{}, 0.25f, 0.75f, "defaults"},
        {{0.5f, 0.5f, 0.5f, 1.0f}, 0.75f, 0.25f, "swap"},
        {{0.5f, 0.5f, 0.5f, 1e-6f}, 0.75f, 0.25f, "swap, barely on"},
        {{0.5f, 0.5f, 1.0f, 0.0f}, 0.0f, 0.75f, "balance right: left silent"},
        {{0.5f, 0.5f, 0.0f, 0.0f}, 0.25f, 0.0f, "balance left: right silent"},
        {{0.5f, 0.5f, 0.75f, 0.0f}, 0.125f, 0.75f, "balance 0.75 halves the left"},
        {{0.5f, 0.5f, 0.25f, 0.0f}, 0.25f, 0.375f, "balance 0.25 halves the right"},
        {{0.0f, 0.5f, 0.5f, 0.0f}, -0.25f, 0.25f, "mid off"},
        {{1.0f, 0.5f, 0.5f, 0.0f}, 1.75f, 2.25f, "mid +12 dB"},
        {{0.5f, 0.0f, 0.5f, 0.0f}, 0.5f, 0.5f, "side off"},
        {{0.5f, 1.0f, 0.5f, 0.0f}, -0.5f, 1.5f, "side +12 dB"},
        {{0.5f, 1.0f, 0.5f, 1.0f}, 1.5f, -0.5f, "side +12 dB, swapped"},
        {{1.5f, 0.5f, 0.5f, 0.0f}, 4.25f, 4.75f, "mid beyond 1: gain 9"},
        {{0.5f, 0.5f, 1.5f, 0.0f}, -0.25f, 0.75f, "balance beyond 1 inverts the left"},
        {{0.5f, 0.5f, -0.5f, 0.0f}, 0.25f, -0.75f, "balance below 0 inverts the right"},
        {{0.5f, 0.5f, 0.5f, 2.0f}, 0.75f, 0.25f, "swap beyond 1 is still only a swap"},
        {{0.5f, 0.5f, 0.5f, -3.0f}, 0.25f, 0.75f, "swap below 0 is off"},
        {{0.5f, 0.5f, 0.5f, std::numeric_limits<float>::quiet_NaN()}, 0.25f, 0.75f, "swap NaN is off"},
    };
    for (const Row& row : rows) {
        auto p = veskar::test::loadPlugin("Ombrel");
        p->resume();
        // Set after resume, so the very next block has to pick the values up without another
        // resume.
        apply(*p, row.s);
        const auto [l, r] = runOneFrame(*p, 0.5f, 0.25f);
        EXPECT_EQ(l, row.left) << row.what;
        EXPECT_EQ(r, row.right) << row.what;
    }
}

TEST(Ombrel, DecodesEveryFrameOfOddAndChangingBlocks) {
    // Three runs consist of a single odd-sized block; the last changes size from block to block on
    // one instance, 4694 frames in total.
    const std::vector<std::vector<std::size_t>> runs = {{1}, {63}, {4095}, {1, 63, 4095, 2, 17, 1, 512, 3}};
    // The second set scales the left by 0.76. The third joins swap with a balance of -0.6, which
    // shows that balance acts on the outputs after the swap: the right is scaled by 0.4.
    const Settings settings[] = {{}, {0.8f, 0.3f, 0.62f, 0.0f}, {0.35f, 0.9f, 0.2f, 1.0f}};
    for (const Settings& s : settings) {
        for (const auto& sizes : runs) {
            for (bool inPlace : {false, true}) {
                for (bool accumulate : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "mid " << s.mid << ", first block " << sizes[0]
                                                      << (inPlace ? ", in place" : "")
                                                      << (accumulate ? ", process" : ", processReplacing"));
                    auto p = veskar::test::loadPlugin("Ombrel");
                    p->resume();
                    apply(*p, s);
                    std::size_t total = 0;
                    for (std::size_t n : sizes) total += n;
                    const Signals signal = veskar::test::loudSignal(2, total, 9);
                    const std::vector<float> prior = veskar::test::noise(total, 4, 0.5f);
                    std::size_t pos = 0;
                    for (std::size_t n : sizes) {
                        // Buffers are made anew at each block's length, so a write beyond the
                        // block can be caught by the guard check after the call.
                        GuardedBuffers in(2, n);
                        GuardedBuffers out(2, n);
                        for (int c = 0; c < 2; ++c) {
                            for (std::size_t i = 0; i < n; ++i) {
                                in.channel(c)[i] = signal[static_cast<std::size_t>(c)][pos + i];
                                // Gives process something to add to, and processReplacing
                                // something it must overwrite completely.
                                out.channel(c)[i] = prior[pos + i];
                            }
                        }
                        // In place, the outputs are the input buffers themselves, so both samples
                        // of a frame must be read before either result is stored.
                        GuardedBuffers& target = inPlace ? in : out;
                        if (accumulate) {
                            p->process(in.channels(), target.channels(), static_cast<int32_t>(n));
                        } else {
                            p->processReplacing(in.channels(), target.channels(), static_cast<int32_t>(n));
                        }
                        ASSERT_TRUE(in.guardsIntact() && out.guardsIntact()) << "block of " << n;
                        for (std::size_t i = 0; i < n; ++i) {
                            // Taken from the signal and not from the input buffer, which an
                            // in-place call has already overwritten.
                            const float m = signal[0][pos + i];
                            const float sd = signal[1][pos + i];
                            auto [l, r] = decode(s, m, sd);
                            if (accumulate) {
                                // Accumulating in place adds to what the output held before the
                                // call, which is the input itself: mid under the left, side under
                                // the right.
                                l = (inPlace ? m : prior[pos + i]) + l;
                                r = (inPlace ? sd : prior[pos + i]) + r;
                            }
                            // Exact equality means the plugin must round as decode does; a
                            // different order of operations or higher intermediate precision could
                            // change the last bit.
                            ASSERT_EQ(target.channel(0)[i], l) << "frame " << pos + i;
                            ASSERT_EQ(target.channel(1)[i], r) << "frame " << pos + i;
                        }
                        pos += n;
                    }
                }
            }
        }
    }
}

TEST(Ombrel, UndoesLunder) {
    // Both plugins stay at their defaults, where Ombrel gives M - S and M + S. That restores left
    // and right if M = (L + R) / 2 and S = (R - L) / 2: L 0.2 and R 0.6 become 0.4 and 0.2, and
    // then 0.2 and 0.6 again.
    auto lunder = veskar::test::loadPlugin("Lunder");
    auto ombrel = veskar::test::loadPlugin("Ombrel");
    lunder->resume();
    ombrel->resume();
    const Signals lr = veskar::test::loudSignal(2, 10000, 21);
    const Signals back = veskar::test::render(*ombrel, veskar::test::render(*lunder, lr, 333), 333);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < lr[c].size(); ++i) {
            // Halving is exact; only the sum, difference and their recombination round.
            ASSERT_NEAR(back[c][i], lr[c][i], 2.5e-7f) << "channel " << c << " frame " << i;
        }
    }
}

TEST(Ombrel, ParameterChangesTakeEffectAtTheNextBlock) {
    auto p = veskar::test::loadPlugin("Ombrel");
    p->resume();
    Signals in = {std::vector<float>(64, 0.5f), std::vector<float>(64, 0.25f)};
    Signals out = veskar::test::render(*p, in, 64);
    EXPECT_EQ(out[0][63], 0.25f);
    p->setParameter(kMid, 1.0f);
    out = veskar::test::render(*p, in, 64);
    // The first frame already has the full new gain, 4 * 0.5 - 0.25 = 1.75, so there is no ramp
    // from the old value.
    EXPECT_EQ(out[0][0], 1.75f);
    EXPECT_EQ(out[1][63], 2.25f);
}

// One thread keeps turning the four controls between two settings while the audio thread runs
// blocks: every block must come out of one complete set of values, whichever mix of the two it is.
TEST(OmbrelConcurrency, EveryBlockSeesOneWholeSetOfValues) {
    auto p = veskar::test::loadPlugin("Ombrel");
    p->resume();
    const Settings a{0.5f, 0.5f, 0.5f, 0.0f};
    const Settings b{1.0f, 0.0f, 1.0f, 1.0f};
    std::set<std::pair<float, float>> valid;
    // Controls are changed one at a time, so any of the 16 mixtures may be current when a block
    // starts. Each bit picks b for one control: mask 5 takes mid and balance from b, giving left 0
    // and right 2 + 0.25 = 2.25.
    for (int mask = 0; mask < 16; ++mask) {
        const Settings s{(mask & 1 ? b : a).mid, (mask & 2 ? b : a).side, (mask & 4 ? b : a).balance,
                         (mask & 8 ? b : a).swap};
        valid.insert(decode(s, 0.5f, 0.25f));
    }
    std::atomic<bool> done{false};
    std::thread gui([&] {
        // Relaxed order is enough because the flag only ends the loop and guards no other data.
        for (unsigned k = 0; !done.load(std::memory_order_relaxed); ++k) {
            const Settings& s = k % 2 ? b : a;
            // Each control gets its value from a and then from b before the next has its turn: k =
            // 0 and 1 write mid, 2 and 3 side, and k = 8 returns to mid.
            p->setParameter(static_cast<int32_t>(k / 2 % 4), k / 2 % 4 == 0   ? s.mid
                                                             : k / 2 % 4 == 1 ? s.side
                                                             : k / 2 % 4 == 2 ? s.balance
                                                                              : s.swap);
            // The results are dropped; the calls are there so that reads and text formatting also
            // overlap with the audio thread.
            p->getParameter(static_cast<int32_t>(k % 4));
            p->paramDisplay(static_cast<int32_t>(k % 4));
        }
    });
    // Constant input makes each frame of a block come out alike, so a difference within a block
    // can only come from a change of parameters midway.
    const Signals in = {std::vector<float>(64, 0.5f), std::vector<float>(64, 0.25f)};
    // Counted here and checked after the join: a fatal assertion inside the loop would leave the
    // test with the thread still joinable, which terminates the process.
    int mixed = 0;
    for (int block = 0; block < 3000; ++block) {
        const Signals out = veskar::test::render(*p, in, 64);
        for (std::size_t i = 1; i < 64; ++i) {
            if (out[0][i] != out[0][0] || out[1][i] != out[1][0]) ++mixed;
        }
        // Catches a block that is uniform but built from half-updated values, such as left 0.25
        // from the old mid gain with right 2.25 from the new one.
        if (!valid.count({out[0][0], out[1][0]})) ++mixed;
    }
    // Must come before the join, which would otherwise wait forever on the loop.
    done = true;
    gui.join();
    EXPECT_EQ(mixed, 0) << "a block used values from more than one update";
}

}  // namespace
