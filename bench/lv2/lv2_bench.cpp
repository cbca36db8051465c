// veskar_lv2_bench: the LV2 edition through lilv beside its VST 2 twin (the cases of the VST 2
// benchmark, same settings, same signals) and beside the LV2 peers of each kind, in one
// interleaved run; then a table of ratios.
#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model.h"

namespace veskar::bench {
void registerAll();
// Twins keep pointers to the elements of this vector, so nothing may be registered after they are
// made.
const std::vector<PluginCase>& registeredCases();
}  // namespace veskar::bench

namespace {

using veskar::bench::PluginCase;
using veskar::bench::Signal;

constexpr double kRate = 44100.0;
// The head of the result table names these sizes in this order, and main also asks for 512 and 64
// directly, so a change here must be made there as well.
constexpr int kBlockSizes[] = {512, 64};
// A multiple of both block sizes, so an iteration is exactly 32 runs of 512 frames or 256 runs of
// 64.
constexpr int kFramesPerIteration = 16384;  // as the VST 2 benchmark streams

LilvWorld* world() {
    // Loaded at the first call and kept until the process ends. The search path is read while
    // loading, so main must set LV2_PATH before anything calls this.
    static LilvWorld* w = [] {
        LilvWorld* made = lilv_world_new();
        lilv_world_load_all(made);
        return made;
    }();
    return w;
}

/** The host's URID map, which the peers require. */
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) {
    static std::map<std::string, LV2_URID> ids;
    auto it = ids.find(uri);
    // IDs count up from 1, since LV2 reserves 0 for "no ID". A URI seen before gets its old ID
    // back, which plug-ins rely on when they compare types.
    if (it == ids.end()) it = ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first;
    return it->second;
}
// Has static lifetime because plug-ins may keep the pointer to it for as long as they live.
LV2_URID_Map uridMap{nullptr, mapUri};
const LV2_Feature mapFeature{LV2_URID__map, &uridMap};
// The closing null ends the list; there is no count.
const LV2_Feature* const features[] = {&mapFeature, nullptr};

/** One LV2 case: a plug-in URI and port values by symbol. */
struct Lv2Case {
    std::string label;
    std::string uri;
    // Values are in the unit of the port, not the raw 0 to 1 of the VST 2 settings; twinOf
    // converts those.
    std::vector<std::pair<std::string, float>> ports;
    Signal signal = Signal::Loud;
    bool sideChainFed = false;
    // Ties our cases to the peers they are measured against: fastestPeer looks only at peers with
    // the same group.
    std::string group;
    // Null marks a peer, and the tables at the end tell the two kinds apart by it. Otherwise it
    // points into registeredCases().
    const PluginCase* twin = nullptr;  // the VST 2 case it mirrors, for ours
};

// Returns null when the plug-in is not installed. The node serves only as the search key and can
// be freed at once, while the result belongs to the world and must not be freed.
const LilvPlugin* pluginFor(const std::string& uri) {
    LilvNode* node = lilv_new_uri(world(), uri.c_str());
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), node);
    lilv_node_free(node);
    return p;
}

