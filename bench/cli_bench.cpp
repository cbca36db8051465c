// The speed of `veskar render` through Lunder against decoding and encoding the same long file
// with libsndfile alone, at 512- and 64-frame blocks, for 24-bit and float WAV files.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kFramesPerIteration = 16384.0;  // the unit of the summary table
constexpr int kRate = 44100;
constexpr sf_count_t kFrames = 180LL * kRate;  // three minutes, stereo

/** The long test files, made once, removed at exit. */
class LongFiles {
public:
    static LongFiles& get() {
        static LongFiles files;
        return files;
    }
    std::string input(int subtype) {
        const std::string path = (dir_ / ("in-" + std::to_string(subtype) + ".wav")).string();
        if (!fs::exists(path)) make(path, subtype);
        return path;
    }
    std::string output() const { return (dir_ / "out.wav").string(); }
    ~LongFiles() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    LongFiles() {
        std::string pattern = (fs::temp_directory_path() / "veskar-cli-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    static void make(const std::string& path, int subtype) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | subtype;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        std::vector<float> block(2 * 4096);
        uint32_t seed = 1;
        for (sf_count_t done = 0; done < kFrames; done += 4096) {
            for (std::size_t i = 0; i < 4096; ++i) {
                const double t = static_cast<double>(done + static_cast<sf_count_t>(i)) / kRate;
                for (std::size_t c = 0; c < 2; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    block[2 * i + c] = static_cast<float>(0.4 * std::sin(6.283185307 * (220.0 + 110.0 * c) * t) +
                                                          0.2 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
                }
            }
            sf_writef_float(f, block.data(), std::min<sf_count_t>(4096, kFrames - done));
        }
        sf_close(f);
    }
    fs::path dir_;
};

/** libsndfile alone: read the file in blocks as floats and write them to a file of the same format. */
void decodeEncode(const std::string& in, const std::string& out, int block) {
    SF_INFO info{};
    SNDFILE* src = sf_open(in.c_str(), SFM_READ, &info);
    SF_INFO outInfo = info;
    SNDFILE* dst = sf_open(out.c_str(), SFM_WRITE, &outInfo);
    std::vector<float> frames(static_cast<std::size_t>(block) * static_cast<std::size_t>(info.channels));
    for (sf_count_t got; (got = sf_readf_float(src, frames.data(), block)) > 0;) sf_writef_float(dst, frames.data(), got);
    sf_close(dst);
    sf_close(src);
}

bool renderWithVeskar(const std::string& in, const std::string& out, int block) {
    std::vector<std::string> args = {VESKAR_CLI, "render", in, out, "--plugin", "Lunder", "--quiet",
                                     "--block-size", std::to_string(block)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(benchmark::State& st, bool veskar, int subtype, int block) {
    LongFiles& files = LongFiles::get();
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
        st.counters["x realtime"] = static_cast<double>(kFrames) / kRate * static_cast<double>(st.iterations()) / total;
    }
}

VESKAR_BENCH_CASES {
    for (const auto& [name, subtype] : {std::pair<const char*, int>{"24-bit", SF_FORMAT_PCM_24}, {"float", SF_FORMAT_FLOAT}}) {
        for (int block : {512, 64}) {
            const std::string suffix = std::string(" (") + name + " WAV, 3 min)/" + std::to_string(block);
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
