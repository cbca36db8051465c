// The LV2 edition sounds like its VST 2 twin: port values map back to the twin's raw values,
// for every parameter and any block size, through the latency port, in many instances, and with
// port values no host should send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/harness.h"
#include "lilv_host.h"

namespace veskar::lv2test {
namespace {

constexpr std::size_t kFrames = 3000;

std::vector<std::vector<float>> signalFor(const Member& m, uint32_t seed = 1) {
    return test::loudSignal(m.inputs, kFrames, seed);
}

// A raw value is the twin's own 0 to 1 parameter; a port value is the number its display shows for
// it. Tests hold their settings as raw values and convert them for the LV2 side, so one table can
// drive both editions.
class Lv2Twin : public ::testing::TestWithParam<Member> {
protected:
    void SetUp() override {
        plugin = findPlugin(GetParam().uri);
        ASSERT_NE(plugin, nullptr) << GetParam().uri << " is not in LV2_PATH";
        model = &modelOf(plugin);
    }

    /** The LV2 edition with the port values the twin displays for the raw values. */
    std::vector<std::vector<float>> renderLv2(double rate, const std::vector<RawSetting>& settings,
                                              const std::vector<std::vector<float>>& in,
                                              const std::vector<std::size_t>& blocks, float* latency = nullptr,
                                              bool inPlace = false) {
        Instance lv2(plugin, rate);
        for (const RawSetting& s : settings) {
            // The parameter index serves directly as a position in controls, which relies on the
            // model listing its controls in parameter order.
            const lv2::ControlPort& port = model->controls[static_cast<std::size_t>(s.index)];
            lv2.set(port.symbol, static_cast<float>(lv2::portValueFor(port, s.raw, rate)));
        }
        auto out = lv2.render(in, blocks, inPlace);
        if (latency) *latency = lv2.latency();
        return out;
    }

    /** The raw values the edition works with for the port values the twin displays. */
    std::vector<RawSetting> asEdition(std::vector<RawSetting> settings, double rate) const {
        // Sends each raw value on the trip a port takes: to the displayed number, narrowed to
        // float, and back. Neighbouring raw values can share a displayed number, so the twin must
        // be given the value that comes back, or the two renders could differ in their last bits.
        for (RawSetting& s : settings) {
            const auto& port = model->controls[static_cast<std::size_t>(s.index)];
            s.raw = lv2::rawFor(port, static_cast<float>(lv2::portValueFor(port, s.raw, rate)), rate);
        }
        return settings;
    }

    /** A table of settings: the defaults, every parameter at raw 0, at raw 1, then random ones. */
    std::vector<RawSetting> settingsTable(uint32_t row) const {
        if (row == 0) return {};
        std::vector<RawSetting> s;
        for (const auto& c : model->controls) s.push_back({c.param, row == 1 ? 0.0f : 1.0f});
        // Rows 1 and 2 give the two ends of the range. From row 3 on, the row number is the random
        // seed, so asking for a row again gives the same values.
        return row <= 2 ? s : randomSettings(row);
    }

    /** Every parameter at a random raw value. */
    std::vector<RawSetting> randomSettings(uint32_t seed) const {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> raw(0.0f, 1.0f);
        std::vector<RawSetting> s;
        for (const auto& c : model->controls) s.push_back({c.param, raw(gen)});
        return s;
    }

    /** Frames [at, at + n) of the input through the edition and through the twin, in blocks,
     *  each output appended to what came before. */
    static void renderPiece(Instance& lv2, vst::AEffect* twin, const std::vector<std::vector<float>>& in,
                            std::size_t at, std::size_t n, std::size_t block, std::vector<std::vector<float>>& lv2Out,
                            std::vector<std::vector<float>>& twinOut) {
        // Both sides belong to the caller and live on between pieces, so the signal continues
        // where the last piece ended. The range from at to at + n must lie inside the input.
        std::vector<std::vector<float>> piece;
        for (const auto& c : in) piece.emplace_back(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + n));
        auto append = [](std::vector<std::vector<float>>& to, const std::vector<std::vector<float>>& from) {
            to.resize(from.size());
            for (std::size_t c = 0; c < from.size(); ++c) to[c].insert(to[c].end(), from[c].begin(), from[c].end());
        };
        append(lv2Out, lv2.render(piece, {block}));
        append(twinOut, test::renderEffect(twin, piece, {block}));
    }

