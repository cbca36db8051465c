#include "model.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace veskar::lv2 {

namespace {

/** Stand-ins for a display's infinite ends, so that a port range stays finite: "-oo" dB sits at
 *  the floor of 24-bit audio, an "oo" ratio at 100:1. Port values at or beyond them give the
 *  raw value of the end. */
constexpr double kFloorDb = -144.0;
constexpr double kTopRatio = 100.0;

double finiteEnd(const std::string& unit, double v) {
    if (std::isfinite(v)) return v;
    if (unit == "ratio") return v > 0 ? kTopRatio : 1.0;
    return v > 0 ? -kFloorDb : kFloorDb;
}

std::string unitFor(const std::string& label) {
    if (label == "dB") return "db";
    if (label == "ms") return "ms";
    if (label == "Hz") return "hz";
    if (label == "%") return "pc";
    if (label == "Oct") return "oct";
    if (label == ":1") return "ratio";
    return "";
}

std::string symbolFor(const std::string& name) {
    std::string s;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!s.empty() && s.back() != '_') {
            s += '_';
        }
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "p" + s;
    return s;
}

/** A shown value of a numeric port held inside the port's finite range. */
double held(const ControlPort& port, double v) {
    const double lo = std::fmin(port.minimum, port.maximum), hi = std::fmax(port.minimum, port.maximum);
    return std::isnan(v) ? port.defaultValue : std::fmin(std::fmax(v, lo), hi);
}

/** The shown value of a numeric port at a raw value, held inside the port's finite range. */
double heldShown(const ControlPort& port, float raw, double rate) {
    return held(port, port.curve.shown(raw, rate));
}

/** Whether a slider that moves logarithmically over the port's range follows the raw value
 *  more closely than a linear one does (only for ranges above zero): frequencies that grow as
 *  a power of the raw value, widths in octaves. */
bool movesLogarithmically(const ControlPort& p) {
    const double lo = p.minimum, hi = p.maximum;
    if (!(lo > 0.0 && hi > lo)) return false;
    double linear = 0.0, logarithmic = 0.0;
    for (float raw : {0.25f, 0.5f, 0.75f}) {
        const double v = heldShown(p, raw, kDescriptionRate);
        linear += std::fabs((v - lo) / (hi - lo) - raw);
        logarithmic += std::fabs(std::log(v / lo) / std::log(hi / lo) - raw);
    }
    return logarithmic < linear;
}

}  // namespace

