// Runs the same sessions through the plug-ins of two builds and reports every difference: the
// output bits, getParameter, the display texts and the reported delay. The sessions are the
// benchmark signals at default and random settings, and long random sessions in which
// parameters (in range, at switching points and hostile) change between blocks, the host
// suspends and changes the rate, block sizes vary, both entries alternate and the signal visits
// silence, denormals, full scale and non-finite samples.
//   veskar_compare_builds DIR_A DIR_B [NAME...]
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vst_host.h"

namespace {

using veskar::bench::Signal;
using veskar::host::Plugin;

// The names used when none are given on the command line. Each one is also a file name: open()
// appends ".so" to it in either directory.
const char* const kFamily[] = {"Morvaine", "Sorvel", "Quillet", "Brenmar", "Tavisk", "Kestrin", "Lunder", "Ombrel"};

/** The same calls on both instances; counts and reports what differs. */
struct Pair {
    // Both stay null in the object in which main sums up a name, so there only the name and the
    // two counters may be used.
    std::unique_ptr<Plugin> a, b;
    std::string name;
    long compared = 0;
    long differences = 0;

    // Counts each difference but prints only the first ten of this Pair. As each session makes its
    // own Pair, the limit holds per session, not per name.
    void differ(const std::string& what) {
        if (++differences <= 10) std::printf("  %s: %s\n", name.c_str(), what.c_str());
    }

    // Walks from -1 to n inclusive, so one index below and one above the valid range are asked as
    // well: with 3 parameters it asks -1, 0, 1, 2 and 3.
    void compareState(const char* where) {
        const int32_t n = a->numParams();
        for (int32_t i = -1; i <= n; ++i) {
            const float pa = a->getParameter(i), pb = b->getParameter(i);
            ++compared;
            // Compares bit patterns, not values: a NaN equals the same NaN, while 0.0 and -0.0
            // count as different.
            if (std::bit_cast<uint32_t>(pa) != std::bit_cast<uint32_t>(pb)) {
                differ(std::string(where) + ": getParameter " + std::to_string(i));
            }
            for (int32_t op : {vst::effGetParamDisplay, vst::effGetParamName, vst::effGetParamLabel}) {
                char ta[128], tb[128];
                // Both buffers start out the same and terminated, so a call that writes nothing on
                // both sides compares equal, and text written by only one build shows up as a
                // difference.
                std::memset(ta, 'x', sizeof ta);
                std::memset(tb, 'x', sizeof tb);
                ta[127] = tb[127] = '\0';
                a->dispatch(op, i, 0, ta);
                b->dispatch(op, i, 0, tb);
                ++compared;
                if (std::strcmp(ta, tb) != 0) {
                    differ(std::string(where) + ": text " + std::to_string(op) + " of " + std::to_string(i) + ": \"" +
                           ta + "\" / \"" + tb + "\"");
                }
            }
        }
        ++compared;
        if (a->initialDelay() != b->initialDelay()) differ(std::string(where) + ": initial delay");
    }

    // Both instances must get the same calls in the same order, else later differences would come
    // from the session and not from the builds.
    void set(int32_t index, float v) {
        a->setParameter(index, v);
        b->setParameter(index, v);
    }

