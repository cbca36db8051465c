/*
 * Keeps the list of plug-in cases and floors, streams test signals through them under Google
 * Benchmark, and turns the timings into nanoseconds per frame. Cases and floors are collected in
 * one registry, mostly before main starts; registerAll then turns each into one benchmark per
 * block size. A plug-in benchmark builds a Rig, warms it up and times passes of 16384 frames, and
 * a floor does the same with a plain function. MedianReporter divides the times by that same frame
 * count and files them by label and block, which it reads back from the benchmark's name. The
 * registry and the signal cache are shared without locks, and registration has to be complete
 * before registerAll runs.
 */
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "vst_host.h"

namespace veskar::bench {
namespace {

constexpr float kRate = 44100.0f;
// Frames streamed per benchmark iteration; signals are at least this long.
constexpr int kFramesPerIteration = 16384;

struct Registry {
    // Must stay one contiguous vector: caseIndex derives the order from element addresses.
    std::vector<PluginCase> cases;
    std::vector<std::pair<std::string, FloorFn>> floors;
};

Registry& registry() {
    // Built on first use, so static initialisers in other files can register cases whatever order
    // the files are initialised in.
    static Registry r;
    return r;
}

std::vector<float> makeSignal(Signal s, int channel) {
    // A fixed seed repeats the same noise in every run, with a different one for each signal and
    // channel: loud gives 1234 on channel 0 and 1241 on channel 1, music starts at 1335.
    // Reordering the Signal enum changes the seeds and so the signals.
    std::mt19937 rng(1234u + static_cast<unsigned>(channel) * 7u + static_cast<unsigned>(s) * 101u);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const double twoPi = 6.283185307179586;
    std::vector<float> x;
    switch (s) {
        case Signal::Loud: {
            x.resize(kFramesPerIteration);
            const double f1 = channel == 0 ? 440.0 : 554.37;
            const double f2 = channel == 0 ? 1234.5 : 1510.0;
            // About 0.501 and 0.251 as linear amplitudes.
            const double a1 = std::pow(10.0, -6.0 / 20.0), a2 = std::pow(10.0, -12.0 / 20.0);
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double t = static_cast<double>(i) / kRate;
                x[i] = static_cast<float>(a1 * std::sin(twoPi * f1 * t) + a2 * std::sin(twoPi * f2 * t) +
                                          0.12 * uniform(rng));
            }
            break;
        }
        case Signal::Music: {
            // 65536 frames, about 1.5 s. One benchmark iteration covers a quarter of it, and the
            // Rig carries its position on to the next.
            x.resize(4 * kFramesPerIteration);
            const double chord[] = {261.63, 329.63, 392.0};
            const double bass[] = {65.41, 82.41, 98.0, 73.42};
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double t = static_cast<double>(i) / kRate;
                const std::size_t bar = i / 11025;  // a quarter second per note
                const double loud = (bar / 8) % 2 == 0 ? 0.25 : 0.8;  // quiet and loud passages
                double v = 0.4 * std::sin(twoPi * bass[bar % 4] * t);
                // The right channel's chord is 0.3 % sharp, 261.63 Hz becoming about 262.4, so the
                // channels drift against each other.
                for (double f : chord) v += 0.15 * std::sin(twoPi * f * (channel == 0 ? 1.0 : 1.003) * t);
                const std::size_t inBeat = i % 5512;  // noise burst on every eighth note
                // The burst falls by a factor of e every 300 frames and is cut after 1500, where
                // it is down to e^-5, about 0.7 % of its start.
                if (inBeat < 1500) v += 0.9 * std::exp(-static_cast<double>(inBeat) / 300.0) * uniform(rng);
                x[i] = static_cast<float>(loud * v);
            }
            break;
        }
        case Signal::Bursts: {
            x.resize(4 * kFramesPerIteration);
            // The same burst pattern on both channels (a drum bus), independent noise in each.
            std::mt19937 pattern(99u);
            // In frames at 44.1 kHz: bursts of 2 to 60 ms and gaps of 10 to 200 ms. Neither can be
            // zero, so the loop below always advances.
            std::uniform_int_distribution<std::size_t> burstLength(88, 2646), gapLength(441, 8820);
            std::uniform_real_distribution<double> burstDb(-30.0, 0.0);
            const double floor = std::pow(10.0, -60.0 / 20.0);
            std::size_t i = 0;
            while (i < x.size()) {
                // Lengths and levels are drawn from pattern and samples from rng. Keeping the
                // generators apart is what gives both channels the same timing. The min cuts the
                // last stretch at the end of the signal.
                const std::size_t gapEnd = std::min(x.size(), i + gapLength(pattern));
                for (; i < gapEnd; ++i) x[i] = static_cast<float>(floor * uniform(rng));
                const double level = std::pow(10.0, burstDb(pattern) / 20.0);
                const std::size_t burstEnd = std::min(x.size(), i + burstLength(pattern));
                for (; i < burstEnd; ++i) x[i] = static_cast<float>(level * uniform(rng));
            }
            break;
        }
        case Signal::Silence:
            // Returns before the normalisation, which would divide by a peak of zero.
            return std::vector<float>(kFramesPerIteration, 0.0f);
        case Signal::Falling: {
            x.resize(4 * kFramesPerIteration);
            const std::size_t period = 13230;  // 300 ms of steady decay, then a new note
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double t = static_cast<double>(i) / kRate;
                const double k = static_cast<double>(i % period) / period;
                // Falls from -1 dB to -51 dB over one period: halfway, at frame 6615, it is -26
                // dB, or about 0.05. Only the level starts again with each note; the sine's phase
                // runs on.
                const double level = std::pow(10.0, (-1.0 - 50.0 * k) / 20.0);
                x[i] = static_cast<float>(level * std::sin(twoPi * (channel == 0 ? 220.0 : 330.0) * t));
            }
            break;
        }
    }
    // Normalise to a peak of −1 dBFS.
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    // Each channel is scaled by its own peak: 0.891 is the target, so a peak of 0.5 gives a factor
    // of about 1.78.
    const float scale = static_cast<float>(std::pow(10.0, -1.0 / 20.0)) / peak;
    for (float& v : x) v *= scale;
    return x;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int resolveParam(const host::Plugin& p, const std::string& param) {
    // "#12" gives index 12 without looking at the names. The range is not checked here but by the
    // caller.
    if (!param.empty() && param[0] == '#') return std::atoi(param.c_str() + 1);
    for (int i = 0; i < p.numParams(); ++i) {
        if (lower(p.paramName(i)) == lower(param)) return i;
    }
    return -1;
}

