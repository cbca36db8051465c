#include "render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <memory>

#include "analysis.h"
#include "audio_file.h"
#include "cli_error.h"
#include "isolate.h"
#include "parameters.h"
#include "plugin_search.h"
#include "progress.h"
#include "vst_host.h"

namespace veskar::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

volatile std::sig_atomic_t interruptSignal = 0;

extern "C" void onInterrupt(int signal) { interruptSignal = signal; }

/** A fixed delay of whole frames for one channel. */
class DelayLine {
public:
    explicit DelayLine(int64_t frames) : ring_(static_cast<std::size_t>(std::max<int64_t>(frames, 0)), 0.0f) {}
    void run(const float* in, float* out, int n) {
        if (ring_.empty()) {
            std::copy(in, in + n, out);
            return;
        }
        for (int i = 0; i < n; ++i) {
            const float v = in[i];
            out[i] = ring_[pos_];
            ring_[pos_] = v;
            if (++pos_ == ring_.size()) pos_ = 0;
        }
    }

private:
    std::vector<float> ring_;
    std::size_t pos_ = 0;
};

/** True when every sample is a number within ±1 (the common case, tested without branches). */
bool withinFullScale(const float* x, int n) {
    constexpr int kLanes = 8;
    int ok[kLanes] = {1, 1, 1, 1, 1, 1, 1, 1};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) ok[k] &= std::fabs(x[i + k]) <= 1.0f ? 1 : 0;
    }
    for (; i < n; ++i) ok[0] &= std::fabs(x[i]) <= 1.0f ? 1 : 0;
    int all = 1;
    for (int k = 0; k < kLanes; ++k) all &= ok[k];
    return all != 0;
}

void interleave(const std::vector<float*>& channels, int first, int count, float* out) {
    const std::size_t n = channels.size();
    if (n == 2) {
        const float* a = channels[0] + first;
        const float* b = channels[1] + first;
        for (int i = 0; i < count; ++i) {
            out[2 * i] = a[i];
            out[2 * i + 1] = b[i];
        }
        return;
    }
    for (std::size_t c = 0; c < n; ++c) {
        const float* src = channels[c] + first;
        for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(i) * n + c] = src[i];
    }
}

struct Stage {
    std::unique_ptr<host::Plugin> plugin;
    std::string name;
    std::vector<std::string> settings;
    int mainInputs = 2;
    bool duplicate = false;  // one chain channel feeds both main inputs
    int sideInputs = 0;
    int outputs = 2;
    bool replacing = true;
    int64_t latency = 0;
    int64_t offset = 0;  // latency of the stages before this one
    std::vector<std::vector<float>> out;
    std::vector<std::vector<float>> side;  // the side-chain, delayed by `offset`
    std::vector<DelayLine> sideDelay;
    std::vector<float*> inPtrs, outPtrs;
    std::unique_ptr<StageMeter> meter;
    std::string activity;  // "plug-in NAME", for the report of a crash
    double seconds = 0.0;
};

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::string rawText(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return text;
}

std::unique_ptr<host::Plugin> loadStage(const std::string& nameOrPath, const std::vector<std::string>& searchPath,
                                        host::HostSettings settings) {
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
Stage prepareStage(const StageRequest& request, const std::vector<std::string>& searchPath, int sampleRate,
                   int blockSize) {
    Stage stage;
    host::HostSettings hs;
    hs.sampleRate = static_cast<float>(sampleRate);
    hs.blockSize = blockSize;
    stage.plugin = loadStage(request.plugin, searchPath, hs);
    host::Plugin& p = *stage.plugin;
    stage.name = trim(p.effectName());
    if (stage.name.empty()) stage.name = std::filesystem::path(p.path()).stem().string();
    stage.activity = "plug-in " + stage.name;
    noteActivity(stage.activity.c_str());
    if (p.numInputs() < 1 || p.numOutputs() < 1) {
        throw CliError(kExitPlugin, "plug-in '" + request.plugin + "' has " + std::to_string(p.numInputs()) +
                                        " audio inputs and " + std::to_string(p.numOutputs()) +
                                        " outputs; it cannot process a file");
    }
    // Values the plug-in derived from the rate at construction follow the file's rate once they
    // are set again, as a host does when it restores a session.
    for (int32_t i = 0; i < p.numParams(); ++i) {
        const float v = p.getParameter(i);
        if (std::isfinite(v)) p.setParameter(i, v);
    }
    std::vector<int32_t> touched;
    for (const std::string& assignment : request.settings) {
        const ParameterSetting s = resolveSetting(p, stage.name, assignment);
        p.setParameter(s.index, s.value);
        touched.erase(std::remove(touched.begin(), touched.end(), s.index), touched.end());
        touched.push_back(s.index);
    }
    const std::vector<std::string> names = settableNames(p);
    for (int32_t i : touched) {
        std::string shown = trim(p.paramDisplay(i));
        const std::string label = trim(p.paramLabel(i));
        if (!label.empty()) shown += " " + label;
        stage.settings.push_back(names[static_cast<std::size_t>(i)] + " = " + rawText(p.getParameter(i)) +
                                 (shown.empty() ? "" : " (" + shown + ")"));
    }
    // Switching off and on again lets the plug-in size its memories for the rate.
    p.suspend();
    p.resume();
    stage.latency = std::max<int32_t>(p.initialDelay(), 0);
    stage.mainInputs = std::min(p.numInputs(), 2);
    stage.sideInputs = p.numInputs() - stage.mainInputs;
    stage.outputs = p.numOutputs();
    stage.replacing = (p.flags() & vst::effFlagsCanReplacing) != 0;
    return stage;
}

}  // namespace

