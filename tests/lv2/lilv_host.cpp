/*
 * Drives LV2 plugins through lilv as a host would, and renders their VST 2 twins for comparison. A
 * single lilv world, made on first use and kept until exit, backs the plugin lookups and the
 * cached URI nodes. An Instance wires its control and latency ports once on construction, then
 * connects the audio ports again for each block it runs. Control values travel through shared
 * memory: set writes into the instance's own storage, and the plugin reads it on the next run.
 */
#include "lilv_host.h"

#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "../support/harness.h"

namespace veskar::lv2test {

const std::vector<Member>& family() {
    // Field order is name, URI, class, inputs, outputs, side-chains, latency: the entry with 4, 2,
    // 2 has two main inputs, two side-chain inputs and two outputs.
    static const std::vector<Member> members = {
        {"Brenmar", "urn:veskar:lv2:brenmar", LV2_CORE__LimiterPlugin, 2, 2, 0, true},
        {"Kestrin", "urn:veskar:lv2:kestrin", LV2_CORE__LimiterPlugin, 2, 2, 0, false},
        {"Lunder", "urn:veskar:lv2:lunder", LV2_CORE__MixerPlugin, 2, 2, 0, false},
        {"Morvaine", "urn:veskar:lv2:morvaine", LV2_CORE__CompressorPlugin, 4, 2, 2, true},
        {"Ombrel", "urn:veskar:lv2:ombrel", LV2_CORE__MixerPlugin, 2, 2, 0, false},
        {"Quillet", "urn:veskar:lv2:quillet", LV2_CORE__ParaEQPlugin, 2, 2, 0, false},
        {"Sorvel", "urn:veskar:lv2:sorvel", LV2_CORE__CompressorPlugin, 2, 2, 0, false},
        {"Tavisk", "urn:veskar:lv2:tavisk", LV2_CORE__LimiterPlugin, 2, 2, 0, false},
    };
    return members;
}

namespace {

/** The world over LV2_PATH and the URI nodes asked for, released at exit. */
struct World {
    World() : world(lilv_world_new()) { lilv_world_load_all(world); }
    ~World() {
        // Nodes belong to the world they were made in, so they are freed first.
        for (auto& [uri, node] : nodes) lilv_node_free(node);
        lilv_world_free(world);
    }
    LilvWorld* world;
    std::map<std::string, LilvNode*> nodes;
};

World& theWorld() {
    static World w;
    return w;
}

}  // namespace

LilvWorld* world() { return theWorld().world; }

// Makes a node on the first request for a URI and hands out the same one afterwards. The cache
// owns it, so callers must not free it.
const LilvNode* uriNode(const std::string& uri) {
    auto& cache = theWorld().nodes;
    auto it = cache.find(uri);
    if (it == cache.end()) it = cache.emplace(uri, lilv_new_uri(world(), uri.c_str())).first;
    return it->second;
}

const LilvPlugin* findPlugin(const std::string& uri) {
    return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), uriNode(uri));
}

std::string binaryPath(const LilvPlugin* plugin) {
    const LilvNode* lib = lilv_plugin_get_library_uri(plugin);
    // lilv_file_uri_parse returns a new string to be released with lilv_free, or null when the URI
    // is not a file URI, which gives an empty path here.
    char* path = lilv_file_uri_parse(lilv_node_as_uri(lib), nullptr);
    std::string s = path ? path : "";
    lilv_free(path);
    return s;
}

const lv2::Model& modelOf(const LilvPlugin* plugin) {
    const std::string path = binaryPath(plugin);
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept open: the model lives in it
    if (lib == nullptr) throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib, "lv2_descriptor"));
    const void* ext = entry(0)->extension_data(lv2::kModelExtension);
    if (ext == nullptr) throw std::runtime_error(path + ": no port model");
    // The extension data points at a function pointer, so it is read through once and the result
    // is called.
    return (*static_cast<const lv2::ModelFn*>(ext))();
}

