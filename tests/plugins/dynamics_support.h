// What the dynamics plug-in tests share: test signals, bitwise comparison, the comparison of a
// plug-in's loop with its plain reference, and a host that moves parameters while audio runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu.h"
#include "harness.h"

namespace veskar::test {

using Stereo = std::vector<std::vector<float>>;

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline const float kNaN = std::numeric_limits<float>::quiet_NaN();

/** Fails at the first sample of either channel further than tolerance from the expected one. */
inline void expectNear(const Stereo& got, const Stereo& want, double tolerance, const std::string& what) {
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < got[c].size(); ++i) {
            ASSERT_NEAR(got[c][i], want[c][i], tolerance) << what << " channel " << c << " frame " << i;
        }
    }
}

/** A constant stereo signal. */
inline Stereo constant(std::size_t frames, float left, float right) {
    return Stereo{std::vector<float>(frames, left), std::vector<float>(frames, right)};
}

/** Bitwise equality of two samples (NaN equals NaN, -0 differs from 0). */
inline bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

/** Index of the first sample whose bits differ, or -1. */
inline long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameBits(a[i], b[i])) return static_cast<long>(i);
    }
    return -1;
}

inline void expectSameBits(const Stereo& a, const Stereo& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t c = 0; c < a.size(); ++c) {
        const long at = firstDifference(a[c], b[c]);
        EXPECT_EQ(at, -1) << what << ": channel " << c << " differs at frame " << at << " ("
                          << (at >= 0 ? a[c][static_cast<std::size_t>(at)] : 0.0f) << " vs "
                          << (at >= 0 ? b[c][static_cast<std::size_t>(at)] : 0.0f) << ")";
    }
}

/** The frames a..b of a stereo signal. */
inline Stereo slice(const Stereo& s, std::size_t a, std::size_t b) {
    Stereo out;
    for (const auto& ch : s) out.emplace_back(ch.begin() + static_cast<std::ptrdiff_t>(a), ch.begin() + static_cast<std::ptrdiff_t>(b));
    return out;
}

/** A text query whose buffer must stay as the host filled it. */
inline bool leavesTextUntouched(const host::Plugin& p, int32_t opcode, int32_t index) {
    char text[64];
    std::memset(text, 'q', sizeof text);
    text[63] = '\0';
    p.dispatch(opcode, index, 0, text);
    for (int i = 0; i < 63; ++i) {
        if (text[i] != 'q') return false;
    }
    return true;
}

/** A block loop under test: (accumulate, in0, in1, out0, out1, frames). */
using Loop = std::function<void(bool, const float*, const float*, float*, float*, int32_t)>;

/** The builds of a plug-in's loop this processor runs, narrowest first: each is compared with
 *  the reference. */
inline std::vector<Build> availableBuilds() {
    std::vector<Build> builds{Build::Portable};
    if (widestBuild() >= Build::Avx2) builds.push_back(Build::Avx2);
    if (widestBuild() >= Build::Avx512) builds.push_back(Build::Avx512);
    return builds;
}

inline std::string buildName(Build build) {
    return build == Build::Avx512 ? "AVX-512" : build == Build::Avx2 ? "AVX2" : "portable";
}

/** The buffer sizes that catch off-by-one and remainder faults in a block loop. */
inline const std::vector<int32_t> kFrameCounts = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 999, 4095};

/**
 * Runs a plug-in's loop and its plain reference on the same input for every frame count, out
 * of place into guard-banded buffers and in place on them, replacing and accumulating, and
 * expects identical bits and intact guards. Loop(accumulate, in0, in1, out0, out1, frames)
 * advances the state it was made with; makePair() gives a fresh (fast, reference) pair.
 */
