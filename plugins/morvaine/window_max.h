// The held maximum of the look-ahead window: the plain rescan and a constant-cost equivalent.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "cpu.h"

namespace veskar::morvaine {

/*
 * Both classes run the same hold state machine once per frame, after the frame's level has
 * been stored in levels[w] and the write index has moved on to wn (the slot that now holds the
 * oldest level):
 *
 *  - a level not below heldMax becomes heldMax, valid for n more frames (holdCounter = n);
 *  - otherwise the counter counts down while it can;
 *  - when it cannot, heldMax becomes the largest level in the window, found at its lowest slot
 *    j, and holdCounter the frames left until slot j is written again.
 *
 * They differ only in how they find j: RescanMax scans the n slots, BlockMax keeps the answer
 * at hand at a constant cost per frame. So heldMax and holdCounter are the same in both, frame
 * for frame, also across a set-up or suspend that zeroes the window or changes its length while
 * a level is held: the counter carries on from where it was, whatever the window now holds.
 */

/** The window's largest level and the lowest slot that holds it. */
struct Largest {
    float level;
    uint32_t slot;
};

/** One frame of the hold; largest() finds the window's largest level when a rescan is due. */
template <class Find>
inline void holdStep(float level, uint32_t n, uint32_t wn, float& heldMax, int32_t& holdCounter, Find&& largest) {
    if (!(level < heldMax)) {
        heldMax = level;
        holdCounter = static_cast<int32_t>(n);
    } else if (holdCounter - 1 >= 0) {
        --holdCounter;
    } else {
        const Largest m = largest();
        heldMax = m.level;
        holdCounter = static_cast<int32_t>(m.slot >= wn ? m.slot - wn : m.slot + n - wn);
    }
}

/** The window maximum as a full rescan of the n slots, O(n) per rescan. The reference. */
class RescanMax {
public:
    float heldMax = 0.0f;
    int32_t holdCounter = 0;

    /** The window now holds n zeros (set-up or suspend); heldMax and holdCounter stay. */
    void restart(uint32_t* /*suffix*/, uint32_t /*n*/) {}

    float push(const float* levels, uint32_t* /*suffix*/, uint32_t n, uint32_t w, uint32_t wn) {
        holdStep(levels[w], n, wn, heldMax, holdCounter, [&] {
            uint32_t j = 0;
            for (uint32_t k = 1; k < n; ++k) {
                if (levels[k] > levels[j]) j = k;
            }
            return Largest{levels[j], j};
        });
        return heldMax;
    }
};

/** The shape of BlockMax's pass over many frames at once (BlockMax::pass). */
namespace window_pass {

/** Pieces of a run up to this length go through the pass at once. */
inline constexpr int32_t kFrames = 256;
/** The longest window the pass takes. It takes windows from kGroup frames up to the piece's
 *  length: it costs a few maximum passes over the piece and the window's levels before it, so
 *  longer windows (and the −100 ms one, whose holds are long) stay frame by frame. */
inline constexpr int32_t kWindow = kFrames;
/** ... and pieces of at least this many frames; shorter ones are cheaper frame by frame
 *  (measured at 16 frames, whose chunks also take the narrowest encoding). */
inline constexpr int32_t kFrom = 32;
/** Frames decided side by side; at most the window length. */
inline constexpr int32_t kGroup = 16;
/** Kinds of maximum kept: of 1, 4, 16, 32 ... levels up to the longest window. */
inline constexpr int32_t kWidths = 8;

constexpr int32_t roundUp(int32_t k) { return (k + kGroup - 1) / kGroup * kGroup; }

/** How many maxima of the next narrower kind one maximum of `levels` levels takes: four up to
 *  kGroup levels (fewer steps, each reading its values a little apart), two beyond (steps whose
 *  values lie whole groups apart). */
constexpr int32_t fanIn(int32_t levels) { return levels < kGroup ? 4 : 2; }

/**
 * The maxima the pass computes for a piece of count frames and a window of n ≥ kGroup: width[l]
 * values of the maximum of the l-th kind (1, 4, 16, 32 ... levels), l up to the returned steps,
 * whose kind is the largest within n. The held levels want the widest on whole groups of count + 1
 * frames and the n levels less that kind more; each narrower kind as many more as the next
 * wider one reads beyond its own.
 */
[[gnu::always_inline]] constexpr int32_t widths(int32_t count, int32_t n, int32_t* width) {
    // n ≥ kGroup: the kinds are 1, 4, kGroup, then doubling up to bit_floor(n).
    const auto widest = static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(n)));
    const int32_t steps = 2 + std::countr_zero(static_cast<uint32_t>(widest / kGroup));
    width[steps] = roundUp(roundUp(count) + kGroup + n - widest);
    for (int32_t l = steps, kind = widest; l-- > 0;) {
        kind = kind > kGroup ? kind / 2 : kind / 4;
        width[l] = roundUp(width[l + 1] + (fanIn(kind) - 1) * kind);
    }
    return steps;
}

