/*
 * Learns how a plug-in parameter's raw range from 0 to 1 maps to the text it displays, and finds
 * raw values for a wanted word or number. The constructor sets the parameter to each grid point,
 * parses the display and sorts the results into runs of equal words and numeric stretches that do
 * not change direction; bisection then sharpens the edges of the runs. word looks up the stored
 * runs, while nearest probes the plug-in again through at. Probing changes the live parameter: the
 * constructor restores it, but after nearest it keeps the last value tried, so callers must set
 * the value they want.
 */
#include "display_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "chain.h"

namespace veskar::cli {
namespace {

// A power of two, so each k / kGrid is exact in float. A word or a turn that fits between two
// neighbouring points goes unnoticed.
constexpr int kGrid = 1024;  // raw steps of the scan; 0.5 and 1 are on it

// Makes spellings comparable: "k Hz" becomes "khz" and "µs" becomes "us". The micro sign takes two
// bytes in UTF-8, hence the extra step of the index.
std::string normalUnit(const std::string& unit) {
    std::string out;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const auto c = static_cast<unsigned char>(unit[i]);
        if (std::isspace(c)) continue;
        if (c == 0xC2 && i + 1 < unit.size() && static_cast<unsigned char>(unit[i + 1]) == 0xB5) {  // µ
            out += 'u';
            ++i;
            continue;
        }
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/** The typographic minus sign as ASCII, so that "−20 dB" reads as "-20 dB". */
std::string plainMinus(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "\xE2\x88\x92") == 0) {
            out += '-';
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Units convert only within the same family; `scale` is the factor to the family's base, seconds
// or hertz.
struct UnitScale {
    const char* unit;
    int family;
    double scale;
};
constexpr UnitScale kScales[] = {{"s", 1, 1.0}, {"ms", 1, 1e-3}, {"us", 1, 1e-6}, {"hz", 2, 1.0}, {"khz", 2, 1e3}};

// Expects a unit already passed through normalUnit. Units outside the table, such as "db", give
// null and can then only match by name.
const UnitScale* scaleOf(const std::string& normal) {
    for (const auto& s : kScales) {
        if (normal == s.unit) return &s;
    }
    return nullptr;
}

/** A number at the start of text; the rest after it. */
bool leadingNumber(const std::string& text, double& value, std::string& rest, int* decimals = nullptr) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    // Only plain decimal numbers: no "inf", "nan" or hexadecimal forms.
    std::size_t i = 0;
    // Leading spaces are not skipped here, so callers trim first.
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) return false;
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) return false;
    char* end = nullptr;
    value = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(value)) return false;
    if (decimals != nullptr) {
        *decimals = 0;
        const char* dot = std::find(begin, static_cast<const char*>(end), '.');
        if (dot != end) {
            const char* d = dot + 1;
            while (d < end && std::isdigit(static_cast<unsigned char>(*d))) ++d;
            *decimals = static_cast<int>(d - dot - 1);
        }
    }
    // `value` may have been written even when the function returns false; `rest` is set only on
    // success.
    rest = trimmed(std::string(end));
    return true;
}

/** Between a raw value where `holds` is true and one where it is false: the last where it holds. */
template <typename Pred>
float edgeOf(float inside, float outside, Pred holds) {
    // Bisects until no float lies between the two, so the result is exact to one float step.
    // `inside` may be the larger one, which lets the same code find left and right edges. With
    // several changes in between, it finds just one of them.
    for (;;) {
        const float mid = inside + (outside - inside) * 0.5f;
        if (mid == inside || mid == outside) return inside;
        if (holds(mid)) {
            inside = mid;
        } else {
            outside = mid;
        }
    }
}

}  // namespace

// "−20.0 dB" gives value -20, one decimal and unit "dB", while `text` keeps the original minus
// sign. Without a leading number only `text` is filled in.
Shown parseShown(const std::string& display) {
    Shown s;
    s.text = trimmed(display);
    std::string rest;
    double v = 0.0;
    int decimals = 0;
    if (leadingNumber(plainMinus(s.text), v, rest, &decimals)) {
        s.numeric = true;
        s.value = v;
        s.decimals = decimals;
        s.unit = rest;
    }
    return s;
}

std::string numberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    std::string s = text;
    // A negative zero would otherwise print with its sign.
    return s == "-0" ? "0" : s;
}

