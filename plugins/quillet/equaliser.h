// Quillet's signal chain for two channels: the denormal guard on every input sample, the
// sections that run (bands, shelves, high-pass, in that order) and the output factor.
//
// Two forms give the same output bit for bit: the plain loop, one frame and one section after
// the other, and a software pipeline (AVX2) in which the running sections of both channels work
// side by side, section k on the sample that section k - 1 finished one step earlier, so that
// their recursions overlap instead of waiting on each other.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "biquad.h"
#include "cpu.h"
#include "output.h"
#include "params.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VESKAR_QUILLET_PIPELINE 1
#endif

namespace veskar::quillet {

/** Added to every input sample so that silence never decays into denormal numbers. */
inline constexpr double kDenormalGuard = 1e-30;

inline float guarded(float x) { return static_cast<float>(static_cast<double>(x) + kDenormalGuard); }

/** The output stage: the factor applied after all filters, written or added. */
inline float emitted(float previous, float gain, float w, Output mode) {
    const double scaled = static_cast<double>(gain) * w;
    return static_cast<float>(mode == Output::Accumulate ? previous + scaled : scaled);
}

using Chain = Settings::Chain;

class Equaliser {
public:
    static constexpr int kChannels = 2;
    static constexpr int kSections = Settings::kNumSections;
    using Memories = BiquadMemory[kSections][kChannels];

    Equaliser() { suspend(); }

    /** Clears every memory; coefficients live in Settings and stay. */
    void suspend() {
        held_ = false;
        for (auto& section : memory_) {
            for (BiquadMemory& m : section) m = BiquadMemory{};
        }
    }

    /** One block with the settings published for it, by the fastest form this machine runs. */
    void process(const Settings& s, const float* const* in, float* const* out, int32_t frames,
                 Output mode) {
        if (frames <= 0) return;
        if (heldOnSilence(s, in, out, frames, mode)) return;
#ifdef VESKAR_QUILLET_PIPELINE
        if (pipelined_) {
            processPipelined(s, in, out, frames, mode);
            return;
        }
#endif
        processReference(s, in, out, frames, mode);
    }

    /** The plain form: every frame through every section that runs, one after the other. */
    void processReference(const Settings& s, const float* const* in, float* const* out, int32_t frames,
                      Output mode) {
        if (frames <= 0) return;
        held_ = false;
        for (int32_t i = 0; i < frames; ++i) {
            float w[kChannels];
            for (int c = 0; c < kChannels; ++c) w[c] = guarded(in[c][i]);  // all inputs before any output
            runFrame(s, w);
            for (int c = 0; c < kChannels; ++c) out[c][i] = emitted(out[c][i], s.outputGain, w[c], mode);
        }
        clearNonFinite();
    }

    /**
     * Digital silence into a chain that has settled on it: when every input sample is zero and
     * one frame of the guard alone leaves every memory as it was, each frame of the block is
     * that same frame, so the block is its output repeated and the memories stay. Answers
     * whether it wrote the block so; otherwise nothing has changed.
     */
    bool heldOnSilence(const Settings& s, const float* const* in, float* const* out, int32_t frames,
                       Output mode) {
        if (in[0][0] != 0.0f || in[1][0] != 0.0f) return false;  // audio: one look is enough
#ifdef VESKAR_QUILLET_PIPELINE
        // Settled already, writing outputs that share no sample with the inputs: the check and
        // the writing go together, and a block that turns out not to be silent is written again
        // in full by the ordinary way.
        if (pipelined_ && mode == Output::Replace && held_ && heldSerial_ == s.serial &&
            apart(in, out, frames)) {
            return heldWide(in[0], in[1], out[0], out[1], emitted(0.0f, s.outputGain, heldFrame_[0], Output::Replace),
                            emitted(0.0f, s.outputGain, heldFrame_[1], Output::Replace), frames);
        }
#endif
        if (!silent(in[0], in[1], frames)) return false;
        // The frame found last time holds while the settings and the memories stay as they were.
        if (!(held_ && heldSerial_ == s.serial) && !settle(s)) return false;
        for (int c = 0; c < kChannels; ++c) {
            float* o = out[c];
            if (mode == Output::Replace) {
                fill(o, emitted(0.0f, s.outputGain, heldFrame_[c], Output::Replace), frames);
            } else {
                for (int32_t i = 0; i < frames; ++i) o[i] = emitted(o[i], s.outputGain, heldFrame_[c], Output::Accumulate);
            }
        }
        return true;
    }

