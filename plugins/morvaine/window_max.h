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
 *  - when it cannot, heldMax becomes the largest level in the window and holdCounter the number
 *    of frames until that level's slot is overwritten.
 *
 * They differ only in how that last step finds the largest level. When several slots hold it,
 * the rescan takes the lowest slot index and the queue the slot written last. Both yield the
 * same value, and the value stays held in either case until the last slot holding it leaves
 * the window: a rescan that lands on an earlier copy simply finds a later one when that copy
 * expires, since every level that entered meanwhile was below it (a level not below heldMax
 * takes the first branch). So heldMax, the only thing the detector passes on, is the same frame
 * for frame; holdCounter may differ.
 */

/** The window maximum as a full rescan of the n slots, O(n) per rescan. The reference. */
class RescanMax {
public:
    float heldMax = 0.0f;
    int32_t holdCounter = 0;

    /** The window now holds n zeros (set-up or suspend); heldMax and holdCounter stay. */
    void restart(uint32_t* /*order*/, uint32_t /*n*/) {}

    float push(const float* levels, uint32_t* /*order*/, uint32_t n, uint32_t w, uint32_t wn) {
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
 * The window maximum from a monotonic queue of slot indices, amortised O(1) per frame. The
 * queue lists, oldest first, the slots whose level is greater than every level written after
 * it, so its front is the window's largest level (its newest copy). It lives in order[0..n-1]
 * as a ring of at most n entries starting at head.
 */
class MaxQueue {
public:
    float heldMax = 0.0f;
    int32_t holdCounter = 0;

    /** The window now holds n zeros: the newest of them sits in slot n − 1, the slot that is
     *  overwritten last. */
    void restart(uint32_t* order, uint32_t n) {
        head_ = 0;
        size_ = 0;
        if (n > 0) {
            order[0] = n - 1;
            size_ = 1;
        }
    }

    float push(const float* levels, uint32_t* order, uint32_t n, uint32_t w, uint32_t wn) {
        // Slot w held the oldest level; if it was queued, it is the front.
        if (size_ != 0 && order[head_] == w) {
            head_ = head_ + 1 == n ? 0 : head_ + 1;
            --size_;
        }
        const float level = levels[w];
        while (size_ != 0) {
            uint32_t back = head_ + size_ - 1;
            if (back >= n) back -= n;
            if (levels[order[back]] > level) break;
            --size_;
        }
        uint32_t tail = head_ + size_;
        if (tail >= n) tail -= n;
        order[tail] = w;
        ++size_;

        if (!(level < heldMax)) {
            heldMax = level;
            holdCounter = static_cast<int32_t>(n);
        } else if (holdCounter - 1 >= 0) {
            --holdCounter;
        } else {
            const uint32_t j = order[head_];
            heldMax = levels[j];
            holdCounter = static_cast<int32_t>(j >= wn ? j - wn : j + n - wn);
        }
        return heldMax;
    }

private:
    uint32_t head_ = 0;
    uint32_t size_ = 0;
};

}  // namespace veskar::morvaine