Model buildModel(const Edition& edition, const std::string& name, const std::vector<ParamFacts>& params) {
    Model m;
    m.uri = edition.uri;
    m.name = name;
    m.lv2Class = edition.lv2Class;
    m.inputs = edition.inputs;
    m.outputs = edition.outputs;
    m.latency = edition.latency;
    if (!edition.names.empty() && edition.names.size() != params.size()) {
        throw std::logic_error(name + ": one LV2 name per parameter");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamFacts& f = params[i];
        ControlPort p;
        p.param = static_cast<int32_t>(i);
        p.symbol = edition.names.empty() ? symbolFor(f.name) : edition.names[i].symbol;
        p.name = edition.names.empty() ? f.name : edition.names[i].name;
        p.curve = edition.curve(p.param);
        p.defaultRaw = f.defaultRaw;
        if (!p.curve.shown) throw std::logic_error(name + ": no display for " + f.name);
        if (p.curve.enumeration) {
            p.enumeration = true;
            p.minimum = 0;
            p.maximum = static_cast<double>(p.curve.words.size()) - 1;
            for (std::size_t k = 0; k < p.curve.words.size(); ++k) {
                p.scalePoints.emplace_back(p.curve.words[k].text, static_cast<double>(k));
            }
            p.defaultValue = p.curve.shown(f.defaultRaw, kDescriptionRate);
        } else {
            p.unit = unitFor(f.label);
            p.minimum = finiteEnd(p.unit, p.curve.shown(0.0f, kDescriptionRate));
            p.maximum = finiteEnd(p.unit, p.curve.shown(1.0f, kDescriptionRate));
            p.defaultValue = heldShown(p, f.defaultRaw, kDescriptionRate);
            const double initial = p.curve.atConstruction ? p.curve.atConstruction(kDescriptionRate) : std::nan("");
            if (!std::isnan(initial)) p.defaultValue = held(p, initial);
            p.logarithmic = p.minimum > 0.0 && p.maximum > p.minimum &&
                            (p.curve.logarithmic || (p.curve.shapeUnknown && movesLogarithmically(p)));
            auto point = [&p](const std::string& label, double value) {
                for (const auto& sp : p.scalePoints) {
                    if (sp.first == label) return;
                }
                p.scalePoints.emplace_back(label, value);
            };
            for (const Word& w : p.curve.words) point(w.text, heldShown(p, w.raw, kDescriptionRate));
            // Words the display shows at the ends or the default without the table listing them
            // (they move with the rate, as "PEAK" below a window of two samples does), and a
            // display that runs to "-oo" or "oo" at an end, at the port's finite end.
            for (float raw : {0.0f, 1.0f, f.defaultRaw}) {
                const char* word = p.curve.wordAt ? p.curve.wordAt(raw, kDescriptionRate) : nullptr;
                const double v = p.curve.shown(raw, kDescriptionRate);
                if (word != nullptr) {
                    point(word, heldShown(p, raw, kDescriptionRate));
                } else if (std::isinf(v)) {
                    point(v < 0 ? "-oo" : "oo", heldShown(p, raw, kDescriptionRate));
                }
            }
        }
        for (const ControlPort& q : m.controls) {
            if (q.symbol == p.symbol) throw std::logic_error(name + ": two ports named " + p.symbol);
        }
        for (const auto* audio : {&m.inputs, &m.outputs}) {
            for (const AudioPort& q : *audio) {
                if (q.symbol == p.symbol) throw std::logic_error(name + ": two ports named " + p.symbol);
            }
        }
        m.controls.push_back(std::move(p));
    }
    return m;
}

float clampToPort(const ControlPort& port, float value) noexcept {
    if (std::isnan(value)) return static_cast<float>(port.defaultValue);
    const float lo = static_cast<float>(std::fmin(port.minimum, port.maximum));
    const float hi = static_cast<float>(std::fmax(port.minimum, port.maximum));
    return value < lo ? lo : (value > hi ? hi : value);
}

double portValueFor(const ControlPort& port, float raw, double rate) noexcept {
    if (port.enumeration) return port.curve.shown(raw, rate);
    return heldShown(port, raw, rate);
}

float rawFor(const ControlPort& port, float value, double rate) noexcept {
    if (port.enumeration) {
        const long k = std::lround(value);
        const long last = static_cast<long>(port.curve.words.size()) - 1;
        return port.curve.words[static_cast<std::size_t>(k < 0 ? 0 : (k > last ? last : k))].raw;
    }
    // The default as a new instance shows it is the default raw value.
    if (value == static_cast<float>(port.defaultValue)) return port.defaultRaw;
    // The ends next: a display that stays put near an end (a capped threshold, an "oo") gives
    // the end's raw value, where the switch-like words sit.
    const double v = value;
    if (heldShown(port, 0.0f, rate) == v) return 0.0f;
    if (heldShown(port, 1.0f, rate) == v) return 1.0f;
    // Bisection over the ordered float values in [0, 1]: the smallest raw value whose shown
    // value is not on the low side of v, then whichever neighbour is nearer.
    const bool rising = heldShown(port, 1.0f, rate) >= heldShown(port, 0.0f, rate);
    auto below = [&](uint32_t bits) {
        const double s = heldShown(port, std::bit_cast<float>(bits), rate);
        return rising ? s < v : s > v;
    };
    uint32_t lo = 0, hi = std::bit_cast<uint32_t>(1.0f);
    if (!below(lo)) return 0.0f;
    if (below(hi)) return 1.0f;
    while (hi - lo > 1) {  // below(lo) and !below(hi)
        const uint32_t mid = lo + (hi - lo) / 2;
        (below(mid) ? lo : hi) = mid;
    }
    const float a = std::bit_cast<float>(lo), b = std::bit_cast<float>(hi);
    const double da = std::fabs(heldShown(port, a, rate) - v), db = std::fabs(heldShown(port, b, rate) - v);
    return da < db ? a : b;
}

}  // namespace veskar::lv2
