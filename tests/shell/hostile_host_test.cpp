// Sessions of a hostile host that once left a plug-in giving non-finite audio for good, played
// against every built plug-in: after the parameters are set back into 0..1, ordinary audio must
// come out finite.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using veskar::host::Plugin;

struct HostileSession {
    const char* what;
    std::function<void(Plugin&)> play;
};

/** A block of samples no converter delivers: ±3.4e38 and 1e30 on every channel. */
void hugeBlock(Plugin& p) {
    std::vector<std::vector<float>> in(static_cast<std::size_t>(p.numInputs()), std::vector<float>(2304));
    for (auto& ch : in) {
        // The two signs give a six-sample pattern: 3.4e38, 1e30, -1e30, -3.4e38, -1e30, 1e30. The
        // peak sits just under the largest float, about 3.403e38, so the sum of two such samples
        // already overflows to infinity.
        for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = (i % 3 == 0 ? -3.4e38f : 1e30f) * (i % 2 ? 1.0f : -1.0f);
    }
    // The output is dropped: what counts is the state this block leaves in the plug-in.
    veskar::test::render(p, in, 2304, true);
}

const std::vector<HostileSession>& sessions() {
    static const std::vector<HostileSession> all = {
        {"a rate of 1e-30 Hz",
         [](Plugin& p) {
             p.setSampleRate(1e-30f);
             p.resume();
         }},
        {"the smallest float as the rate, set before and after a switch-on",
         [](Plugin& p) {
             p.setSampleRate(22050.0f);
             p.resume();
             p.suspend();
             // Even 1 divided by this rate, about 1.4e-45, is infinite in float.
             p.setSampleRate(std::numeric_limits<float>::denorm_min());
             p.resume();
         }},
        {"a rate of 1e12 Hz with huge samples",
         [](Plugin& p) {
             // A plug-in may have no parameters, as Lunder in the harness table, so index 0 is not
             // taken for granted.
             if (p.numParams() > 0) p.setParameter(0, 1.0f);
             p.setSampleRate(1e12f);
             hugeBlock(p);
         }},
        {"a rate of 1.7e25 Hz, switched on, with huge samples",
         [](Plugin& p) {
             p.setSampleRate(1.7e25f);
             p.resume();
             hugeBlock(p);
         }},
    };
    return all;
}

class HostileHost : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Built, HostileHost, ::testing::ValuesIn(veskar::test::builtPlugins()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(HostileHost, OrdinaryAudioComesOutFiniteAfterwards) {
    for (const HostileSession& s : sessions()) {
        // A new instance for each session ties a failure to the session named in the message.
        auto p = veskar::test::loadPlugin(GetParam());
        s.play(*p);
        for (int32_t i = 0; i < p->numParams(); ++i) {
            const float v = p->getParameter(i);
            // NaN fails both comparisons and so becomes 0.5, as do infinities and values such as
            // 1.5; a value already in range is written back as it was read.
            p->setParameter(i, v >= 0.0f && v <= 1.0f ? v : 0.5f);
        }
        // The session's rate is not put back and there is no new switch-on, so this audio runs on
        // the rate and state the session left.
        const auto out = veskar::test::render(*p, veskar::test::loudSignal(p->numInputs(), 4096, 3), 512);
        for (std::size_t c = 0; c < out.size(); ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[c][i]))
                    << GetParam() << " after " << s.what << ": channel " << c << " frame " << i << " is " << out[c][i];
            }
        }
    }
}

}  // namespace
