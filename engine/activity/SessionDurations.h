#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

// How long a port's served sessions lasted, from accept to end, counted into fixed buckets as each ends;
// read by the metrics without a lock.
class SessionDurations {
public:
    // Upper bounds of the buckets, in seconds; a last, unbounded one takes the rest.
    static constexpr std::array<double, 9> kBounds = {0.01, 0.1, 0.5, 1, 5, 30, 120, 600, 3600};

    struct Counts {
        std::array<std::uint64_t, kBounds.size() + 1> buckets{}; // each bucket alone, not cumulative
        std::uint64_t count = 0;
        double sumSeconds = 0;
    };

    void add(std::chrono::steady_clock::duration duration);
    Counts counts() const;

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sumMicroseconds_{0};
};
