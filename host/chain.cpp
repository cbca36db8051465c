/*
 * Loads a series of plug-ins, wires them together and runs audio through them block by block. The
 * constructor prepares the stages in order; connect() must follow, because it checks the channel
 * counts, adds up the latencies and builds the buffers and pointer tables that process() uses. In
 * process() the output buffers of one stage are the inputs of the next, while side-chain signals
 * pass through delay lines to stay aligned. noteActivity() is told which plug-in is at work and is
 * cleared when the work is done.
 */
#include "chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "cli_error.h"
#include "isolate.h"
#include "parameters.h"
#include "plugin_search.h"

namespace veskar::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<host::Plugin> loadPlugin(const std::string& nameOrPath, const std::vector<std::string>& searchPath,
                                         host::HostSettings settings) {
    // Outside the try, so errors of the search pass through unchanged; a LoadError becomes a
    // CliError with the plug-in exit code.
    const std::string path = findPlugin(nameOrPath, searchPath);
    const std::string activity = "plug-in '" + nameOrPath + "'";
    noteActivity(activity.c_str());
    try {
        return host::Plugin::load(path, settings);
    } catch (const host::LoadError& e) {
        throw CliError(kExitPlugin, e.what());
    }
}

/** Loads, configures and switches on one plug-in. */
Chain::Stage prepareStage(const StageRequest& request, const std::vector<std::string>& searchPath, int sampleRate,
                          int blockSize) {
    Chain::Stage stage;
    host::HostSettings hs;
    hs.sampleRate = static_cast<float>(sampleRate);
    hs.blockSize = blockSize;
    stage.plugin = loadPlugin(request.plugin, searchPath, hs);
    host::Plugin& p = *stage.plugin;
    stage.name = trimmed(p.effectName());
    // A plug-in with a blank name goes by its file name without the extension.
    if (stage.name.empty()) stage.name = std::filesystem::path(p.path()).stem().string();
    stage.activity = "plug-in " + stage.name;
    noteActivity(stage.activity.c_str());
    if (p.numInputs() < 1 || p.numOutputs() < 1) {
        throw CliError(kExitPlugin, "plug-in '" + request.plugin + "' has " + std::to_string(p.numInputs()) +
                                        " audio inputs and " + std::to_string(p.numOutputs()) +
                                        " outputs; it cannot process a file");
    }
    // Every parameter set again to what it reads back, as a host restoring a session does, so
    // that working values a plug-in derived at construction come from its raw values at the
    // file's rate. (The family also does this itself when switched on at a new rate; at the rate
    // it was made at, this is what derives them from the raw values.)
    for (int32_t i = 0; i < p.numParams(); ++i) {
        const float v = p.getParameter(i);
        // A reading of NaN or infinity is not fed back into the plug-in.
        if (std::isfinite(v)) p.setParameter(i, v);
    }
    // Two parallel lists, one entry per parameter set. A repeated parameter loses its earlier
    // entry and moves to the end: gain, mix, gain leaves mix, gain, with the last request for
    // gain.
    std::vector<int32_t> touched;
    std::vector<std::string> requested;
    for (const std::string& assignment : request.settings) {
        const ParameterSetting s = resolveSetting(p, stage.name, assignment);
        p.setParameter(s.index, s.value);
        const auto at = std::find(touched.begin(), touched.end(), s.index);
        if (at != touched.end()) {
            // Erased before the entry in `touched`, since that erase would invalidate `at`, from
            // which this position is computed.
            requested.erase(requested.begin() + (at - touched.begin()));
            touched.erase(at);
        }
        touched.push_back(s.index);
        requested.push_back(s.request);
    }
    const std::vector<std::string> names = settableNames(p);
    for (std::size_t k = 0; k < touched.size(); ++k) {
        const int32_t i = touched[k];
        AppliedSetting a;
        a.index = i;
        a.name = names[static_cast<std::size_t>(i)];
        a.request = requested[k];
        // Read back after all settings are made, so the report shows what the plug-in holds in the
        // end, including effects of one setting on another.
        a.raw = p.getParameter(i);
        a.display = trimmed(p.paramDisplay(i));
        a.label = trimmed(p.paramLabel(i));
        stage.settings.push_back(std::move(a));
    }
    p.resume();
    // Asked after resume(), so a delay the plug-in settles on being switched on is counted; a
    // negative one counts as none.
    stage.latency = std::max<int32_t>(p.initialDelay(), 0);
    // The first two inputs carry the main signal and the rest are side-chain: 1 input gives 1 + 0,
    // 2 give 2 + 0, 4 give 2 + 2.
    stage.mainInputs = std::min(p.numInputs(), 2);
    stage.sideInputs = p.numInputs() - stage.mainInputs;
    stage.outputCount = p.numOutputs();
    stage.replacing = (p.flags() & vst::effFlagsCanReplacing) != 0;
    return stage;
}

}  // namespace

// Strips spaces alone, not tabs or line ends; text of nothing but spaces gives an empty string.
std::string trimmed(const std::string& text) {
    const auto a = text.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(' ') - a + 1);
}

void checkChainRequest(const std::vector<StageRequest>& requests, int blockSize) {
    if (requests.empty()) throw CliError(kExitUsage, "no plug-in given: name one with --plugin");
    if (blockSize < 1 || blockSize > 65536) throw CliError(kExitUsage, "--block-size must lie from 1 to 65536");
}

// The ring starts as zeros, so the first `frames` samples out are silence. A negative length means
// no delay.
DelayLine::DelayLine(int64_t frames) : ring_(static_cast<std::size_t>(std::max<int64_t>(frames, 0)), 0.0f) {}

