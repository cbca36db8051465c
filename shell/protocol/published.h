// Handing parameter sets from setParameter (any host thread) to the audio thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace veskar {

/** A spin lock for the short critical sections between host threads that set parameters.
 *  The audio thread never takes it. */
class SpinLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class SpinGuard {
public:
    explicit SpinGuard(SpinLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~SpinGuard() { lock_.unlock(); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    SpinLock& lock_;
};

/**
 * The working values of a plug-in, edited by host threads and read whole by the audio thread.
 *
 * Host threads edit a master copy under a spin lock and publish it into a triple buffer; the
 * audio thread takes the newest complete copy with one atomic exchange at the start of a block
 * and reads only that copy for the whole block. So a block never sees half of an update (a
 * filter section's old b0 with its new a1), the audio thread never waits, and no value is
 * shared without synchronisation.
 */
template <class T>
class SharedParams {
    static_assert(std::is_trivially_copyable_v<T>, "published values are copied as a whole");

public:
    explicit SharedParams(const T& initial = T{}) : master_(initial) {
        for (T& slot : slots_) slot = initial;
    }

    /** Runs edit(master) under the lock and publishes the result. Any host thread. */
    template <class F>
    decltype(auto) update(F&& edit) {
        SpinGuard guard(lock_);
        if constexpr (std::is_void_v<decltype(edit(master_))>) {
            edit(master_);
            publishLocked();
        } else {
            decltype(auto) result = edit(master_);
            publishLocked();
            return result;
        }
    }

    /** Runs look(master) under the lock: for getParameter and the display texts. */
    template <class F>
    decltype(auto) read(F&& look) const {
        SpinGuard guard(lock_);
        return look(static_cast<const T&>(master_));
    }

    /** The newest published copy. Audio thread only (or while no block runs); wait-free. The
     *  reference stays valid and unchanged until the next call. */
    const T& acquire() noexcept {
        if (middle_.load(std::memory_order_relaxed) & kFresh) {
            front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndexMask;
            frontSlot_ = &slots_[front_];
        }
        return *frontSlot_;
    }

    /** Visits every published copy under the lock, for finding out which resources the audio
     *  thread may still hold (the master copy is not included). */
    template <class F>
    void forEachSlotLocked(F&& visit) const {
        for (const T& slot : slots_) visit(slot);
    }

    SpinLock& lock() const { return lock_; }

private:
    static constexpr uint32_t kFresh = 4;
    static constexpr uint32_t kIndexMask = 3;

    void publishLocked() {
        slots_[back_] = master_;
        back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndexMask;
    }

    mutable SpinLock lock_;
    T master_;
    T slots_[3];
    std::atomic<uint32_t> middle_{2};
    uint32_t back_ = 1;   // host side, under the lock
    uint32_t front_ = 0;  // audio side
    const T* frontSlot_ = &slots_[0];  // audio side: slots_[front_], so that a block's first read need not wait for the index arithmetic
};

}  // namespace veskar