/** One instance with every port connected, streaming a signal block by block. */
class Lv2Rig {
public:
    // Connects the ports, sets the values and then activates. Audio inputs are the exception: they
    // are only noted here, and run() connects them anew for each block. Throws if the plug-in is
    // missing, can't be instantiated or lacks a named port.
    Lv2Rig(const Lv2Case& c, int block) : block_(block) {
        const LilvPlugin* plugin = pluginFor(c.uri);
        if (plugin == nullptr) throw std::runtime_error(c.uri + " is not installed");
        instance_ = lilv_plugin_instantiate(plugin, kRate, features);
        if (instance_ == nullptr) throw std::runtime_error(c.uri + " did not instantiate");
        const uint32_t n = lilv_plugin_get_num_ports(plugin);
        std::vector<float> defaults(n);
        // Ports without a default come back as NaN, which is why the control branch below replaces
        // NaN by 0.
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        LilvNode* audio = lilv_new_uri(world(), LV2_CORE__AudioPort);
        LilvNode* control = lilv_new_uri(world(), LV2_CORE__ControlPort);
        LilvNode* input = lilv_new_uri(world(), LV2_CORE__InputPort);
        LilvNode* atom = lilv_new_uri(world(), LV2_ATOM__AtomPort);
        LilvNode* cv = lilv_new_uri(world(), LV2_CORE__CVPort);
        // Both vectors get their full size before the loop, as the plug-in keeps pointers into
        // them; growing them later would leave it with dangling addresses.
        controls_.assign(n, 0.0f);
        atoms_.assign(n, {});
        for (uint32_t i = 0; i < n; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool in = lilv_port_is_a(plugin, port, input);
            if (lilv_port_is_a(plugin, port, audio) || lilv_port_is_a(plugin, port, cv)) {
                if (in && lilv_port_is_a(plugin, port, audio)) {
                    audioIn_.push_back(i);
                } else {
                    // Adding to outStorage_ may move the inner vectors, but their sample buffers
                    // stay where they are, so pointers connected earlier remain valid. Inputs for
                    // control voltage also land here and read zeros.
                    outStorage_.emplace_back(static_cast<std::size_t>(block), 0.0f);
                    lilv_instance_connect_port(instance_, i, outStorage_.back().data());
                    if (!in) ++outputs_;
                }
            } else if (lilv_port_is_a(plugin, port, control)) {
                controls_[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(plugin, port, atom)) {
                // 8192 bytes, held as 64-bit words because atoms must be aligned to 8 bytes.
                atoms_[i].assign(8192 / sizeof(uint64_t), 0);
                (in ? atomIn_ : atomOut_).push_back(i);
                lilv_instance_connect_port(instance_, i, atoms_[i].data());
            } else {
                // Ports of other types get a buffer too, so that none is left unconnected when the
                // plug-in runs.
                outStorage_.emplace_back(static_cast<std::size_t>(block), 0.0f);
                lilv_instance_connect_port(instance_, i, outStorage_.back().data());
            }
        }
        for (const auto& [symbol, value] : c.ports) {
            LilvNode* s = lilv_new_string(world(), symbol.c_str());
            const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, s);
            lilv_node_free(s);
            if (port == nullptr) throw std::runtime_error(c.uri + " has no port " + symbol);
            // The port is already connected to this element, so the plug-in sees the value at its
            // next run without another call.
            controls_[lilv_port_get_index(plugin, port)] = value;
        }
        for (LilvNode* node : {audio, control, input, atom, cv}) lilv_node_free(node);
        // Only the address is kept, so the signal must outlive the rig.
        signal_[0] = &veskar::bench::signalChannel(c.signal, 0);
        signal_[1] = &veskar::bench::signalChannel(c.signal, 1);
        silence_.assign(static_cast<std::size_t>(block), 0.0f);
        sideChainFed_ = c.sideChainFed;
        sequence_ = mapUri(nullptr, LV2_ATOM__Sequence);  // looked up once, as a host does
        lilv_instance_activate(instance_);
    }
    ~Lv2Rig() {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }

    void run() {
        const std::size_t length = signal_[0]->size();
        for (int done = 0; done < kFramesPerIteration; done += block_) {
            // Starts again when a whole block no longer fits, so the plug-in never reads past the
            // end and the rest of the signal is skipped.
            if (pos_ + static_cast<std::size_t>(block_) > length) pos_ = 0;
            for (std::size_t c = 0; c < audioIn_.size(); ++c) {
                // Inputs 0 and 1 get the signal. Further ones get its channels swapped if the side
                // chain is fed, input 2 channel 1 and input 3 channel 0, and silence otherwise.
                const float* x = c < 2 ? signal_[c]->data() + pos_
                                       : (sideChainFed_ ? signal_[c % 2 == 0 ? 1 : 0]->data() + pos_ : silence_.data());
                // Pointing the port at the signal saves a copy per block. The cast is needed as
                // the call takes a pointer to non-const; outputs have buffers of their own, so the
                // run is not in place.
                lilv_instance_connect_port(instance_, audioIn_[c], const_cast<float*>(x));
            }
            for (uint32_t i : atomIn_) {  // an empty event sequence
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[i].data());
                // A size that covers the body header alone means that no event follows it.
                seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
                seq->atom.type = sequence_;
            }
            for (uint32_t i : atomOut_) {  // room for the plug-in's events
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[i].data());
                // Before a run, size tells the plug-in how much it may write: 8192 - 8 = 8184
                // bytes. The plug-in puts its own header there, so this must be set again for each
                // block.
                seq->atom.size = static_cast<uint32_t>(atoms_[i].size() * sizeof(uint64_t) - sizeof(LV2_Atom));
                seq->atom.type = 0;
            }
            lilv_instance_run(instance_, static_cast<uint32_t>(block_));
            // Keeps the compiler from treating the output as unused.
            benchmark::DoNotOptimize(outStorage_.front()[0]);
            pos_ += static_cast<std::size_t>(block_);
        }
    }

private:
    int block_;
    LilvInstance* instance_ = nullptr;
    std::vector<uint32_t> audioIn_, atomIn_, atomOut_;
    std::vector<std::vector<float>> outStorage_;
    std::vector<float> controls_;
    std::vector<std::vector<uint64_t>> atoms_;
    const std::vector<float>* signal_[2] = {};
    std::vector<float> silence_;
    bool sideChainFed_ = false;
    LV2_URID sequence_ = 0;
    int outputs_ = 0;
    std::size_t pos_ = 0;
};

