// Lunder through its built library: left/right in, mid (R + L) / 2 and side (R - L) / 2 out.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "harness.h"

namespace {

using veskar::test::GuardedBuffers;
using Signals = std::vector<std::vector<float>>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

/** The encoder's arithmetic: sum and difference first, halved after, one rounding each. */
float midOf(float l, float r) { return (r + l) * 0.5f; }
float sideOf(float l, float r) { return (r - l) * 0.5f; }

/** Equal bits, or both NaN. */
bool same(float a, float b) {
    // Plain == would take -0.0 for 0.0 and would reject a NaN against a NaN. Comparing bits tells
    // the zeros apart, while the payload of a NaN does not matter.
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(Lunder, EncodesMidAndSide) {
    struct Row {
        float l, r, m, s;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The expected zeros are positive, as equal values subtract to +0.0. In the kMax rows the sum
    // or difference overflows to infinity and halving cannot bring it back; halving each input
    // first would have given kMax.
    const Row rows[] = {
        {0.5f, 0.5f, 0.5f, 0.0f},    // L = R: no side
        {0.3f, -0.3f, 0.0f, -0.3f},  // L = -R: no mid, S = R
        {-0.25f, 0.25f, 0.0f, 0.25f},
        {1.0f, 0.0f, 0.5f, -0.5f},  // the left sample is subtracted from the right one
        {0.0f, 1.0f, 0.5f, 0.5f},
        {0.25f, 1.0f, 0.625f, 0.375f},
        {-1.0f, -1.0f, -1.0f, 0.0f},
        {kMax, kMax, kInf, 0.0f},  // the sum is formed before the halving
        {-kMax, kMax, 0.0f, kInf},
        {kInf, 0.0f, kInf, -kInf},
        {0.0f, nan, nan, nan},
    };
    auto p = veskar::test::loadPlugin("Lunder");
    p->resume();
    for (bool accumulate : {false, true}) {
        for (const Row& row : rows) {
            // The outputs start at zero for each row, so process, which adds to them, must give
            // the same values as processReplacing.
            float l = row.l, r = row.r, m = 0.0f, s = 0.0f;
            float* in[2] = {&l, &r};
            float* out[2] = {&m, &s};
            if (accumulate) {
                p->process(in, out, 1);
            } else {
                p->processReplacing(in, out, 1);
            }
            EXPECT_TRUE(same(m, row.m) && same(s, row.s))
                << "L " << row.l << " R " << row.r << " gave M " << m << " S " << s;
        }
    }
}

/** Runs Lunder block by block through guard-banded buffers and checks every sample against the
 *  formulas. Out of place the outputs hold noise before each block, in place they hold the input;
 *  process adds to that. */
void checkBlocks(veskar::host::Plugin& p, const std::vector<std::size_t>& sizes, bool inPlace, bool accumulate) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    // One continuous signal is cut into the blocks, so a frame lost or repeated at a block edge
    // shows up as a mismatch.
    const Signals signal = veskar::test::loudSignal(2, total, 5);
    const std::vector<float> prior = veskar::test::noise(total, 11, 0.5f);
    std::size_t pos = 0;
    for (std::size_t n : sizes) {
        // The buffers are made anew with exactly n frames, so a write past the end of any block
        // size lands in a guard band.
        GuardedBuffers in(2, n);
        GuardedBuffers out(2, n);
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                in.channel(c)[i] = signal[static_cast<std::size_t>(c)][pos + i];
                out.channel(c)[i] = prior[pos + i];
            }
        }
        // In place, mid overwrites left and side overwrites right, so the plug-in has to read both
        // samples of a frame before it stores either result.
        GuardedBuffers& target = inPlace ? in : out;
        if (accumulate) {
            p.process(in.channels(), target.channels(), static_cast<int32_t>(n));
        } else {
            p.processReplacing(in.channels(), target.channels(), static_cast<int32_t>(n));
        }
        ASSERT_TRUE(in.guardsIntact() && out.guardsIntact()) << "block of " << n;
        for (std::size_t i = 0; i < n; ++i) {
            // The inputs are taken from the signal, not from the buffer, which already holds the
            // results when running in place.
            const float l = signal[0][pos + i];
            const float r = signal[1][pos + i];
            float m = midOf(l, r);
            float s = sideOf(l, r);
            if (accumulate) {
                // What was in the output before is added to the finished value. In place that is
                // the input: L 0.5 and R 0.25 give M 0.375 and S -0.125, so the buffers end at
                // 0.875 and 0.125.
                m = (inPlace ? l : prior[pos + i]) + m;
                s = (inPlace ? r : prior[pos + i]) + s;
            }
            ASSERT_EQ(target.channel(0)[i], m) << "frame " << pos + i << " of a block of " << n;
            ASSERT_EQ(target.channel(1)[i], s) << "frame " << pos + i << " of a block of " << n;
            if (!inPlace) {
                ASSERT_EQ(in.channel(0)[i], l) << "input written";
                ASSERT_EQ(in.channel(1)[i], r) << "input written";
            }
        }
        pos += n;
    }
}

TEST(Lunder, EncodesEveryFrameOfOddAndChangingBlocks) {
    // 63 and 4095 are one short of a multiple of 64, so they leave a remainder for any grouping of
    // frames by a power of two. The last run changes the size from block to block on one instance.
    const std::vector<std::vector<std::size_t>> runs = {{1}, {63}, {4095}, {1, 63, 4095, 2, 17, 1, 512, 3}};
    for (const auto& sizes : runs) {
        for (bool inPlace : {false, true}) {
            for (bool accumulate : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "first block " << sizes[0] << (inPlace ? ", in place" : "")
                                                  << (accumulate ? ", process" : ", processReplacing"));
                auto p = veskar::test::loadPlugin("Lunder");
                p->resume();
                // A failed ASSERT leaves only checkBlocks, so the remaining combinations still
                // run, each on a newly loaded plug-in.
                checkBlocks(*p, sizes, inPlace, accumulate);
            }
        }
    }
}

TEST(Lunder, HasNothingToSetAndNothingToRemember) {
    auto p = veskar::test::loadPlugin("Lunder");
    auto q = veskar::test::loadPlugin("Lunder");
    // There are no parameters, so any index reads as NaN, negative ones included, and the writes
    // must have no effect.
    for (int32_t i : {0, 1, 2, 3, -1}) {
        EXPECT_TRUE(std::isnan(p->getParameter(i)));
        p->setParameter(i, 1.0f);
        p->setParameter(i, 0.0f);
    }
    p->resume();
    q->resume();
    // Only p gets a history: writes, audio, a new rate and block size, and a second suspend and
    // resume. q stays fresh as the yardstick.
    veskar::test::render(*p, veskar::test::loudSignal(2, 500, 3), 100);
    p->setSampleRate(8000.0f);
    p->setBlockSize(7);
    p->suspend();
    p->resume();
    const Signals in = veskar::test::loudSignal(2, 1000);
    // Equal bits from both show that nothing of that history reaches the output. The blocks of 100
    // frames are also larger than the block size of 7 that p was told.
    EXPECT_TRUE(veskar::test::sameBits(veskar::test::render(*p, in, 100), veskar::test::render(*q, in, 100)));
}

}  // namespace
