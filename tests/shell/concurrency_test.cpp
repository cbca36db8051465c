// Hosts set parameters from their GUI or automation thread while the audio thread runs blocks.
// Run under ThreadSanitizer in CI, this finds any value the two threads share without care.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using veskar::test::GuardedBuffers;

class FamilyConcurrency : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Built, FamilyConcurrency, ::testing::ValuesIn(veskar::test::familyNames()),
                         [](const auto& info) { return info.param; });

TEST_P(FamilyConcurrency, ParameterChangesWhileBlocksRun) {
    auto p = veskar::test::loadPlugin(GetParam());
    p->resume();
    const int32_t params = p->numParams();
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};  // rounds of calls the parameter thread has made
    std::thread gui([&] {
        const std::vector<float> values = veskar::test::noise(4096, 3, 0.5f);
        for (std::size_t k = 0; !done.load(std::memory_order_relaxed); ++k) {
            const auto index = static_cast<int32_t>(params > 0 ? k % static_cast<std::size_t>(params) : 0);
            p->setParameter(index, 0.5f + values[k % values.size()]);
            p->getParameter(index);
            p->paramDisplay(index);
            p->paramName(index);
            calls.fetch_add(1, std::memory_order_release);
        }
    });
    // The blocks overlap the calls: they start once the parameter thread is calling and go on
    // until it has made a few hundred rounds, however the two threads are scheduled.
    while (calls.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    const auto signal = veskar::test::loudSignal(p->numInputs(), 128);
    GuardedBuffers in(p->numInputs(), 128);
    GuardedBuffers out(p->numOutputs(), 128);
    in.load(signal);
    bool intact = true;
    constexpr int kMinBlocks = 400;
    constexpr int kMinCalls = 300;
    for (int block = 0; (block < kMinBlocks || calls.load(std::memory_order_acquire) < kMinCalls) && intact;
         ++block) {
        if (block % 2) {
            p->process(in.channels(), out.channels(), 128);
        } else {
            p->processReplacing(in.channels(), out.channels(), 128);
        }
        intact = in.guardsIntact() && out.guardsIntact();
    }
    done = true;
    gui.join();
    EXPECT_TRUE(intact);
    EXPECT_GE(calls.load(), kMinCalls);
}

}  // namespace