// An empty result means there is no number or no unit after it; an unsuitable unit instead returns
// a UnitValue with `error` set. Equal names are compared first, so units outside the table work
// too. "250 ms" wanted in "s" gives 250 × 0.001 / 1 = 0.25.
std::optional<UnitValue> valueInUnit(const std::string& text, const std::string& unit) {
    double v = 0.0;
    std::string rest;
    if (!leadingNumber(trimmed(plainMinus(text)), v, rest) || rest.empty()) return std::nullopt;
    UnitValue out;
    const std::string given = normalUnit(rest), wanted = normalUnit(unit);
    if (given == wanted) {
        out.value = v;
        return out;
    }
    const UnitScale* a = scaleOf(given);
    const UnitScale* b = scaleOf(wanted);
    if (a != nullptr && b != nullptr && a->family == b->family) {
        out.value = v * a->scale / b->scale;
        return out;
    }
    out.error = wanted.empty() ? "shows no unit" : "shows " + unit + ", not " + rest;
    return out;
}

DisplayMap::DisplayMap(const host::Plugin& plugin, int32_t index) : plugin_(plugin), index_(index) {
    // Read before the scan, which overwrites the parameter, and put back at the end.
    const float saved = plugin.getParameter(index);
    label_ = trimmed(plugin.paramLabel(index));
    std::vector<float> raw(kGrid + 1);
    std::vector<Shown> shown(kGrid + 1);
    for (int k = 0; k <= kGrid; ++k) {
        raw[static_cast<std::size_t>(k)] = static_cast<float>(k) / kGrid;
        shown[static_cast<std::size_t>(k)] = at(raw[static_cast<std::size_t>(k)]);
    }
    // The plug-in's label takes precedence; otherwise the first numeric display that carries a
    // unit supplies it.
    unit_ = label_;
    if (unit_.empty()) {
        for (const Shown& s : shown) {
            if (s.numeric && !s.unit.empty()) {
                unit_ = s.unit;
                break;
            }
        }
    }
    const auto isNumeric = [this](float x) { return at(x).numeric; };

    const std::size_t last = shown.size() - 1;
    // Each pass handles one run i to j: neighbouring numeric points whatever their values, or
    // neighbouring points with the same word.
    for (std::size_t i = 0; i <= last;) {
        std::size_t j = i;
        const bool numeric = shown[i].numeric;
        while (j < last && shown[j + 1].numeric == numeric && (numeric || shown[j + 1].text == shown[i].text)) ++j;
        if (!numeric) {
            const std::string text = shown[i].text;
            const auto same = [this, &text](float x) { return at(x).text == text; };
            WordRun run;
            run.word = text;
            run.from = i == 0 ? 0.0f : edgeOf(raw[i], raw[i - 1], same);
            run.to = j == last ? 1.0f : edgeOf(raw[j], raw[j + 1], same);
            // A run touching an end selects exactly 0 or 1; others select their middle, away from
            // both edges: 0.25 to 0.5 gives 0.375.
            run.select = run.from == 0.0f ? 0.0f : run.to == 1.0f ? 1.0f : run.from + (run.to - run.from) * 0.5f;
            words_.push_back(run);
        } else {
            // Split into stretches that only rise or only fall; a turning point belongs to both.
            std::size_t start = i;
            int direction = 0;
            const auto close = [&](std::size_t a, std::size_t b) {
                Stretch st;
                st.from = raw[a];
                st.to = raw[b];
                // Only the outer ends of the numeric run border on words and get sharpened;
                // turning points stay on the grid.
                if (a == i && i > 0) st.from = edgeOf(raw[a], raw[a - 1], isNumeric);
                if (b == j && j < last) st.to = edgeOf(raw[b], raw[b + 1], isNumeric);
                st.first = at(st.from).value;
                st.last = at(st.to).value;
                for (std::size_t k = a; k <= b; ++k) st.decimals = std::max(st.decimals, shown[k].decimals);
                stretches_.push_back(st);
            };
            for (std::size_t k = i + 1; k <= j; ++k) {
                const double d = shown[k].value - shown[k - 1].value;
                const int s = d > 0 ? 1 : d < 0 ? -1 : 0;
                // Equal neighbours do not end a stretch. For 0, 5, 5, 3 the turn shows at the last
                // point: the first stretch covers 0, 5, 5 and the second starts at the second 5.
                if (s == 0) continue;
                if (direction == 0) {
                    direction = s;
                } else if (s != direction) {
                    close(start, k - 1);
                    start = k - 1;
                    direction = s;
                }
            }
            // Closes the last stretch, and also a run of one point or of constant value, where no
            // direction was ever set.
            close(start, j);
        }
        i = j + 1;
    }
    plugin.setParameter(index, saved);
}

