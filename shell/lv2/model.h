// The LV2 face of one plug-in: its audio and control ports, derived from the plug-in's own
// parameter table and identity, and the map from a control port's value back to the raw value
// the VST 2 edition works with. The adapter and the Turtle writer both read this one model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veskar::lv2 {

/** A word a switch-like parameter shows, and the raw value that selects it. */
struct Word {
    const char* text;
    float raw;
};

/**
 * What the LV2 layer reads of one parameter. For a number: what its display shows for a raw
 * value (monotonic over 0..1; ±infinity where the display shows "oo" or "-oo"), and the words it
 * shows instead of a number at some raw values. For a switch-like parameter (an enumeration):
 * the index of the word the display shows, and the words with the raw value of each.
 */
struct Curve {
    std::function<double(float raw, double rate)> shown;
    std::function<const char*(float raw, double rate)> wordAt;
    /** What a new instance shows: its working values need not be those of the default raw
     *  value (a 200 ms release is not quite 2.5 × 0.43088692³ s). */
    std::function<double(double rate)> atConstruction;  // the word shown there, or null
    std::vector<Word> words;
    bool enumeration = false;
    bool logarithmic = false;  // even steps of the raw value are even ratios of the number
    bool shapeUnknown = false;  // a power law or a table: the port decides how a slider moves
};

/** Facts an LV2 host needs that a VST 2 host does not: the plug-in's URI and class, its audio
 *  port names, and symbols and names for parameters whose VST 2 names are not unique. */
struct AudioPort {
    const char* symbol;
    const char* name;
    bool sideChain = false;
};
struct PortName {
    const char* symbol;
    const char* name;
};
struct Edition {
    const char* uri;
    const char* lv2Class;             // e.g. "lv2:CompressorPlugin"
    std::vector<AudioPort> inputs;
    std::vector<AudioPort> outputs;
    std::vector<PortName> names = {};  // empty: symbols are made from the VST 2 names
    bool latency = false;             // a latency output port after the controls
    /** Parameters whose buffers grow in setParameter, each with the raw value that grows them
     *  to their full size: grown on activation, so that run never allocates. */
    std::vector<std::pair<int32_t, float>> growing = {};
    Curve (*curve)(int32_t index) = nullptr;  // the parameter table's display facts
};

/** One control input port as the host sees it. */
struct ControlPort {
    int32_t param = 0;
    std::string symbol;
    std::string name;
    std::string unit;  // an LV2 units term ("db"), "ratio", or empty
    double minimum = 0, maximum = 1, defaultValue = 0;
    float defaultRaw = 0;
    bool enumeration = false;
    bool logarithmic = false;
    std::vector<std::pair<std::string, double>> scalePoints;  // label, port value
    Curve curve;
};

/** The whole port list: audio inputs, audio outputs, controls, then the latency output. */
struct Model {
    std::string uri, name, lv2Class;
    std::vector<AudioPort> inputs, outputs;
    std::vector<ControlPort> controls;
    bool latency = false;

    uint32_t firstControl() const { return static_cast<uint32_t>(inputs.size() + outputs.size()); }
    uint32_t latencyPort() const { return firstControl() + static_cast<uint32_t>(controls.size()); }
    uint32_t numPorts() const { return latencyPort() + (latency ? 1u : 0u); }
};

/** What the VST 2 edition reports of a parameter: name, unit label, value after construction. */
struct ParamFacts {
    std::string name, label;
    float defaultRaw = 0;
};

/** The ports of a plug-in from its LV2 facts and its parameters; throws on a clash of symbols. */
Model buildModel(const Edition& edition, const std::string& name, const std::vector<ParamFacts>& params);

/** The rate the Turtle's ranges are worked out at: the VST 2 edition's rate at construction. */
inline constexpr double kDescriptionRate = 44100.0;

/** The raw value whose shown value is nearest to a port value already clamped into the port's
 *  range; exact wherever the display tells raw values apart. Real-time safe. */
float rawFor(const ControlPort& port, float value, double rate) noexcept;

/** A port value clamped into the port's range; NaN becomes the default. Real-time safe. */
float clampToPort(const ControlPort& port, float value) noexcept;

/** The port value the VST 2 edition's display gives for a raw value at a rate. */
double portValueFor(const ControlPort& port, float raw, double rate) noexcept;

/** The private extension through which the Turtle writer reads a binary's model. */
inline constexpr const char* kModelExtension = "urn:veskar:lv2:model";
using ModelFn = const Model& (*)();

}  // namespace veskar::lv2
