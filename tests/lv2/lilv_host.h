// Test support for the LV2 edition: the bundle loaded through lilv (from LV2_PATH), instances
// driven block by block, the VST 2 twin beside it, and what each member must show a host.
#pragma once

#include <lilv/lilv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "model.h"

namespace veskar::lv2test {

/** What one member of the family must look like to an LV2 host. */
struct Member {
    const char* name;      // VST 2 library name and LV2 doap:name
    const char* uri;
    const char* lv2Class;  // URI of the plug-in class
    int inputs, outputs;   // audio ports
    int sideChains;        // how many of the inputs (the last ones) are side-chain inputs
    bool latency;          // has a latency output port
};
const std::vector<Member>& family();
inline void PrintTo(const Member& m, std::ostream* os) { *os << m.name; }

/** The lilv world over LV2_PATH, loaded once. */
LilvWorld* world();
/** The plug-in with this URI, or null when LV2_PATH does not hold it. */
const LilvPlugin* findPlugin(const std::string& uri);
/** A URI node owned by the world's cache (freed at exit). */
const LilvNode* uriNode(const std::string& uri);
/** The path of the plug-in's binary. */
std::string binaryPath(const LilvPlugin* plugin);
/** The port model the binary itself holds (for turning raw values into port values). */
const lv2::Model& modelOf(const LilvPlugin* plugin);

/** Where a host keeps its control values: side by side in port order (Row), each somewhere
 *  of its own (Scattered: in reverse order with room between them), or nowhere (Unconnected:
 *  the control ports are never connected). */
enum class ControlLayout { Row, Scattered, Unconnected };

/** One instance through lilv, all ports connected to buffers it owns (the audio ports in
 *  `unconnected`, counted from the first input, excepted). */
class Instance {
public:
    explicit Instance(const LilvPlugin* plugin, double rate = 44100.0, ControlLayout layout = ControlLayout::Row,
                      std::vector<uint32_t> unconnected = {});
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    /** Sets a control input port by symbol (the value is read at the next run). */
    void set(const std::string& symbol, float value);
    /** The value of the latency port after the last run. */
    float latency() const { return latency_; }
    /** Runs whole signals through in blocks of the given sizes used in turn; missing inputs are
     *  silent. With inPlace, each output shares its buffer with the input of the same index. */
    std::vector<std::vector<float>> render(const std::vector<std::vector<float>>& inputs,
                                           const std::vector<std::size_t>& blockSizes,
                                           bool inPlace = false,
                                           const std::function<void(const std::function<void()>&)>& around = {});

private:
    const LilvPlugin* plugin_;
    LilvInstance* instance_ = nullptr;
    std::vector<uint32_t> audioIn_, audioOut_;
    std::vector<float> controls_;  // the control values, where the layout puts them
    std::vector<std::size_t> slot_;  // where in controls_ each port's value is, by port
    std::vector<uint32_t> unconnected_;
    float latency_ = -1.0f;
};

/** The values the VST 2 twin gets: raw value by parameter index. */
struct RawSetting {
    int32_t index;
    float raw;
};
/** The VST 2 twin at a rate, set raw by raw, rendered in the same blocks. */
std::vector<std::vector<float>> renderVst(const std::string& name, double rate,
                                          const std::vector<RawSetting>& settings,
                                          const std::vector<std::vector<float>>& inputs,
                                          const std::vector<std::size_t>& blockSizes,
                                          int32_t* delay = nullptr);

}  // namespace veskar::lv2test
