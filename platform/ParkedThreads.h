#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class ThreadObject;

// Threads whose object has ended wait here a while for the next object, because creating a thread and
// ending it costs several times what waking a parked one does. Each thread still runs one object at a time.
class ParkedThreads {
public:
    // One per process: a parked thread may take any next object, whichever engine or program part made it.
    static ParkedThreads& instance();

    // Where one thread waits while parked; it keeps the same one for its life.
    class Slot;
    static std::shared_ptr<Slot> makeSlot(std::size_t stackSize);

    // Gives `object` to the most recently parked thread with the stack size it asks for and wakes it;
    // false, with `object` untouched, when none waits.
    bool handOver(std::shared_ptr<ThreadObject>& object, std::size_t stackSize);

    // Called by a thread whose object has ended: the next object to run, or null when none came in time or
    // enough threads wait already, and the thread should end.
    std::shared_ptr<ThreadObject> park(const std::shared_ptr<Slot>& slot);

    // How long a parked thread waits before it ends; tests shorten it.
    void setLinger(std::chrono::milliseconds linger);
    std::chrono::milliseconds linger() const;
    // Ends every parked thread, and no thread parks from now on: for a process about to exit whose library
    // clean-up should not meet threads that still hold state of theirs.
    void closeForExit();
    // Runs `hook` when the last parked thread expires, the end of a burst, just before the allocator is asked
    // to give back what the burst freed: for caches of memory kept for the next burst. It runs until the
    // returned id is removed.
    std::uint64_t addBurstEndHook(std::function<void()> hook);
    // Once it returns, the hook runs no more, and no call of it is under way.
    void removeBurstEndHook(std::uint64_t id);
    // Threads with this stack size parked now.
    std::size_t parkedCount(std::size_t stackSize) const;

    // Beyond this many parked threads, a thread whose object ends simply ends.
    static constexpr std::size_t kMaxParked = 64;
    static constexpr std::chrono::seconds kDefaultLinger{5};

private:
    ParkedThreads() = default;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> parked_;
    std::chrono::milliseconds linger_ = kDefaultLinger;
    bool closed_ = false;
    // Held while the hooks run, so a hook removed is not running either.
    std::mutex hooksMutex_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> burstEndHooks_;
    std::uint64_t nextHookId_ = 1;
};

} // namespace platform
