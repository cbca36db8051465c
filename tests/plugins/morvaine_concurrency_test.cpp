// Morvaine while a host moves its knobs from other threads during audio. Meant to run under
// ThreadSanitizer as well (-DVESKAR_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr int32_t kNumParams = 22;
constexpr int32_t kAttackStart = 3;
constexpr int32_t kRms = 10;

enum class Range { Unit, WindowsOutside, Anything };

/** One host value for a parameter: within 0..1, or far outside it. */
float hostValue(std::mt19937& rng, int32_t index, Range range) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-3.0f, 4.0f);
    const bool outside = range == Range::Anything || (range == Range::WindowsOutside &&
                                                      (index == kRms || index == kAttackStart));
    if (!outside) return unit(rng);
    switch (rng() % 8) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -1e30f;
        default: return wide(rng);
    }
}

TEST(MorvaineConcurrency, ParametersDuringAudio) {
    auto p = veskar::test::loadPlugin("Morvaine");
    p->setParameter(kAttackStart, 0.0f);
    p->setParameter(kRms, 0.3f);
    p->resume();

    const int kRounds = 12;
    const int kCallsPerRound = 20000;
    const long kMinBlocksPerRound = 100;
    long blocks = 0;
    long nonFinite = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Range range = round < 6 ? Range::Unit : round < 10 ? Range::WindowsOutside : Range::Anything;
        std::atomic<bool> stop{false};

        // The audio thread: blocks of changing sizes without pause, shared input buffers.
        std::atomic<long> roundBlocks{0};
        long roundNonFinite = 0;
        std::thread audio([&, round] {
            std::mt19937 rng(static_cast<unsigned>(100 + round));
            std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
            std::vector<std::vector<float>> in(4, std::vector<float>(1024)), out(2, std::vector<float>(1024));
            for (auto& c : in) {
                for (float& x : c) x = sample(rng);
            }
            float* ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
            float* outs[2] = {out[0].data(), out[1].data()};
            while (!stop.load(std::memory_order_acquire)) {
                const auto frames = static_cast<int32_t>(1 + rng() % 1024);
                p->processReplacing(ins, outs, frames);
                if (range != Range::Anything) {
                    for (int32_t i = 0; i < frames; ++i) {
                        if (!std::isfinite(out[0][static_cast<std::size_t>(i)]) ||
                            !std::isfinite(out[1][static_cast<std::size_t>(i)])) {
                            ++roundNonFinite;
                        }
                    }
                }
                roundBlocks.fetch_add(1, std::memory_order_relaxed);
            }
        });

        // A GUI thread reading values and display texts back.
        std::thread reader([&] {
            while (!stop.load(std::memory_order_acquire)) {
                for (int32_t i = 0; i < kNumParams; ++i) {
                    (void)p->getParameter(i);
                    (void)p->paramDisplay(i);
                }
            }
        });

        // This thread: automation of every parameter, the two buffer-sizing ones most often,
        // from the audio thread's first block on until enough blocks have run meanwhile.
        while (roundBlocks.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
        std::mt19937 rng(static_cast<unsigned>(round));
        for (int k = 0; k < kCallsPerRound || roundBlocks.load(std::memory_order_relaxed) < kMinBlocksPerRound; ++k) {
            const int32_t index = k % 3 == 0 ? kRms : k % 3 == 1 ? kAttackStart
                                                                  : static_cast<int32_t>(rng() % kNumParams);
            p->setParameter(index, hostValue(rng, index, range));
            if (k % 2000 == 1000) p->dispatch(vst::effSetSampleRate, 0, 0, nullptr, (k / 2000) % 2 ? 96000.0f : 44100.0f);
        }
        stop.store(true, std::memory_order_release);
        audio.join();
        reader.join();
        EXPECT_EQ(roundNonFinite, 0) << "round " << round;
        blocks += roundBlocks.load();
        nonFinite += roundNonFinite;

        // Between rounds, with no block running: suspend fits the buffers to their lengths, so
        // the next round has to grow them again while audio runs.
        p->suspend();
        p->resume();
    }
    EXPECT_EQ(nonFinite, 0);
    RecordProperty("blocks", static_cast<int>(blocks));

    // Back to sane values, the plug-in plays finite audio again.
    auto fresh = veskar::test::loadPlugin("Morvaine");
    for (int32_t i = 0; i < kNumParams; ++i) p->setParameter(i, fresh->getParameter(i));
    p->dispatch(vst::effSetSampleRate, 0, 0, nullptr, 44100.0f);
    std::vector<float> noise(20000);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
    for (float& x : noise) x = sample(rng);
    const auto out = veskar::test::render(*p, {noise, noise, noise, noise}, 512);
    for (std::size_t i = 10000; i < noise.size(); ++i) ASSERT_TRUE(std::isfinite(out[0][i])) << i;
}

}  // namespace