template <class MakePair>
void compareWithReference(MakePair makePair, const Stereo& signal, const std::string& what) {
    for (int32_t frames : kFrameCounts) {
        for (int mode = 0; mode < 4; ++mode) {
            const bool inPlace = mode & 1;
            const bool accumulate = mode & 2;
            auto [fast, reference] = makePair();
            Stereo results[2];
            for (int which = 0; which < 2; ++which) {
                auto& loop = which == 0 ? fast : reference;
                const auto n = static_cast<std::size_t>(frames);
                GuardedBuffers in(2, n), out(2, n, 0.25f);
                // Three blocks in a row, so that memories carry over block ends.
                for (int block = 0; block < 3; ++block) {
                    for (int c = 0; c < 2; ++c) {
                        for (std::size_t i = 0; i < n; ++i) {
                            const float x = signal[static_cast<std::size_t>(c)][(static_cast<std::size_t>(block) * n + i) % signal[0].size()];
                            in.channel(c)[i] = x;
                            if (inPlace) out.channel(c)[i] = x;
                        }
                    }
                    float** dst = out.channels();
                    float** src = inPlace ? out.channels() : in.channels();
                    loop(accumulate, src[0], src[1], dst[0], dst[1], frames);
                    ASSERT_TRUE(out.guardsIntact()) << what << " frames " << frames << " mode " << mode;
                    ASSERT_TRUE(in.guardsIntact()) << what << " frames " << frames << " mode " << mode;
                    for (int c = 0; c < 2; ++c) {
                        results[which].emplace_back(out.channel(c), out.channel(c) + n);
                    }
                }
            }
            expectSameBits(results[0], results[1],
                           what + " frames " + std::to_string(frames) + (inPlace ? " in place" : " out of place") +
                               (accumulate ? " accumulating" : " replacing"));
        }
    }
}

/** A loud passage of frames / 6 and then the same 40 dB down: after it the gain recovers for
 *  thousands of frames, each a release step whose estimate the fast loops check and mend. */
inline Stereo recoverySignal(std::size_t frames, uint32_t seed) {
    Stereo s = loudSignal(2, frames, seed);
    for (auto& channel : s) {
        for (std::size_t i = frames / 6; i < frames; ++i) channel[i] *= 0.01f;
    }
    return s;
}

/** Signals for the loops' shortcuts on steady input: digital silence around a short burst (an
 *  envelope at rest, leaving it and coming back), and a steady level (a gain that holds). */
inline std::vector<std::pair<std::string, Stereo>> steadySignals() {
    Stereo burst = constant(12000, 0.0f, 0.0f);
    for (std::size_t i = 5000; i < 5040; ++i) {
        burst[0][i] = i % 2 == 0 ? 0.9f : -0.7f;
        burst[1][i] = 1e-38f;  // a denormal beside it
    }
    return {{"silence around a burst", burst}, {"steady level", constant(12000, 0.5f, -0.25f)}};
}

/**
 * compareWithReference after both loops of each pair have run `preroll` frames of digital
 * silence, compared too: the detector's envelope then sits at its resting value, and the fast
 * loop's shortcut for it is taken from the first block on.
 */
template <class MakePair>
void compareAfterSilence(MakePair makePair, const Stereo& signal, const std::string& what,
                         std::size_t preroll = 12000) {
    auto settled = [&] {
        auto pair = makePair();
        const std::size_t block = 4000;
        std::vector<float> zero(block, 0.0f);
        Stereo out[2];
        for (int which = 0; which < 2; ++which) out[which] = constant(preroll, 0.0f, 0.0f);
        for (int which = 0; which < 2; ++which) {
            auto& loop = which == 0 ? pair.first : pair.second;
            for (std::size_t pos = 0; pos < preroll; pos += block) {
                const auto n = static_cast<int32_t>(std::min(block, preroll - pos));
                loop(false, zero.data(), zero.data(), out[which][0].data() + pos, out[which][1].data() + pos, n);
            }
        }
        expectSameBits(out[0], out[1], what + " on the silence before");
        return pair;
    };
    compareWithReference(settled, signal, what + " after silence");
}

/** Sets a plug-in's parameters for a test. */
using Configure = std::function<void(const host::Plugin&)>;

inline std::unique_ptr<host::Plugin> configured(const std::string& name, const Configure& configure,
                                                host::HostSettings settings = {}) {
    auto p = loadPlugin(name, settings);
    configure(*p);
    return p;
}

