#pragma once

#include "core/log/SessionLogLine.h"
#include "engine/activity/SessionOutcome.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Session lines that a client can make cheaply and in bulk (every outcome but a served session and one ended
// by the user), per client and outcome: the first few in an interval each get their line, the rest are
// counted and summed up in one line when the interval is over. A client is an IPv4 address or the /64 an
// IPv6 address lies in, as one host holds a whole /64. A flood from one client (a locked address retrying,
// connections opened and dropped at once, wrong passwords) then costs a few lines a minute per outcome, and
// the check on a worker's path is a lookup under a short lock.
inline constexpr std::size_t kLinesPerClient = 3;
inline constexpr std::chrono::seconds kLineBoundInterval{60};
// Pairs of client and outcome followed at once; past it the one followed longest is summed up early and
// forgotten, so a flood from many addresses costs bounded memory.
inline constexpr std::size_t kLineBoundEntries = 1024;

class SessionLineBound {
public:
    using Clock = std::chrono::steady_clock;

    explicit SessionLineBound(std::size_t linesPerClient = kLinesPerClient,
                              Clock::duration interval = kLineBoundInterval,
                              std::size_t entries = kLineBoundEntries);

    // Whether lines of this outcome are bounded at all.
    static bool bounds(SessionOutcome outcome);
    // The client a numeric address counts against: the address itself, or "2001:db8:1:2::/64".
    static std::string clientOf(std::string_view address);

    // A session of `outcome` from `address` at `now`: true when it gets its own line. Summaries of intervals
    // that are over (this client's, or one forgotten to make room) are added to `summaries`.
    bool pass(std::string_view address, SessionOutcome outcome, Clock::time_point now,
              std::vector<SessionSummaryRecord>& summaries);
    // Sums up the intervals over by `now` (every interval with `flushAll`).
    void expire(Clock::time_point now, std::vector<SessionSummaryRecord>& summaries, bool flushAll = false);

    std::size_t followed() const;

private:
    struct Entry {
        std::string key;
        std::string client;
        SessionOutcome outcome;
        Clock::time_point since;
        std::size_t lines = 0;
        std::uint64_t more = 0;
    };
    using Order = std::list<Entry>;

    void close(Order::iterator entry, std::vector<SessionSummaryRecord>& summaries);

    const std::size_t linesPerClient_;
    const Clock::duration interval_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    // Oldest interval first: every interval is as long as the others, so the front ends first.
    Order order_;
    std::unordered_map<std::string, Order::iterator> byKey_;
};