// A name with a slash is used as it stands, a bare .so name is searched for and may come back
// empty, and any other name is one of ours. Only the search can report a missing file; a wrong
// path shows up when the case runs and fails to load.
std::string resolvePlugin(const std::string& plugin) {
    if (plugin.find('/') != std::string::npos) return plugin;
    if (plugin.size() > 3 && plugin.substr(plugin.size() - 3) == ".so") return findPeer(plugin);
    return std::string(VESKAR_PLUGIN_DIR) + "/" + plugin + ".so";
}

/** One or two plug-in instances with their buffers, ready to stream a signal through. */
class Rig {
public:
    Rig(const PluginCase& c, int block) : block_(block) {
        const std::string path = resolvePlugin(c.plugin);
        // A mono plug-in needs two instances, because each channel must keep its own state between
        // blocks.
        const int instances = c.monoPerChannel ? 2 : 1;
        for (int k = 0; k < instances; ++k) {
            auto p = host::Plugin::load(path, {kRate, block});
            for (const Setting& s : c.settings) {
                const int index = resolveParam(*p, s.param);
                // Covers both an unknown name (-1) and a "#index" beyond the plug-in's range.
                // runCase catches the exception and reports the case as skipped.
                if (index < 0 || index >= p->numParams()) throw host::LoadError("no parameter " + s.param);
                p->setParameter(index, s.value);
            }
            p->resume();
            p->dispatch(71 /* effStartProcess */);
            plugins_.push_back(std::move(p));
        }
        mono_ = c.monoPerChannel;
        const int nIn = plugins_[0]->numInputs();
        // At least two outputs and two inputs, even for a mono plug-in: run() hands the second of
        // each to the second instance.
        const int nOut = std::max(2, plugins_[0]->numOutputs());
        // Points into the signal cache, a std::map, whose elements stay in place when other
        // signals are added later.
        signal_[0] = &signalChannel(c.signal, 0);
        signal_[1] = &signalChannel(c.signal, 1);
        silence_.assign(static_cast<std::size_t>(block), 0.0f);
        in_.resize(static_cast<std::size_t>(std::max(nIn, 2)));
        sideChainFed_ = c.sideChainFed;
        outStorage_.assign(static_cast<std::size_t>(nOut), std::vector<float>(static_cast<std::size_t>(block)));
        // Taken only once outStorage_ has its final size; resizing it afterwards would leave these
        // pointers dangling.
        for (auto& o : outStorage_) out_.push_back(o.data());
    }