    /** Every sample of a block set to one value. */
    void fill(float* o, float value, int32_t frames) const {
#ifdef VESKAR_QUILLET_PIPELINE
        if (pipelined_ && frames >= kWideFrames) {
            fillWide(o, value, frames);
            return;
        }
#endif
        for (int32_t i = 0; i < frames; ++i) o[i] = value;
    }

    /** Whether one frame of silence leaves every memory as it was; if so, remembers that frame
     *  for these settings, else leaves the memories as they were. Kept apart from the common
     *  road, which it would only weigh down. */
    [[gnu::noinline]] bool settle(const Settings& s) {
        float w[kChannels] = {guarded(0.0f), guarded(0.0f)};
        if (s.chain.count > 0) {  // without a section running nothing moves
            Memories before;
            std::memcpy(before, memory_, sizeof(Memories));
            runFrame(s, w);
            uint32_t moved = 0;
            const float* now = &memory_[0][0].x1;
            const float* then = &before[0][0].x1;
            for (std::size_t j = 0; j < sizeof(Memories) / sizeof(float); ++j) {
                moved |= std::bit_cast<uint32_t>(now[j]) ^ std::bit_cast<uint32_t>(then[j]);
            }
            if (moved != 0) {  // still settling: the block goes the ordinary way
                std::memcpy(memory_, before, sizeof(Memories));
                return false;
            }
        }
        for (int c = 0; c < kChannels; ++c) heldFrame_[c] = w[c];
        held_ = true;
        heldSerial_ = s.serial;
        return true;
    }

    /** Blocks from which the silence check and the fill call their eight-wide forms; shorter
     *  ones cost less inline than the calls. */
    static constexpr int32_t kWideFrames = 8;

    /** Whether every sample of both channels is zero (of either sign). */
    bool silent(const float* left, const float* right, int32_t frames) const {
#ifdef VESKAR_QUILLET_PIPELINE
        if (pipelined_ && frames >= kWideFrames) return silentWide(left, right, frames);
#endif
        uint32_t bits = 0;
        for (int32_t i = 0; i < frames; ++i) bits |= std::bit_cast<uint32_t>(left[i]) | std::bit_cast<uint32_t>(right[i]);
        return (bits & 0x7fffffffu) == 0;  // only the signs may be set
    }

    /** Whether this machine runs the pipelined form. */
    static bool pipelineAvailable() {
#ifdef VESKAR_QUILLET_PIPELINE
        return cpuHasAvx2Fma();
#else
        return false;
#endif
    }

#ifdef VESKAR_QUILLET_PIPELINE
    /** The pipelined form; only where pipelineAvailable(). */
    void processPipelined(const Settings& s, const float* const* in, float* const* out, int32_t frames,
                          Output mode) {
        if (frames <= 0) return;
        held_ = false;
        const Chain& chain = s.chain;
        const bool add = mode == Output::Accumulate;
        switch (chain.count) {
            case 0: add ? passThrough<true>(s, in, out, frames) : passThrough<false>(s, in, out, frames); break;
            case 1: dispatch<1>(chain, s, in, out, frames, add); break;
            case 2: dispatch<2>(chain, s, in, out, frames, add); break;
            case 3: dispatch<3>(chain, s, in, out, frames, add); break;
            case 4: dispatch<4>(chain, s, in, out, frames, add); break;
            case 5: dispatch<5>(chain, s, in, out, frames, add); break;
            default: dispatch<6>(chain, s, in, out, frames, add); break;
        }
    }
#endif

    const BiquadMemory& memory(int section, int channel) const { return memory_[section][channel]; }

private:
    /** One frame of both channels, the guard already added, through every section that runs. */
    void runFrame(const Settings& s, float (&w)[kChannels]) {
        for (int c = 0; c < kChannels; ++c) {
            for (int k = 0; k < Settings::kHighPass; ++k) {
                if (s.runs(k)) w[c] = runSection(s.section(k), memory_[k][c], w[c]);
            }
            if (s.runs(Settings::kHighPass)) {
                w[c] = runHighPassSection(s.highPass(), memory_[Settings::kHighPass][c], w[c]);
            }
        }
    }

