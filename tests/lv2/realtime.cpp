// run() neither allocates nor frees, even when every port changes in every block (Morvaine's
// window and look-ahead lengths included): the test binary counts the global operator new and
// delete, which the plug-in libraries reach through the C++ runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "../support/harness.h"
#include "lilv_host.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> calls{0};
}  // namespace

// Sanitizers bring their own operator new and delete; the count needs a plain build.
#if !VESKAR_SANITIZED
void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (counting.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
namespace {
void release(void* p) noexcept {
    if (p != nullptr && counting.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#endif

namespace veskar::lv2test {
namespace {

class Lv2Realtime : public ::testing::TestWithParam<Member> {};

TEST_P(Lv2Realtime, RunNeitherAllocatesNorFreesWhilePortsMove) {
    if (VESKAR_SANITIZED) GTEST_SKIP() << "the allocation count needs a build without sanitizers";
    const LilvPlugin* plugin = findPlugin(GetParam().uri);
    ASSERT_NE(plugin, nullptr);
    const lv2::Model& model = modelOf(plugin);
    Instance instance(plugin);
    const auto in = test::loudSignal(GetParam().inputs, 64, 9);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> raw(0.0f, 1.0f);
    long during = 0;
    for (int block = 0; block < 200; ++block) {
        for (const auto& port : model.controls) {
            instance.set(port.symbol, static_cast<float>(lv2::portValueFor(port, raw(gen), 44100.0)));
        }
        instance.render(in, {64}, false, [&](const std::function<void()>& run) {
            calls = 0;
            counting = true;
            run();
            counting = false;
            during += calls.load();
        });
    }
    EXPECT_EQ(during, 0) << "allocations or frees inside run";
}

INSTANTIATE_TEST_SUITE_P(Family, Lv2Realtime, ::testing::ValuesIn(family()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veskar::lv2test