    /** Streams one iteration's worth of frames. */
    void run() {
        const std::size_t length = signal_[0]->size();
        // 32 calls at 512 frames, 16384 at 1 frame. The block must divide 16384, or more frames
        // would be processed than the figures are divided by.
        for (int done = 0; done < kFramesPerIteration; done += block_) {
            if (pos_ + static_cast<std::size_t>(block_) > length) pos_ = 0;
            // The host call takes non-const inputs, but this is the cached signal that later cases
            // read too, so a plug-in that wrote to its inputs would alter their measurements.
            float* l = const_cast<float*>(signal_[0]->data()) + pos_;
            float* r = const_cast<float*>(signal_[1]->data()) + pos_;
            for (std::size_t c = 0; c < in_.size(); ++c) {
                if (c < 2) {
                    in_[c] = c == 0 ? l : r;
                } else {
                    // The channels are swapped for the side chain: the third input gets the right
                    // channel and the fourth the left, so it differs from the main input.
                    in_[c] = sideChainFed_ ? (c % 2 == 0 ? r : l) : silence_.data();
                }
            }
            if (mono_) {
                float* in0[1] = {in_[0]};
                float* in1[1] = {in_[1]};
                float* out0[1] = {out_[0]};
                float* out1[1] = {out_[1]};
                plugins_[0]->processReplacing(in0, out0, block_);
                plugins_[1]->processReplacing(in1, out1, block_);
            } else {
                plugins_[0]->processReplacing(in_.data(), out_.data(), block_);
            }
            benchmark::DoNotOptimize(out_[0][0]);
            pos_ += static_cast<std::size_t>(block_);
        }
    }

private:
    int block_;
    bool mono_ = false;
    bool sideChainFed_ = false;
    std::vector<std::unique_ptr<host::Plugin>> plugins_;
    const std::vector<float>* signal_[2] = {};
    std::vector<float> silence_;
    std::vector<float*> in_;
    std::vector<std::vector<float>> outStorage_;
    std::vector<float*> out_;
    // Kept between calls of run(), so that signals longer than one iteration are heard in full.
    std::size_t pos_ = 0;
};

void setFrameCounter(benchmark::State& st) {
    st.counters["frames"] = benchmark::Counter(kFramesPerIteration);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kFramesPerIteration);
}

void runCase(benchmark::State& st, const PluginCase& c, int block) {
    // Built before the timed loop, so loading and setting up the plug-in are not measured.
    std::unique_ptr<Rig> rig;
    try {
        rig = std::make_unique<Rig>(c, block);
    } catch (const std::exception& e) {
        // The loop that follows then runs no iterations. ReportRuns ignores runs with errors, so
        // at() gives 0 for this case.
        st.SkipWithError(e.what());
        for (auto _ : st) {
        }
        return;
    }
    for (int k = 0; k < 3; ++k) rig->run();  // warm up: caches, envelopes, look-ahead buffers
    for (auto _ : st) rig->run();
    setFrameCounter(st);
}

void runFloor(benchmark::State& st, const FloorFn& fn, int block) {
    const auto& l = signalChannel(Signal::Loud, 0);
    const auto& r = signalChannel(Signal::Loud, 1);
    std::vector<float> o0(static_cast<std::size_t>(block)), o1(static_cast<std::size_t>(block));
    float* out[2] = {o0.data(), o1.data()};
    auto pass = [&] {
        // The loud signal is exactly 16384 frames long, so no wrap is needed, but a block that
        // does not divide it would read past the end.
        for (int done = 0; done < kFramesPerIteration; done += block) {
            const float* in[2] = {l.data() + done, r.data() + done};
            fn(in, out, block);
            // Makes the result count as used; otherwise the compiler could drop a loop it can see
            // through.
            benchmark::DoNotOptimize(o0[0]);
        }
    };
    // One untimed pass brings the signal and buffers into the caches.
    pass();
    for (auto _ : st) pass();
    setFrameCounter(st);
}

}  // namespace

const char* signalName(Signal s) {
    switch (s) {
        case Signal::Loud: return "loud";
        case Signal::Music: return "music";
        case Signal::Falling: return "falling";
        case Signal::Bursts: return "bursts";
        case Signal::Silence: return "silence";
    }
    return "?";
}

void registerPluginCase(PluginCase c) {
    // "Brenmar defaults" on music becomes "Brenmar defaults (music)". The summary cuts this suffix
    // off again to pair signals, and since figures are stored by label, labels must be unique.
    if (c.signal != Signal::Loud) c.label += std::string(" (") + signalName(c.signal) + ")";
    registry().cases.push_back(std::move(c));
}

void registerOnCommonSignals(const PluginCase& c) {
    for (Signal s : kCommonSignals) {
        PluginCase one = c;
        one.signal = s;
        registerPluginCase(std::move(one));
    }
}

const PluginCase* findCase(const std::string& label) {
    for (const PluginCase& c : registry().cases) {
        if (c.label == label) return &c;
    }
    return nullptr;
}

std::size_t caseIndex(const PluginCase& c) {
    return static_cast<std::size_t>(&c - registry().cases.data());
}

