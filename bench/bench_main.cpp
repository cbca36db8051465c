// veskar_bench: every registered case and floor, interleaved, then a table of ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace veskar::bench {
void registerAll();
std::vector<std::string> missingPeers();
}  // namespace veskar::bench

namespace {

constexpr double kFramesPerIteration = 16384.0;

/** Console output as usual, plus the medians kept for the summary table. */
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            const double perIter = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            const std::string& name = run.run_name.function_name;
            // The table holds the cases streamed in blocks ("label/512"); others only print.
            const std::size_t slash = name.rfind('/');
            if (slash == std::string::npos || slash + 1 >= name.size() ||
                name.find_first_not_of("0123456789", slash + 1) != std::string::npos) {
                continue;
            }
            const std::string label = name.substr(0, slash);
            const int block = std::stoi(name.substr(slash + 1));
            if (!figures_.count(label)) order_.push_back(label);
            figures_[label][block] = perIter / kFramesPerIteration;
        }
    }

    void printSummary() const {
        const double copy512 = at("floor: copy", 512), copy64 = at("floor: copy", 64);
        std::printf("\nns per stereo frame at 44.1 kHz (median), and as a multiple of the copy floor\n\n");
        std::printf("| case | 512: ns | 512: x copy | 64: ns | 64: x copy |\n|---|---|---|---|---|\n");
        for (const std::string& label : order_) {
            const double a = at(label, 512), b = at(label, 64);
            std::printf("| %s | %.3g | %.3g | %.3g | %.3g |\n", label.c_str(), a, a / copy512, b, b / copy64);
        }
    }

private:
    double at(const std::string& label, int block) const {
        auto it = figures_.find(label);
        if (it == figures_.end()) return 0.0;
        auto jt = it->second.find(block);
        return jt == it->second.end() ? 0.0 : jt->second;
    }

    std::vector<std::string> order_;
    std::map<std::string, std::map<int, double>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults that make side-by-side figures comparable: repetitions, interleaved in random
    // order so that machine noise hits every unit alike, medians only.
    std::vector<char*> args(argv, argv + argc);
    auto hasFlag = [&](const char* flag) {
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        }
        return false;
    };
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char minTime[] = "--benchmark_min_time=0.2";
    if (!hasFlag("--benchmark_repetitions")) args.push_back(repetitions);
    if (!hasFlag("--benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!hasFlag("--benchmark_report_aggregates_only")) args.push_back(aggregates);
    if (!hasFlag("--benchmark_min_time")) args.push_back(minTime);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    veskar::bench::registerAll();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    for (const std::string& m : veskar::bench::missingPeers()) {
        std::fprintf(stderr, "not installed, skipped: %s\n", m.c_str());
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