    /** One block through both; inputs may be shared with the outputs (in place). */
    void block(const std::vector<std::vector<float>>& in, std::size_t pos, int32_t frames, bool accumulate,
               bool inPlace, const char* where) {
        const int ni = a->numInputs(), no = a->numOutputs();
        std::vector<std::vector<float>> ia(static_cast<std::size_t>(ni)), ib, oa(static_cast<std::size_t>(no)), ob;
        for (int c = 0; c < ni; ++c) {
            // Inputs beyond the channels of the signal start again at its first one: with two
            // channels, input 2 gets channel 0.
            const auto& src = in[static_cast<std::size_t>(c) % in.size()];
            ia[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(frames));
            for (int32_t i = 0; i < frames; ++i) {
                // The position may run past the end and wraps: in a signal of 40000 samples, frame
                // 10 of a block at 39990 reads sample 0.
                ia[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = src[(pos + static_cast<std::size_t>(i)) % src.size()];
            }
        }
        for (int c = 0; c < no; ++c) {
            // Output 0 starts at 0.25, output 1 at 0.5 and so on, so the accumulating entry has
            // something other than zero to add to, and a sample left unwritten holds the same
            // value on both sides.
            oa[static_cast<std::size_t>(c)].assign(static_cast<std::size_t>(frames), 0.25f * static_cast<float>(c + 1));
        }
        // Each instance works on its own copy, so what one writes in place can't reach the input
        // of the other.
        ib = ia;
        ob = oa;
        auto pointers = [](std::vector<std::vector<float>>& v) {
            std::vector<float*> p;
            for (auto& x : v) p.push_back(x.data());
            return p;
        };
        std::vector<float*> pia = pointers(ia), pib = pointers(ib), poa = pointers(oa), pob = pointers(ob);
        // Only channels that exist as both input and output share a buffer; further outputs keep
        // their prefilled one. When accumulating in place, the plug-in adds to its own input.
        if (inPlace) {
            for (int c = 0; c < no && c < ni; ++c) {
                poa[static_cast<std::size_t>(c)] = pia[static_cast<std::size_t>(c)];
                pob[static_cast<std::size_t>(c)] = pib[static_cast<std::size_t>(c)];
            }
        }
        if (accumulate) {
            a->process(pia.data(), poa.data(), frames);
            b->process(pib.data(), pob.data(), frames);
        } else {
            a->processReplacing(pia.data(), poa.data(), frames);
            b->processReplacing(pib.data(), pob.data(), frames);
        }
        for (int c = 0; c < no; ++c) {
            for (int32_t i = 0; i < frames; ++i) {
                ++compared;
                // Read through the pointers, not through oa and ob: in place, the results lie in
                // ia and ib.
                const float x = poa[static_cast<std::size_t>(c)][i], y = pob[static_cast<std::size_t>(c)][i];
                if (std::bit_cast<uint32_t>(x) != std::bit_cast<uint32_t>(y)) {
                    char values[64];
                    std::snprintf(values, sizeof values, " (%.9g / %.9g)", static_cast<double>(x), static_cast<double>(y));
                    differ(std::string(where) + ": output " + std::to_string(c) + " frame " +
                           std::to_string(pos + static_cast<std::size_t>(i)) + values);
                    // Stops at the first differing sample, so a block adds at most one difference
                    // and one that diverges for good doesn't use up the printed lines at once. The
                    // samples after it are not counted as compared.
                    return;
                }
            }
        }
    }
};

// The rate is part of the settings handed to load, so it is known before resume. The instance
// comes back resumed and ready for block().
std::unique_ptr<Plugin> open(const std::string& dir, const std::string& name, float rate) {
    veskar::host::HostSettings settings;
    settings.sampleRate = rate;
    auto p = Plugin::load(dir + "/" + name + ".so", settings);
    p->resume();
    return p;
}

std::vector<std::vector<float>> benchSignal(Signal s) {
    return {veskar::bench::signalChannel(s, 0), veskar::bench::signalChannel(s, 1)};
}

/** A signal that visits silence, denormals, full scale, beyond it and non-finite samples. */
std::vector<std::vector<float>> hostileSignal(uint32_t seed) {
    // The generator runs on from channel to channel, so the channels differ while the same seed
    // repeats the whole signal.
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> x(4, std::vector<float>(40000));
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-39f, 1.0f, -1.0f, 0.999999f, 1.5f, -8.0f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e30f};
    for (auto& ch : x) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (std::size_t i = 0; i < ch.size(); ++i) {
            // Five parts of 2500 samples take turns: sample 6000 gives 2, the full-scale noise.
            // The 40000 samples make 16 parts, so the last is part 0 again and the wrap in block()
            // goes from silence to silence.
            const std::size_t part = (i / 2500) % 5;
            // In order: silence, noise below the smallest normal float (about 1.18e-38), noise up
            // to full scale, quiet noise about 26 dB lower, and noise that goes beyond full scale
            // up to 1.2.
            float v = part == 0 ? 0.0f : part == 1 ? 1e-39f * u(rng) : part == 2 ? u(rng) : part == 3 ? 0.05f * u(rng) : 1.2f * u(rng);
            // On average one sample in 997, about 40 per channel, is replaced by a special value.
            // This can happen in each part, so a NaN or an infinity may also come in the middle of
            // silence.
            if (rng() % 997 == 0) v = specials[rng() % std::size(specials)];
            ch[i] = v;
        }
    }
    return x;
}

float randomValue(std::mt19937& rng) {
    // 0.49999997 and 0.50000006 are the floats next to 0.5 on either side, so a parameter that
    // switches there is tried just below, at and just above the point.
    const float special[] = {0.0f, 0.5f, 1.0f, -0.0f, 0.25f, 0.75f, 0.999f, 0.001f, 1e-8f, -0.5f, 1.5f, 2.0f, -1.0f,
                             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e-40f, 0.49999997f, 0.50000006f};
    // A quarter of the draws are special values, many of them outside 0 to 1; the rest are spread
    // evenly over that range.
    if (rng() % 4 == 0) return special[rng() % std::size(special)];
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
}