void runLv2(benchmark::State& st, const Lv2Case& c, int block) {
    std::unique_ptr<Lv2Rig> rig;
    try {
        rig = std::make_unique<Lv2Rig>(c, block);
    } catch (const std::exception& e) {
        // Marks just this case as failed, so the other benchmarks still run.
        st.SkipWithError(e.what());
        for (auto _ : st) {
        }
        return;
    }
    for (int k = 0; k < 3; ++k) rig->run();  // warm up as the VST 2 benchmark does
    for (auto _ : st) rig->run();
    // Counts frames, not iterations, so that results for both block sizes can be compared per
    // frame.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kFramesPerIteration);
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

/** The LV2 twin of one of our VST 2 cases: the port values its displays show for the raw values. */
Lv2Case twinOf(const PluginCase& c) {
    // The URI follows from the plug-in name: "Kestrin" becomes urn:veskar:lv2:kestrin. The address
    // of c is kept, so c must outlive the result.
    Lv2Case l{"LV2: " + c.label, "urn:veskar:lv2:" + lower(c.plugin), {}, c.signal, c.sideChainFed, c.group, &c};
    const LilvPlugin* plugin = pluginFor(l.uri);
    // The case goes back without port values; main finds the plug-in missing too and skips it.
    if (plugin == nullptr) return l;
    char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr);
    // Opens the library directly to ask its first descriptor for the model, without making an
    // instance. If a step fails, the twin has no port values of its own and runs at the defaults
    // of its ports.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    lilv_free(path);
    auto entry = lib ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib, "lv2_descriptor")) : nullptr;
    const void* ext = entry ? entry(0)->extension_data(veskar::lv2::kModelExtension) : nullptr;
    if (ext == nullptr) return l;
    // The extension data is a pointer to a function pointer, so it is dereferenced first and then
    // called.
    const veskar::lv2::Model& model = (*static_cast<const veskar::lv2::ModelFn*>(ext))();
    for (const auto& s : c.settings) {
        for (const auto& port : model.controls) {
            // A setting names its parameter either by number, so "#3" matches the control whose
            // param is 3, or by name regardless of case.
            const bool match = s.param[0] == '#' ? std::atoi(s.param.c_str() + 1) == port.param
                                                 : lower(s.param) == lower(port.name);
            if (match) l.ports.emplace_back(port.symbol, static_cast<float>(veskar::lv2::portValueFor(port, s.value, kRate)));
        }
    }
    return l;
}

