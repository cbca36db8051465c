// Benchmark support: any VST 2 plug-in driven block by block through the host library, the
// test signals, and the floors every figure is compared with.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace veskar::bench {

/** Test signals, stereo, 44.1 kHz. */
enum class Signal {
    Loud,     // two sines per channel at −6 and −12 dBFS plus white noise, peak −1 dBFS
    Music,    // mixed sines with a bass line, plus noise bursts, quiet and loud passages
    Falling,  // tones whose level falls steadily for 300 ms at a time
    Bursts,   // white-noise bursts of 2 to 60 ms at −30 to 0 dB between stretches of −60 dB noise
    Silence,  // digital silence: every sample +0.0
};

/** The signals every plug-in is measured on: the loud one first, then the music-like one, the
 *  noise bursts and digital silence. */
inline constexpr Signal kCommonSignals[] = {Signal::Loud, Signal::Music, Signal::Bursts, Signal::Silence};

/** The signal's name in results ("loud", "music", ...). */
const char* signalName(Signal s);

/** One parameter setting: a raw 0..1 value for the parameter named as the plug-in reports it
 *  (case-insensitive) or given as "#index". */
struct Setting {
    std::string param;
    float value;
};

/** One plug-in at one setting. */
struct PluginCase {
    std::string label;              // shown in the results, e.g. "Sorvel working"
    std::string plugin;             // one of ours by name ("Sorvel"), or a file name / path of a peer
    std::vector<Setting> settings;  // applied in order after loading
    Signal signal = Signal::Loud;
    bool sideChainFed = false;  // inputs beyond the first two get the signal too (else silence)
    bool monoPerChannel = false;  // a mono plug-in: one instance per channel
    std::string group;  // figures are compared within a group: "dynamics", "eq", "ms", ...
    bool common = true;  // a setting users meet: counted in each plug-in's cheapest and dearest
};

/** Blocks every case is measured at, in frames. */
inline constexpr int kBlockSizes[] = {512, 64, 16, 1};

/** Registers a case at every block size. The label gets the signal's name unless it is loud. */
void registerPluginCase(PluginCase c);

/** Registers a case once per common signal (the case's own signal is ignored). */
void registerOnCommonSignals(const PluginCase& c);

/** The case registered under a label (without the block size), or null (a floor). */
const PluginCase* findCase(const std::string& label);

/** The order in which a case was registered. */
std::size_t caseIndex(const PluginCase& c);

/** True for a plug-in of ours, false for a peer (named by its file). */
bool isOurs(const PluginCase& c);

/** Registers a plain processing loop (a floor) at every block size. The function processes
 *  `frames` frames of a stereo block. */
using FloorFn = std::function<void(const float* const* in, float* const* out, int frames)>;
void registerFloor(const std::string& label, FloorFn make);

/** The stereo test signal (channel 0 and 1), long enough to stream blocks from. */
const std::vector<float>& signalChannel(Signal s, int channel);

/** Finds a peer plug-in by file name in VST_PATH, /usr/lib/vst (and its lsp-plugins folder),
 *  /usr/local/lib/vst and ~/.vst; empty when it is not installed. */
std::string findPeer(const std::string& fileName);

/** Console output as usual, plus the median (or the single run) of every case in ns per frame,
 *  by label and block size, in the order the cases first reported. */
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    /** ns per frame of a case at a block size; 0 when it did not run. */
    double at(const std::string& label, int block) const;
    const std::vector<std::string>& order() const { return order_; }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::map<int, double>> figures_;
};

/** The command line with the defaults that make side-by-side figures comparable, where it does
 *  not set them: repetitions, interleaved in random order so that machine noise hits every unit
 *  alike, medians only. Ends with a null pointer, as argv does. */
std::vector<char*> comparableArgs(int argc, char** argv);

/** Static registration of a file's cases: VESKAR_BENCH_CASES { registerPluginCase(...); } */
struct CaseRegistrar {
    explicit CaseRegistrar(void (*fn)()) { fn(); }
};

}  // namespace veskar::bench

#define VESKAR_BENCH_CONCAT2(a, b) a##b
#define VESKAR_BENCH_CONCAT(a, b) VESKAR_BENCH_CONCAT2(a, b)
#define VESKAR_BENCH_CASES                                                         \
    static void VESKAR_BENCH_CONCAT(veskarBenchCases, __LINE__)();                 \
    static const ::veskar::bench::CaseRegistrar VESKAR_BENCH_CONCAT(veskarBenchReg, \
                                                                    __LINE__){      \
        &VESKAR_BENCH_CONCAT(veskarBenchCases, __LINE__)};                          \
    static void VESKAR_BENCH_CONCAT(veskarBenchCases, __LINE__)()