/** process adds exactly what processReplacing writes to what the host buffers hold. */
inline void checkAccumulation(const std::string& name, const Configure& configure) {
    const Stereo in = loudSignal(2, 5000, 4);
    const Stereo want = render(*configured(name, configure), in, 500);
    auto accumulating = configured(name, configure);
    GuardedBuffers out(2, in[0].size(), 0.5f);
    float* src[2] = {const_cast<float*>(in[0].data()), const_cast<float*>(in[1].data())};
    accumulating->process(src, out.channels(), static_cast<int32_t>(in[0].size()));
    ASSERT_TRUE(out.guardsIntact());
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < in[0].size(); ++i) {
            ASSERT_EQ(out.channel(c)[i], 0.5f + want[static_cast<std::size_t>(c)][i]) << name << " " << c << " " << i;
        }
    }
}

/** Block sizes, alternating entries, in-place buffers and one buffer for both inputs all give
 *  the same output: both entries advance the same memories and read a frame before writing. */
inline void checkEntriesAndBlocks(const std::string& name, const Configure& configure) {
    const Stereo in = loudSignal(2, 6000, 6);
    const Stereo want = render(*configured(name, configure), in, in[0].size());
    for (std::size_t block : {1u, 63u, 64u, 4095u}) {
        expectSameBits(render(*configured(name, configure), in, block), want, name + " block " + std::to_string(block));
    }

    auto mixed = configured(name, configure);
    Stereo got(2, std::vector<float>(in[0].size(), 0.0f));
    for (std::size_t pos = 0, k = 0; pos < in[0].size(); pos += 100, ++k) {
        float* src[2] = {const_cast<float*>(in[0].data()) + pos, const_cast<float*>(in[1].data()) + pos};
        float* dst[2] = {got[0].data() + pos, got[1].data() + pos};
        if (k % 2) {
            mixed->process(src, dst, 100);  // onto zeroed buffers
        } else {
            mixed->processReplacing(src, dst, 100);
        }
    }
    expectSameBits(got, want, name + " alternating entries");

    auto inPlace = configured(name, configure);
    Stereo buf = in;
    float* io[2] = {buf[0].data(), buf[1].data()};
    inPlace->processReplacing(io, io, static_cast<int32_t>(in[0].size()));
    expectSameBits(buf, want, name + " in place");

    const Stereo monoWant = render(*configured(name, configure), Stereo{in[0], in[0]}, 512);
    auto shared = configured(name, configure);
    Stereo monoBuf{in[0], std::vector<float>(in[0].size())};
    float* monoIn[2] = {monoBuf[0].data(), monoBuf[0].data()};
    float* monoOut[2] = {monoBuf[0].data(), monoBuf[1].data()};
    shared->processReplacing(monoIn, monoOut, static_cast<int32_t>(in[0].size()));
    expectSameBits(monoBuf, monoWant, name + " one buffer for both inputs and output 0");
}

/** Blocks of 0 or fewer frames touch no buffer and change no memory. */
inline void checkEmptyBlocks(const std::string& name, const Configure& configure) {
    const Stereo in = loudSignal(2, 1000, 8);
    auto a = configured(name, configure);
    auto b = configured(name, configure);
    render(*a, slice(in, 0, 500), 500);
    render(*b, slice(in, 0, 500), 500);
    GuardedBuffers io(2, 4, 0.75f);
    for (int32_t n : {0, -5}) {
        b->processReplacing(io.channels(), io.channels(), n);
        b->process(io.channels(), io.channels(), n);
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(io.channel(c)[i], 0.75f) << name;
    }
    EXPECT_TRUE(io.guardsIntact());
    expectSameBits(render(*b, slice(in, 500, 1000), 500), render(*a, slice(in, 500, 1000), 500), name + " after empty blocks");
}

/** A suspend in the middle of a stream: the rest comes out as from a fresh instance. */
inline void checkSuspendMidStream(const std::string& name, const Configure& configure) {
    const Stereo in = loudSignal(2, 8000, 10);
    auto p = configured(name, configure);
    render(*p, slice(in, 0, 3000), 512);
    p->suspend();
    p->resume();
    expectSameBits(render(*p, slice(in, 3000, 8000), 512), render(*configured(name, configure), slice(in, 3000, 8000), 512),
                   name + " after suspend");
}

