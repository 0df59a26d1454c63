#pragma once

#include "core/SessionLogLine.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Lines for clients refused at accept, per client address: the first few in an interval each get their
// line, the rest are counted and summed up in one line when the interval is over. A flood from one address
// (a locked address retrying, a network that is not allowed) then costs a few lines a minute, and the check
// on the accept path is a lookup under a short lock.
inline constexpr std::size_t kRefusedLinesPerAddress = 3;
inline constexpr std::chrono::seconds kRefusedLineInterval{60};
// Addresses followed at once; past it the one followed longest is summed up early and forgotten, so a
// flood from many addresses costs bounded memory.
inline constexpr std::size_t kRefusedAddressesFollowed = 1024;

class RefusedLineBound {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusedLineBound(std::size_t linesPerAddress = kRefusedLinesPerAddress,
                              Clock::duration interval = kRefusedLineInterval,
                              std::size_t addressesFollowed = kRefusedAddressesFollowed);

    // A refusal from `address` at `now`: true when it gets its own line. Summaries of intervals that are
    // over (this address's, or one forgotten to make room) are added to `summaries`.
    bool pass(const std::string& address, Clock::time_point now,
              std::vector<RefusedSummaryRecord>& summaries);
    // Sums up the intervals over by `now` (every interval with `flushAll`).
    void expire(Clock::time_point now, std::vector<RefusedSummaryRecord>& summaries, bool flushAll = false);

    std::size_t followed() const;

private:
    struct Entry {
        std::string address;
        Clock::time_point since;
        std::size_t lines = 0;
        std::uint64_t more = 0;
    };
    using Order = std::list<Entry>;

    void close(Order::iterator entry, std::vector<RefusedSummaryRecord>& summaries);

    const std::size_t linesPerAddress_;
    const Clock::duration interval_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    // Oldest interval first: every interval is as long as the others, so the front ends first.
    Order order_;
    std::unordered_map<std::string, Order::iterator> byAddress_;
};
