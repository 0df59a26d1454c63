/*
 * Sorts each duration into one fixed bucket and adds it to a running sum in whole microseconds,
 * using relaxed atomics, so a snapshot taken during an add may show its bucket without its time.
 */
#include "engine/activity/SessionDurations.h"

#include <algorithm>

void SessionDurations::add(std::chrono::steady_clock::duration duration) {
    // A negative duration counts as zero; cast to unsigned it would wrap and swamp the sum.
    const auto microseconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
    const double seconds = static_cast<double>(microseconds) / 1e6;
    // Bounds are inclusive: 0.1 s gives index 1, 0.3 s index 2, and 4000 s index 9, the unbounded
    // bucket.
    const auto bucket = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
    buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    sumMicroseconds_.fetch_add(static_cast<std::uint64_t>(microseconds), std::memory_order_relaxed);
}

SessionDurations::Counts SessionDurations::counts() const {
    Counts counts;
    // The count is the buckets' sum, so the unbounded bucket always equals it, as readers expect.
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        counts.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
        counts.count += counts.buckets[i];
    }
    counts.sumSeconds = static_cast<double>(sumMicroseconds_.load(std::memory_order_relaxed)) / 1e6;
    return counts;
}