/**
 * One NaN or infinite sample, in either channel or both: the frames before and after it come
 * out exactly as if the bad sample had been 0 (the detector ignores it), so the output is
 * finite again from the next frame on, and so is a finite sample beside it in the same frame.
 */
inline void checkRecovery(const std::string& name, const Configure& configure) {
    const Stereo in = loudSignal(2, 6000, 12);
    struct Bad {
        float left, right;
    };
    for (const Bad bad : {Bad{kInf, 0.3f}, Bad{0.3f, -kInf}, Bad{kNaN, 0.2f}, Bad{-0.2f, kNaN}, Bad{kNaN, kInf}}) {
        for (std::size_t at : {0u, 2000u}) {
            Stereo broken = in;
            Stereo clean = in;
            broken[0][at] = bad.left;
            broken[1][at] = bad.right;
            clean[0][at] = std::isfinite(bad.left) ? bad.left : 0.0f;
            clean[1][at] = std::isfinite(bad.right) ? bad.right : 0.0f;
            const Stereo got = render(*configured(name, configure), broken, 512);
            const Stereo want = render(*configured(name, configure), clean, 512);
            const std::string what = name + " bad sample " + std::to_string(bad.left) + "/" + std::to_string(bad.right);
            expectSameBits(slice(got, 0, at), slice(want, 0, at), what + ", before");
            expectSameBits(slice(got, at + 1, in[0].size()), slice(want, at + 1, in[0].size()), what + ", after");
            for (std::size_t c = 0; c < 2; ++c) {
                for (std::size_t i = at + 1; i < in[0].size(); ++i) ASSERT_TRUE(std::isfinite(got[c][i])) << what;
                if (std::isfinite(broken[c][at])) {
                    EXPECT_TRUE(sameBits(got[c][at], want[c][at])) << what << " channel " << c;
                }
            }
        }
    }
}

/** Signals to compare loops on: loud material, spikes, silence, tiny and non-finite samples. */
inline Stereo stressSignal(std::size_t frames, uint32_t seed) {
    Stereo s = loudSignal(2, frames, seed);
    std::mt19937 rng(seed + 100);
    std::uniform_int_distribution<std::size_t> at(0, frames - 1);
    for (int k = 0; k < 40; ++k) s[k % 2][at(rng)] = (k % 3 == 0 ? -4.0f : 7.5f);
    for (std::size_t i = frames / 3; i < frames / 3 + 300 && i < frames; ++i) s[0][i] = s[1][i] = 0.0f;
    for (std::size_t i = frames / 2; i < frames / 2 + 200 && i < frames; ++i) {
        s[0][i] *= 1e-6f;
        s[1][i] *= 1e-30f;
    }
    s[0][at(rng)] = kNaN;
    s[1][at(rng)] = kInf;
    s[0][at(rng)] = -kInf;
    return s;
}

/**
 * A host thread that sets random parameter values (in 0..1) while the audio thread runs blocks.
 * check(input, output) is called on every rendering; it must hold whatever values the blocks see.
 */
inline void runWhileParametersMove(const host::Plugin& plugin,
                                   const std::function<void(const Stereo&, const Stereo&)>& check) {
    std::atomic<bool> stop{false};
    std::thread automation([&] {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        std::uniform_int_distribution<int32_t> index(0, plugin.numParams() - 1);
        while (!stop.load(std::memory_order_relaxed)) {
            plugin.setParameter(index(rng), value(rng));
            (void)plugin.getParameter(index(rng));
        }
    });
    const Stereo signal = stressSignal(1 << 14, 5);
    for (int round = 0; round < 40; ++round) {
        const Stereo out = render(plugin, signal, 64 + static_cast<std::size_t>(round) * 7);
        check(signal, out);
    }
    stop = true;
    automation.join();
}

}  // namespace veskar::test