    /** A memory that has become infinite or NaN (non-finite input, or overflow) would keep the
     *  section producing NaN until suspend; it starts again from silence instead. */
    void clearNonFinite() {
        for (auto& section : memory_) {
            for (BiquadMemory& m : section) {
                if (!(std::isfinite(m.x1) && std::isfinite(m.x2) && std::isfinite(m.y1) && std::isfinite(m.y2))) {
                    m = BiquadMemory{};
                }
            }
        }
    }

#ifdef VESKAR_QUILLET_PIPELINE
    template <int K>
    void dispatch(const Chain& chain, const Settings& s, const float* const* in, float* const* out,
                  int32_t frames, bool add) {
        if (chain.endsWithHighPass) {
            add ? pipeline<K, true, true>(chain, s, in, out, frames) : pipeline<K, true, false>(chain, s, in, out, frames);
        } else {
            add ? pipeline<K, false, true>(chain, s, in, out, frames) : pipeline<K, false, false>(chain, s, in, out, frames);
        }
    }

    /** Eight samples with the guard added. From 2^-74 up, 1e-30 is less than half the float
     *  spacing on either side of x, so x + 1e-30 rounds back to x; only quieter samples (and
     *  NaN) need the sum formed in double. */
    VESKAR_TARGET_AVX2 static __m256 guarded8(__m256 x) {
        const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
        if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(0x1p-74f), _CMP_NGE_UQ)) == 0) return x;
        // Digital silence (either zero) gives the guard itself, rounded to float.
        if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_setzero_ps(), _CMP_EQ_OQ)) == 0xff) {
            return _mm256_set1_ps(static_cast<float>(kDenormalGuard));
        }
        const __m256d guard = _mm256_set1_pd(kDenormalGuard);
        const __m128 lo = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), guard));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), guard));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }

    /** Whether no output sample shares memory with an input sample. */
    static bool apart(const float* const* in, float* const* out, int32_t frames) {
        auto overlap = [frames](const float* a, const float* b) { return a < b + frames && b < a + frames; };
        for (int i = 0; i < kChannels; ++i) {
            for (int o = 0; o < kChannels; ++o) {
                if (overlap(in[i], out[o])) return false;
            }
        }
        return true;
    }

    /** The held frame written eight samples at a time while both inputs stay silent; false at
     *  the first eight that are not, the outputs then part written. */
    VESKAR_TARGET_AVX2 static bool heldWide(const float* left, const float* right, float* out0, float* out1,
                                            float held0, float held1, int32_t frames) {
        const __m256 v0 = _mm256_set1_ps(held0), v1 = _mm256_set1_ps(held1);
        const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
        int32_t i = 0;
        for (; i + 8 <= frames; i += 8) {
            const __m256i x = _mm256_castps_si256(
                _mm256_and_ps(_mm256_or_ps(_mm256_loadu_ps(left + i), _mm256_loadu_ps(right + i)), magnitude));
            if (!_mm256_testz_si256(x, x)) return false;
            _mm256_storeu_ps(out0 + i, v0);
            _mm256_storeu_ps(out1 + i, v1);
        }
        for (; i < frames; ++i) {
            if (((std::bit_cast<uint32_t>(left[i]) | std::bit_cast<uint32_t>(right[i])) & 0x7fffffffu) != 0) return false;
            out0[i] = held0;
            out1[i] = held1;
        }
        return true;
    }

    /** silent(), eight samples of each channel at a time. */
    VESKAR_TARGET_AVX2 static bool silentWide(const float* left, const float* right, int32_t frames) {
        __m256 bits = _mm256_setzero_ps();
        int32_t i = 0;
        for (; i + 8 <= frames; i += 8) {
            bits = _mm256_or_ps(bits, _mm256_or_ps(_mm256_loadu_ps(left + i), _mm256_loadu_ps(right + i)));
        }
        uint32_t rest = 0;
        for (; i < frames; ++i) rest |= std::bit_cast<uint32_t>(left[i]) | std::bit_cast<uint32_t>(right[i]);
        const __m256i magnitude = _mm256_castps_si256(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), bits));
        return _mm256_testz_si256(magnitude, magnitude) != 0 && (rest & 0x7fffffffu) == 0;
    }

    /** fill(), eight samples at a time. */
    VESKAR_TARGET_AVX2 static void fillWide(float* o, float value, int32_t frames) {
        const __m256 v = _mm256_set1_ps(value);
        int32_t i = 0;
        for (; i + 8 <= frames; i += 8) _mm256_storeu_ps(o + i, v);
        for (; i < frames; ++i) o[i] = value;
    }

    /** No section runs: the guard and the output factor. */
    template <bool Add>
    VESKAR_TARGET_AVX2 static void passThrough(const Settings& s, const float* const* in, float* const* out,
                                                int32_t frames) {
        const float g = s.outputGain;
        const float* in0 = in[0];
        const float* in1 = in[1];
        float* out0 = out[0];
        float* out1 = out[1];
        int32_t i = 0;
        if constexpr (!Add) {
            const __m256 gain = _mm256_set1_ps(g);  // a product of two floats rounds alike in float and double
            for (; i + 8 <= frames; i += 8) {
                const __m256 w0 = guarded8(_mm256_loadu_ps(in0 + i));
                const __m256 w1 = guarded8(_mm256_loadu_ps(in1 + i));  // both inputs before any output
                _mm256_storeu_ps(out0 + i, _mm256_mul_ps(w0, gain));
                _mm256_storeu_ps(out1 + i, _mm256_mul_ps(w1, gain));
            }
        }
        for (; i < frames; ++i) {
            const float w0 = guarded(in0[i]);
            const float w1 = guarded(in1[i]);
            out0[i] = emitted(out0[i], g, w0, Add ? Output::Accumulate : Output::Replace);
            out1[i] = emitted(out1[i], g, w1, Add ? Output::Accumulate : Output::Replace);
        }
    }

    template <int K, bool HighPass, bool Add>
    VESKAR_TARGET_AVX2 void pipeline(const Chain& chain, const Settings& s, const float* const* in,
                                      float* const* out, int32_t frames);