void DelayLine::run(const float* in, float* out, int n) {
    if (ring_.empty()) {
        std::copy(in, in + n, out);
        return;
    }
    // Each slot is read before it is overwritten, so a sample returns one full turn later: a ring
    // of 3 turns 1 2 3 4 5 into 0 0 0 1 2. pos_ persists between calls, so the delay runs on
    // across blocks of any size. Taking in[i] first lets in and out be the same buffer.
    for (int i = 0; i < n; ++i) {
        const float v = in[i];
        out[i] = ring_[pos_];
        ring_[pos_] = v;
        if (++pos_ == ring_.size()) pos_ = 0;
    }
}

Chain::Chain(const std::vector<StageRequest>& requests, const std::vector<std::string>& searchPath, int sampleRate,
             int blockSize)
    : sampleRate_(sampleRate), blockSize_(blockSize) {
    checkChainRequest(requests, blockSize);
    for (const StageRequest& r : requests) stages_.push_back(prepareStage(r, searchPath, sampleRate, blockSize));
    noteActivity(nullptr);
}

void Chain::connect(int inputChannels, bool sideChainFed) {
    int carried = inputChannels;
    int64_t total = 0;
    bool anySide = false;
    for (std::size_t k = 0; k < stages_.size(); ++k) {
        Stage& st = stages_[k];
        if (carried == st.mainInputs) {
            st.duplicate = false;
        } else if (carried == 1 && st.mainInputs == 2) {
            // Mono into a stereo stage is the one mismatch accepted; both inputs get the same
            // channel.
            st.duplicate = true;
        } else {
            const std::string from = k == 0 ? "the input gives " : stages_[k - 1].name + " gives ";
            // A mismatch at the first stage is blamed on the input file, a later one on the order
            // of plug-ins asked for.
            throw CliError(k == 0 ? kExitInput : kExitUsage,
                           from + std::to_string(carried) + " channel" + (carried == 1 ? "" : "s") + " and " + st.name +
                               " takes " + std::to_string(st.mainInputs));
        }
        // The latency of the stages before this one, not its own: latencies 64, 0 and 128 give
        // offsets 0, 64 and 64 and a total of 192.
        st.offset = total;
        total += st.latency;
        carried = st.outputCount;
        anySide = anySide || st.sideInputs > 0;
    }
    if (sideChainFed && !anySide) {
        throw CliError(kExitUsage, "--sidechain given, but no plug-in of the chain has side-chain inputs");
    }
    inputChannels_ = inputChannels;
    outputChannels_ = carried;
    latency_ = total;
    sideChainFed_ = sideChainFed;

    const auto block = static_cast<std::size_t>(blockSize_);
    for (Stage& st : stages_) {
        st.out.assign(static_cast<std::size_t>(st.outputCount), std::vector<float>(block, 0.0f));
        st.side.assign(static_cast<std::size_t>(st.sideInputs), std::vector<float>(block, 0.0f));
        st.sideDelay.clear();
        if (sideChainFed) {
            // The side-chain is delayed by as much as the main signal already is on reaching this
            // stage. At most two inputs are fed, so process() reads at most side[0] and side[1].
            for (int j = 0; j < std::min(st.sideInputs, 2); ++j) st.sideDelay.emplace_back(st.offset);
        }
        st.inPtrs.resize(static_cast<std::size_t>(st.mainInputs + st.sideInputs));
        for (int j = 0; j < st.sideInputs; ++j) {
            // Side pointers can be fixed here because the buffers are not resized until the next
            // connect(); the main slots are filled by process() for each block.
            st.inPtrs[static_cast<std::size_t>(st.mainInputs + j)] = st.side[static_cast<std::size_t>(j)].data();
        }
        st.outPtrs.resize(static_cast<std::size_t>(st.outputCount));
        for (int c = 0; c < st.outputCount; ++c) {
            st.outPtrs[static_cast<std::size_t>(c)] = st.out[static_cast<std::size_t>(c)].data();
        }
    }
}

// n must not exceed the block size, the length of the stage buffers. `side` is not read unless
// connect() was told that a side-chain is fed. The returned pointers are the last stage's own
// buffers, overwritten by the next call.
float* const* Chain::process(float* const* in, const float* const* side, int n) {
    float* const* cur = in;
    for (Stage& st : stages_) {
        // Pointers are passed on without a copy, so a plug-in that writes into its inputs changes
        // the caller's buffers or those of the stage before.
        for (int j = 0; j < st.mainInputs; ++j) st.inPtrs[static_cast<std::size_t>(j)] = st.duplicate ? cur[0] : cur[j];
        for (int j = 0; j < st.sideInputs; ++j) {
            float* dst = st.side[static_cast<std::size_t>(j)].data();
            if (j < static_cast<int>(st.sideDelay.size())) {
                st.sideDelay[static_cast<std::size_t>(j)].run(side[j], dst, n);
            } else {
                // Silence, written again every block: a plug-in may use its inputs as scratch.
                std::fill(dst, dst + n, 0.0f);
            }
        }
        // process() adds to its outputs, so without clearing them the previous block would be
        // mixed in; processReplacing() overwrites them.
        if (!st.replacing) {
            for (auto& o : st.out) std::fill(o.begin(), o.begin() + n, 0.0f);
        }
        noteActivity(st.activity.c_str());
        // Timed around the plug-in call alone, leaving out side-chain delays and clearing; the sum
        // grows over all blocks.
        const auto before = Clock::now();
        if (st.replacing) {
            st.plugin->processReplacing(st.inPtrs.data(), st.outPtrs.data(), n);
        } else {
            st.plugin->process(st.inPtrs.data(), st.outPtrs.data(), n);
        }
        st.seconds += std::chrono::duration<double>(Clock::now() - before).count();
        cur = st.outPtrs.data();
    }
    noteActivity(nullptr);
    return cur;
}

}  // namespace veskar::cli
