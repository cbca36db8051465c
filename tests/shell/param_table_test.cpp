// Each plug-in's parameter table against its built .so: the names, labels, defaults and
// read-backs a host sees, the display of any raw value as previewRaw tells it, and the raw
// values the table gives for each display word. Tools that show parameters in their own units
// read the table instead of asking an instance, so it must say what the binary does.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../plugins/brenmar/brenmar.h"
#include "../../plugins/kestrin/kestrin_dsp.h"
#include "../../plugins/morvaine/morvaine.h"
#include "../../plugins/ombrel/ombrel.h"
#include "../../plugins/quillet/quillet.h"
#include "../../plugins/sorvel/sorvel_dsp.h"
#include "../../plugins/tavisk/tavisk_dsp.h"
#include "harness.h"

namespace {

using veskar::RawWord;
using veskar::Shown;

constexpr float kInf = std::numeric_limits<float>::infinity();

/** One row seen without its plug-in's working-value type. */
struct Row {
    std::string name, label;
    float defaultRaw;
    std::vector<RawWord> words;
    std::function<std::string(float raw, double rate)> preview;  // the text previewRaw gives
    std::function<float()> readBackAtStart;                       // getParameter of a new instance
};

struct Table {
    std::string plugin;
    std::vector<Row> rows;
};

std::string text(veskar::Format format, const Shown& shown, double rate) {
    char buffer[64] = "(untouched)";
    veskar::writeShown(format, shown, static_cast<float>(rate), buffer);
    return buffer;
}

template <class P>
Table tableOf(const std::string& plugin) {
    Table t{plugin, {}};
    for (std::size_t i = 0; i < P::table.size(); ++i) {
        const auto& row = P::table[i];
        const auto index = static_cast<int32_t>(i);
        t.rows.push_back({row.name, row.label, row.defaultRaw, {row.words.begin(), row.words.end()},
                          [index, format = row.format](float raw, double rate) {
                              return text(format, veskar::previewRaw<P>(index, raw, rate), rate);
                          },
                          [&row] { return row.readBack(P::initial(44100.0)); }});
    }
    return t;
}

std::vector<Table> tables() {
    return {tableOf<veskar::morvaine::Morvaine>("Morvaine"), tableOf<veskar::sorvel::Sorvel>("Sorvel"),
            tableOf<veskar::quillet::Quillet>("Quillet"),    tableOf<veskar::brenmar::Brenmar>("Brenmar"),
            tableOf<veskar::tavisk::Tavisk>("Tavisk"),       tableOf<veskar::kestrin::Kestrin>("Kestrin"),
            tableOf<veskar::ombrel::Ombrel>("Ombrel")};
}

std::string displayOf(const veskar::host::Plugin& p, int32_t index) {
    char buffer[64] = "(untouched)";
    p.dispatch(vst::effGetParamDisplay, index, 0, buffer);
    return buffer;
}

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

TEST(ParamTable, NamesLabelsDefaultsAndReadBacksAreWhatTheBinaryReports) {
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.plugin);
        auto p = veskar::test::loadPlugin(t.plugin);
        ASSERT_EQ(p->numParams(), static_cast<int32_t>(t.rows.size()));
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const Row& row = t.rows[i];
            const auto index = static_cast<int32_t>(i);
            SCOPED_TRACE(row.name);
            EXPECT_EQ(p->paramName(index), row.name);
            EXPECT_EQ(p->paramLabel(index), row.label);
            EXPECT_TRUE(sameBits(p->getParameter(index), row.readBackAtStart()));
            // A host that restores the defaults reads back what a new instance answers, within
            // the rounding of a derived read-back (a width stored in octaves).
            EXPECT_NEAR(p->getParameter(index), row.defaultRaw, 1e-7f);
        }
    }
}

/** Raw values that exercise every row: in range, at its ends and words, and hostile. */
std::vector<float> rawValues(const Row& row, std::mt19937& rng) {
    std::vector<float> v = {0.0f, 1.0f, 0.5f, row.defaultRaw, -0.0f, 1e-6f, 0.999999f, -0.25f, 1.5f, kInf,
                            std::numeric_limits<float>::quiet_NaN()};
    for (const RawWord& w : row.words) {
        v.push_back(w.rawLow);
        v.push_back(std::nextafter(w.rawLow, -kInf));
        v.push_back(w.rawHigh);
        v.push_back(std::nextafter(w.rawHigh, -kInf));
    }
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int k = 0; k < 40; ++k) v.push_back(u(rng));
    return v;
}

TEST(ParamTable, PreviewOfAnyRawValueIsTheBinarysDisplay) {
    std::mt19937 rng(12);
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.plugin);
        for (float rate : {44100.0f, 96000.0f, 22050.0f}) {
            SCOPED_TRACE(rate);
            auto p = veskar::test::loadPlugin(t.plugin, {rate, 512});
            for (std::size_t i = 0; i < t.rows.size(); ++i) {
                const Row& row = t.rows[i];
                for (float raw : rawValues(row, rng)) {
                    p->setParameter(static_cast<int32_t>(i), raw);
                    EXPECT_EQ(displayOf(*p, static_cast<int32_t>(i)), row.preview(raw, rate))
                        << row.name << " at raw " << raw;
                }
            }
        }
    }
}

TEST(ParamTable, EachWordIsShownExactlyAtItsRawValues) {
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.plugin);
        auto p = veskar::test::loadPlugin(t.plugin);
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const Row& row = t.rows[i];
            const auto index = static_cast<int32_t>(i);
            for (const RawWord& w : row.words) {
                SCOPED_TRACE(row.name + " " + w.word);
                std::vector<float> inside = {w.rawLow};
                std::vector<float> outside = {std::nextafter(w.rawLow, -kInf)};
                if (w.rawHigh != w.rawLow) {
                    inside.push_back(std::nextafter(w.rawHigh, -kInf));
                    if (std::isfinite(w.rawHigh)) inside.push_back(0.5f * (w.rawLow + w.rawHigh));
                    (w.closedHigh ? inside : outside).push_back(w.rawHigh);
                }
                if (w.rawHigh == w.rawLow || w.closedHigh) outside.push_back(std::nextafter(w.rawHigh, kInf));
                for (float raw : inside) {
                    EXPECT_TRUE(w.selects(raw)) << raw;
                    p->setParameter(index, raw);
                    EXPECT_EQ(displayOf(*p, index), w.word) << "at raw " << raw;
                }
                for (float raw : outside) {
                    if (std::isinf(raw) && (raw == w.rawLow || raw == w.rawHigh)) continue;  // no float beyond
                    EXPECT_FALSE(w.selects(raw)) << raw;
                    p->setParameter(index, raw);
                    EXPECT_NE(displayOf(*p, index), w.word) << "at raw " << raw;
                }
            }
        }
    }
}

}  // namespace