/** The scratch values the pass takes at most of each of its four kinds, over every window it
 *  takes; pushRun() wants 4 × kScratch floats, 64-byte aligned. */
inline constexpr int32_t kScratch = [] {
    int32_t most = roundUp(kFrames) + kWindow + 1;  // the fresh levels and the n + 1 before
    for (int32_t n = kGroup; n <= kWindow; ++n) {
        int32_t width[kWidths] = {};
        widths(kFrames, n, width);
        most = std::max(most, width[0]);
    }
    return roundUp(most);  // each kind 64-byte aligned
}();

}  // namespace window_pass

/**
 * The window maximum in O(1) per frame. The ring is filled in cycles of n frames (slot 0
 * first). The window of a frame that wrote slot w is slots 0..w of the current cycle, whose
 * largest level and its lowest slot are kept running, and slots w + 1..n − 1 of the previous
 * cycle, for which suffix[k] holds the lowest slot of the largest level in k..n − 1, computed
 * once when the cycle completes. A tie between the two halves goes to the current cycle, whose
 * slots are the lower ones. Levels are never NaN.
 */
class BlockMax {
public:
    float heldMax = 0.0f;
    int32_t holdCounter = 0;

    /** The window now holds n zeros (set-up or suspend); heldMax and holdCounter stay. */
    void restart(uint32_t* suffix, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) suffix[k] = k;  // equal levels: each suffix's first slot
        running_ = 0.0f;
        runningSlot_ = 0;
    }

    float push(const float* levels, uint32_t* suffix, uint32_t n, uint32_t w, uint32_t wn) {
        if (runningSlot_ == kStale) [[unlikely]] rebuild(levels, suffix, n, w);
        const float level = levels[w];
        track(level, w, running_, runningSlot_);
        holdStep(level, n, wn, heldMax, holdCounter, [&] {
            return w + 1 < n ? largest(levels, suffix[w + 1], running_, runningSlot_) : Largest{running_, runningSlot_};
        });
        if (w + 1 == n) closeCycle(levels, suffix, n);
        return heldMax;
    }

    /**
     * push() for count consecutive frames at once: the levels in[0..count) go to slots
     * w, w + 1, ... (the span stays within one cycle of the ring: w + count ≤ n) and the held
     * maximum of each frame to out[] (which may be in). Same results as count calls of push().
     */
    void pushSpan(const float* in, float* out, int32_t count, float* levels, uint32_t* suffix, uint32_t n, uint32_t w) {
        if (runningSlot_ == kStale) [[unlikely]] rebuild(levels, suffix, n, w);
        float running = running_;
        uint32_t slot = runningSlot_;
        float held = heldMax;
        int32_t counter = holdCounter;
        const bool closes = w + static_cast<uint32_t>(count) == n;
        const int32_t open = closes ? count - 1 : count;  // frames whose window reaches back into the previous cycle
        for (int32_t k = 0; k < open; ++k) {
            const uint32_t at = w + static_cast<uint32_t>(k);
            const float level = in[k];
            levels[at] = level;
            track(level, at, running, slot);
            holdStep(level, n, at + 1, held, counter, [&] { return largest(levels, suffix[at + 1], running, slot); });
            out[k] = held;
        }
        if (closes) {
            const float level = in[count - 1];
            levels[n - 1] = level;
            track(level, n - 1, running, slot);
            holdStep(level, n, 0, held, counter, [&] { return Largest{running, slot}; });
            out[count - 1] = held;
            closeCycle(levels, suffix, n);
        }
        running_ = running;
        runningSlot_ = slot;
        heldMax = held;
        holdCounter = counter;
    }

    /** Whether pushRun() may take count frames of a window of n at once (else the spans of
     *  pushSpan() do the same). */
    static bool runsAtOnce(int32_t count, uint32_t n) {
        return count >= window_pass::kFrom && n >= static_cast<uint32_t>(window_pass::kGroup) &&
               n <= static_cast<uint32_t>(std::min(count, window_pass::kFrames));
    }

    /**
     * push() for count consecutive frames from slot w on, across the ring's end: the levels
     * in[0..count) to slots w, w + 1, ... and the held maximum of each frame to out[] (which may
     * be in). Same results as count calls of push(); returns the write index after the run.
     * A level that rests where it is held takes rest(), short windows pass(), whose frames do not
     * wait on each other, with scratch (window_pass::kScratch); the rest go in spans through
     * pushSpan().
     */
    [[gnu::always_inline]] uint32_t pushRun(const float* in, float* out, int32_t count, float* levels,
                                            uint32_t* suffix, uint32_t n, uint32_t w, float* scratch) {
        for (int32_t i = 0; i < count;) {
            const int32_t piece = std::min(count - i, window_pass::kFrames);
            const auto window = static_cast<int32_t>(n);
            const bool resting = in[i] == heldMax && steady(in + i, piece, heldMax);
            const bool vector = resting ? rest(in + i, out + i, piece, levels, n, w)
                                        : piece >= window_pass::kFrom && window >= window_pass::kGroup &&
                                              window <= piece && holdCounter <= window &&
                                              widestPass(in + i, out + i, piece, levels, n, w, scratch);
            if (!vector) {
                uint32_t at = w;
                for (int32_t k = 0; k < piece;) {
                    const int32_t span = std::min(piece - k, static_cast<int32_t>(n - at));
                    pushSpan(in + i + k, out + i + k, span, levels, suffix, n, at);
                    k += span;
                    at = at + static_cast<uint32_t>(span) == n ? 0 : at + static_cast<uint32_t>(span);
                }
            }
            i += piece;
            w += static_cast<uint32_t>(piece);
            while (w >= n) w -= n;
        }
        return w;
    }

