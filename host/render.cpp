/*
 * Streams an audio file block by block through a chain of plug-ins into another file. render first
 * opens the inputs and checks channels, rates and latency, so that a request that does not fit
 * fails before any audio is processed. Its loop then reads a block, splits it into channels, runs
 * the chain, feeds the meters, cuts off the latency and writes the rest. Once the input ends,
 * silence pushes the delayed tail out. The output is committed only after the loop, and the signal
 * handler just sets a flag that the loop reads between blocks.
 */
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
#include "plugin_search.h"
#include "progress.h"
#include "vst_host.h"

namespace veskar::cli {
namespace {

using Clock = std::chrono::steady_clock;
// Being the largest value, it compares as later than any real frame position. Adding to it would
// overflow, so the loop tests for it before doing arithmetic.
constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

// A volatile sig_atomic_t is a type a signal handler may portably write. Nothing here sets it back
// to 0, so once a signal has come, a later render in the same process stops after its first block
// too.
volatile std::sig_atomic_t interruptSignal = 0;

extern "C" void onInterrupt(int signal) { interruptSignal = signal; }

/** True when every sample is a number within ±1 (the common case, tested without branches). */
bool withinFullScale(const float* x, int n) {
    // Eight independent flags let the compiler test eight samples at once. NaN fails the
    // comparison just as infinity does, so one test sends both to the caller's slower loop.
    constexpr int kLanes = 8;
    int ok[kLanes] = {1, 1, 1, 1, 1, 1, 1, 1};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) ok[k] &= std::fabs(x[i + k]) <= 1.0f ? 1 : 0;
    }
    // The samples left after the last full group go to lane 0; with n = 20, sixteen use the lanes
    // and four come here.
    for (; i < n; ++i) ok[0] &= std::fabs(x[i]) <= 1.0f ? 1 : 0;
    int all = 1;
    for (int k = 0; k < kLanes; ++k) all &= ok[k];
    return all != 0;
}

// Sample i of channel c lands at out[i * channelCount + c], so out must hold count * channelCount
// values. first skips frames in the source only. The stereo branch gives the same result as the
// general loop: frame 3 goes to out[6] and out[7].
void interleave(float* const* channels, int channelCount, int first, int count, float* out) {
    const auto n = static_cast<std::size_t>(channelCount);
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

}  // namespace

