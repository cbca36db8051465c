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

INSTANTIATE_TEST_SUITE_P(Built, FamilyConcurrency, ::testing::ValuesIn(veskar::test::builtPlugins()),
                         [](const auto& info) { return info.param; });

TEST_P(FamilyConcurrency, ParameterChangesWhileBlocksRun) {
    auto p = veskar::test::loadPlugin(GetParam());
    p->resume();
    const int32_t params = p->numParams();
    std::atomic<bool> done{false};
    std::thread gui([&] {
        const std::vector<float> values = veskar::test::noise(4096, 3, 0.5f);
        for (std::size_t k = 0; !done.load(std::memory_order_relaxed); ++k) {
            const auto index = static_cast<int32_t>(params > 0 ? k % static_cast<std::size_t>(params) : 0);
            p->setParameter(index, 0.5f + values[k % values.size()]);
            p->getParameter(index);
            p->paramDisplay(index);
            p->paramName(index);
        }
    });
    const auto signal = veskar::test::loudSignal(p->numInputs(), 128);
    GuardedBuffers in(p->numInputs(), 128);
    GuardedBuffers out(p->numOutputs(), 128);
    in.load(signal);
    bool intact = true;
    for (int block = 0; block < 400 && intact; ++block) {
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
}

}  // namespace
