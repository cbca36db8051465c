// The speed of `veskar render` through Lunder against decoding and encoding the same long file
// with libsndfile alone, at 512- and 64-frame blocks, for 24-bit and float WAV files; a batch of
// 64 short files through a mastering chain on 1, 2, 4 and all cores; and the chain itself
// driven block by block in this process.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chain.h"

// POSIX leaves it to the program to declare this; posix_spawn passes it on so the child inherits
// the environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Must equal the constant of the same name in bench_support.cpp, because MedianReporter divides
// every time by that one.
constexpr double kFramesPerIteration = 16384.0;  // the unit of the summary table
constexpr int kRate = 44100;
// 7,938,000 frames.
constexpr sf_count_t kFrames = 180LL * kRate;  // three minutes, stereo

/** The long test files, made once, removed at exit. */
class LongFiles {
public:
    static LongFiles& get() {
        // Created on first use, so a run that selects none of these benchmarks makes no folder.
        // The destructor removes it at normal exit.
        static LongFiles files;
        return files;
    }
    std::string input(int subtype) {
        // The subtype is part of the name, so the 24-bit and float inputs lie side by side and
        // each is written once.
        const std::string path = (dir_ / ("in-" + std::to_string(subtype) + ".wav")).string();
        if (!fs::exists(path)) make(path, subtype);
        return path;
    }
    std::string output() const { return (dir_ / "out.wav").string(); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    ~LongFiles() {
        std::error_code ec;
        // The error_code overload does not throw on file system errors, which matters in a
        // destructor.
        fs::remove_all(dir_, ec);
    }

    /** A stereo file of a sine pair and noise (the noise from `seed`). */
    static void make(const std::string& path, int subtype, sf_count_t frames = kFrames, uint32_t seed = 1) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | subtype;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        std::vector<float> block(2 * 4096);
        // Every block is filled completely but the last write is cut to what remains: the
        // three-minute file takes 1938 blocks, the last with 4048 frames.
        for (sf_count_t done = 0; done < frames; done += 4096) {
            for (std::size_t i = 0; i < 4096; ++i) {
                const double t = static_cast<double>(done + static_cast<sf_count_t>(i)) / kRate;
                for (std::size_t c = 0; c < 2; ++c) {
                    // Unsigned arithmetic wraps by definition, so the same seed gives the same
                    // file every time. It advances once per sample, which makes the noise differ
                    // between the channels.
                    seed = seed * 1664525u + 1013904223u;
                    // The upper 24 bits of the seed become a value from 0 up to 1, shifted and
                    // scaled to noise within ±0.1. With the sine at 0.4 the sum stays within ±0.5
                    // and cannot clip. The left channel has 220 Hz and the right 330 Hz.
                    block[2 * i + c] = static_cast<float>(0.4 * std::sin(6.283185307 * (220.0 + 110.0 * c) * t) +
                                                          0.2 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
                }
            }
            sf_writef_float(f, block.data(), std::min<sf_count_t>(4096, frames - done));
        }
        sf_close(f);
    }

private:
    LongFiles() {
        std::string pattern = (fs::temp_directory_path() / "veskar-cli-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so dir_ may only be set afterwards.
        // Without a folder nothing here can work, hence the abort.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    fs::path dir_;
};

/** libsndfile alone: read the file in blocks as floats and write them to a file of the same format. */
void decodeEncode(const std::string& in, const std::string& out, int block) {
    SF_INFO info{};
    SNDFILE* src = sf_open(in.c_str(), SFM_READ, &info);
    // A copy of the input's description gives the output the same rate, channels and sample
    // format.
    SF_INFO outInfo = info;
    SNDFILE* dst = sf_open(out.c_str(), SFM_WRITE, &outInfo);
    std::vector<float> frames(static_cast<std::size_t>(block) * static_cast<std::size_t>(info.channels));
    // The last read usually returns fewer frames than a block, and only that many are written;
    // zero ends the loop.
    for (sf_count_t got; (got = sf_readf_float(src, frames.data(), block)) > 0;) sf_writef_float(dst, frames.data(), got);
    // Closing completes the output file, and it is part of the measured time.
    sf_close(dst);
    sf_close(src);
}

/** Runs the built veskar with `args`; true when it exits with `expected`. */
bool runVeskar(std::vector<std::string> args, int expected = 0) {
    // Goes in before the pointers are collected, because inserting moves the strings. The vector
    // is taken by value so that it can be changed here.
    args.insert(args.begin(), VESKAR_CLI);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches no PATH, so VESKAR_CLI has to be a usable path. Failure is reported through the
    // return value.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == expected;
}

bool renderWithVeskar(const std::string& in, const std::string& out, int block) {
    return runVeskar({"render", in, out, "--plugin", "Lunder", "--quiet", "--block-size", std::to_string(block)});
}

// A mastering chain: an equaliser, a compressor with look-ahead, the maximiser.
const std::vector<std::string> kMasteringChain = {
    "-p", "Quillet", "-s", "Highpass=30Hz", "-s", "Gain:5=+2dB",
    "-p", "Morvaine", "-s", "Threshold=-18dB", "-s", "Ratio=2:1", "-s", "Knee=6dB", "-s", "Attack Start=-2ms",
    "-p", "Brenmar", "-s", "Threshold=-6dB", "-s", "Ceiling=-0.3dB"};

constexpr int kBatchFiles = 64;
constexpr double kBatchSeconds = 10.0;  // each file, stereo 24-bit at 44.1 kHz

/** The 64 files of the batch, made once. */
const std::vector<std::string>& batchInputs() {
    // The lambda runs once, on the first call, and later calls get the same list.
    static const std::vector<std::string> inputs = [] {
        std::vector<std::string> paths;
        LongFiles& files = LongFiles::get();
        for (int k = 0; k < kBatchFiles; ++k) {
            const std::string path = files.path("batch-" + std::to_string(k) + ".wav");
            // 441,000 frames per file. The seed k + 1 gives every file its own noise.
            LongFiles::make(path, SF_FORMAT_PCM_24, static_cast<sf_count_t>(kBatchSeconds * kRate), static_cast<uint32_t>(k + 1));
            paths.push_back(path);
        }
        return paths;
    }();
    return inputs;
}

void runBatch(benchmark::State& st, int jobs) {
    // Fetched before the timed loop, so writing the 64 inputs is not measured.
    const std::vector<std::string>& inputs = batchInputs();
    const std::string outDir = LongFiles::get().path("batch-out-" + std::to_string(jobs));
    double total = 0.0;
    for (auto _ : st) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        // Every iteration writes to the same folder, so from the second one on the outputs already
        // exist.
        args.insert(args.end(), {"--output-dir", outDir, "--force", "-q", "-j", std::to_string(jobs)});
        args.insert(args.end(), kMasteringChain.begin(), kMasteringChain.end());
        // The clock starts after the arguments are built; it covers starting the process, the
        // whole render and waiting for the exit.
        const auto start = std::chrono::steady_clock::now();
        if (!runVeskar(args)) {
            st.SkipWithError("veskar render of the batch failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        st.SetIterationTime(seconds);
        total += seconds;
    }
    if (total > 0.0) {
        const double batches = static_cast<double>(st.iterations());
        // Three batches in 6 s give 64 * 3 / 6 = 32 files per second and, at 10 s each, 320 times
        // real time.
        st.counters["files/s"] = kBatchFiles * batches / total;
        st.counters["x realtime"] = kBatchFiles * kBatchSeconds * batches / total;
    }
}

/** The mastering chain in this process, block by block, without files. */
void runChainInProcess(benchmark::State& st, int block) {
    std::vector<veskar::cli::StageRequest> stages;
    // Reads the list as pairs of flag and value. "-p" opens a stage and "-s" adds to the latest
    // one, so the list must begin with "-p" and have an even length. The present one gives three
    // stages with 2, 4 and 2 settings.
    for (std::size_t i = 0; i < kMasteringChain.size(); i += 2) {
        if (kMasteringChain[i] == "-p") stages.push_back({kMasteringChain[i + 1], {}});
        if (kMasteringChain[i] == "-s") stages.back().settings.push_back(kMasteringChain[i + 1]);
    }
    veskar::cli::Chain chain(stages, {VESKAR_PLUGIN_DIR}, kRate, block);
    chain.connect(2, false);
    const auto& l = veskar::bench::signalChannel(veskar::bench::Signal::Music, 0);
    const auto& r = veskar::bench::signalChannel(veskar::bench::Signal::Music, 1);
    // The chain takes writable inputs, so it gets copies and the cached signal stays intact for
    // other benchmarks. The copying is part of the measured time.
    std::vector<float> in0(static_cast<std::size_t>(block)), in1(static_cast<std::size_t>(block));
    float* in[2] = {in0.data(), in1.data()};
    // The side chain reads the same buffers as the main input.
    const float* side[2] = {in0.data(), in1.data()};
    std::size_t pos = 0;
    const auto pass = [&] {
        for (int done = 0; done < static_cast<int>(kFramesPerIteration); done += block) {
            // Starts over when a whole block no longer fits. The position carries on between
            // passes, so four of them cover the 65536 frames of the music signal.
            if (pos + static_cast<std::size_t>(block) > l.size()) pos = 0;
            std::copy(l.begin() + static_cast<std::ptrdiff_t>(pos), l.begin() + static_cast<std::ptrdiff_t>(pos) + block, in0.begin());
            std::copy(r.begin() + static_cast<std::ptrdiff_t>(pos), r.begin() + static_cast<std::ptrdiff_t>(pos) + block, in1.begin());
            float* const* out = chain.process(in, side, block);
            benchmark::DoNotOptimize(out[0][0]);
            pos += static_cast<std::size_t>(block);
        }
    };
    // Untimed: 49152 frames, about 1.1 s, to settle the envelopes and fill the look-ahead.
    for (int k = 0; k < 3; ++k) pass();
    for (auto _ : st) pass();
    st.counters["frames"] = benchmark::Counter(kFramesPerIteration);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kFramesPerIteration));
}

void run(benchmark::State& st, bool veskar, int subtype, int block) {
    LongFiles& files = LongFiles::get();
    // Creates the file on first use, outside the timed loop.
    const std::string in = files.input(subtype);
    double total = 0.0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        if (veskar) {
            if (!renderWithVeskar(in, files.output(), block)) {
                st.SkipWithError("veskar render failed");
                break;
            }
        } else {
            decodeEncode(in, files.output(), block);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reported per 16384 frames, the unit of the other figures.
        st.SetIterationTime(seconds * kFramesPerIteration / static_cast<double>(kFrames));
        total += seconds;
    }
    if (total > 0.0) {
        // The file's 180 s times the iterations, over the time spent: three renders in 6 s are 90
        // times real time.
        st.counters["x realtime"] = static_cast<double>(kFrames) / kRate * static_cast<double>(st.iterations()) / total;
    }
}

// Runs before main and registers directly with Google Benchmark, not through the case registry, so
// the summary tables leave these out. The job counts are the powers of two below the number of
// cores, then that number itself: 6 cores give 1, 2, 4 and 6, and 4 cores give 1, 2 and 4 with no
// duplicate. An unknown core count (0) is taken as 1.
VESKAR_BENCH_CASES {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> widths = {1, 2, 4, 8};
    while (!widths.empty() && widths.back() >= cores) widths.pop_back();
    widths.push_back(cores);
    for (int jobs : widths) {
        // The name has no slash, so MedianReporter prints it but stores no figure per frame.
        benchmark::RegisterBenchmark(("cli: batch of 64 files of 10 s, mastering chain, -j " + std::to_string(jobs)).c_str(),
                                     [jobs](benchmark::State& st) { runBatch(st, jobs); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    for (int block : {512, 64}) {
        benchmark::RegisterBenchmark(("cli: Chain in process, mastering chain/" + std::to_string(block)).c_str(),
                                     [block](benchmark::State& st) { runChainInProcess(st, block); })
            ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& [name, subtype] : {std::pair<const char*, int>{"24-bit", SF_FORMAT_PCM_24}, {"float", SF_FORMAT_FLOAT}}) {
        for (int block : {512, 64}) {
            const std::string suffix = std::string(" (") + name + " WAV, 3 min)/" + std::to_string(block);
            // Manual time makes the library use the scaled value from SetIterationTime. The count
            // is fixed at three because each iteration processes the entire file.
            benchmark::RegisterBenchmark(("cli: libsndfile decode + encode" + suffix).c_str(),
                                         [subtype = subtype, block](benchmark::State& st) { run(st, false, subtype, block); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(3);
            benchmark::RegisterBenchmark(("cli: veskar render through Lunder" + suffix).c_str(),
                                         [subtype = subtype, block](benchmark::State& st) { run(st, true, subtype, block); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(3);
        }
    }
}

}  // namespace