bool isOurs(const PluginCase& c) {
    // The exact opposite of the two peer forms in resolvePlugin; change both together.
    return c.plugin.find('/') == std::string::npos &&
           !(c.plugin.size() > 3 && c.plugin.substr(c.plugin.size() - 3) == ".so");
}

void registerFloor(const std::string& label, FloorFn fn) {
    registry().floors.emplace_back(label, std::move(fn));
}

const std::vector<float>& signalChannel(Signal s, int channel) {
    // Each signal is made once, and the references handed out stay valid because a map does not
    // move its elements.
    static std::map<std::pair<int, int>, std::vector<float>> cache;
    auto key = std::make_pair(static_cast<int>(s), channel);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, makeSignal(s, channel)).first;
    return it->second;
}

std::string findPeer(const std::string& fileName) {
    std::vector<std::string> dirs = host::vstPathFolders();
    for (const char* d : {"/usr/lib/vst", "/usr/local/lib/vst"}) dirs.emplace_back(d);
    if (const char* home = std::getenv("HOME")) dirs.push_back(std::string(home) + "/.vst");
    // Iterates over a copy, since push_back on the vector being walked would invalidate the loop's
    // iterators. The subfolders come after all plain folders, so a direct match wins.
    for (const std::string& d : std::vector<std::string>(dirs)) dirs.push_back(d + "/lsp-plugins");
    for (const std::string& d : dirs) {
        const std::string p = d + "/" + fileName;
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

/** Registers every case and floor with Google Benchmark; returns the labels in order. */
void registerAll() {
    for (const auto& [label, fn] : registry().floors) {
        for (int block : kBlockSizes) {
            // The name has the form "floor: copy/512"; ReportRuns splits it at the last slash.
            benchmark::RegisterBenchmark(("floor: " + label + "/" + std::to_string(block)).c_str(),
                                         [fn = fn, block](benchmark::State& st) { runFloor(st, fn, block); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (const PluginCase& c : registry().cases) {
        if (resolvePlugin(c.plugin).empty()) continue;  // a peer that is not installed
        for (int block : kBlockSizes) {
            benchmark::RegisterBenchmark((c.label + "/" + std::to_string(block)).c_str(),
                                         [c, block](benchmark::State& st) { runCase(st, c, block); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        // With repetitions only the median counts, and the individual runs are skipped. Without
        // them there is no median, so the single run is taken.
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        if (!median && !single) continue;
        // The adjusted time is per iteration in the run's own unit; dividing by the multiplier
        // gives seconds. 163.84 µs becomes 163840 ns, and over 16384 frames that is 10 ns per
        // frame.
        const double perIter = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        // Only the registered name, without the suffixes the library prints for fixed iterations
        // or manual time, so the block size is still at the end.
        const std::string& name = run.run_name.function_name;
        // The table holds the cases streamed in blocks ("label/512"); others only print.
        const std::size_t slash = name.rfind('/');
        if (slash == std::string::npos || slash + 1 >= name.size() ||
            name.find_first_not_of("0123456789", slash + 1) != std::string::npos) {
            continue;
        }
        const std::string label = name.substr(0, slash);
        const int block = std::stoi(name.substr(slash + 1));
        // Must come before the next line, which creates the entry that count looks for.
        if (!figures_.count(label)) order_.push_back(label);
        figures_[label][block] = perIter / kFramesPerIteration;
    }
}

double MedianReporter::at(const std::string& label, int block) const {
    // Uses find because operator[] would add an entry for each unknown label and is not available
    // in a const method.
    auto it = figures_.find(label);
    if (it == figures_.end()) return 0.0;
    auto jt = it->second.find(block);
    return jt == it->second.end() ? 0.0 : jt->second;
}

std::vector<char*> comparableArgs(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    auto hasFlag = [&](const char* flag) {
        for (int i = 1; i < argc; ++i) {
            // Compares only the beginning, so "--benchmark_repetitions=10" counts as set and the
            // default stays out.
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        }
        return false;
    };
    // Static because the returned pointers outlive this call, and writable arrays because argv
    // holds char*.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char minTime[] = "--benchmark_min_time=0.2";
    if (!hasFlag("--benchmark_repetitions")) args.push_back(repetitions);
    if (!hasFlag("--benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!hasFlag("--benchmark_report_aggregates_only")) args.push_back(aggregates);
    if (!hasFlag("--benchmark_min_time")) args.push_back(minTime);
    args.push_back(nullptr);
    return args;
}

const std::vector<PluginCase>& registeredCases() { return registry().cases; }

std::vector<std::string> missingPeers() {
    std::vector<std::string> missing;
    for (const PluginCase& c : registry().cases) {
        // One entry for each case, so a peer registered on four signals is listed four times.
        if (resolvePlugin(c.plugin).empty()) missing.push_back(c.label + " (" + c.plugin + ")");
    }
    return missing;
}

}  // namespace veskar::bench