    const LilvPlugin* plugin = nullptr;
    const lv2::Model* model = nullptr;
};

// Tries both ends, the twin's default and six random raw values per port. The trip from raw to
// port value and back must keep the display text, the port value and the rendered sound.
TEST_P(Lv2Twin, EveryParameterMapsBackToItsRawValueAndSoundsTheSame) {
    const Member& m = GetParam();
    const auto in = signalFor(m);
    auto vst = test::loadPlugin(m.name);
    std::mt19937 gen(14);
    std::uniform_real_distribution<float> random(0.0f, 1.0f);
    for (const auto& port : model->controls) {
        std::vector<float> raws = {0.0f, 1.0f, vst->getParameter(port.param)};
        for (int k = 0; k < 6; ++k) raws.push_back(random(gen));
        for (float raw : raws) {
            SCOPED_TRACE(m.name + std::string(" ") + port.symbol + " raw " + std::to_string(raw));
            const double value = lv2::portValueFor(port, raw, 44100.0);
            // A port carries a float, so the value is narrowed before it is mapped back and the
            // mapping has to survive that rounding.
            const float back = lv2::rawFor(port, static_cast<float>(value), 44100.0);
            vst->setParameter(port.param, raw);
            const std::string shown = vst->paramDisplay(port.param);
            vst->setParameter(port.param, back);
            EXPECT_EQ(vst->paramDisplay(port.param), shown) << "the raw value found shows the same";
            EXPECT_EQ(lv2::portValueFor(port, back, 44100.0), value);
            // Exact wherever the display tells the raw value from its neighbours; a switch gives
            // the raw value of its word.
            const bool distinct = lv2::portValueFor(port, std::nextafter(raw, -1.0f), 44100.0) != value &&
                                  lv2::portValueFor(port, std::nextafter(raw, 2.0f), 44100.0) != value;
            // When a neighbour one float step away gives the same port value, several raw values
            // share it and the one found may differ from the one sent. Equality is therefore asked
            // for just where both neighbours differ.
            if (!port.enumeration && distinct) {
                EXPECT_EQ(back, raw);
            }
            // The LV2 side starts from raw and the twin from back, so a plugin that converts its
            // port differently from rawFor shows up here.
            EXPECT_TRUE(test::sameBits(renderLv2(44100.0, {{port.param, raw}}, in, {512}),
                                       renderVst(m.name, 44100.0, {{port.param, back}}, in, {512})));
        }
    }
}

// Runs 5 rates by 5 settings rows by 5 blockings, 125 comparisons per member, with a new instance
// for each. Both sides get the same blocks; outputs of different blockings are not compared with
// each other.
TEST_P(Lv2Twin, SoundsTheSameAtAnyBlockSizeAndRate) {
    const Member& m = GetParam();
    const auto in = signalFor(m, 3);
    const std::vector<std::vector<std::size_t>> blockings = {{1}, {7, 13}, {64}, {512, 333}, {2999}};
    for (double rate : {44100.0, 22050.0, 48000.0, 96000.0, 192000.0}) {
        for (uint32_t table = 0; table < 5; ++table) {
            const std::vector<RawSetting> settings = settingsTable(table);
            for (const auto& blocks : blockings) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, settings " + std::to_string(table) + ", first block " +
                             std::to_string(blocks[0]));
                EXPECT_TRUE(test::sameBits(renderLv2(rate, settings, in, blocks),
                                           renderVst(m.name, rate, asEdition(settings, rate), in, blocks)));
            }
        }
    }
}

// Keeps one instance and one twin running and moves their parameters at piece borders, so the
// changes meet live audio state. The joined pieces are compared once at the end.
TEST_P(Lv2Twin, PortsThatMoveBetweenBlocksSoundAsTheTwinsParameterChanges) {
    const Member& m = GetParam();
    const auto in = signalFor(m, 8);
    Instance lv2(plugin);
    host::HostSettings hs;
    auto vst = test::loadPlugin(m.name, hs);
    vst->resume();
    std::vector<std::vector<float>> lv2Out, vstOut;
    constexpr std::size_t kPiece = 200;
    for (std::size_t at = 0, turn = 0; at < kFrames; at += kPiece, ++turn) {
        // Settings change every piece: the rows of the table in turn, then single ports.
        std::vector<RawSetting> settings = settingsTable(static_cast<uint32_t>(turn % 5));
        // Odd turns keep the first 1 + turn % size settings: with ten controls, turn 3 moves the
        // first four. The count lies between 1 and size, so resize does not grow the list, and the
        // empty row is skipped because % by zero is undefined. Parameters left out stay where an
        // earlier turn put them.
        if (turn % 2 == 1 && !settings.empty()) settings.resize(1 + turn % settings.size());
        for (const RawSetting& s : settings) {
            const auto& port = model->controls[static_cast<std::size_t>(s.index)];
            lv2.set(port.symbol, static_cast<float>(lv2::portValueFor(port, s.raw, 44100.0)));
        }
        for (const RawSetting& s : asEdition(settings, 44100.0)) vst->setParameter(s.index, s.raw);
        renderPiece(lv2, vst->effect(), in, at, std::min(at + kPiece, kFrames) - at, 64, lv2Out, vstOut);
    }
    EXPECT_TRUE(test::sameBits(lv2Out, vstOut));
}