void installInterruptHandlers() {
    struct sigaction action{};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

RenderSummary render(const RenderRequest& request) {
    if (request.stages.empty()) throw CliError(kExitUsage, "no plug-in given: name one with --plugin");
    const int block = request.blockSize;
    if (block < 1 || block > 65536) throw CliError(kExitUsage, "--block-size must lie from 1 to 65536");

    AudioReader reader(request.input, "input");
    const int rate = reader.sampleRate();
    std::unique_ptr<AudioReader> sidechain;
    if (!request.sidechain.empty()) {
        sidechain = std::make_unique<AudioReader>(request.sidechain, "side-chain");
        if (sidechain->sampleRate() != rate) {
            throw CliError(kExitInput, "side-chain '" + request.sidechain + "' runs at " +
                                           std::to_string(sidechain->sampleRate()) + " Hz and the input at " +
                                           std::to_string(rate) + " Hz");
        }
        if (sidechain->channels() > 2) {
            throw CliError(kExitInput, "side-chain '" + request.sidechain + "' has " +
                                           std::to_string(sidechain->channels()) + " channels; give a mono or stereo file");
        }
    }

    const std::vector<std::string> searchPath = pluginSearchPath(request.pluginPath);
    std::vector<Stage> stages;
    for (const StageRequest& s : request.stages) stages.push_back(prepareStage(s, searchPath, rate, block));
    noteActivity(nullptr);

    // Which channels of the file go in, and how they travel along the chain.
    std::vector<int> picks;
    const int fileChannels = reader.channels();
    if (!request.channels.empty()) {
        for (int c : request.channels) {
            if (c < 1 || c > fileChannels) {
                throw CliError(kExitInput, "--channels " + std::to_string(c) + ": input '" + request.input + "' has " +
                                               std::to_string(fileChannels) + " channel" + (fileChannels == 1 ? "" : "s"));
            }
            picks.push_back(c - 1);
        }
    } else {
        if (fileChannels > stages.front().mainInputs) {
            throw CliError(kExitInput, "input '" + request.input + "' has " + std::to_string(fileChannels) +
                                           " channels and " + stages.front().name + " takes " +
                                           std::to_string(stages.front().mainInputs) +
                                           "; pick them with --channels (e.g. --channels 1,2)");
        }
        for (int c = 0; c < fileChannels; ++c) picks.push_back(c);
    }
    // A latency beyond the input and a minute of tail is no delay a plug-in can mean: the render
    // would flush that much silence and the meters would hold that much input.
    const int64_t declared = reader.frames() > 0 && reader.frames() < kUnknown / 4 ? reader.frames() : 0;
    const int64_t latencyLimit = declared + int64_t{60} * rate;
    int carried = static_cast<int>(picks.size());
    int64_t totalLatency = 0;
    bool anySide = false;
    for (std::size_t k = 0; k < stages.size(); ++k) {
        Stage& st = stages[k];
        if (carried == st.mainInputs) {
            st.duplicate = false;
        } else if (carried == 1 && st.mainInputs == 2) {
            st.duplicate = true;
        } else {
            const std::string from = k == 0 ? "the input gives " : stages[k - 1].name + " gives ";
            throw CliError(k == 0 ? kExitInput : kExitUsage,
                           from + std::to_string(carried) + " channel" + (carried == 1 ? "" : "s") + " and " + st.name +
                               " takes " + std::to_string(st.mainInputs));
        }
        st.offset = totalLatency;
        totalLatency += st.latency;
        if (totalLatency > latencyLimit) {
            throw CliError(kExitFailure, "plug-in " + st.name + " reports a latency of " + std::to_string(st.latency) +
                                             " samples (" + clockText(static_cast<double>(st.latency) / rate) +
                                             "), more than the input and a minute; nothing was written");
        }
        carried = st.outputs;
        anySide = anySide || st.sideInputs > 0;
    }
    if (sidechain && !anySide) {
        throw CliError(kExitUsage, "--sidechain given, but no plug-in of the chain has side-chain inputs");
    }
    const int outChannels = carried;

    const int outFormat = chooseOutputFormat(reader.format(), request.output, request.format, request.bits,
                                             outChannels, rate);
    std::unique_ptr<OutputTarget> ownTarget;
    if (request.target == nullptr) ownTarget = std::make_unique<OutputTarget>(request.output);
    AudioWriter writer(request.target != nullptr ? *request.target : *ownTarget, outFormat, outChannels, rate);
    const bool clips = clipsAtFullScale(outFormat);

    // Buffers.
    const auto blockSize = static_cast<std::size_t>(block);
    std::vector<float> fileFrames(blockSize * static_cast<std::size_t>(fileChannels));
    std::vector<std::vector<float>> chainIn(picks.size(), std::vector<float>(blockSize));
    const int scChannels = sidechain ? sidechain->channels() : 0;
    std::vector<float> scFrames(blockSize * static_cast<std::size_t>(std::max(scChannels, 1)));
    std::vector<std::vector<float>> scIn(2, std::vector<float>(blockSize, 0.0f));
    const std::vector<float> silence(blockSize, 0.0f);
    std::vector<float> outFrames(blockSize * static_cast<std::size_t>(outChannels));
    for (Stage& st : stages) {
        st.out.assign(static_cast<std::size_t>(st.outputs), std::vector<float>(blockSize, 0.0f));
        st.inPtrs.resize(static_cast<std::size_t>(st.mainInputs + st.sideInputs));
        st.outPtrs.resize(static_cast<std::size_t>(st.outputs));
        for (int c = 0; c < st.outputs; ++c) st.outPtrs[static_cast<std::size_t>(c)] = st.out[static_cast<std::size_t>(c)].data();
        if (sidechain) {
            for (int j = 0; j < std::min(st.sideInputs, 2); ++j) {
                st.side.emplace_back(blockSize, 0.0f);
                st.sideDelay.emplace_back(st.offset);
            }
        }
        st.meter = std::make_unique<StageMeter>(st.mainInputs, st.outputs, st.offset, st.latency, block, rate);
    }
    std::unique_ptr<StageMeter> chainMeter;
    if (stages.size() > 1) {
        chainMeter = std::make_unique<StageMeter>(static_cast<int>(picks.size()), outChannels, 0, totalLatency, block, rate);
    }

    const int64_t skip = request.compensateLatency ? totalLatency : 0;
    // The bar counts the frames of the file, not the latency flushed after them.
    ProgressBar progress(request.progress, declared, rate, request.progressLabel);

    int64_t signalFrames = kUnknown;  // the input's length, known at its end
    int64_t streamEnd = kUnknown;
    int64_t written = 0, clipped = 0, nonFinite = 0;
    bool sidechainDone = !sidechain;
    std::vector<const float*> chainPtrs(picks.size());
    std::vector<float*> cur;
    const auto loopStart = Clock::now();

    for (int64_t t = 0;;) {
        int n = block;
        if (streamEnd != kUnknown) n = static_cast<int>(std::min<int64_t>(n, streamEnd - t));
        int got = 0;
        if (signalFrames == kUnknown) {
            got = static_cast<int>(reader.read(fileFrames.data(), n));
            if (got < n) {
                signalFrames = t + got;
                streamEnd = signalFrames == 0 ? 0 : signalFrames + skip;
                n = static_cast<int>(std::min<int64_t>(n, streamEnd - t));
            }
        }
        if (n <= 0) break;
        for (std::size_t j = 0; j < picks.size(); ++j) {
            float* dst = chainIn[j].data();
            const float* src = fileFrames.data() + picks[j];
            for (int i = 0; i < got; ++i) dst[i] = src[static_cast<std::size_t>(i) * static_cast<std::size_t>(fileChannels)];
            std::fill(dst + got, dst + n, 0.0f);
        }
        if (sidechain) {
            int sgot = 0;
            if (!sidechainDone) {
                sgot = static_cast<int>(sidechain->read(scFrames.data(), n));
                sidechainDone = sgot < n;
            }
            for (int j = 0; j < 2; ++j) {
                float* dst = scIn[static_cast<std::size_t>(j)].data();
                const int from = std::min(j, scChannels - 1);
                for (int i = 0; i < sgot; ++i) dst[i] = scFrames[static_cast<std::size_t>(i * scChannels + from)];
                std::fill(dst + sgot, dst + n, 0.0f);
            }
        }

        cur.clear();
        for (auto& c : chainIn) cur.push_back(c.data());
        for (Stage& st : stages) {
            for (int j = 0; j < st.mainInputs; ++j) {
                st.inPtrs[static_cast<std::size_t>(j)] = st.duplicate ? cur[0] : cur[static_cast<std::size_t>(j)];
            }
            for (int j = 0; j < st.sideInputs; ++j) {
                float* p = const_cast<float*>(silence.data());
                if (j < static_cast<int>(st.side.size())) {
                    st.sideDelay[static_cast<std::size_t>(j)].run(scIn[static_cast<std::size_t>(j)].data(),
                                                                 st.side[static_cast<std::size_t>(j)].data(), n);
                    p = st.side[static_cast<std::size_t>(j)].data();
                }
                st.inPtrs[static_cast<std::size_t>(st.mainInputs + j)] = p;
            }
            if (!st.replacing) {
                for (auto& o : st.out) std::fill(o.begin(), o.begin() + n, 0.0f);
            }
            noteActivity(st.activity.c_str());
            const auto before = Clock::now();
            if (st.replacing) {
                st.plugin->processReplacing(st.inPtrs.data(), st.outPtrs.data(), n);
            } else {
                st.plugin->process(st.inPtrs.data(), st.outPtrs.data(), n);
            }
            st.seconds += std::chrono::duration<double>(Clock::now() - before).count();
            st.meter->add(t, n, st.inPtrs.data(), st.outPtrs.data(), signalFrames);
            cur.assign(st.outPtrs.begin(), st.outPtrs.end());
        }
        if (chainMeter) {
            for (std::size_t j = 0; j < picks.size(); ++j) chainPtrs[j] = chainIn[j].data();
            chainMeter->add(t, n, chainPtrs.data(), cur.data(), signalFrames);
        }

        // The frames of this block that belong in the file.
        const int64_t from = std::max<int64_t>(t, skip);
        const int64_t to = signalFrames == kUnknown ? t + n : std::min<int64_t>(t + n, skip + signalFrames);
        if (from < to) {
            const int first = static_cast<int>(from - t), count = static_cast<int>(to - from);
            for (int c = 0; c < outChannels; ++c) {
                float* src = cur[static_cast<std::size_t>(c)] + first;
                if (!withinFullScale(src, count)) {
                    for (int i = 0; i < count; ++i) {
                        if (!std::isfinite(src[i])) {
                            src[i] = 0.0f;
                            ++nonFinite;
                        } else if (clips && std::fabs(src[i]) > 1.0f) {
                            ++clipped;
                        }
                    }
                }
            }
            interleave(cur, first, count, outFrames.data());
            writer.write(outFrames.data(), count);
            written += count;
        }
        noteActivity(nullptr);
        t += n;
        progress.update(written);
        if (interruptSignal != 0) throw CliError(kExitInterrupted, "interrupted; nothing was written");
    }
    noteActivity(nullptr);
    writer.commit();
    progress.finish();
    const double loopSeconds = std::chrono::duration<double>(Clock::now() - loopStart).count();

    RenderSummary summary;
    summary.input = request.input;
    summary.output = request.output;
    summary.sidechain = request.sidechain;
    summary.inputFormat = reader.format();
    summary.outputFormat = outFormat;
    summary.sampleRate = rate;
    summary.inputChannels = fileChannels;
    summary.outputChannels = outChannels;
    summary.frames = written;
    summary.compensated = request.compensateLatency;
    summary.clippedSamples = clipped;
    summary.nonFiniteSamples = nonFinite;
    auto fill = [](StageSummary& s, const StageMeter& m) {
        s.peakInDb = m.input().peakDb();
        s.rmsInDb = m.input().rmsDb();
        s.peakOutDb = m.output().peakDb();
        s.rmsOutDb = m.output().rmsDb();
        s.gainReductionDb = m.largestReductionDb();
    };
    for (Stage& st : stages) {
        StageSummary s;
        s.name = st.name;
        s.path = st.plugin->path();
        s.settings = st.settings;
        s.latency = st.latency;
        s.seconds = st.seconds;
        fill(s, *st.meter);
        summary.stages.push_back(std::move(s));
    }
    summary.chain.name = "chain";
    summary.chain.latency = totalLatency;
    summary.chain.seconds = loopSeconds;
    fill(summary.chain, chainMeter ? *chainMeter : *stages.front().meter);
    return summary;
}

}  // namespace veskar::cli