// Const for the map but not for the plug-in, whose parameter stays at x.
Shown DisplayMap::at(float x) const {
    plugin_.setParameter(index_, x);
    return parseShown(plugin_.paramDisplay(index_));
}

// Ignores case and accepts the label after the word: with label "dB", both "off" and "Off dB" find
// "Off". The first matching run wins.
std::optional<float> DisplayMap::word(const std::string& text) const {
    const std::string want = lower(trimmed(text));
    for (const WordRun& w : words_) {
        if (lower(w.word) == want || (!label_.empty() && lower(w.word + " " + label_) == want)) return w.select;
    }
    return std::nullopt;
}

float DisplayMap::firstAtLeast(float lo, float hi, double target, double sign) const {
    // The display rises with sign × raw over [lo, hi]; the first raw value showing target or more.
    const auto reached = [&](float x) {
        const Shown s = at(x);
        // The sign turns a falling display into a rising one, so one comparison serves both. A
        // display without a number counts as reached.
        return !s.numeric || sign * s.value >= sign * target;
    };
    if (reached(lo)) return lo;
    // Returns hi even if the target is never reached, so callers must check what it shows.
    return edgeOf(hi, lo, reached);
}

std::optional<DisplayMap::Nearest> DisplayMap::nearest(double value) const {
    std::optional<Nearest> best;
    for (const Stretch& st : stretches_) {
        const double sign = st.last >= st.first ? 1.0 : -1.0;
        const double lo = std::min(st.first, st.last), hi = std::max(st.first, st.last);
        // The number shown nearest the target on this stretch.
        double shown = 0.0;
        if (value <= lo) {
            shown = lo;
        } else if (value >= hi) {
            shown = hi;
        } else {
            // x1 is the first raw value at or past the target and x0 the float just before it. If
            // the display jumps from 10 to 20 and 14 is wanted, 10 wins with distance 4 against 6;
            // a tie also goes to x0.
            const float x1 = firstAtLeast(st.from, st.to, value, sign);
            shown = at(x1).value;
            const float x0 = std::nextafter(x1, st.from);
            if (x1 != st.from) {
                const double below = at(x0).value;
                if (std::fabs(below - value) <= std::fabs(shown - value)) shown = below;
            }
        }
        // The middle of the raw values that show that number.
        const float p = firstAtLeast(st.from, st.to, shown, sign);
        float q = st.to;
        // Looks for the first raw value showing the next number after `shown`, in the stretch's
        // direction. If there is none, q stays at the end of the stretch.
        const float beyond = firstAtLeast(st.from, st.to, std::nextafter(shown, sign * HUGE_VAL), sign);
        const Shown atBeyond = at(beyond);
        if (atBeyond.numeric && atBeyond.value != shown) q = std::nextafter(beyond, st.from);
        const float raw = q > p ? p + (q - p) * 0.5f : p;
        const Shown chosen = at(raw);
        Nearest n;
        n.raw = raw;
        n.shown = chosen.value;
        n.distance = std::fabs(chosen.value - value);
        // Half a unit of the last displayed decimal: one decimal gives 0.05.
        n.resolution = 0.5 * std::pow(10.0, -chosen.decimals);
        // Strictly smaller, so the earlier stretch wins a tie. With no stretches the result stays
        // empty.
        if (!best || n.distance < best->distance) best = n;
    }
    return best;
}

// The ends suffice because a stretch never turns inside. With no stretches this returns plus
// infinity, and highest minus infinity.
double DisplayMap::lowest() const {
    double v = HUGE_VAL;
    for (const Stretch& st : stretches_) v = std::min({v, st.first, st.last});
    return v;
}

double DisplayMap::highest() const {
    double v = -HUGE_VAL;
    for (const Stretch& st : stretches_) v = std::max({v, st.first, st.last});
    return v;
}

}  // namespace veskar::cli