// A host may keep its control values anywhere: side by side or each in a place of its own. One
// port changing alone, whichever it is, reaches the twin as that parameter's change.
TEST_P(Lv2Twin, EachPortChangingAloneIsHeardWhereverTheHostKeepsItsValue) {
    const Member& m = GetParam();
    const auto in = signalFor(m, 11);
    // A plugin that took its control values to lie next to one another could pass with Row but not
    // with Scattered, where the port order is reversed and gaps lie between the values.
    for (ControlLayout layout : {ControlLayout::Row, ControlLayout::Scattered}) {
        SCOPED_TRACE(layout == ControlLayout::Row ? "values side by side" : "values scattered");
        Instance lv2(plugin, 44100.0, layout);
        host::HostSettings hs;
        auto vst = test::loadPlugin(m.name, hs);
        vst->resume();
        std::mt19937 gen(21);
        std::uniform_real_distribution<float> raw(0.0f, 1.0f);
        std::vector<std::vector<float>> lv2Out, vstOut;
        constexpr std::size_t kPiece = 64;
        // Every port in turn, the last ones too, each alone between two pieces.
        for (std::size_t at = 0, turn = 0; at + kPiece <= kFrames; at += kPiece, ++turn) {
            if (!model->controls.empty() && turn > 0) {
                // 46 whole pieces fit into 3000 frames and the first plays on defaults, which
                // leaves 45 changes. With ten controls that is four rounds through the list and
                // five ports more.
                const auto& port = model->controls[(turn - 1) % model->controls.size()];
                const std::vector<RawSetting> one = {{port.param, raw(gen)}};
                lv2.set(port.symbol, static_cast<float>(lv2::portValueFor(port, one[0].raw, 44100.0)));
                vst->setParameter(port.param, asEdition(one, 44100.0)[0].raw);
            }
            renderPiece(lv2, vst->effect(), in, at, kPiece, kPiece, lv2Out, vstOut);
        }
        EXPECT_TRUE(test::sameBits(lv2Out, vstOut));
    }
}

// Ports a host leaves unconnected: controls read their defaults, an audio input reads silence,
// an audio output is written somewhere harmless; longer runs than the stand-in buffers too.
TEST_P(Lv2Twin, UnconnectedPortsReadTheirDefaultsAndSilence) {
    const Member& m = GetParam();
    const auto in = test::loudSignal(m.inputs, 9000, 12);
    // These are port numbers: the inputs are ports 0 to inputs - 1 and the outputs follow. A
    // member with 4 inputs leaves ports 3 and 4 open, one with 2 inputs leaves ports 1 and 2 open.
    const uint32_t lastInput = static_cast<uint32_t>(m.inputs - 1);
    const uint32_t firstOutput = static_cast<uint32_t>(m.inputs);
    Instance lv2(plugin, 44100.0, ControlLayout::Unconnected, {lastInput, firstOutput});
    const auto out = lv2.render(in, {5000, 1, 64});
    auto silenced = in;
    std::fill(silenced.back().begin(), silenced.back().end(), 0.0f);
    const auto twin = renderVst(m.name, 44100.0, {}, silenced, {5000, 1, 64});
    ASSERT_EQ(out.size(), twin.size());
    // Output 0 is the open port. Its buffer in render keeps the zeros it was made with, so there
    // is nothing to compare.
    for (std::size_t c = 1; c < out.size(); ++c) {
        EXPECT_TRUE(test::sameBits(std::vector<std::vector<float>>{out[c]}, std::vector<std::vector<float>>{twin[c]}))
            << "output " << c;
    }
}

// Compares the LV2 edition with itself, not with the twin. In the first render the output buffers
// start out holding the input, so processing that overwrites a frame before reading it on the
// other channels would change the result. Inputs beyond the number of outputs keep buffers of
// their own.
TEST_P(Lv2Twin, ProcessesInPlaceAsWithSeparateBuffers) {
    const Member& m = GetParam();
    const auto in = signalFor(m, 4);
    const auto settings = randomSettings(4);
    EXPECT_TRUE(test::sameBits(renderLv2(44100.0, settings, in, {100}, nullptr, true),
                               renderLv2(44100.0, settings, in, {100})));
}

// The members that report a delay, through their latency port.
class Lv2Delay : public Lv2Twin {};

std::vector<Member> delayedMembers() {
    std::vector<Member> delayed;
    for (const Member& m : family()) {
        if (m.latency) delayed.push_back(m);
    }
    return delayed;
}