#endif

    static_assert(sizeof(BiquadMemory) == 4 * sizeof(float), "the pipeline moves a memory as four floats");
    Memories memory_;
    // The chain's output on settled silence, valid while held_ and the settings' serial is
    // heldSerial_: set by heldOnSilence, cleared wherever the memories may move.
    bool held_ = false;
    uint64_t heldSerial_ = 0;
    float heldFrame_[kChannels] = {};
#ifdef VESKAR_QUILLET_PIPELINE
    bool pipelined_ = pipelineAvailable();
#endif
};

#ifdef VESKAR_QUILLET_PIPELINE
namespace detail {

/**
 * The pipelined chain of K running sections, the last of them the high-pass when HighPass.
 * Lanes of vector v are (slot 2v, left), (slot 2v, right), (slot 2v + 1, left), (slot 2v + 1,
 * right); slot j is the j-th running section, and an odd K leaves the top slot idle with zero
 * coefficients. At step n slot j works on frame n - j, so a block of N frames takes N + K - 1
 * steps; in the first and the last K - 1 of them the slots without a frame keep their memories.
 * Every value is a float held in double lanes; sums are formed in double and rounded to float
 * exactly where runSection rounds.
 */
template <int K, bool HighPass, bool Add>
struct Pipeline {
    static constexpr int V = (K + 1) / 2;
    static constexpr int kLastPair = (K - 1) & 1;  // which half of the last vector holds slot K - 1

    /** What the recursions carry from step to step. run() keeps it in a local whose address
     *  never escapes, so that the output stores cannot alias it and it stays in registers. */
    struct State {
        __m256d x1[V], x2[V], y1[V], y2[V];
        __m128 yf[V];  // the outputs of the last step, rounded
    };

    __m256d b0[V], b1[V], b2[V], a1[V], a2[V];
    __m256d feedbackGuard;
    State saved;

    const float* in0;
    const float* in1;
    float* out0;
    float* out1;
    int32_t frames;
    __m128 gainF;
    __m128d gainD;

    /** [lo, lo, hi, hi]: one coefficient of two slots, for both channels. */
    VESKAR_TARGET_AVX2 static __m256d pair(float lo, float hi) { return _mm256_cvtps_pd(_mm_setr_ps(lo, lo, hi, hi)); }

