// The heap buffers of the RMS window and the look-ahead, and how they change while audio runs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "published.h"
#include "settings.h"

namespace veskar::morvaine {

/*
 * RMS Size and Attack Start may need bigger buffers while the audio thread runs a block on
 * another thread. The audio thread must neither wait nor read freed memory, so buffers are
 * never resized in place:
 *
 *  - The host side (setParameter, suspend) allocates a new, zeroed buffer set under the
 *    SharedParams lock and puts its pointers, capacity and the fitted length into the master
 *    Settings, which are then published whole. A block therefore sees either the old set with
 *    the old length or the new set with the new length, never a mix.
 *  - The old set goes to a short retired list owned by the host side. A retired set is freed
 *    only when none of the three published copies refers to it any more (checked under the
 *    lock with forEachSlotLocked). The audio thread uses only the pointers of the copy it
 *    acquired at block start, and a copy is overwritten only after the audio thread has handed
 *    it back by acquiring a newer one, which orders its last reads before the free.
 *  - The audio thread notices a reset request (a serial in Settings) at block start and clears
 *    the slots and indices the set-up asks for; the host side never writes a buffer the audio
 *    thread may be using.
 *  - An allocation that fails leaves the old set and lengths in place; nothing is thrown.
 *
 * Buffers grow only in setParameter, when a length exceeds the capacity, and are fitted to the
 * lengths in suspend, so allocation stays off the audio thread and rare.
 */

/** Releases memory of BufferStore::Allocator. */
struct FreeSlots {
    void operator()(void* p) const noexcept { ::operator delete(p); }
};
template <class T>
using Slots = std::unique_ptr<T[], FreeSlots>;

/** The RMS buffer: squared levels, circular. */
struct RmsBlock {
    Slots<float> data;
    uint32_t capacity = 0;
};

/** The look-ahead buffers: both delayed channels, the levels, and the window maximum's suffix slots. */
struct LookAheadBlock {
    Slots<float> delayed0;
    Slots<float> delayed1;
    Slots<float> levels;
    Slots<uint32_t> suffix;
    uint32_t capacity = 0;
};

/** Retired sets whose last reference has gone; freed by the destructor, outside the lock. */
struct Garbage {
    static constexpr std::size_t kSize = 8;
    std::array<RmsBlock, kSize> rms;
    std::array<LookAheadBlock, kSize> lookAhead;
    std::size_t rmsCount = 0;
    std::size_t lookAheadCount = 0;
};

/** Owns every buffer set that a published Settings copy may refer to. Host side only; every
 *  member runs under the SharedParams lock. */
class BufferStore {
public:
    /** Allocation of zeroed 32-bit slots; replaceable so that tests can make it fail. */
    using Allocator = void* (*)(std::size_t bytes);

    static void* allocateZeroed(std::size_t bytes) {
        // Touching every page here keeps page faults off the audio thread.
        void* p = ::operator new(bytes, std::nothrow);
        if (p != nullptr) std::memset(p, 0, bytes);
        return p;
    }

    explicit BufferStore(Allocator allocator = &allocateZeroed) : allocator_(allocator) {}

    /** Replaces the RMS buffer by a zeroed one of capacity slots (0 releases it). False, with
     *  nothing changed, when memory cannot be had. */
    bool replaceRms(Settings& master, uint32_t capacity) {
        if (retiredRmsCount_ == kRetired) return false;
        RmsBlock next;
        if (capacity > 0) {
            next.data = make<float>(capacity);
            if (!next.data) return false;
        }
        next.capacity = capacity;
        retiredRms_[retiredRmsCount_++] = std::move(rms_);
        rms_ = std::move(next);
        master.buffers.rms = rms_.data.get();
        master.buffers.rmsCapacity = rms_.capacity;
        return true;
    }

    /** Replaces the three look-ahead buffers and the index ring, as replaceRms. */
    bool replaceLookAhead(Settings& master, uint32_t capacity) {
        if (retiredLookAheadCount_ == kRetired) return false;
        LookAheadBlock next;
        if (capacity > 0) {
            next.delayed0 = make<float>(capacity);
            next.delayed1 = make<float>(capacity);
            next.levels = make<float>(capacity);
            next.suffix = make<uint32_t>(capacity);
            if (!next.delayed0 || !next.delayed1 || !next.levels || !next.suffix) return false;
        }
        next.capacity = capacity;
        retiredLookAhead_[retiredLookAheadCount_++] = std::move(lookAhead_);
        lookAhead_ = std::move(next);
        master.buffers.delayed0 = lookAhead_.delayed0.get();
        master.buffers.delayed1 = lookAhead_.delayed1.get();
        master.buffers.levels = lookAhead_.levels.get();
        master.buffers.suffix = lookAhead_.suffix.get();
        master.buffers.lookAheadCapacity = lookAhead_.capacity;
        return true;
    }

