// Switching on at a rate other than the one of the last switch-on brings that rate into every
// value derived from it, whatever order the host called in; checked through each built .so.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using veskar::host::Plugin;
using Signals = std::vector<std::vector<float>>;

/** Parameter values a session may restore: none (the defaults) or seeded values in 0..1. */
std::vector<float> sessionValues(int32_t params, uint32_t seed) {
    std::vector<float> v;
    if (seed == 0) return v;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int32_t i = 0; i < params; ++i) v.push_back(unit(rng));
    return v;
}

void restore(const Plugin& p, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) p.setParameter(static_cast<int32_t>(i), values[i]);
}

/** How a host brings an instance to `rate` and switches it on. */
enum class Order {
    RateThenSwitchOn,  // open, rate, block size, switch on: no suspend after the rate
    SuspendFirst,      // switched off, then rate and block size, then on
    NextSession,       // ran a while at 44100, switched off, rate changed, on again
};

const char* nameOf(Order order) {
    switch (order) {
        case Order::RateThenSwitchOn: return "rate then switch-on";
        case Order::SuspendFirst: return "suspend first";
        case Order::NextSession: return "next session";
    }
    return "?";
}

/** An instance brought to `rate` in the given order; with `setAgain`, it is also suspended at
 *  the rate with every parameter set again to its own value before it is switched on, which is
 *  what a careful host does by hand. */
std::unique_ptr<Plugin> switchedOn(const std::string& name, Order order, float rate,
                                   const std::vector<float>& values, bool setAgain) {
    auto p = veskar::test::loadPlugin(name);
    restore(*p, values);
    if (order == Order::NextSession) {
        p->resume();
        veskar::test::render(*p, veskar::test::loudSignal(p->numInputs(), 3000, 9), 512);
    }
    if (order != Order::RateThenSwitchOn) p->suspend();
    p->setSampleRate(rate);
    p->setBlockSize(256);
    if (setAgain) {
        p->suspend();
        for (int32_t i = 0; i < p->numParams(); ++i) p->setParameter(i, p->getParameter(i));
        p->suspend();
    }
    p->resume();
    return p;
}

std::vector<std::string> displays(const Plugin& p) {
    std::vector<std::string> t;
    for (int32_t i = 0; i < p.numParams(); ++i) t.push_back(p.paramDisplay(i));
    return t;
}

class SwitchOn : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Built, SwitchOn, ::testing::ValuesIn(veskar::test::builtPlugins()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(SwitchOn, AtANewRateEqualsAnInstanceSuspendedAndSetAgainAtThatRate) {
    // (At the rate of the last switch-on nothing is set again, so there a parameter set to its
    // own read-back may legitimately differ by its rounding: see the next test.)
    const std::string name = GetParam();
    const int32_t params = veskar::test::loadPlugin(name)->numParams();
    for (Order order : {Order::RateThenSwitchOn, Order::SuspendFirst, Order::NextSession}) {
        for (float rate : {48000.0f, 96000.0f, 22050.0f, 8000.0f}) {
            for (uint32_t seed : {0u, 11u, 12u, 13u}) {
                const std::vector<float> values = sessionValues(params, seed);
                auto p = switchedOn(name, order, rate, values, false);
                auto q = switchedOn(name, order, rate, values, true);
                const std::string where = name + ", " + nameOf(order) + ", " + std::to_string(rate) +
                                          " Hz, session " + std::to_string(seed);
                EXPECT_EQ(p->initialDelay(), q->initialDelay()) << where;
                EXPECT_EQ(displays(*p), displays(*q)) << where;
                for (int32_t i = 0; i < params; ++i) {
                    EXPECT_EQ(p->getParameter(i), q->getParameter(i)) << where << ", parameter " << i;
                }
                const Signals in = veskar::test::loudSignal(p->numInputs(), 6000, seed + 1);
                EXPECT_TRUE(veskar::test::sameBits(veskar::test::render(*p, in, 256),
                                                   veskar::test::render(*q, in, 256)))
                    << where;
            }
        }
    }
}

TEST_P(SwitchOn, AtTheRateOfTheLastSwitchOnKeepsEverything) {
    // A second switch-on at the same rate is not a reset: the memories carry on as if the
    // block had never been split.
    const std::string name = GetParam();
    for (float rate : {44100.0f, 48000.0f}) {
        auto whole = veskar::test::loadPlugin(name);
        auto split = veskar::test::loadPlugin(name);
        const std::vector<float> values = sessionValues(whole->numParams(), 21);
        const Signals in = veskar::test::loudSignal(whole->numInputs(), 8192, 5);
        Signals first(in.size()), second(in.size());
        for (std::size_t c = 0; c < in.size(); ++c) {
            first[c].assign(in[c].begin(), in[c].begin() + 4096);
            second[c].assign(in[c].begin() + 4096, in[c].end());
        }
        for (Plugin* p : {whole.get(), split.get()}) {
            restore(*p, values);
            p->setSampleRate(rate);
            p->resume();
        }
        const Signals expected = veskar::test::render(*whole, in, 512);
        Signals got = veskar::test::render(*split, first, 512);
        split->resume();
        const Signals rest = veskar::test::render(*split, second, 512);
        for (std::size_t c = 0; c < got.size(); ++c) got[c].insert(got[c].end(), rest[c].begin(), rest[c].end());
        EXPECT_TRUE(veskar::test::sameBits(got, expected)) << name << " at " << rate << " Hz";
    }
}

TEST(SwitchOnDelay, BrenmarReportsItsDelayAtTheHostsRateRightAfterTheFirstSwitchOn) {
    const struct {
        float rate;
        int32_t delay;
    } rows[] = {{48000.0f, 47999}, {96000.0f, 95999}, {22050.0f, 22049}, {44100.0f, 44099}};
    for (const auto& r : rows) {
        auto p = veskar::test::loadPlugin("Brenmar");
        p->setSampleRate(r.rate);
        p->setBlockSize(512);
        EXPECT_EQ(p->initialDelay(), 44099) << "a rate alone changes nothing";
        p->resume();
        EXPECT_EQ(p->initialDelay(), r.delay) << r.rate << " Hz";
    }
}

TEST(SwitchOnDelay, MorvainesLookAheadFollowsTheRateBeforeTheSwitchOnReturns) {
    constexpr int32_t kAttackStart = 3;
    constexpr float kLookAhead = 0.3f;  // below the middle: look-ahead on
    for (float rate : {48000.0f, 96000.0f, 22050.0f}) {
        auto session = veskar::test::loadPlugin("Morvaine");
        session->setParameter(kAttackStart, kLookAhead);  // restored at 44.1 kHz
        const int32_t before = session->initialDelay();
        EXPECT_GT(before, 0);
        session->setSampleRate(rate);
        session->resume();
        auto direct = veskar::test::loadPlugin("Morvaine");
        direct->setSampleRate(rate);
        direct->setParameter(kAttackStart, kLookAhead);  // set at the rate itself
        EXPECT_EQ(session->initialDelay(), direct->initialDelay()) << rate << " Hz";
        EXPECT_NE(session->initialDelay(), before) << rate << " Hz";
    }
}

}  // namespace
