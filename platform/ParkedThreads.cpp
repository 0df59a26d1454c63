#include "platform/ParkedThreads.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>

namespace platform {

class ParkedThreads::Slot {
public:
    explicit Slot(std::size_t stackSize) : stackSize(stackSize) {}

    const std::size_t stackSize;
    // Guarded by the mutex of ParkedThreads.
    std::shared_ptr<ThreadObject> next;
    bool leave = false;
    std::condition_variable wake;
};

ParkedThreads& ParkedThreads::instance() {
    // Never destroyed: detached threads may still be parked on it while the process exits.
    static ParkedThreads* const parkedThreads = new ParkedThreads;
    return *parkedThreads;
}

std::shared_ptr<ParkedThreads::Slot> ParkedThreads::makeSlot(std::size_t stackSize) {
    return std::make_shared<Slot>(stackSize);
}

bool ParkedThreads::handOver(std::shared_ptr<ThreadObject>& object, std::size_t stackSize) {
    std::shared_ptr<Slot> slot;
    {
        const std::lock_guard lock(mutex_);
        // The most recent first: its stack is warm, and the longest parked are left to expire.
        const auto found = std::find_if(parked_.rbegin(), parked_.rend(),
                                        [&](const auto& parked) { return parked->stackSize == stackSize; });
        if (found == parked_.rend())
            return false;
        slot = std::move(*found);
        parked_.erase(std::next(found).base());
        slot->next = std::move(object);
    }
    // Outside the lock, so the woken thread does not at once block on it; the shared slot outlives the call.
    slot->wake.notify_one();
    return true;
}

std::shared_ptr<ThreadObject> ParkedThreads::park(const std::shared_ptr<Slot>& slot) {
    std::unique_lock lock(mutex_);
    if (closed_ || parked_.size() >= kMaxParked)
        return nullptr;
    parked_.push_back(slot);
    slot->wake.wait_for(lock, linger_, [&] { return slot->next != nullptr || slot->leave; });
    if (slot->next)
        return std::move(slot->next);
    if (slot->leave)
        return nullptr;
    parked_.erase(std::find(parked_.begin(), parked_.end(), slot));
    const bool lastToGo = parked_.empty();
    lock.unlock();
    // The last parked thread to expire marks the end of a burst; the allocator keeps the memory the burst
    // freed in its per-thread arenas until asked to give it back.
    if (lastToGo) {
        {
            const std::lock_guard hooksLock(hooksMutex_);
            for (const auto& [id, hook] : burstEndHooks_)
                hook();
        }
        ::malloc_trim(0);
    }
    return nullptr;
}

void ParkedThreads::setLinger(std::chrono::milliseconds linger) {
    const std::lock_guard lock(mutex_);
    linger_ = linger;
}

std::chrono::milliseconds ParkedThreads::linger() const {
    const std::lock_guard lock(mutex_);
    return linger_;
}

void ParkedThreads::closeForExit() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& slot : parked_) {
        slot->leave = true;
        slot->wake.notify_one();
    }
    parked_.clear();
}

std::uint64_t ParkedThreads::addBurstEndHook(std::function<void()> hook) {
    const std::lock_guard lock(hooksMutex_);
    const std::uint64_t id = nextHookId_++;
    burstEndHooks_.emplace_back(id, std::move(hook));
    return id;
}

void ParkedThreads::removeBurstEndHook(std::uint64_t id) {
    const std::lock_guard lock(hooksMutex_);
    std::erase_if(burstEndHooks_, [id](const auto& entry) { return entry.first == id; });
}

std::size_t ParkedThreads::parkedCount(std::size_t stackSize) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        parked_.begin(), parked_.end(), [&](const auto& parked) { return parked->stackSize == stackSize; }));
}

} // namespace platform