// The port and the twin's initialDelay are both read after rendering with matching settings, at
// two rates and six settings rows.
TEST_P(Lv2Delay, LatencyPortReportsTheTwinsDelay) {
    const Member& m = GetParam();
    const auto in = signalFor(m, 5);
    for (double rate : {44100.0, 96000.0}) {
        for (uint32_t seed : {0u, 1u, 2u, 3u, 4u, 5u}) {
            const std::vector<RawSetting> settings = settingsTable(seed);
            // Starting at -1 keeps a value that was not filled in from passing as a delay of zero;
            // an unwritten latency port also reads -1.
            float latency = -1.0f;
            int32_t delay = -1;
            renderLv2(rate, settings, in, {256}, &latency);
            renderVst(m.name, rate, asEdition(settings, rate), in, {256}, &delay);
            EXPECT_EQ(latency, static_cast<float>(delay)) << rate << " Hz, settings " << seed;
        }
    }
}

// Interleaves 24 instances with different settings and input, then compares each with a twin that
// rendered its signal in one go. State shared between instances would let one instance's block
// disturb the next.
TEST_P(Lv2Twin, ManyInstancesRunSideBySideUntouchedByEachOther) {
    const Member& m = GetParam();
    constexpr int kInstances = 24;
    std::vector<std::unique_ptr<Instance>> all;
    std::vector<std::vector<RawSetting>> settings;
    std::vector<std::vector<std::vector<float>>> in, out(kInstances);
    for (int k = 0; k < kInstances; ++k) {
        // Held by pointer because an Instance must stay where it was built: the plugin keeps a
        // pointer to its latency_ member.
        all.push_back(std::make_unique<Instance>(plugin));
        settings.push_back(randomSettings(100 + static_cast<uint32_t>(k)));
        for (const RawSetting& s : settings.back()) {
            const auto& port = model->controls[static_cast<std::size_t>(s.index)];
            all.back()->set(port.symbol, static_cast<float>(lv2::portValueFor(port, s.raw, 44100.0)));
        }
        in.push_back(test::loudSignal(m.inputs, 1024, 200 + static_cast<uint32_t>(k)));
    }
    // Block by block, every instance in turn.
    for (std::size_t at = 0; at < 1024; at += 128) {
        for (int k = 0; k < kInstances; ++k) {
            std::vector<std::vector<float>> piece;
            for (const auto& c : in[static_cast<std::size_t>(k)]) piece.emplace_back(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + 128));
            auto o = all[static_cast<std::size_t>(k)]->render(piece, {128});
            auto& dst = out[static_cast<std::size_t>(k)];
            dst.resize(o.size());
            for (std::size_t c = 0; c < o.size(); ++c) dst[c].insert(dst[c].end(), o[c].begin(), o[c].end());
        }
    }
    for (int k = 0; k < kInstances; ++k) {
        EXPECT_TRUE(test::sameBits(out[static_cast<std::size_t>(k)],
                                   renderVst(m.name, 44100.0, asEdition(settings[static_cast<std::size_t>(k)], 44100.0), in[static_cast<std::size_t>(k)], {128})))
            << "instance " << k;
    }
}

TEST_P(Lv2Twin, BadPortValuesAreClampedIntoTheRange) {
    const Member& m = GetParam();
    const auto in = signalFor(m, 6);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& port : model->controls) {
        // A port's minimum is its value at raw 0, which can be the larger number, so the two ends
        // are sorted first.
        const float lo = static_cast<float>(std::fmin(port.minimum, port.maximum));
        const float hi = static_cast<float>(std::fmax(port.minimum, port.maximum));
        const struct {
            float sent, meant;
        } cases[] = {
            {nan, static_cast<float>(port.defaultValue)}, {-nan, static_cast<float>(port.defaultValue)},
            {-inf, lo}, {lo - 1000.0f, lo}, {std::nextafter(lo, -inf), lo},
            {inf, hi}, {hi + 1e30f, hi}, {std::nextafter(hi, inf), hi},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(m.name + std::string(" ") + port.symbol + " sent " + std::to_string(c.sent));
            Instance bad(plugin), good(plugin);
            bad.set(port.symbol, c.sent);
            good.set(port.symbol, c.meant);
            const auto out = bad.render(in, {256});
            EXPECT_TRUE(test::sameBits(out, good.render(in, {256})));
            for (const auto& ch : out) {
                // Equal outputs could still both be infinite or NaN, so finiteness is checked by
                // itself. ASSERT ends the test at the first bad sample instead of reporting
                // thousands.
                for (float x : ch) ASSERT_TRUE(std::isfinite(x));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Family, Lv2Twin, ::testing::ValuesIn(family()),
                         [](const auto& info) { return std::string(info.param.name); });
// Deriving from Lv2Twin shares the fixture but not its tests, so this suite runs the latency test
// alone.
INSTANTIATE_TEST_SUITE_P(Family, Lv2Delay, ::testing::ValuesIn(delayedMembers()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veskar::lv2test
