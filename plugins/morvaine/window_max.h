// The held maximum of the look-ahead window: the plain rescan and a constant-cost equivalent.
#pragma once

#include <cstdint>

namespace veskar::morvaine {

/*
 * Both classes run the same hold state machine once per frame, after the frame's level has
 * been stored in levels[w] and the write index has moved on to wn (the slot that now holds the
 * oldest level):
 *
 *  - a level not below heldMax becomes heldMax, valid for n more frames (holdCounter = n);
 *  - otherwise the counter counts down while it can;
 *  - when it cannot, heldMax becomes the largest level in the window.
 *
 * The rescan then sets holdCounter to the frames left until the slot holding that level (the
 * lowest such slot) is overwritten, and does not look again before. BlockMax looks again on
 * every frame instead, at a constant cost, and finds the same value for as long as the rescan
 * holds it: every level that entered meanwhile was below it (a level not below heldMax takes
 * the first branch), so while one of its copies is in the window it is the window's maximum,
 * and the rescan's hold ends when the copy it found leaves. Where the rescan would find an
 * earlier copy of the same value, its next rescan finds a later one. So heldMax, the only thing
 * the detector passes on, is the same frame for frame; holdCounter is not.
 */

/** The window maximum as a full rescan of the n slots, O(n) per rescan. The reference. */
class RescanMax {
public:
    float heldMax = 0.0f;
    int32_t holdCounter = 0;

    /** The window now holds n zeros (set-up or suspend); heldMax and holdCounter stay. */
    void restart(float* /*suffix*/, uint32_t /*n*/) {}

    float push(const float* levels, float* /*suffix*/, uint32_t n, uint32_t w, uint32_t wn) {
        const float level = levels[w];
        if (!(level < heldMax)) {
            heldMax = level;
            holdCounter = static_cast<int32_t>(n);
        } else if (holdCounter - 1 >= 0) {
            --holdCounter;
        } else {
            uint32_t j = 0;
            for (uint32_t k = 1; k < n; ++k) {
                if (levels[k] > levels[j]) j = k;
            }
            heldMax = levels[j];
            holdCounter = static_cast<int32_t>(j >= wn ? j - wn : j + n - wn);
        }
        return heldMax;
    }
};

/**
 * The window maximum in O(1) per frame without data-dependent branches. The ring is filled in
 * cycles of n frames (slot 0 first). The window of a frame that wrote slot w is slots 0..w of
 * the current cycle, whose maximum is kept running, and slots w + 1..n − 1 of the previous
 * cycle, whose maxima from each slot to the cycle's end (suffix[]) are computed once when the
 * cycle completes. Levels are never NaN, so the order of the comparisons does not matter.
 */
class BlockMax {
public:
    float heldMax = 0.0f;
    int32_t holdCounter = 0;

    /** The window now holds n zeros (set-up or suspend); heldMax and holdCounter stay. */
    void restart(float* suffix, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) suffix[k] = 0.0f;
        running_ = 0.0f;
    }

    float push(const float* levels, float* suffix, uint32_t n, uint32_t w, uint32_t /*wn*/) {
        const float level = levels[w];
        running_ = w == 0 ? level : max(level, running_);
        float windowMax = running_;
        if (w + 1 < n) {
            windowMax = max(suffix[w + 1], windowMax);
        } else {
            float m = levels[n - 1];
            suffix[n - 1] = m;
            for (uint32_t k = n - 1; k-- > 0;) {
                m = max(levels[k], m);
                suffix[k] = m;
            }
        }
        // Every level in the window is at most heldMax, so once the hold has run out the
        // window's maximum is the new heldMax, also when the level renews it.
        const bool holding = holdCounter - 1 >= 0;
        const bool renewed = !(level < heldMax);
        holdCounter = renewed ? static_cast<int32_t>(n) : holding ? holdCounter - 1 : 0;
        heldMax = holding ? max(level, heldMax) : windowMax;
        return heldMax;
    }

    /**
     * push() for count consecutive frames at once: the levels in[0..count) go to slots
     * w, w + 1, ... (the span stays within one cycle of the ring: w + count ≤ n) and the held
     * maximum of each frame to out[]. Same results as count calls of push().
     */
    void pushSpan(const float* in, float* out, int32_t count, float* levels, float* suffix, uint32_t n, uint32_t w) {
        float running = w == 0 ? 0.0f : running_;  // levels are never negative: max(0, l) = l
        float held = heldMax;
        int32_t counter = holdCounter;
        const auto len = static_cast<int32_t>(n);
        const bool closes = w + static_cast<uint32_t>(count) == n;
        const int32_t open = closes ? count - 1 : count;  // frames whose window reaches back into the previous cycle
        const float* older = suffix + w + 1;
        for (int32_t k = 0; k < open; ++k) {
            const float level = in[k];
            levels[w + static_cast<uint32_t>(k)] = level;
            running = max(level, running);
            step(level, max(older[k], running), len, held, counter);
            out[k] = held;
        }
        if (closes) {
            const float level = in[count - 1];
            levels[n - 1] = level;
            running = max(level, running);
            step(level, running, len, held, counter);
            out[count - 1] = held;
            float m = levels[n - 1];
            suffix[n - 1] = m;
            for (uint32_t k = n - 1; k-- > 0;) {
                m = max(levels[k], m);
                suffix[k] = m;
            }
        }
        running_ = running;
        heldMax = held;
        holdCounter = counter;
    }

private:
    static float max(float a, float b) { return a > b ? a : b; }

    /** The hold of push() for one frame. (Predicted branches serve better here than selects,
     *  which would chain heldMax and the counter through every frame.) */
    static void step(float level, float windowMax, int32_t len, float& held, int32_t& counter) {
        const bool holding = counter - 1 >= 0;
        const bool renewed = !(level < held);
        counter = renewed ? len : holding ? counter - 1 : 0;
        held = holding ? max(level, held) : windowMax;
    }

    float running_ = 0.0f;
};

}  // namespace veskar::morvaine