/** The LV2 peers, at the settings of their VST 2 twins where they have them. */
std::vector<Lv2Case> peers() {
    // Gains as factors: 10^(6/20) and 10^(-6/20). In the same form, the 0.2512 and 0.0316 below
    // are -12 dB and -30 dB.
    const float db6 = 1.99526231f, dbm6 = 0.501187234f;
    return {
        {"LV2 peer: x42-dpl", "http://gareus.org/oss/lv2/dpl#stereo", {{"threshold", -10.0f}}, Signal::Loud, false, "limiter"},
        {"LV2 peer: LSP Limiter Stereo", "http://lsp-plug.in/plugins/lv2/limiter_stereo", {{"th", 0.251188643f}},
         Signal::Loud, false, "limiter"},
        {"LV2 peer: x42-darc", "http://gareus.org/oss/lv2/darc#stereo", {{"threshold", -30.0f}, {"Ratio", 0.5f}},
         Signal::Loud, false, "dynamics"},
        {"LV2 peer: LSP Compressor Stereo", "http://lsp-plug.in/plugins/lv2/compressor_stereo",
         {{"sct", 0.0f}, {"scm", 0.0f}, {"scs", 5.0f}, {"al", 0.0316227766f}}, Signal::Loud, false, "dynamics"},
        {"LV2 peer: LSP Sidechain Compressor Stereo", "http://lsp-plug.in/plugins/lv2/sc_compressor_stereo",
         {{"sct", 2.0f}, {"scm", 0.0f}, {"scs", 5.0f}, {"al", 0.0316227766f}}, Signal::Loud, true, "sidechain"},
        {"LV2 peer: x42-fil4", "http://gareus.org/oss/lv2/fil4#stereo",
         {{"LSfreq", 80.0f}, {"LSgain", 6.0f}, {"freq1", 250.0f}, {"gain1", -6.0f}, {"q1", 1.0f},
          {"freq2", 800.0f}, {"gain2", 6.0f}, {"q2", 1.0f}, {"freq3", 2500.0f}, {"gain3", -6.0f}, {"q3", 1.0f},
          {"freq4", 6000.0f}, {"gain4", 6.0f}, {"q4", 1.0f}, {"HSfreq", 12000.0f}, {"HSgain", -6.0f}},
         Signal::Loud, false, "eq"},
        {"LV2 peer: LSP Parametric Equalizer x16 Stereo", "http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo",
         {{"ft_0", 1.0f}, {"ft_1", 1.0f}, {"ft_2", 1.0f}, {"ft_3", 1.0f}, {"ft_4", 1.0f}, {"ft_5", 1.0f},
          {"f_0", 80.0f}, {"f_1", 250.0f}, {"f_2", 800.0f}, {"f_3", 2500.0f}, {"f_4", 6000.0f}, {"f_5", 12000.0f},
          {"g_0", db6}, {"g_1", dbm6}, {"g_2", db6}, {"g_3", dbm6}, {"g_4", db6}, {"g_5", dbm6},
          {"q_0", 1.0f}, {"q_1", 1.0f}, {"q_2", 1.0f}, {"q_3", 1.0f}, {"q_4", 1.0f}, {"q_5", 1.0f}},
         Signal::Loud, false, "eq"},
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = veskar::bench::comparableArgs(argc, argv);
    int count = static_cast<int>(args.size()) - 1;

    // The built bundle first, then where hosts look.
    if (std::getenv("LV2_PATH") == nullptr) {
        const char* home = std::getenv("HOME");
        // The built bundle comes first. Without HOME the user's own directory is left out, and a
        // path already set by the caller is not touched at all.
        const std::string path = std::string(VESKAR_LV2_DIR) + ":" + (home ? std::string(home) + "/.lv2:" : "") +
                                 "/usr/local/lib/lv2:/usr/lib/lv2";
        setenv("LV2_PATH", path.c_str(), 1);
    }

    veskar::bench::registerAll();  // our VST 2 cases (the twins) through the VST 2 host library
    std::vector<Lv2Case> cases;
    for (const PluginCase& c : veskar::bench::registeredCases()) cases.push_back(twinOf(c));
    for (Lv2Case& p : peers()) cases.push_back(p);
    for (const Lv2Case& c : cases) {
        // Such a case stays in the list but is never registered, so it has no result and the
        // tables pass over it.
        if (pluginFor(c.uri) == nullptr) {
            std::fprintf(stderr, "not installed, skipped: %s (%s)\n", c.label.c_str(), c.uri.c_str());
            continue;
        }
        for (int block : kBlockSizes) {
            // The reporter is later asked by label and block size, so the name must keep this
            // form. The lambda holds a copy of the case.
            benchmark::RegisterBenchmark((c.label + "/" + std::to_string(block)).c_str(),
                                         [c, block](benchmark::State& st) { runLv2(st, c, block); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // Takes the options it knows out of args and lowers count, so what is left afterwards is
    // unrecognised.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    veskar::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nns per stereo frame at 44.1 kHz (median); LV2 / VST 2 is the edition against its twin,"
                " x peer against the fastest LV2 peer of its kind\n\n");
    std::printf("| case | VST 2 512 | LV2 512 | LV2 / VST 2 512 | x peer 512 | VST 2 64 | LV2 64 | LV2 / VST 2 64 | x peer 64 |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    // Gives the lowest time among the peers of a group, or 0 if none has a result; the peer column
    // then stays blank.
    auto fastestPeer = [&](const std::string& group, int block) {
        double best = 0.0;
        for (const Lv2Case& c : cases) {
            const double v = reporter.at(c.label, block);
            if (c.twin == nullptr && c.group == group && v > 0.0 && (best == 0.0 || v < best)) best = v;
        }
        return best;
    };
    for (const Lv2Case& c : cases) {
        if (c.twin == nullptr || reporter.at(c.label, 512) == 0.0) continue;  // filtered out or failed
        std::printf("| %s |", c.twin->label.c_str());
        for (int block : kBlockSizes) {
            const double vst = reporter.at(c.twin->label, block), lv2 = reporter.at(c.label, block);
            const double peer = fastestPeer(c.group, block);
            // Above 1, the LV2 edition is slower than its twin: 12 ns against 10 ns prints 1.200.
            // Without a VST 2 result the ratio prints as 0.
            std::printf(" %.3g | %.3g | %.3f |", vst, lv2, vst > 0 ? lv2 / vst : 0.0);
            if (peer > 0.0) {
                // Below 1, ours is faster than the best peer: 12 ns against 15 ns prints 0.800.
                std::printf(" %.3f |", lv2 / peer);
            } else {
                std::printf(" |");
            }
        }
        std::printf("\n");
    }
    // Peers follow with their two times only; the ratio columns stay empty, as they have no twin.
    for (const Lv2Case& c : cases) {
        if (c.twin != nullptr || reporter.at(c.label, 512) == 0.0) continue;
        std::printf("| %s | | %.3g | | | | %.3g | | |\n", c.label.c_str(), reporter.at(c.label, 512), reporter.at(c.label, 64));
    }
    benchmark::Shutdown();
    return 0;
}