    /** The coefficients and memories of the running sections, two slots to a vector. */
    VESKAR_TARGET_AVX2 void load(const Chain& chain, const Settings& s, const Equaliser::Memories& mem) {
        BiquadSection idle;  // the top slot of an odd K: zero coefficients, output ignored
        idle.b0 = idle.b1 = idle.b2 = idle.a1 = idle.a2 = 0.0f;
        const BiquadMemory silent[Equaliser::kChannels] = {};
        for (int v = 0; v < V; ++v) {
            const int j0 = 2 * v, j1 = 2 * v + 1;
            const BiquadSection& c0 = s.section(chain.section[j0]);
            const BiquadSection& c1 = j1 < K ? s.section(chain.section[j1]) : idle;
            b0[v] = pair(c0.b0, c1.b0);
            b1[v] = pair(c0.b1, c1.b1);
            b2[v] = pair(c0.b2, c1.b2);
            a1[v] = pair(c0.a1, c1.a1);
            a2[v] = pair(c0.a2, c1.a2);
            // A section's two memories are eight floats in a row: x1 x2 y1 y2 of each channel.
            const float* m0 = &mem[chain.section[j0]][0].x1;
            const float* m1 = j1 < K ? &mem[chain.section[j1]][0].x1 : &silent[0].x1;
            const __m128 lo0 = _mm_unpacklo_ps(_mm_loadu_ps(m0), _mm_loadu_ps(m0 + 4));  // x1 x1 x2 x2
            const __m128 hi0 = _mm_unpackhi_ps(_mm_loadu_ps(m0), _mm_loadu_ps(m0 + 4));  // y1 y1 y2 y2
            const __m128 lo1 = _mm_unpacklo_ps(_mm_loadu_ps(m1), _mm_loadu_ps(m1 + 4));
            const __m128 hi1 = _mm_unpackhi_ps(_mm_loadu_ps(m1), _mm_loadu_ps(m1 + 4));
            saved.x1[v] = _mm256_cvtps_pd(_mm_movelh_ps(lo0, lo1));
            saved.x2[v] = _mm256_cvtps_pd(_mm_movehl_ps(lo1, lo0));
            saved.y1[v] = _mm256_cvtps_pd(_mm_movelh_ps(hi0, hi1));
            saved.y2[v] = _mm256_cvtps_pd(_mm_movehl_ps(hi1, hi0));
            saved.yf[v] = _mm_setzero_ps();
        }
        // The high-pass keeps its fed-back output with the guard added; adding -0 to the other
        // lanes changes nothing, not even the sign of a zero.
        feedbackGuard = kLastPair == 0 ? _mm256_set_pd(-0.0, -0.0, kDenormalGuard, kDenormalGuard)
                                       : _mm256_set_pd(kDenormalGuard, kDenormalGuard, -0.0, -0.0);
    }