Instance::Instance(const LilvPlugin* plugin, double rate, ControlLayout layout, std::vector<uint32_t> unconnected)
    : plugin_(plugin), unconnected_(std::move(unconnected)) {
    instance_ = lilv_plugin_instantiate(plugin, rate, nullptr);
    if (instance_ == nullptr) throw std::runtime_error("instantiate failed");
    const uint32_t n = lilv_plugin_get_num_ports(plugin);
    constexpr std::size_t kSpacing = 3;  // Scattered: two floats of room between values
    // Gets its final size before any port is connected: the plugin keeps pointers into it, and a
    // later resize could leave them dangling.
    controls_.assign(layout == ControlLayout::Scattered ? n * kSpacing : n, 0.0f);
    slot_.resize(n);
    // Scattered with 10 ports has 30 places: port 0 goes to 9 * 3 + 1 = 28 and port 9 to 1.
    for (uint32_t i = 0; i < n; ++i) slot_[i] = layout == ControlLayout::Scattered ? (n - 1 - i) * kSpacing + 1 : i;
    std::vector<float> defaults(n);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    const LilvNode* audio = uriNode(LV2_CORE__AudioPort);
    const LilvNode* input = uriNode(LV2_CORE__InputPort);
    for (uint32_t i = 0; i < n; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (lilv_port_is_a(plugin, port, audio)) {
            (lilv_port_is_a(plugin, port, input) ? audioIn_ : audioOut_).push_back(i);
        } else if (lilv_port_is_a(plugin, port, input)) {
            controls_[slot_[i]] = defaults[i];
            if (layout != ControlLayout::Unconnected) lilv_instance_connect_port(instance_, i, &controls_[slot_[i]]);
        } else {
            lilv_instance_connect_port(instance_, i, &latency_);
        }
    }
    lilv_instance_activate(instance_);
}

Instance::~Instance() {
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
}

void Instance::set(const std::string& symbol, float value) {
    LilvNode* s = lilv_new_string(world(), symbol.c_str());
    const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin_, s);
    lilv_node_free(s);
    if (port == nullptr) throw std::runtime_error("no port " + symbol);
    // Changes memory the plugin already points at, so no reconnection is needed. With Unconnected
    // the plugin has no pointer to it and the value has no effect.
    controls_[slot_[lilv_port_get_index(plugin_, port)]] = value;
}

std::vector<std::vector<float>> Instance::render(const std::vector<std::vector<float>>& inputs,
                                                 const std::vector<std::size_t>& blockSizes, bool inPlace,
                                                 const std::function<void(const std::function<void()>&)>& around) {
    const std::size_t frames = inputs.empty() ? 0 : inputs[0].size();
    std::vector<std::vector<float>> in(audioIn_.size(), std::vector<float>(frames, 0.0f));
    for (std::size_t c = 0; c < in.size() && c < inputs.size(); ++c) in[c] = inputs[c];
    std::vector<std::vector<float>> out(audioOut_.size(), std::vector<float>(frames, 0.0f));
    std::size_t done = 0, k = 0;
    while (done < frames) {
        // Sizes repeat in turn and the last block is cut to what is left, so 3000 frames by {512,
        // 333} end in a block of 465. blockSizes needs at least one size above zero, or the loop
        // has nothing to advance by.
        const std::size_t n = std::min(blockSizes[k++ % blockSizes.size()], frames - done);
        auto connected = [&](uint32_t port) {
            return std::find(unconnected_.begin(), unconnected_.end(), port) == unconnected_.end();
        };
        for (std::size_t c = 0; c < in.size(); ++c) {
            // The input goes into the output buffer one block at a time, just before the run that
            // overwrites it.
            if (inPlace && c < out.size()) std::copy_n(in[c].data() + done, n, out[c].data() + done);
            if (!connected(audioIn_[c])) continue;
            lilv_instance_connect_port(instance_, audioIn_[c], (inPlace && c < out.size() ? out[c].data() : in[c].data()) + done);
        }
        for (std::size_t c = 0; c < out.size(); ++c) {
            if (connected(audioOut_[c])) lilv_instance_connect_port(instance_, audioOut_[c], out[c].data() + done);
        }
        if (around) {
            // around must call the function it is given exactly once. done moves on regardless, so
            // a block that was not run would keep its initial content.
            around([&] { lilv_instance_run(instance_, static_cast<uint32_t>(n)); });
        } else {
            lilv_instance_run(instance_, static_cast<uint32_t>(n));
        }
        done += n;
    }
    return out;
}

std::vector<std::vector<float>> renderVst(const std::string& name, double rate,
                                          const std::vector<RawSetting>& settings,
                                          const std::vector<std::vector<float>>& inputs,
                                          const std::vector<std::size_t>& blockSizes, int32_t* delay) {
    host::HostSettings hs;
    hs.sampleRate = static_cast<float>(rate);
    auto plugin = test::loadPlugin(name, hs);
    plugin->resume();
    for (const RawSetting& s : settings) plugin->setParameter(s.index, s.raw);
    auto out = test::renderEffect(plugin->effect(), inputs, blockSizes);
    if (delay) *delay = plugin->initialDelay();
    return out;
}

}  // namespace veskar::lv2test
