/*
 * Limits how many holders run at once with a counter under a mutex: take() lowers it, and
 * destroying the Turn raises it and wakes one waiter.
 */
#include "engine/HashTurns.h"

#include <algorithm>
#include <thread>

std::size_t HashTurns::defaultTurns() {
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

HashTurns::HashTurns(std::size_t turns) : free_(std::max<std::size_t>(turns, 1)) {
}

HashTurns::Turn::Turn(Turn&& other) noexcept : owner_(other.owner_) {
    // The moved-from Turn must not give the same turn back twice.
    other.owner_ = nullptr;
}

HashTurns::Turn::~Turn() {
    if (owner_)
        owner_->giveBack();
}

std::optional<HashTurns::Turn> HashTurns::take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_until(lock, deadline, [this] { return free_ > 0; }))
        return std::nullopt;
    --free_;
    return Turn(*this);
}

void HashTurns::giveBack() {
    {
        const std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}
