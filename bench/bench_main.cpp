// veskar_bench: every registered case and floor, interleaved, then a table of ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <iterator>
#include <vector>

#include "bench_support.h"

namespace veskar::bench {
// Declared here because bench_support.h does not list these two functions. Their definitions are
// in bench_support.cpp, so the signatures must stay in step with it or the program will not link.
void registerAll();
std::vector<std::string> missingPeers();
}  // namespace veskar::bench

namespace {

/** The medians, and the summary table of them. */
class SummaryReporter : public veskar::bench::MedianReporter {
public:
    // Only useful after RunSpecifiedBenchmarks has returned: both tables read the figures that
    // ReportRuns collected on the way.
    void printSummary() const {
        printDetail();
        printPerPlugin();
    }

private:
    struct Entry {
        std::string label;
        // Points into the registry's vector, so it holds only while no further case is registered:
        // a push_back there may move every element.
        const veskar::bench::PluginCase* c;
    };

    /** The cases measured, in order, with what they were registered as. */
    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        for (const std::string& label : order()) {
            // Labels without a PluginCase, such as the floors and the command-line benchmarks,
            // give null here and drop out.
            if (const auto* c = veskar::bench::findCase(label)) out.push_back({label, c});
        }
        // In the order the cases were registered (the run's order is shuffled).
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
            // caseIndex subtracts addresses, so it must be given the registry's own element, which
            // *a.c is, and never a copy.
            return veskar::bench::caseIndex(*a.c) < veskar::bench::caseIndex(*b.c);
        });
        return out;
    }

    /** The figure a case is compared with: the fastest peer of its kind on the same signal and
     *  block, or the copy floor for the kinds without peers. */
    double reference(const veskar::bench::PluginCase& c, int block) const {
        // Zero means "no peer found yet" and is also what at() returns for a case that did not
        // run, hence the v > 0.0 test below. With peers at 12 and 9 ns the result is 9. The common
        // flag is not looked at, so a peer's uncommon settings count too.
        double best = 0.0;
        for (const Entry& e : entries()) {
            if (veskar::bench::isOurs(*e.c) || e.c->group != c.group || e.c->signal != c.signal) continue;
            const double v = at(e.label, block);
            if (v > 0.0 && (best == 0.0 || v < best)) best = v;
        }
        // If the copy floor did not run either, this is 0, and ratio() then leaves the cell empty.
        return best > 0.0 ? best : at("floor: copy", block);
    }

    /** The cost of a call beyond its frames: the cost at 1-frame blocks less the cost per frame
     *  at 512. */
    double perCall(const std::string& label) const { return at(label, 1) - at(label, 512); }

    // Three significant digits, switching to an exponent for large values: 0.04567 gives 0.0457
    // and 1234.5 gives 1.23e+03.
    static std::string number(double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", v);
        return text;
    }

    // Zero stands for "not measured", so a missing figure on either side gives an empty cell
    // instead of a division by zero.
    static std::string ratio(double a, double b) { return a <= 0.0 || b <= 0.0 ? "" : number(a / b); }

    /** Every case at every block size, and as a multiple of its reference. */
    void printDetail() const {
        std::printf("\nns per stereo frame at 44.1 kHz (median); \"x\" is the multiple of the fastest peer of the "
                    "same kind on the same signal and block (of the copy floor where there is none)\n\n");
        std::printf("| case |");
        for (int block : veskar::bench::kBlockSizes) std::printf(" %d: ns | %d: x |", block, block);
        std::printf(" per call: ns |\n|---|");
        // Two columns for each block size, plus the label and the cost per call: ten with the four
        // sizes, which must match the header row above.
        for (std::size_t k = 0; k < std::size(veskar::bench::kBlockSizes); ++k) std::printf("---|---|");
        std::printf("---|\n");
        std::vector<std::string> labels;
        for (const std::string& label : order()) {
            // rfind with position 0 is a starts-with test. Floors go first, in the order they ran;
            // the cases follow in registration order.
            if (label.rfind("floor: ", 0) == 0) labels.push_back(label);
        }
        for (const Entry& e : entries()) labels.push_back(e.label);
        for (const std::string& label : labels) {
            const auto* c = veskar::bench::findCase(label);
            std::printf("| %s |", label.c_str());
            for (int block : veskar::bench::kBlockSizes) {
                const double v = at(label, block);
                // The temporary string behind c_str() lives until the printf statement ends, so it
                // can be passed directly but not stored. A floor has no case and gets an empty
                // multiple.
                std::printf(" %.3g | %s |", v, c ? ratio(v, reference(*c, block)).c_str() : "");
            }
            std::printf(" %.3g |\n", perCall(label));
        }
    }

    /** Per plug-in, over its common settings and signals: the cheapest and the dearest case at
     *  512-frame blocks, the highest multiple of the reference at each block size, and the cost
     *  per call (the dearest of its loud cases; for the kind's peers, the cheapest peer's). */
    void printPerPlugin() const {
        using veskar::bench::kBlockSizes;
        struct Row {
            std::string name, cheapest, dearest;
            double cheapNs = 0, dearNs = 0;
            // Indexed like kBlockSizes: entry 0 is for 512 frames and entry 3 for 1 frame.
            double worst[std::size(kBlockSizes)] = {};
            std::string worstCase[std::size(kBlockSizes)];
            double call = 0;
            double silenceOverLoud = 0;
            std::string silenceCase;
            std::string group;
            bool ours = true;
        };
        std::vector<Row> rows;
        for (const Entry& e : entries()) {
            if (!e.c->common) continue;
            const bool ours = veskar::bench::isOurs(*e.c);
            // Our plug-ins get one row over all their settings. A peer gets one row for each label
            // once the signal is cut off: "X" and "X (music)" both give "X", since find returns
            // npos for the first and substr then keeps the whole label.
            std::string name = ours ? e.c->plugin : e.label.substr(0, e.label.find(" ("));
            auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
            if (it == rows.end()) {
                rows.push_back(Row{});
                // Fetched again because push_back may have moved the rows and left the old
                // iterator invalid.
                it = rows.end() - 1;
                it->name = name;
                it->group = e.c->group;
                it->ours = ours;
            }
            const double v = at(e.label, 512);
            // The row exists by now, so a plug-in without a 512-frame figure is still printed,
            // with zeros.
            if (v <= 0.0) continue;
            // Zero means unset here. Silence cases take part in the cheapest and dearest, because
            // they only leave the loop further down.
            if (it->cheapNs == 0 || v < it->cheapNs) it->cheapNs = v, it->cheapest = e.label;
            if (v > it->dearNs) it->dearNs = v, it->dearest = e.label;
            // Silence is compared with the same setting on the loud signal, not with the peers.
            if (e.c->signal == veskar::bench::Signal::Silence) {
                // registerPluginCase adds " (silence)" to the label and nothing for the loud
                // signal, so cutting at the last " (" gives the loud twin's label, even when the
                // setting's own name has brackets.
                const std::string loud = e.label.substr(0, e.label.rfind(" ("));
                for (int block : kBlockSizes) {
                    const double r = at(e.label, block) / at(loud, block);
                    if (r > it->silenceOverLoud) it->silenceOverLoud = r, it->silenceCase = e.label + "/" + std::to_string(block);
                }
                continue;
            }
            for (std::size_t k = 0; k < std::size(kBlockSizes); ++k) {
                const double ref = reference(*e.c, kBlockSizes[k]);
                const double r = ref > 0.0 ? at(e.label, kBlockSizes[k]) / ref : 0.0;
                // A reference of 0 made r zero, which never exceeds the stored value, so
                // unmeasured blocks leave no trace. Peers keep zeros.
                if (ours && r > it->worst[k]) it->worst[k] = r, it->worstCase[k] = e.label;
            }
            // The field starts at 0, so a negative difference, as when the 1-frame block did not
            // run, leaves it at 0.
            if (e.c->signal == veskar::bench::Signal::Loud) it->call = std::max(it->call, perCall(e.label));
        }
        // Stable, so that registration order survives within our rows and within the peers' rows.
        std::stable_partition(rows.begin(), rows.end(), [](const Row& r) { return r.ours; });
        auto peerCall = [&](const std::string& group) {
            double best = 0.0;
            for (const Row& r : rows) {
                if (!r.ours && r.group == group && r.call > 0 && (best == 0 || r.call < best)) best = r.call;
            }
            // Only positive costs were considered above, so a group with no measured peer falls
            // back to the copy floor.
            return best > 0.0 ? best : perCall("floor: copy");
        };
        std::printf("\nPer plug-in over its common settings and signals (512-frame blocks for the cheapest and "
                    "dearest); x: multiple of the fastest peer of its kind on the same signal and block (silence "
                    "left out); silence / loud: the highest cost on silence over the same setting's on the loud "
                    "signal, at any block\n\n");
        // The block sizes are written out in this header and in the lines printed below the table;
        // they must follow kBlockSizes in values and order.
        std::printf("| plug-in | cheapest | ns | x | dearest | ns | x | highest x at 512 / 64 / 16 / 1 | "
                    "per call: ns | fastest peer's per call: ns | silence / loud |\n"
                    "|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const Row& r : rows) {
            const auto* cheap = veskar::bench::findCase(r.cheapest);
            const auto* dear = veskar::bench::findCase(r.dearest);
            std::string worst;
            for (std::size_t k = 0; k < std::size(kBlockSizes); ++k) {
                if (!r.ours) break;
                char text[64];
                // Joins the multiples into one cell, such as "1.20 / 1.35 / 1.80 / 4.10".
                std::snprintf(text, sizeof text, "%s%.2f", k ? " / " : "", r.worst[k]);
                worst += text;
            }
            std::printf("| %s | %s | %.3g | %s | %s | %.3g | %s | %s | %.3g | %s | %s |\n", r.name.c_str(),
                        r.cheapest.c_str(), r.cheapNs,
                        cheap && r.ours ? ratio(r.cheapNs, reference(*cheap, 512)).c_str() : "", r.dearest.c_str(),
                        r.dearNs, dear && r.ours ? ratio(r.dearNs, reference(*dear, 512)).c_str() : "",
                        worst.c_str(), r.call,
                        r.ours ? number(peerCall(r.group)).c_str() : "", number(r.silenceOverLoud).c_str());
        }
        for (const Row& r : rows) {
            if (!r.ours) continue;
            // Reads four fixed entries, so kBlockSizes must keep at least four sizes.
            std::printf("%s: highest x at 512 / 64 / 16 / 1 in: %s; %s; %s; %s; highest silence / loud in %s\n",
                        r.name.c_str(), r.worstCase[0].c_str(), r.worstCase[1].c_str(), r.worstCase[2].c_str(),
                        r.worstCase[3].c_str(), r.silenceCase.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = veskar::bench::comparableArgs(argc, argv);
    // The last element is the closing null pointer, which argc does not count.
    int count = static_cast<int>(args.size()) - 1;

    veskar::bench::registerAll();
    // Removes the flags it knows from args and lowers count, so whatever remains afterwards is a
    // mistake on the command line.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    for (const std::string& m : veskar::bench::missingPeers()) {
        // Goes to stderr to keep the tables on stdout free of it.
        std::fprintf(stderr, "not installed, skipped: %s\n", m.c_str());
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