private:
    /** The widest copy of pass() this processor runs, found once when the library loads, by
     *  the check the other kernels take (the 512-bit copy is built for F, VL, BW and DQ). */
    static inline const Build kBuild = widestBuild();
    /** runningSlot_ after pass(): running_ and suffix wait for rebuild(). */
    static constexpr uint32_t kStale = UINT32_MAX;
    /** Below every level (levels are never below zero): adds nothing to a maximum. */
    static constexpr float kNone = -1.0f;
    /** The levels of the frames that round a piece up to whole groups: below kNone, never fresh. */
    static constexpr float kPad = -2.0f;

    static float larger(float a, float b) { return b > a ? b : a; }

    /** Whether every level of in[0 .. count) equals held (a resting signal: silence, or a
     *  level that stays where it is). */
    [[gnu::always_inline]] static bool steady(const float* in, int32_t count, float held) {
        bool moves = false;
        for (int32_t k = 0; k < count; ++k) moves |= in[k] != held;
        return !moves;
    }

    /** The count levels of src into the ring from slot w on, as that many frames store them:
     *  only the last n stay, from the write index after them on when they fill the ring.
     *  Returns that write index. */
    [[gnu::always_inline]] static uint32_t storeLevels(float* levels, uint32_t n, uint32_t w, const float* src,
                                                       int32_t count) {
        const auto ni = static_cast<int32_t>(n);
        uint32_t end = w + static_cast<uint32_t>(count);
        while (end >= n) end -= n;
        const int32_t first = count > ni ? count - ni : 0;
        const uint32_t slot = count > ni ? end : w;
        const auto stored = static_cast<uint32_t>(count - first);
        const uint32_t before = std::min(stored, n - slot);  // up to the ring's end
        copyLevels(levels + slot, src + first, before);
        copyLevels(levels, src + first + before, stored - before);
        return end;
    }

    /**
     * The hold of count levels that all equal heldMax: none lies below it, so every frame takes
     * its own level fresh, whatever the window holds. The frames keep their levels,
     * the counter is n and heldMax the last level; the levels go into the ring as pass() puts
     * them, and running_ and suffix are left stale likewise. A resting signal costs no maximum.
     * Out of line: the chunk loops keep only the test.
     */
    [[gnu::noinline]] bool rest(const float* in, float* out, int32_t count, float* levels, uint32_t n, uint32_t w) {
        if (out != in) copyLevels(out, in, static_cast<uint32_t>(count));
        storeLevels(levels, n, w, in, count);
        heldMax = in[count - 1];
        holdCounter = static_cast<int32_t>(n);
        runningSlot_ = kStale;
        return true;
    }

    /**
     * The hold of count frames without the frame-by-frame state machine. With levels x, the
     * window maximum M(u) = max x[u − n + 1 .. u] and fresh(u) when frame u took its own level
     * (!(x[u] < held(u − 1))), the state machine holds
     *
     *     held(u) = max(M(u), x[u − n] if fresh(u − n), heldMax if u lies within holdCounter
     *                   frames of the start)
     *
     * as long as heldMax was at least every level of the window when the piece began and
     * holdCounter at most n: a level taken fresh is held n + 1 frames, one found by a rescan
     * while it is in the window, the held level of the start for its countdown, and a fresh
     * level is at least everything held before it. fresh(u) depends on fresh(u − n − 1) only,
     * so kGroup consecutive frames are decided at once when n ≥ kGroup; M comes from maxima of
     * four, sixteen, thirty-two ... levels. All of these are exact, and equal levels are equal
     * bits: a level is never below zero, nor −0 (every level the detector makes clamps to +0). At the end the counter is what the
     * state machine leaves: n less the age of the youngest fresh frame within n + 1 frames; else
     * the rest of the start's countdown if it still runs; else the frames until the lowest slot
     * that holds the maximum is written again (every slot that holds it now already held it at
     * the last rescan, which took the lowest). running_ and suffix are left stale (runningSlot_
     * kStale) and rebuilt from the ring when a frame goes through the state machine again.
     * Returns false, changing nothing, when heldMax is below a level of the window (endBlock clearing an infinite one)
     * or a level or heldMax is not finite.
     */
    [[gnu::always_inline]] bool pass(const float* in, float* out, int32_t count, float* levels, uint32_t n, uint32_t w,
                                     float* scratch) {
        using namespace window_pass;
        const auto ni = static_cast<int32_t>(n);
        const float startHeld = heldMax;
        const int32_t countdown = holdCounter;
        // The loops run over whole groups of kGroup values, so that none has a remainder: what
        // they compute past the values wanted comes from the padding and is not used.
        const int32_t groups = roundUp(count);
        const int32_t frames = groups + kGroup;  // m[] up to m[groups]
        int32_t width[kWidths];
        const int32_t steps = widths(count, ni, width);

        // a: the n levels of the window before the piece, oldest first, then the piece's, then
        // kPad. b, c: the maxima of four, sixteen ... consecutive levels of a, in turn.
        float* a = static_cast<float*>(__builtin_assume_aligned(scratch, 64));
        float* b = a + kScratch;
        float* c = b + kScratch;
        float* g = c + kScratch;
        copyLevels(a, levels + w, n - w);
        copyLevels(a + (n - w), levels, w);
        copyLevels(a + n, in, static_cast<uint32_t>(count));
        fillLevels(a + n + count, static_cast<uint32_t>(width[0] - ni - count), kPad);

        // Host values far outside 0..1 can make levels that are not finite (and an infinite
        // heldMax): the state machine decides what becomes of them. x × 0 is zero for every
        // finite x and NaN otherwise.
        float probe[kGroup] = {};
        for (int32_t i = 0; i < roundUp(ni + count); i += kGroup) {
            for (int32_t j = 0; j < kGroup; ++j) probe[j] += a[i + j] * 0.0f;
        }
        bool finite = startHeld - startHeld == 0.0f;
        for (const float p : probe) finite = finite && p == 0.0f;
        if (!finite) return false;

        const float* wide = a;  // wide[i]: the largest of a[i .. i + kind), kind 1, 4, 16, 32 ...
        float* spare[2] = {b, c};
        int32_t kind = 1;
        for (int32_t l = 0; l < steps; ++l) {
            float* dst = spare[l & 1];
            if (fanIn(kind) == 4) {
                widen4(wide, dst, width[l + 1], kind);
            } else {
                widen(wide, dst, width[l + 1], kind);
            }
            kind *= fanIn(kind);
            wide = dst;
        }
        // The window of the frame before the piece is a[0 .. n): heldMax must be at least its
        // largest level.
        const int32_t tail = ni - kind;
        if (larger(wide[0], wide[tail]) > startHeld) return false;
        // m[i]: the held level of frame i − 1 of the piece but for the piece's fresh frames: the
        // window maximum, or more the start's heldMax while its countdown runs (m[0] is heldMax).
        float* m = spare[steps & 1];
        for (int32_t i = 0; i < frames; i += kGroup) {
            for (int32_t j = i; j < i + kGroup; ++j) m[j] = larger(wide[j], wide[j + tail]);
        }
        const int32_t holding = std::min(frames, countdown + 1);
        for (int32_t j = 0; j < holding; ++j) m[j] = larger(m[j], startHeld);

        const uint32_t end = storeLevels(levels, n, w, a + n, count);

        // g[i]: x[i − n − 1] if that frame of the piece was fresh, else kNone.
        fillLevels(g, n + 1, kNone);
        int32_t youngest[kGroup];
        std::fill(youngest, youngest + kGroup, -1);
        alignas(64) float spill[kGroup];
        for (int32_t k = 0; k < groups; k += kGroup) {
            float* o = k + kGroup <= count ? out + k : spill;
            decide(m + k, g + k, g + n + 1 + k, a + n + k, o, youngest, k);
        }
        const int32_t lastGroup = groups - kGroup;
        if (lastGroup + kGroup > count) copyLevels(out + lastGroup, spill, static_cast<uint32_t>(count - lastGroup));

        int32_t last = -1;
        for (int32_t j = 0; j < kGroup; ++j) last = std::max(last, youngest[j]);
        const float held = out[count - 1];
        int32_t counter;
        if (last >= 0 && count - 1 - last <= ni) {
            counter = ni - (count - 1 - last);
        } else if (last < 0 && count <= countdown) {
            counter = countdown - count;
        } else {
            const uint32_t j = lowestSlot(levels, n, held);
            counter = static_cast<int32_t>(j >= end ? j - end : j + n - end);
        }
        heldMax = held;
        holdCounter = counter;
        runningSlot_ = kStale;
        return true;
    }

    /**
     * pass() in the widest encoding the processor runs. Each is one copy out of line: inlined
     * into every chunk loop, the pass grew the code the frame-by-frame hold runs in, which was
     * measured slower at 16-frame blocks.
     */
    bool widestPass(const float* in, float* out, int32_t count, float* levels, uint32_t n, uint32_t w, float* scratch) {
#if defined(__x86_64__) || defined(__i386__)
        if (kBuild == Build::Avx512) return passAvx512(in, out, count, levels, n, w, scratch);
        if (kBuild == Build::Avx2) return passAvx2(in, out, count, levels, n, w, scratch);
#endif
        return passPlain(in, out, count, levels, n, w, scratch);
    }
