// What an LV2 host sees of each member through lilv: identity, ports, ranges that equal the
// VST 2 twin's displays, and the one exported symbol.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "../support/harness.h"
#include "lilv_host.h"
#include "textformat.h"

namespace veskar::lv2test {
namespace {

// When the plugin is missing, the fatal assertion in SetUp keeps the test body from running with a
// null pointer.
class Lv2Member : public ::testing::TestWithParam<Member> {
protected:
    void SetUp() override {
        plugin = findPlugin(GetParam().uri);
        ASSERT_NE(plugin, nullptr) << GetParam().uri << " is not in LV2_PATH";
    }
    const LilvPlugin* plugin = nullptr;
};

// Copies the node's text and frees the node, so it must be given nodes the caller owns, such as a
// plugin or port name. Symbols and class URIs stay with lilv and are read directly. Null gives an
// empty string.
std::string take(LilvNode* node) {
    std::string s = node ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return s;
}

TEST_P(Lv2Member, ReportsItsIdentity) {
    const Member& m = GetParam();
    EXPECT_EQ(take(lilv_plugin_get_name(plugin)), m.name);
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin))), m.lv2Class);
    EXPECT_EQ(take(lilv_plugin_get_author_name(plugin)), "Veskar");
    EXPECT_TRUE(lilv_plugin_verify(plugin));
    EXPECT_EQ(lilv_plugin_has_latency(plugin), m.latency);
    LilvNodes* features = lilv_plugin_get_required_features(plugin);
    EXPECT_EQ(lilv_nodes_size(features), 0u) << "a host needs no feature to run it";
    lilv_nodes_free(features);
}

// Walks the ports in index order while counting their kinds, so the counts so far tell where a
// control must stand. The totals are then held against both the family table and the loaded twin.
TEST_P(Lv2Member, HasTheAudioPortsOfItsVstTwinAndOneControlPerParameter) {
    const Member& m = GetParam();
    auto vst = test::loadPlugin(m.name);
    const LilvNode* audio = uriNode(LV2_CORE__AudioPort);
    const LilvNode* control = uriNode(LV2_CORE__ControlPort);
    const LilvNode* input = uriNode(LV2_CORE__InputPort);
    const LilvNode* output = uriNode(LV2_CORE__OutputPort);
    const LilvNode* sideChain = uriNode(LV2_CORE_PREFIX "isSideChain");
    int ins = 0, outs = 0, controls = 0, latencies = 0, sideChains = 0;
    std::set<std::string> symbols;
    const uint32_t n = lilv_plugin_get_num_ports(plugin);
    for (uint32_t i = 0; i < n; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        // insert reports false for a symbol already in the set. Duplicates matter because ports
        // are looked up by symbol.
        EXPECT_TRUE(symbols.insert(symbol).second) << "symbol " << symbol << " twice";
        EXPECT_FALSE(take(lilv_port_get_name(plugin, port)).empty());
        if (lilv_port_is_a(plugin, port, audio)) {
            const bool in = lilv_port_is_a(plugin, port, input);
            (in ? ins : outs)++;
            if (lilv_port_has_property(plugin, port, sideChain)) {
                EXPECT_TRUE(in);
                // ins already counts this port. With 4 inputs of which 2 are side-chains the bound
                // is 3, so the third and fourth inputs may carry the property.
                EXPECT_GE(ins, m.inputs - m.sideChains + 1) << symbol << ": only the last inputs are side-chains";
                ++sideChains;
            }
        } else {
            ASSERT_TRUE(lilv_port_is_a(plugin, port, control)) << symbol;
            if (lilv_port_is_a(plugin, port, input)) {
                // With 4 inputs and 2 outputs the first control must be port 6. A latency port
                // ahead of a control would push that control's index past the count, so this also
                // keeps the latency port behind the controls.
                EXPECT_EQ(static_cast<int>(i), ins + outs + controls) << "controls follow the audio ports in parameter order";
                ++controls;
            } else {
                EXPECT_TRUE(lilv_port_is_a(plugin, port, output));
                EXPECT_EQ(lilv_plugin_get_latency_port_index(plugin), i);
                EXPECT_EQ(symbol, "latency");
                ++latencies;
            }
        }
    }
    EXPECT_EQ(ins, vst->numInputs());
    EXPECT_EQ(outs, vst->numOutputs());
    EXPECT_EQ(ins, m.inputs);
    EXPECT_EQ(outs, m.outputs);
    EXPECT_EQ(sideChains, m.sideChains);
    EXPECT_EQ(controls, vst->numParams());
    EXPECT_EQ(latencies, m.latency ? 1 : 0);
}

/** What the VST 2 display shows for a port value: the label of a scale point there, else the
 *  number as the display formats it. */