    /** The memories back into their sections; one that has become infinite or NaN is cleared,
     *  as the plain loop's clearNonFinite() does (a section that does not run cannot turn so). */
    VESKAR_TARGET_AVX2 void store(const Chain& chain, Equaliser::Memories& mem) const {
        for (int v = 0; v < V; ++v) {
            __m128 q0 = _mm256_cvtpd_ps(saved.x1[v]), q1 = _mm256_cvtpd_ps(saved.x2[v]);
            __m128 q2 = _mm256_cvtpd_ps(saved.y1[v]), q3 = _mm256_cvtpd_ps(saved.y2[v]);
            _MM_TRANSPOSE4_PS(q0, q1, q2, q3);  // now one lane's x1 x2 y1 y2 each
            const __m128 quads[4] = {q0, q1, q2, q3};
            for (int lane = 0; lane < 4; ++lane) {
                const int j = 2 * v + lane / 2;
                if (j >= K) break;
                const __m128 q = quads[lane];
                const bool finite = _mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(q, q), _mm_setzero_ps())) == 0xF;
                _mm_storeu_ps(&mem[chain.section[j]][lane & 1].x1, finite ? q : _mm_setzero_ps());
            }
        }
    }

    /** Frame i of both channels with the guard added: [left, right, 0, 0]. */
    [[gnu::always_inline]] VESKAR_TARGET_AVX2 inline __m128 input(int32_t i) const {
        const __m128 x = _mm_unpacklo_ps(_mm_load_ss(in0 + i), _mm_load_ss(in1 + i));
        return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(x), _mm_set1_pd(kDenormalGuard)));
    }

    /** The last slot's output of this step, frame m, through the output factor. */
    [[gnu::always_inline]] VESKAR_TARGET_AVX2 inline void emit(const State& st, int32_t m) const {
        const __m128 y = kLastPair == 0 ? st.yf[V - 1] : _mm_movehl_ps(st.yf[V - 1], st.yf[V - 1]);
        __m128 o;
        if constexpr (Add) {
            const __m128 prev = _mm_unpacklo_ps(_mm_load_ss(out0 + m), _mm_load_ss(out1 + m));
            o = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(prev), _mm_mul_pd(_mm_cvtps_pd(y), gainD)));
        } else {
            o = _mm_mul_ps(y, gainF);  // a product of two floats rounds the same in float and double
        }
        _mm_store_ss(out0 + m, o);
        _mm_store_ss(out1 + m, _mm_movehdup_ps(o));
    }

    /** One step of every slot; with Masked, only the slots that have a frame at step n keep
     *  what they computed. */
    template <bool Masked>
    [[gnu::always_inline]] VESKAR_TARGET_AVX2 inline void step(State& st, __m128 w, int32_t n) const {
        __m256d* const x1 = st.x1;
        __m256d* const x2 = st.x2;
        __m256d* const y1 = st.y1;
        __m256d* const y2 = st.y2;
        __m128* const yf = st.yf;
        __m128 xf[V];
        xf[0] = _mm_movelh_ps(w, yf[0]);
        for (int v = 1; v < V; ++v) xf[v] = _mm_shuffle_ps(yf[v - 1], yf[v], _MM_SHUFFLE(1, 0, 3, 2));
        for (int v = 0; v < V; ++v) {
            const __m256d x = _mm256_cvtps_pd(xf[v]);
            // b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2 in runSection's order; a product of two
            // floats is exact in double, so fusing the first multiply rounds alike.
            __m256d acc = _mm256_fmadd_pd(b0[v], x, _mm256_mul_pd(b1[v], x1[v]));
            acc = _mm256_add_pd(acc, _mm256_mul_pd(b2[v], x2[v]));
            acc = _mm256_sub_pd(acc, _mm256_mul_pd(a1[v], y1[v]));
            acc = _mm256_sub_pd(acc, _mm256_mul_pd(a2[v], y2[v]));
            const __m128 yv = _mm256_cvtpd_ps(acc);
            __m256d fed = _mm256_cvtps_pd(yv);
            if (HighPass && v == V - 1) {
                // From 2^-74 up, 1e-30 is less than half the float spacing on either side of y,
                // so y + 1e-30 rounds back to y; only below it must the sum be formed. A branch,
                // not a blend, keeps that slower path out of the recursion's latency.
                const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), fed);
                if (_mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-74), _CMP_LT_OQ)) != 0) {
                    fed = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(fed, feedbackGuard)));
                }
            }
            if constexpr (Masked) {
                const __m256d keep = _mm256_castsi256_pd(
                    _mm256_set_epi64x(valid(2 * v + 1, n), valid(2 * v + 1, n), valid(2 * v, n), valid(2 * v, n)));
                x2[v] = _mm256_blendv_pd(x2[v], x1[v], keep);
                x1[v] = _mm256_blendv_pd(x1[v], x, keep);
                y2[v] = _mm256_blendv_pd(y2[v], y1[v], keep);
                y1[v] = _mm256_blendv_pd(y1[v], fed, keep);
            } else {
                x2[v] = x1[v];
                x1[v] = x;
                y2[v] = y1[v];
                y1[v] = fed;
            }
            yf[v] = yv;
        }
    }

    /** All lanes set when slot j has a frame at step n. */
    long long valid(int j, int32_t n) const { return (j <= n && n - j < frames) ? -1 : 0; }

    VESKAR_TARGET_AVX2 void run() {
        State st = saved;
        const int32_t steps = frames + K - 1;
        int32_t n = 0;
        for (; n < K - 1; ++n) step<true>(st, n < frames ? input(n) : _mm_setzero_ps(), n);
        for (; n < frames; ++n) {
            step<false>(st, input(n), n);
            emit(st, n - (K - 1));
        }
        for (; n < steps; ++n) {
            step<true>(st, _mm_setzero_ps(), n);
            emit(st, n - (K - 1));
        }
        saved = st;
    }
};

}  // namespace detail

template <int K, bool HighPass, bool Add>
VESKAR_TARGET_AVX2 void Equaliser::pipeline(const Chain& chain, const Settings& s, const float* const* in,
                                             float* const* out, int32_t frames) {
    detail::Pipeline<K, HighPass, Add> p;
    p.in0 = in[0];
    p.in1 = in[1];
    p.out0 = out[0];
    p.out1 = out[1];
    p.frames = frames;
    p.gainF = _mm_set1_ps(s.outputGain);
    p.gainD = _mm_set1_pd(s.outputGain);
    p.load(chain, s, memory_);
    p.run();
    p.store(chain, memory_);
}
#endif

}  // namespace veskar::quillet