#if defined(__x86_64__) || defined(__i386__)
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"), noinline)) bool passAvx512(
        const float* in, float* out, int32_t count, float* levels, uint32_t n, uint32_t w, float* scratch) {
        return pass(in, out, count, levels, n, w, scratch);
    }
    __attribute__((target("avx2"), noinline)) bool passAvx2(const float* in, float* out, int32_t count, float* levels,
                                                            uint32_t n, uint32_t w, float* scratch) {
        return pass(in, out, count, levels, n, w, scratch);
    }
#endif
    [[gnu::noinline]] bool passPlain(const float* in, float* out, int32_t count, float* levels, uint32_t n, uint32_t w,
                                     float* scratch) {
        return pass(in, out, count, levels, n, w, scratch);
    }

    /** The lowest slot of the ring that holds level (one does). */
    [[gnu::always_inline]] static uint32_t lowestSlot(const float* levels, uint32_t n, float level) {
        constexpr auto kGroup = static_cast<uint32_t>(window_pass::kGroup);
        uint32_t lane[kGroup];
        std::fill(lane, lane + kGroup, n);
        uint32_t k = 0;
        for (; k + kGroup <= n; k += kGroup) {
            for (uint32_t j = 0; j < kGroup; ++j) {
                lane[j] = levels[k + j] == level && lane[j] == n ? k + j : lane[j];
            }
        }
        uint32_t best = n;
        for (uint32_t j = 0; j < kGroup; ++j) best = std::min(best, lane[j]);
        for (; k < n && best == n; ++k) best = levels[k] == level ? k : best;
        return best == n ? n - 1 : best;
    }

    /** dst[i] = the largest of src[i], src[i + span], src[i + 2 span] and src[i + 3 span], for
     *  len values (whole groups). */
    [[gnu::always_inline]] static void widen4(const float* __restrict src, float* __restrict dst, int32_t len, int32_t span) {
        using window_pass::kGroup;
        for (int32_t i = 0; i < len; i += kGroup) {
            for (int32_t j = i; j < i + kGroup; ++j) {
                dst[j] = larger(larger(src[j], src[j + span]), larger(src[j + 2 * span], src[j + 3 * span]));
            }
        }
    }

    /** dst[0 .. len) = src[0 .. len), in blocks that the compiler keeps inline. */
    [[gnu::always_inline]] static void copyLevels(float* __restrict dst, const float* __restrict src, uint32_t len) {
        if (len >= 16) {
            uint32_t i = 0;
            for (; i + 16 <= len; i += 16) copyBlock<16>(dst + i, src + i);
            if (i < len) copyBlock<16>(dst + len - 16, src + len - 16);  // overlaps the last block
        } else if (len >= 8) {
            copyBlock<8>(dst, src);
            copyBlock<8>(dst + len - 8, src + len - 8);
        } else if (len >= 4) {
            copyBlock<4>(dst, src);
            copyBlock<4>(dst + len - 4, src + len - 4);
        } else {
            for (uint32_t i = 0; i < 3; ++i) {
                if (i < len) dst[i] = src[i];
            }
        }
    }

    /** dst[0 .. len) = value, likewise. */
    [[gnu::always_inline]] static void fillLevels(float* __restrict dst, uint32_t len, float value) {
        float block[16];
        for (float& v : block) v = value;
        copyLevels(dst, block, std::min(len, 16u));
        for (uint32_t i = 16; i < len; i += 16) copyLevels(dst + i, block, std::min(len - i, 16u));
    }

    template <std::size_t Count>
    [[gnu::always_inline]] static void copyBlock(float* __restrict dst, const float* __restrict src) {
        __builtin_memcpy(dst, src, Count * sizeof(float));
    }

    /** dst[i] = the larger of src[i] and src[i + span], for len values (whole groups). */
    [[gnu::always_inline]] static void widen(const float* __restrict src, float* __restrict dst, int32_t len, int32_t span) {
        using window_pass::kGroup;
        for (int32_t i = 0; i < len; i += kGroup) {
            for (int32_t j = i; j < i + kGroup; ++j) dst[j] = larger(src[j], src[j + span]);
        }
    }

    /** One group of kGroup frames from frame k on: the held level of each (o) from m and the
     *  fresh levels of n frames before (gPast), and whether each frame is fresh (gNow, and the
     *  youngest fresh frame per lane). gPast[i] is frame k + i − n − 1's. */
    [[gnu::always_inline]] static void decide(const float* __restrict m, const float* __restrict gPast, float* __restrict gNow,
                       const float* __restrict x, float* __restrict o, int32_t* __restrict youngest, int32_t k) {
        using window_pass::kGroup;
        for (int32_t j = 0; j < kGroup; ++j) {
            const float before = larger(m[j], gPast[j]);  // held(k + j − 1)
            o[j] = larger(m[j + 1], gPast[j + 1]);        // held(k + j)
            const bool fresh = !(x[j] < before);
            gNow[j] = fresh ? x[j] : kNone;
            youngest[j] = fresh ? k + j : youngest[j];
        }
    }

    /** running_ and suffix as the state machine keeps them before slot w is written, from the
     *  levels in the ring (after pass(), which leaves them stale: runningSlot_ is kStale). */
    void rebuild(const float* levels, uint32_t* suffix, uint32_t n, uint32_t w) {
        running_ = 0.0f;
        runningSlot_ = 0;
        for (uint32_t k = 0; k < w; ++k) track(levels[k], k, running_, runningSlot_);
        if (w + 1 < n) {
            uint32_t best = n - 1;
            float m = levels[best];
            suffix[best] = best;
            for (uint32_t k = n - 1; k-- > w + 1;) {
                const bool take = !(levels[k] < m);
                m = take ? levels[k] : m;
                best = take ? k : best;
                suffix[k] = best;
            }
        }
    }

    /** The current cycle's largest level and its lowest slot, after slot w received level. */
    static void track(float level, uint32_t w, float& running, uint32_t& slot) {
        const bool first = w == 0 || level > running;
        running = first ? level : running;
        slot = first ? w : slot;
    }

    /** The window's largest level from both halves: the previous cycle's (at slot older) only
     *  when it is strictly larger than the current cycle's. */
    static Largest largest(const float* levels, uint32_t older, float running, uint32_t slot) {
        const float l = levels[older];
        const bool earlier = l > running;
        return {earlier ? l : running, earlier ? older : slot};
    }

    /** The cycle is complete: the suffix slots of its levels, for the cycle that follows. */
    static void closeCycle(const float* levels, uint32_t* suffix, uint32_t n) {
        uint32_t best = n - 1;
        float m = levels[best];
        suffix[best] = best;
        for (uint32_t k = n - 1; k-- > 0;) {
            const bool take = !(levels[k] < m);  // ties go to the lower slot
            m = take ? levels[k] : m;
            best = take ? k : best;
            suffix[k] = best;
        }
    }

    float running_ = 0.0f;
    uint32_t runningSlot_ = 0;
};

}  // namespace veskar::morvaine