void installInterruptHandlers() {
    struct sigaction action{};
    // The braces above zero sa_flags, so SA_RESTART is off and a blocking system call can return
    // early with EINTR when one of these signals arrives.
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

RenderSummary render(const RenderRequest& request) {
    const int block = request.blockSize;
    checkChainRequest(request.stages, block);

    AudioReader reader(request.input, "input");
    const int rate = reader.sampleRate();
    std::unique_ptr<AudioReader> sidechain;
    if (!request.sidechain.empty()) {
        sidechain = std::make_unique<AudioReader>(request.sidechain, "side-chain");
        // Both files are read in step, the same number of frames per block with no resampling, so
        // different rates would drift apart.
        if (sidechain->sampleRate() != rate) {
            throw CliError(kExitInput, "side-chain '" + request.sidechain + "' runs at " +
                                           std::to_string(sidechain->sampleRate()) + " Hz and the input at " +
                                           std::to_string(rate) + " Hz");
        }
        // Only two side-chain buffers exist below, and further channels would have nowhere to go.
        if (sidechain->channels() > 2) {
            throw CliError(kExitInput, "side-chain '" + request.sidechain + "' has " +
                                           std::to_string(sidechain->channels()) + " channels; give a mono or stereo file");
        }
    }

    Chain chain(request.stages, pluginSearchPath(request.pluginPath), rate, block);

    // Which channels of the file go in.
    std::vector<int> picks;
    const int fileChannels = reader.channels();
    if (!request.channels.empty()) {
        for (int c : request.channels) {
            if (c < 1 || c > fileChannels) {
                throw CliError(kExitInput, "--channels " + std::to_string(c) + ": input '" + request.input + "' has " +
                                               std::to_string(fileChannels) + " channel" + (fileChannels == 1 ? "" : "s"));
            }
            // The order given is kept and a number may come twice, so 2,1 swaps the channels of a
            // stereo file.
            picks.push_back(c - 1);
        }
    } else {
        const Chain::Stage& first = chain.stages().front();
        // Without --channels the whole file goes in, so a six-channel file is refused when the
        // first plug-in takes two, rather than dropping channels silently. A file with fewer
        // channels passes.
        if (fileChannels > first.mainInputs) {
            throw CliError(kExitInput, "input '" + request.input + "' has " + std::to_string(fileChannels) +
                                           " channels and " + first.name + " takes " + std::to_string(first.mainInputs) +
                                           "; pick them with --channels (e.g. --channels 1,2)");
        }
        for (int c = 0; c < fileChannels; ++c) picks.push_back(c);
    }
    // Output channels, latency and the stages' offsets are read from the chain only after this
    // call.
    chain.connect(static_cast<int>(picks.size()), sidechain != nullptr);
    const int outChannels = chain.outputChannels();
    const int64_t totalLatency = chain.latency();
    // A latency beyond the input and a minute of tail is no delay a plug-in can mean: the render
    // would flush that much silence and the meters would hold that much input.
    const int64_t declared = reader.frames() > 0 && reader.frames() < kUnknown / 4 ? reader.frames() : 0;
    // Ten seconds at 48000 Hz allow 480000 + 2880000 = 3360000 samples.
    const int64_t latencyLimit = declared + int64_t{60} * rate;
    for (const Chain::Stage& st : chain.stages()) {
        if (st.offset + st.latency > latencyLimit) {
            throw CliError(kExitFailure, "plug-in " + st.name + " reports a latency of " + std::to_string(st.latency) +
                                             " samples (" + clockText(static_cast<double>(st.latency) / rate) +
                                             "), more than the input and a minute; nothing was written");
        }
    }

    const int outFormat = chooseOutputFormat(reader.format(), request.output, request.format, request.bits,
                                             outChannels, rate);
    std::unique_ptr<OutputTarget> ownTarget;
    // Declared before the writer so that it is destroyed after it.
    if (request.target == nullptr) ownTarget = std::make_unique<OutputTarget>(request.output);
    AudioWriter writer(request.target != nullptr ? *request.target : *ownTarget, outFormat, outChannels, rate);
    const bool clips = clipsAtFullScale(outFormat);

    // Buffers.
    const auto blockSize = static_cast<std::size_t>(block);
    std::vector<float> fileFrames(blockSize * static_cast<std::size_t>(fileChannels));
    std::vector<std::vector<float>> chainIn(picks.size(), std::vector<float>(blockSize));
    std::vector<float*> chainInPtrs;
    for (auto& c : chainIn) chainInPtrs.push_back(c.data());
    const int scChannels = sidechain ? sidechain->channels() : 0;
    std::vector<float> scFrames(blockSize * static_cast<std::size_t>(std::max(scChannels, 1)));
    // Both buffers exist and start silent even without a side-chain file, so the chain gets valid
    // pointers either way.
    std::vector<std::vector<float>> scIn(2, std::vector<float>(blockSize, 0.0f));
    const float* scPtrs[2] = {scIn[0].data(), scIn[1].data()};
    std::vector<float> outFrames(blockSize * static_cast<std::size_t>(outChannels));

    std::vector<StageMeter> meters;
    // Loudness of the input and of each stage's output: a stage's input is the output before it.
    for (const Chain::Stage& st : chain.stages()) {
        // meters is still empty only while the first stage is handled, so just that stage measures
        // its input. Three stages thus measure four signals, not six.
        const int loudness = !request.measureLoudness ? StageMeter::kNone
                             : StageMeter::kOfOutput | (meters.empty() ? StageMeter::kOfInput : StageMeter::kNone);
        meters.emplace_back(st.mainInputs, st.outputCount, st.offset, st.latency, block, rate, loudness);
    }
    std::unique_ptr<StageMeter> chainMeter;
    // A single stage has the same levels as the whole chain, so its own meter is used for the
    // chain's summary below.
    if (chain.stages().size() > 1) {
        chainMeter = std::make_unique<StageMeter>(static_cast<int>(picks.size()), outChannels, 0, totalLatency, block, rate);
    }

    // This many frames are dropped from the start of the output, and as many frames of silence are
    // fed in after the input.
    const int64_t skip = request.compensateLatency ? totalLatency : 0;
    // The bar counts the frames of the file, not the latency flushed after them.
    ProgressBar progress(request.progress, declared, rate, request.progressLabel);

    int64_t signalFrames = kUnknown;  // the input's length, known at its end
    // The stream position at which the loop stops, which is the input's length plus skip.
    int64_t streamEnd = kUnknown;
    int64_t written = 0, clipped = 0, nonFinite = 0;
    bool sidechainDone = !sidechain;
    const auto loopStart = Clock::now();

    // t is the position of the block's first frame, n the frames to process and got those that
    // came from the file. Take blocks of 512, an input of 1000 and a skip of 100. The second read
    // returns 488, which sets streamEnd to 1100 and pads 24 frames of silence; the third block is
    // 76 frames of silence. The blocks write 412, 512 and 76 frames, 1000 in all.
    for (int64_t t = 0;;) {
        int n = block;
        if (streamEnd != kUnknown) n = static_cast<int>(std::min<int64_t>(n, streamEnd - t));
        int got = 0;
        if (signalFrames == kUnknown) {
            got = static_cast<int>(reader.read(fileFrames.data(), n));
            // A short read is the only sign of the end. When the length is a multiple of the block
            // size, that is a read of 0 frames. An empty input sets streamEnd to 0, so nothing is
            // flushed and the loop ends at once. n is worked out again because the last block may
            // have to shrink.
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
            // The buffers are reused, so without this the previous block's samples would be played
            // again after the end.
            std::fill(dst + got, dst + n, 0.0f);
        }
        if (sidechain) {
            int sgot = 0;
            if (!sidechainDone) {
                sgot = static_cast<int>(sidechain->read(scFrames.data(), n));
                // A side-chain shorter than the input goes on as silence; one that is longer is
                // simply not read to its end.
                sidechainDone = sgot < n;
            }
            for (int j = 0; j < 2; ++j) {
                float* dst = scIn[static_cast<std::size_t>(j)].data();
                // A mono side-chain feeds both inputs, as min(1, 0) picks channel 0 for the second
                // one.
                const int from = std::min(j, scChannels - 1);
                for (int i = 0; i < sgot; ++i) dst[i] = scFrames[static_cast<std::size_t>(i * scChannels + from)];
                std::fill(dst + sgot, dst + n, 0.0f);
            }
        }

        float* const* cur = chain.process(chainInPtrs.data(), scPtrs, n);
        for (std::size_t k = 0; k < meters.size(); ++k) {
            const Chain::Stage& st = chain.stages()[k];
            meters[k].add(t, n, st.inputs(), st.outputs(), signalFrames);
        }
        if (chainMeter) chainMeter->add(t, n, chainInPtrs.data(), cur, signalFrames);

        // The frames of this block that belong in the file.
        const int64_t from = std::max<int64_t>(t, skip);
        // Until the input's end is known the whole block qualifies. Afterwards the limit cuts the
        // output to signalFrames frames counted from skip, which keeps it as long as the input.
        const int64_t to = signalFrames == kUnknown ? t + n : std::min<int64_t>(t + n, skip + signalFrames);
        if (from < to) {
            const int first = static_cast<int>(from - t), count = static_cast<int>(to - from);
            for (int c = 0; c < outChannels; ++c) {
                float* src = cur[c] + first;
                if (!withinFullScale(src, count)) {
                    for (int i = 0; i < count; ++i) {
                        if (!std::isfinite(src[i])) {
                            // The meters have already read this block, so their levels describe
                            // the chain's raw output and not the repaired samples.
                            src[i] = 0.0f;
                            ++nonFinite;
                        } else if (clips && std::fabs(src[i]) > 1.0f) {
                            // The sample is only counted and goes to the writer unchanged.
                            ++clipped;
                        }
                    }
                }
            }
            interleave(cur, outChannels, first, count, outFrames.data());
            writer.write(outFrames.data(), count);
            written += count;
        }
        noteActivity(nullptr);
        t += n;
        progress.update(written);
        // Testing here lets the running block finish. The throw leaves before commit is reached.
        if (interruptSignal != 0) throw CliError(kExitInterrupted, "interrupted; nothing was written");
    }
    noteActivity(nullptr);
    // Commit comes before the bar's final state, so a failure here does not show a finished bar;
    // the bar's destructor then ends the line.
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
    summary.blockSize = block;
    for (int c : picks) summary.channels.push_back(c + 1);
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
    for (std::size_t k = 0; k < meters.size(); ++k) {
        Chain::Stage& st = chain.stages()[k];
        StageSummary s;
        // A later stage's input is the previous stage's output, which was measured once. This
        // relies on the stages being pushed in chain order, so that back() is stage k - 1.
        s.loudnessIn = k == 0 ? meters[k].inputLoudness() : summary.stages.back().loudnessOut;
        s.loudnessOut = meters[k].outputLoudness();
        s.name = st.name;
        s.path = st.plugin->path();
        s.vendor = trimmed(st.plugin->vendorString());
        s.product = trimmed(st.plugin->productString());
        s.uniqueId = st.plugin->uniqueIdText();
        s.version = st.plugin->vendorVersion();
        s.settings = st.settings;
        s.latency = st.latency;
        s.seconds = st.seconds;
        fill(s, meters[k]);
        summary.stages.push_back(std::move(s));
    }
    summary.chain.name = "chain";
    summary.chain.latency = totalLatency;
    summary.chain.seconds = loopSeconds;
    fill(summary.chain, chainMeter ? *chainMeter : meters.front());
    summary.chain.loudnessIn = summary.stages.front().loudnessIn;
    summary.chain.loudnessOut = summary.stages.back().loudnessOut;
    return summary;
}

}  // namespace veskar::cli
