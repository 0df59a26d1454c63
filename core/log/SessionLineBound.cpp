/*
 * Decides for each session that ended without normal service whether it gets a log line of its own
 * or is only counted. pass() looks up the interval of the client and outcome in byKey_, whose
 * iterators point into order_, a list sorted by interval start. Intervals leave both containers
 * together through close(), which emits a summary if sessions were counted, so callers must hold
 * mutex_.
 */
#include "core/log/SessionLineBound.h"

#include "platform/IpAddress.h"

#include <algorithm>

namespace {

// The share of the IPv6 address space one host is given.
constexpr int kIpv6ClientPrefix = 64;

} // namespace

SessionLineBound::SessionLineBound(std::size_t linesPerClient, Clock::duration interval, std::size_t entries)
    : linesPerClient_(linesPerClient), interval_(interval), capacity_(std::max<std::size_t>(entries, 1)) {
}

bool SessionLineBound::bounds(SessionOutcome outcome) {
    return outcome != SessionOutcome::Served && !outcomeRow(outcome).endedFromOutside;
}

std::string SessionLineBound::clientOf(std::string_view address) {
    const std::optional<platform::IpAddress> parsed = platform::IpAddress::parse(address);
    if (!parsed || !parsed->isIPv6())
        return std::string(address);
    return parsed->masked(kIpv6ClientPrefix).text() + '/' + std::to_string(kIpv6ClientPrefix);
}

bool SessionLineBound::pass(std::string_view address, SessionOutcome outcome, Clock::time_point now,
                            std::vector<SessionSummaryRecord>& summaries) {
    std::string client = clientOf(address);
    std::string key = client;
    // The outcome is part of the key, so a client has a separate interval and allowance for each
    // outcome.
    key += '\0';
    key += static_cast<char>(outcome);

    const std::lock_guard lock(mutex_);
    auto found = byKey_.find(key);
    if (found != byKey_.end() && now - found->second->since >= interval_) {
        close(found->second, summaries);
        found = byKey_.end();
    }
    if (found == byKey_.end()) {
        if (order_.size() >= capacity_)
            close(order_.begin(), summaries);
        // This session already uses the first line: with linesPerClient_ at 3, sessions one to
        // three pass and the fourth sets `more` to 1.
        order_.push_back(Entry{key, std::move(client), outcome, now, 1, 0});
        byKey_.emplace(std::move(key), std::prev(order_.end()));
        return true;
    }
    Entry& entry = *found->second;
    if (entry.lines < linesPerClient_) {
        ++entry.lines;
        return true;
    }
    ++entry.more;
    return false;
}

void SessionLineBound::expire(Clock::time_point now, std::vector<SessionSummaryRecord>& summaries,
                              bool flushAll) {
    const std::lock_guard lock(mutex_);
    while (!order_.empty() && (flushAll || now - order_.front().since >= interval_))
        close(order_.begin(), summaries);
}

std::size_t SessionLineBound::followed() const {
    const std::lock_guard lock(mutex_);
    return order_.size();
}

void SessionLineBound::close(Order::iterator entry, std::vector<SessionSummaryRecord>& summaries) {
    if (entry->more > 0)
        summaries.push_back(SessionSummaryRecord{entry->client, entry->outcome, entry->more});
    // The map goes first, as the key it needs lives in the list node destroyed next.
    byKey_.erase(entry->key);
    order_.erase(entry);
}
