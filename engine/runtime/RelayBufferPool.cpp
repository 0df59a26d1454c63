/*
 * Lends buffers from a mutex-guarded stack, last returned first out.
 */
#include "engine/runtime/RelayBufferPool.h"

RelayBufferPool::Lease RelayBufferPool::borrow() {
    {
        const std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            auto buffer = std::move(free_.back());
            free_.pop_back();
            return Lease(*this, std::move(buffer));
        }
    }
    // Allocated after the lock is released, with contents left uninitialised.
    return Lease(*this, std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize));
}

void RelayBufferPool::giveBack(std::unique_ptr<std::uint8_t[]> buffer) {
    const std::lock_guard lock(mutex_);
    // With the default of 16 kept, a 17th is freed with the parameter.
    if (free_.size() < kept_)
        free_.push_back(std::move(buffer));
}

std::size_t RelayBufferPool::keptCount() const {
    const std::lock_guard lock(mutex_);
    return free_.size();
}

void RelayBufferPool::release() {
    // Declared before the lock, so the buffers are freed after it is released.
    std::vector<std::unique_ptr<std::uint8_t[]>> freed;
    const std::lock_guard lock(mutex_);
    freed.swap(free_);
}