std::string shownFor(const LilvPlugin* plugin, const LilvPort* port, float value) {
    std::string text;
    LilvScalePoints* points = lilv_port_get_scale_points(plugin, port);
    LILV_FOREACH (scale_points, it, points) {
        const LilvScalePoint* p = lilv_scale_points_get(points, it);
        // Exact float equality: a scale point counts for precisely its own value. The label is
        // copied into text before the points are freed.
        if (lilv_node_as_float(lilv_scale_point_get_value(p)) == value) text = lilv_node_as_string(lilv_scale_point_get_label(p));
    }
    lilv_scale_points_free(points);
    if (text.empty()) {
        char number[kDisplayTextSize + 8] = {};
        float2string(value, number);
        text = number;
    }
    return text;
}

TEST_P(Lv2Member, ControlRangesAreWhatTheVstTwinDisplaysAtRawZeroOneAndDefault) {
    auto vst = test::loadPlugin(GetParam().name);
    // Relies on the controls following the audio ports, so that parameter i is port inputs +
    // outputs + i.
    const uint32_t first = static_cast<uint32_t>(GetParam().inputs + GetParam().outputs);
    for (int32_t i = 0; i < vst->numParams(); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, first + static_cast<uint32_t>(i));
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        ASSERT_TRUE(def && min && max) << vst->paramName(i);
        // The default's raw value and text are read now, since building ends below moves the
        // parameter.
        const float defaultRaw = vst->getParameter(i);
        const std::string atDefault = vst->paramDisplay(i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        // The comma expressions set the parameter and then read its text. A braced list is
        // evaluated from left to right, so each display belongs to the raw value beside it.
        const struct {
            float raw;
            LilvNode* value;
            std::string display;
        } ends[] = {
            {0.0f, min, (vst->setParameter(i, 0.0f), vst->paramDisplay(i))},
            {1.0f, max, (vst->setParameter(i, 1.0f), vst->paramDisplay(i))},
            {defaultRaw, def, atDefault},
        };
        // Put back so that parameters checked later are shown with this one at its default.
        vst->setParameter(i, defaultRaw);
        for (const auto& e : ends) {
            EXPECT_EQ(shownFor(plugin, port, lilv_node_as_float(e.value)), e.display)
                << GetParam().name << " " << symbol << " at raw " << e.raw;
        }
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
    }
}

TEST_P(Lv2Member, EnumerationsAreIntegersWithAScalePointForEveryWord) {
    const LilvNode* enumeration = uriNode(LV2_CORE__enumeration);
    const LilvNode* integer = uriNode(LV2_CORE__integer);
    auto vst = test::loadPlugin(GetParam().name);
    const uint32_t first = static_cast<uint32_t>(GetParam().inputs + GetParam().outputs);
    const lv2::Model& model = modelOf(plugin);
    for (int32_t i = 0; i < vst->numParams(); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, first + static_cast<uint32_t>(i));
        if (!lilv_port_has_property(plugin, port, enumeration)) continue;
        EXPECT_TRUE(lilv_port_has_property(plugin, port, integer));
        const auto& words = model.controls[static_cast<std::size_t>(i)].curve.words;
        for (std::size_t k = 0; k < words.size(); ++k) {
            vst->setParameter(i, words[k].raw);
            // The port value of a word is its position k in the model's list, while the twin is
            // set with the word's raw value. Without a scale point at k, shownFor would return a
            // formatted number instead of the word.
            EXPECT_EQ(shownFor(plugin, port, static_cast<float>(k)), vst->paramDisplay(i)) << vst->paramName(i) << " word " << k;
        }
    }
}

TEST_P(Lv2Member, ExportsOnlyTheDescriptor) {
    const std::string command = std::string(VESKAR_NM) + " -D --defined-only " + binaryPath(plugin);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0, name[400] = {};
        // The columns are value, type and name; the first is skipped, so a usable line yields two
        // fields. The width 399 leaves room for the terminator in name.
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) names.insert(name);
    }
    // A failed nm could print no symbols at all, so its exit status is checked apart from the
    // names.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, std::set<std::string>{"lv2_descriptor"});
}

INSTANTIATE_TEST_SUITE_P(Family, Lv2Member, ::testing::ValuesIn(family()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lv2Bundle, HoldsTheWholeFamilyAndNothingElse) {
    std::set<std::string> ours, expected;
    const LilvPlugins* all = lilv_world_get_all_plugins(world());
    LILV_FOREACH (plugins, it, all) {
        const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(lilv_plugins_get(all, it)));
        // rfind from position 0 is a starts-with test; plugins with other URIs on LV2_PATH are
        // passed over.
        if (uri.rfind("urn:veskar:", 0) == 0) ours.insert(uri);
    }
    for (const Member& m : family()) expected.insert(m.uri);
    EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace veskar::lv2test
