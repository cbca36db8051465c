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

private:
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
