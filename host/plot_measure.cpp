/*
 * Test signals go through a loaded chain of plug-ins, and the samples that come back are reduced
 * to the numbers behind the two pictures. Probe owns the chain and its scratch buffers; run passes
 * one block and keeps whatever state the chain has built up, while runSignal reloads the chain and
 * then feeds a whole signal block by block. Linearity, response and gain over time go through
 * runSignal. The transfer curve resets once and calls run itself, so the chain's state carries
 * over from one level to the next. All four measurements extend their runs by the reported
 * latency, so that a delayed output still falls inside what they examine.
 */
#include "plot_measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "cli_error.h"
#include "noise.h"
#include "progress.h"

namespace veskar::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Comparisons with it are false, which measureTransfer relies on for a first window that has no
// predecessor; measureOverTime stores it as a gap in the gain.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/** A parameter name without the trailing run of dashes some plug-ins pad their names with
 *  ("Highpass - - - -" is "Highpass", "Peaking - - - -:2" is "Peaking:2"). */
std::string undecorated(const std::string& name) {
    // A numeric suffix is set aside first, because the dashes stand before the colon. With
    // "Peaking - - - -:2" the base is "Peaking - - - -" and the suffix ":2"; a colon followed by
    // nothing, or by anything but digits, stays part of the base.
    std::string base = name, suffix;
    const auto colon = name.rfind(':');
    if (colon != std::string::npos && colon + 1 < name.size() &&
        name.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        base = name.substr(0, colon);
        suffix = name.substr(colon);
    }
    // The cut is made only where the padding begins with a space and a dash, so "Gain -" becomes
    // "Gain" while "Depth-" keeps its dash. A name made up entirely of spaces and dashes has no
    // last other character and is left whole.
    const auto keep = base.find_last_not_of(" -");
    if (keep != std::string::npos && keep + 1 < base.size() && base.compare(keep + 1, 2, " -") == 0) base.erase(keep + 1);
    return base + suffix;
}