// Five signals, four settings, two block sizes and two entries make 80 sessions per name. Each
// opens new instances, so no state carries over from one to the next.
void benchSessions(const std::string& dirA, const std::string& dirB, const std::string& name, Pair& total) {
    for (Signal s : {Signal::Loud, Signal::Music, Signal::Falling, Signal::Bursts, Signal::Silence}) {
        const auto signal = benchSignal(s);
        for (int setting = 0; setting < 4; ++setting) {
            for (int32_t blockSize : {512, 64}) {
                for (bool accumulate : {false, true}) {
                    Pair p{open(dirA, name, 44100.0f), open(dirB, name, 44100.0f), name};
                    // The seed depends on the setting alone, so settings 1 to 3 use the same
                    // parameter values for each signal, block size and entry. Setting 0 leaves the
                    // defaults.
                    std::mt19937 rng(77u + static_cast<unsigned>(setting));
                    if (setting > 0) {
                        for (int32_t i = 0; i < p.a->numParams(); ++i) {
                            p.set(i, std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
                        }
                    }
                    p.compareState("bench settings");
                    // Only whole blocks are played; a rest shorter than blockSize at the end of
                    // the signal is left out.
                    for (std::size_t pos = 0; pos + static_cast<std::size_t>(blockSize) <= signal[0].size();
                         pos += static_cast<std::size_t>(blockSize)) {
                        p.block(signal, pos, blockSize, accumulate, false, "bench signal");
                    }
                    total.compared += p.compared;
                    total.differences += p.differences;
                }
            }
        }
    }
}

void randomSession(const std::string& dirA, const std::string& dirB, const std::string& name, uint32_t seed,
                   Pair& total) {
    std::mt19937 rng(seed);
    const float rates[] = {44100.0f, 48000.0f, 96000.0f, 22050.0f, 8000.0f, 192000.0f};
    Pair p{open(dirA, name, 44100.0f), open(dirB, name, 44100.0f), name};
    const auto hostile = hostileSignal(seed);
    const auto music = benchSignal(Signal::Music);
    std::size_t pos = 0;
    const int32_t n = p.a->numParams();
    for (int step = 0; step < 3000; ++step) {
        // With parameters present, 0 to 29 sets one, 30 to 32 suspends and 33 to 99 plays a block.
        // Without parameters the first range falls through to the suspend branch.
        const uint32_t op = rng() % 100;
        if (op < 30 && n > 0) {
            // The remainder gives 0 to n, and one time in 50 one is taken off, so the index runs
            // from -1 to n and includes an invalid one at both ends.
            p.set(static_cast<int32_t>(rng() % static_cast<uint32_t>(n + 1)) - (rng() % 50 == 0 ? 1 : 0), randomValue(rng));
            if (rng() % 4 == 0) p.compareState("after setParameter");
        } else if (op < 33) {
            p.a->suspend();
            p.b->suspend();
            // The rate changes only between suspend and resume. Half of the suspends keep the old
            // rate, which tests the plain restart too.
            if (rng() % 2 == 0) {
                const float rate = rates[rng() % std::size(rates)];
                p.a->setSampleRate(rate);
                p.b->setSampleRate(rate);
            }
            p.compareState("suspended");
            p.a->resume();
            p.b->resume();
        } else {
            // One block in eight has 0 to 3 frames, so empty calls occur too; the others have 1 to
            // 1500.
            const int32_t frames = rng() % 8 == 0 ? static_cast<int32_t>(rng() % 4) : static_cast<int32_t>(1 + rng() % 1500);
            const bool accumulate = rng() % 2 == 0;
            const bool inPlace = rng() % 5 == 0;
            // The signal is drawn anew for each block while pos runs on, so the input jumps
            // between the two signals at block borders.
            p.block(rng() % 2 == 0 ? hostile : music, pos, frames, accumulate, inPlace, "session block");
            pos += static_cast<std::size_t>(frames);
        }
    }
    p.compareState("end of session");
    total.compared += p.compared;
    total.differences += p.differences;
}

}  // namespace

// Exit status: 0 when nothing differs, 1 when something does, 2 for too few arguments.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: veskar_compare_builds DIR_A DIR_B [NAME...]\n");
        return 2;
    }
    const std::string dirA = argv[1], dirB = argv[2];
    std::vector<std::string> names;
    for (int i = 3; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.empty()) names.assign(std::begin(kFamily), std::end(kFamily));
    long differences = 0;
    for (const std::string& name : names) {
        Pair total{nullptr, nullptr, name};
        try {
            benchSessions(dirA, dirB, name, total);
            for (uint32_t seed = 1; seed <= 4; ++seed) randomSession(dirA, dirB, name, seed, total);
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", name.c_str(), e.what());
            // A failure counts as a difference, so a plug-in that can't be run never ends as
            // identical. The counts of the interrupted session are lost, as a session adds them
            // only at its end; the next name still runs.
            ++total.differences;
        }
        std::printf("%-9s %ld values compared, %ld differ\n", name.c_str(), total.compared, total.differences);
        differences += total.differences;
    }
    std::printf(differences == 0 ? "identical\n" : "DIFFERENT\n");
    return differences == 0 ? 0 : 1;
}
