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

/** The medians, and the summary table of them. */
class SummaryReporter : public veskar::bench::MedianReporter {
public:
    void printSummary() const {
        const double copy512 = at("floor: copy", 512), copy64 = at("floor: copy", 64);
        std::printf("\nns per stereo frame at 44.1 kHz (median), and as a multiple of the copy floor\n\n");
        std::printf("| case | 512: ns | 512: x copy | 64: ns | 64: x copy |\n|---|---|---|---|---|\n");
        for (const std::string& label : order()) {
            const double a = at(label, 512), b = at(label, 64);
            std::printf("| %s | %.3g | %.3g | %.3g | %.3g |\n", label.c_str(), a, a / copy512, b, b / copy64);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = veskar::bench::comparableArgs(argc, argv);
    int count = static_cast<int>(args.size()) - 1;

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