// Takes an amplitude, not a power: 1.0 gives 0 dB and 0.5 about −6.02 dB. Zero gives minus
// infinity, which callers must be ready to compare.
double dbOf(double magnitude) {
    return magnitude > 0.0 ? 20.0 * std::log10(magnitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

Probe::Probe(std::vector<StageRequest> stages, std::vector<std::string> searchPath, int sampleRate, int blockSize)
    : requests_(std::move(stages)), searchPath_(std::move(searchPath)), rate_(sampleRate), block_(blockSize) {
    chain_ = load();
    // The measurements hold the signal for the delay: a minute is more than any plug-in can mean.
    for (const Chain::Stage& st : chain_->stages()) {
        // The product is formed in 64 bits. At 48000 Hz the limit is 2880000 samples, and a sum
        // exactly on it still passes.
        if (st.offset + st.latency > int64_t{60} * sampleRate) {
            throw CliError(kExitFailure, "plug-in " + st.name + " reports a latency of " + std::to_string(st.latency) +
                                             " samples (" + clockText(static_cast<double>(st.latency) / sampleRate) +
                                             "), more than a minute; nothing was drawn");
        }
    }
    // The channel count comes from the chain, so this must follow load. The buffers hold one
    // block, which is why run must not be given more than blockSize() frames.
    in_.assign(static_cast<std::size_t>(inputs()), std::vector<float>(static_cast<std::size_t>(blockSize)));
    side_.assign(2, std::vector<float>(static_cast<std::size_t>(blockSize)));
}

Probe::~Probe() = default;

// Leaves the current chain untouched, so reset can build a replacement beside it. At least one
// stage is required, since the first one decides the width of the main input; the side-chain is
// connected as soon as one stage anywhere in the chain has side inputs.
std::unique_ptr<Chain> Probe::load() const {
    auto chain = std::make_unique<Chain>(requests_, searchPath_, rate_, block_);
    bool side = false;
    for (const auto& st : chain->stages()) side = side || st.sideInputs > 0;
    chain->connect(chain->stages().front().mainInputs, side);
    return chain;
}

std::vector<std::string> Probe::settingLines() const {
    std::vector<std::string> lines;
    for (const auto& st : chain_->stages()) {
        std::string line;
        for (const auto& s : st.settings) {
            line += (line.empty() ? "" : ", ") + undecorated(s.name) + " " + s.display + (s.label.empty() ? "" : " " + s.label);
        }
        lines.push_back(st.name + ": " + (line.empty() ? "default settings" : line));
    }
    return lines;
}

void Probe::reset() {
    // The new chain loads before the old one goes, so that the libraries stay loaded.
    std::unique_ptr<Chain> next = load();
    // Reached only when loading succeeded: if load throws, the probe still holds its former chain.
    chain_ = std::move(next);
}

// Reads inputs() channels from in and, when side is not null, exactly two from side. The inputs
// are copied before processing and the results copied out afterwards, so out may share memory with
// in. Chain state is not reset here, so consecutive calls continue one signal.
void Probe::run(const float* const* in, const float* const* side, float* const* out, int frames) {
    std::vector<float*> inPtrs;
    for (std::size_t c = 0; c < in_.size(); ++c) {
        std::copy(in[c], in[c] + frames, in_[c].data());
        inPtrs.push_back(in_[c].data());
    }
    const float* sidePtrs[2];
    for (std::size_t c = 0; c < 2; ++c) {
        if (side != nullptr) {
            std::copy(side[c], side[c] + frames, side_[c].data());
        } else {
            std::fill(side_[c].begin(), side_[c].begin() + frames, 0.0f);
        }
        sidePtrs[c] = side_[c].data();
    }
    float* const* y = chain_->process(inPtrs.data(), sidePtrs, frames);
    for (int c = 0; c < outputs(); ++c) std::copy(y[c], y[c] + frames, out[c]);
}

std::vector<std::vector<float>> Probe::runSignal(const std::vector<std::vector<float>>& in,
                                                 const std::vector<std::vector<float>>& side, int64_t frames) {
    reset();
    const auto n = static_cast<std::size_t>(block_);
    std::vector<std::vector<float>> inBlock(static_cast<std::size_t>(inputs()), std::vector<float>(n));
    std::vector<std::vector<float>> sideBlock(2, std::vector<float>(n));
    std::vector<std::vector<float>> result(static_cast<std::size_t>(outputs()),
                                           std::vector<float>(static_cast<std::size_t>(frames)));
    // These pointers are taken once and stay valid because the fill below writes into the blocks
    // without resizing them.
    std::vector<const float*> inPtrs, sidePtrs;
    for (auto& b : inBlock) inPtrs.push_back(b.data());
    for (auto& b : sideBlock) sidePtrs.push_back(b.data());
    std::vector<float*> outPtrs(result.size());
    // Fills a block from a signal: channels beyond the signal's repeat its last, frames beyond
    // its end are silence.
    const auto fill = [](std::vector<std::vector<float>>& dst, const std::vector<std::vector<float>>& src, int64_t t,
                         int count) {
        for (std::size_t c = 0; c < dst.size(); ++c) {
            float* d = dst[c].data();
            if (src.empty()) {
                std::fill(d, d + count, 0.0f);
                continue;
            }
            // A mono signal into a stereo chain gives channel 1 the index min(1, 0) = 0, so both
            // channels carry the same samples.
            const auto& s = src[std::min(c, src.size() - 1)];
            for (int i = 0; i < count; ++i) {
                const auto k = static_cast<std::size_t>(t + i);
                d[i] = k < s.size() ? s[k] : 0.0f;
            }
        }
    };
    for (int64_t t = 0; t < frames; t += block_) {
        // The last block may be short: 1000 frames in blocks of 512 run as 512 and then 488.
        const int count = static_cast<int>(std::min<int64_t>(block_, frames - t));
        fill(inBlock, in, t, count);
        fill(sideBlock, side, t, count);
        // Output goes straight to its place in the result, so consecutive blocks join up without a
        // further copy.
        for (std::size_t c = 0; c < result.size(); ++c) outPtrs[c] = result[c].data() + t;
        run(inPtrs.data(), side.empty() ? nullptr : sidePtrs.data(), outPtrs.data(), count);
    }
    return result;
}

// The same noise is replayed at each level through a freshly loaded chain, and the output is
// divided by the gain that was applied. A linear chain then returns the same samples every time,
// so whatever difference remains comes from the level. Half a second of noise is added to the
// latency, 24000 frames at 48000 Hz.
Linearity measureLinearity(Probe& probe) {
    const int rate = probe.sampleRate();
    const int64_t frames = probe.latency() + rate / 2;
    Noise noise;
    std::vector<std::vector<float>> unit(static_cast<std::size_t>(probe.inputs()),
                                         std::vector<float>(static_cast<std::size_t>(frames)));
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        for (auto& ch : unit) ch[i] = noise.next();
    }
    const auto at = [&](double db) {
        const float gain = static_cast<float>(std::pow(10.0, db / 20.0));
        std::vector<std::vector<float>> x = unit;
        for (auto& ch : x) {
            for (float& v : ch) v *= gain;
        }
        // The signal also keys any side-chain, so that a detector fed from there sees it too.
        std::vector<std::vector<float>> y = probe.runSignal(x, x, frames);
        for (auto& ch : y) {
            for (float& v : ch) v /= gain;
        }
        return y;
    };
    // A gain of 0.1; the test levels run from 0.001 at −60 dB to about 1.995 at +6 dB, so both
    // quiet and loud behaviour is compared with it.
    const double referenceDb = -20.0;
    const auto reference = at(referenceDb);
    double energy = 0.0;
    for (const auto& ch : reference) {
        for (float v : ch) energy += static_cast<double>(v) * v;
    }
    Linearity result;
    result.linear = true;
    result.worstLevelDb = referenceDb;
    for (double db : {-60.0, -30.0, -10.0, 0.0, 6.0}) {
        const auto y = at(db);
        double diff = 0.0;
        for (std::size_t c = 0; c < y.size(); ++c) {
            for (std::size_t i = 0; i < y[c].size(); ++i) {
                const double d = static_cast<double>(y[c][i]) - reference[c][i];
                diff += d * d;
            }
        }
        // The root of the energy ratio is a relative RMS difference. A silent reference would
        // divide by zero, so there any output at another level counts as a full deviation of 1,
        // and continued silence as none.
        const double deviation = energy > 0.0 ? std::sqrt(diff / energy) : (diff > 0.0 ? 1.0 : 0.0);
        // The negated test also lets a NaN deviation through, which a plain greater-than would
        // drop. It is stored as 1.0, as is infinity, so the chain is then judged not linear.
        if (!(deviation <= result.worstDeviation)) {
            result.worstDeviation = std::isfinite(deviation) ? deviation : 1.0;
            result.worstLevelDb = db;
        }
    }
    // −60 dB of difference: what float arithmetic leaves of a linear chain is far below.
    result.linear = result.worstDeviation < 1e-3;
    return result;
}

Response measureResponse(Probe& probe, int points) {
    const int rate = probe.sampleRate();
    const int64_t delay = probe.latency();
    // Scaling by the rate keeps the time after the delay at about 2.97 seconds: 131072 samples at
    // 44100 Hz, 142663 at 48000 Hz.
    const int64_t length = delay + static_cast<int64_t>(131072.0 * rate / 44100.0);
    Response result;
    const double low = 20.0, high = std::min(20000.0, 0.49 * rate);
    for (int k = 0; k < points; ++k) {
        // Equal ratios between neighbours give equal spacing on a logarithmic axis: three points
        // would be 20, about 632 and 20000 Hz. points must be at least 2, because the exponent
        // divides by points - 1.
        result.frequencies.push_back(low * std::pow(high / low, static_cast<double>(k) / (points - 1)));
    }
    for (int from = 0; from < probe.inputs(); ++from) {
        // One sample per channel is enough, since runSignal pads with silence. All input channels
        // are present, so its repeating of the last channel does not come into play and the
        // impulse enters at one input alone.
        std::vector<std::vector<float>> x(static_cast<std::size_t>(probe.inputs()), std::vector<float>(1, 0.0f));
        x[static_cast<std::size_t>(from)][0] = 1.0f;
        const auto y = probe.runSignal(x, {}, length);
        for (int to = 0; to < probe.outputs(); ++to) {
            const auto& h = y[static_cast<std::size_t>(to)];
            // The response ends where it has decayed below −160 dB of its peak.
            double peak = 0.0;
            for (float v : h) peak = std::max(peak, std::fabs(static_cast<double>(v)));
            if (!(peak > 1e-6)) continue;  // below −120 dB (or not a number): no signal on this path
            // With a peak of 0.5, trailing samples under 5e-9 are cut, which shortens the sum
            // below. The peak sample itself stops the loop, so end stays at least 1.
            std::size_t end = h.size();
            while (end > 0 && std::fabs(static_cast<double>(h[end - 1])) < peak * 1e-8) --end;
            ResponsePath path;
            path.from = from;
            path.to = to;
            // The transform is summed directly at each wanted frequency, as logarithmic spacing
            // does not fit the even bins of an FFT. The phasor turns by w per sample: 1 kHz at
            // 48000 Hz is 7.5 degrees.
            for (double f : result.frequencies) {
                const double w = 2.0 * kPi * f / rate;
                const std::complex<double> step = std::polar(1.0, -w);
                std::complex<double> turn(1.0, 0.0), sum(0.0, 0.0);
                for (std::size_t i = 0; i < end; ++i) {
                    sum += static_cast<double>(h[i]) * turn;
                    turn *= step;
                    if ((i & 1023) == 1023) turn /= std::abs(turn);  // keeps the phasor on the unit circle
                }
                // Turns the phase forward by what the delay took away. At 7.5 degrees per sample,
                // a pure delay of 12 samples reads −90 degrees and comes back to 0. The magnitude
                // is unaffected, and the phase stays wrapped within ±180 degrees.
                sum *= std::polar(1.0, w * static_cast<double>(delay));
                path.gainDb.push_back(dbOf(std::abs(sum)));
                path.phaseDeg.push_back(std::arg(sum) * 180.0 / kPi);
            }
            result.paths.push_back(std::move(path));
        }
    }
    return result;
}

Transfer measureTransfer(Probe& probe, double fromDb, double toDb, double stepDb) {
    const int rate = probe.sampleRate();
    // A period of exactly 44 samples puts a sample on every crest: the sample peak is the level.
    constexpr int kPeriod = 44;
    // About 10 ms, rounded to whole periods so that each window contains the crests: at 48000 Hz,
    // 480 / 44 rounds to 11 periods, or 484 samples. Very low rates still get one period.
    const int window = kPeriod * std::max(1, static_cast<int>(std::lround(0.01 * rate / kPeriod)));
    const int64_t delay = probe.latency();
    const int64_t minHold = delay + 5 * window;
    const int64_t maxHold = delay + 4 * static_cast<int64_t>(rate);
    constexpr double kSettledDb = 0.01;
    constexpr int kSettledWindows = 5;

    Transfer result;
    result.frequency = static_cast<double>(rate) / kPeriod;
    probe.reset();
    std::vector<std::vector<float>> in(static_cast<std::size_t>(probe.inputs()), std::vector<float>(static_cast<std::size_t>(window)));
    std::vector<std::vector<float>> side(2, std::vector<float>(static_cast<std::size_t>(window)));
    std::vector<std::vector<float>> out(static_cast<std::size_t>(probe.outputs()), std::vector<float>(static_cast<std::size_t>(window)));
    std::vector<const float*> inPtrs, sidePtrs;
    std::vector<float*> outPtrs;
    for (auto& b : in) inPtrs.push_back(b.data());
    for (auto& b : side) sidePtrs.push_back(b.data());
    for (auto& b : out) outPtrs.push_back(b.data());
    // The small addition absorbs rounding: a range of 0.3 in steps of 0.1 divides to just under 3
    // and would lose its last level. The default range gives 91 levels, both ends included. stepDb
    // must be positive.
    const int steps = static_cast<int>(std::floor((toDb - fromDb) / stepDb + 1e-9)) + 1;
    // Runs on across blocks and levels, so the sine does not jump in phase when a block ends in
    // mid-period: with blocks of 64, the second starts at sample 20 of the period.
    int64_t phase = 0;
    for (int s = 0; s < steps; ++s) {
        const double db = fromDb + s * stepDb;
        const double amplitude = std::pow(10.0, db / 20.0);
        double last = kNaN, level = kNaN;
        int steady = 0;
        for (int64_t held = 0; held < maxHold;) {
            // The window is fed in pieces no longer than a block, 256 and then 228 for a window of
            // 484, each written at its own offset so that out ends up holding the whole window.
            for (int i0 = 0; i0 < window; i0 += probe.blockSize()) {
                const int n = std::min(probe.blockSize(), window - i0);
                for (int i = 0; i < n; ++i) {
                    const auto v = static_cast<float>(amplitude * std::sin(2.0 * kPi * static_cast<double>((phase + i) % kPeriod) / kPeriod));
                    for (auto& ch : in) ch[static_cast<std::size_t>(i0 + i)] = v;
                    for (auto& ch : side) ch[static_cast<std::size_t>(i0 + i)] = v;
                }
                phase += n;
                std::vector<const float*> ip, sp;
                std::vector<float*> op;
                for (auto* p : inPtrs) ip.push_back(p + i0);
                for (auto* p : sidePtrs) sp.push_back(p + i0);
                for (auto* p : outPtrs) op.push_back(p + i0);
                probe.run(ip.data(), sp.data(), op.data(), n);
            }
            held += window;
            // Windows before minHold may still show the previous level coming through the delay,
            // so they are not compared. Without latency the fifth window is the first one
            // measured, and the tenth is the earliest that can end the level.
            if (held < minHold) continue;
            double peak = 0.0;
            for (const auto& ch : out) {
                for (float v : ch) peak = std::max(peak, std::fabs(static_cast<double>(v)));
            }
            level = dbOf(peak);
            // Two silent windows are both minus infinity and their difference is NaN, so without
            // the first test silence would not count as settled and would be held for the full
            // time.
            const bool same = (std::isinf(level) && std::isinf(last)) || std::fabs(level - last) < kSettledDb;
            steady = same ? steady + 1 : 0;
            last = level;
            if (steady >= kSettledWindows) break;
        }
        result.inputDb.push_back(db);
        // A level that has not settled by maxHold is still recorded, with the peak of its last
        // window.
        result.outputDb.push_back(level);
    }
    return result;
}

OverTime measureOverTime(Probe& probe, const std::vector<std::vector<float>>& signal,
                         const std::vector<std::vector<float>>& side) {
    const int rate = probe.sampleRate();
    const int64_t delay = probe.latency();
    const auto frames = static_cast<int64_t>(signal.empty() ? 0 : signal.front().size());
    // The extra frames let the delayed output of the last window arrive; the input is silent
    // during them.
    const auto y = probe.runSignal(signal, side, frames + delay);
    const int window = std::max(1, rate / 100);
    OverTime result;
    result.windowSeconds = static_cast<double>(window) / rate;
    const std::size_t ins = std::min<std::size_t>(signal.size(), static_cast<std::size_t>(probe.inputs()));
    // Only whole windows count: at 48000 Hz a window is 480 frames, so 1000 frames give two and
    // the last 40 are left out. An empty signal has no frames and never reaches the channel
    // indexing below.
    for (int64_t t = 0; t + window <= frames; t += window) {
        double inPeak = 0.0, outPeak = 0.0, inSq = 0.0, outSq = 0.0;
        for (std::size_t c = 0; c < std::max<std::size_t>(ins, 1); ++c) {
            // Indexed without a length check, so the channels used must be at least as long as the
            // first, although runSignal itself accepts shorter ones.
            const auto& x = signal[std::min(c, signal.size() - 1)];
            for (int64_t i = t; i < t + window; ++i) {
                const double v = x[static_cast<std::size_t>(i)];
                inPeak = std::max(inPeak, std::fabs(v));
                inSq += v * v;
            }
        }
        for (const auto& ch : y) {
            for (int64_t i = t + delay; i < t + delay + window; ++i) {
                const double v = ch[static_cast<std::size_t>(i)];
                outPeak = std::max(outPeak, std::fabs(v));
                outSq += v * v;
            }
        }
        // Mean squares per channel, so that a stereo output of a mono input compares fairly.
        inSq /= static_cast<double>(std::max<std::size_t>(ins, 1));
        outSq /= static_cast<double>(std::max<std::size_t>(y.size(), 1));
        // The start of the window on the input's time axis; the output's delay has already been
        // taken out.
        result.timeS.push_back(static_cast<double>(t) / rate);
        result.inputDb.push_back(dbOf(inPeak));
        result.outputDb.push_back(dbOf(outPeak));
        const double quiet = 1e-6 * window;  // a mean square of −60 dBFS
        // Both sums span the same window, so their ratio needs no division by its length, while
        // the threshold is multiplied by it instead. Being squares, they take a factor of 10: a
        // quarter of the input's value is about −6.02 dB. The floor of 1e-30 keeps the logarithm
        // finite when the output is silent.
        result.gainDb.push_back(inSq > quiet ? 10.0 * std::log10(std::max(outSq, 1e-30) / inSq) : kNaN);
    }
    return result;
}

}  // namespace veskar::cli