    /** Moves every retired set that no published copy refers to into garbage. */
    template <class Published>
    void collect(const Published& published, Garbage& garbage) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < retiredRmsCount_; ++i) {
            const float* p = retiredRms_[i].data.get();
            bool used = false;
            published.forEachSlotLocked([&](const Settings& s) { used = used || (p != nullptr && s.buffers.rms == p); });
            if (used) {
                retiredRms_[kept++] = std::move(retiredRms_[i]);
            } else if (garbage.rmsCount < Garbage::kSize) {
                garbage.rms[garbage.rmsCount++] = std::move(retiredRms_[i]);
            } else {
                retiredRms_[kept++] = std::move(retiredRms_[i]);
            }
        }
        retiredRmsCount_ = kept;

        kept = 0;
        for (std::size_t i = 0; i < retiredLookAheadCount_; ++i) {
            const float* p = retiredLookAhead_[i].delayed0.get();
            bool used = false;
            published.forEachSlotLocked(
                [&](const Settings& s) { used = used || (p != nullptr && s.buffers.delayed0 == p); });
            if (used) {
                retiredLookAhead_[kept++] = std::move(retiredLookAhead_[i]);
            } else if (garbage.lookAheadCount < Garbage::kSize) {
                garbage.lookAhead[garbage.lookAheadCount++] = std::move(retiredLookAhead_[i]);
            } else {
                retiredLookAhead_[kept++] = std::move(retiredLookAhead_[i]);
            }
        }
        retiredLookAheadCount_ = kept;
    }

    std::size_t retiredCount() const { return retiredRmsCount_ + retiredLookAheadCount_; }

private:
    // At most two retired sets can still be referenced (the audio thread's copy and the spare),
    // so the list never fills while collect runs after every change.
    static constexpr std::size_t kRetired = 6;

    template <class T>
    Slots<T> make(uint32_t count) {
        return Slots<T>(static_cast<T*>(allocator_(static_cast<std::size_t>(count) * sizeof(T))));
    }

    Allocator allocator_;
    RmsBlock rms_;
    LookAheadBlock lookAhead_;
    std::array<RmsBlock, kRetired> retiredRms_;
    std::array<LookAheadBlock, kRetired> retiredLookAhead_;
    std::size_t retiredRmsCount_ = 0;
    std::size_t retiredLookAheadCount_ = 0;
};

/** RMS Size: stores the value and fits the window into the buffer, which grows to one second
 *  (at most kMaxWindowSlots) when it is too small. False when it could not grow: the old window
 *  and length stay. */
inline bool fitRmsWindow(Settings& m, BufferStore& store, float v, double fs) {
    m.rmsRaw = v;
    const uint32_t capacity = m.buffers.rmsCapacity;
    const uint32_t limit = std::max(capacity, fitCount(fs, kMaxWindowSlots));
    const uint32_t length = fitCount(rmsSamplesFor(v, fs), limit);
    if (length > capacity && !store.replaceRms(m, limit)) return false;
    m.rmsLength = length;
    m.rmsInverse = length > 0 ? 1.0 / length : 1.0;
    ++m.rmsSerial;
    return true;
}

/** Attack Start: stores the value; a negative offset is look-ahead, fitted into buffers that
 *  grow to 0.8 s (at most kMaxWindowSlots). False when they could not grow: the old look-ahead
 *  and length stay. */
inline bool fitLookAhead(Settings& m, BufferStore& store, float v, double fs) {
    applyAttackStart(m, v, fs);
    const uint32_t capacity = m.buffers.lookAheadCapacity;
    const uint32_t limit = std::max(capacity, fitCount(fs * 0.8, kMaxWindowSlots));
    const uint32_t length = fitCount(-static_cast<double>(m.attackStartSamples), limit);
    if (length > capacity && !store.replaceLookAhead(m, limit)) return false;
    m.lookAheadLength = length;
    ++m.lookAheadSerial;
    return true;
}

}  // namespace veskar::morvaine
