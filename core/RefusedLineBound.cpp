/*
 * Entries sit in a list by the start of their interval, and a map leads from an address to its
 * list node; list iterators stay valid while other entries come and go, so the map can keep them.
 * Entries leave both through close(), which expects the mutex to be held.
 */
#include "core/RefusedLineBound.h"

#include <algorithm>

RefusedLineBound::RefusedLineBound(std::size_t linesPerAddress, Clock::duration interval,
                                   std::size_t addressesFollowed)
    : linesPerAddress_(linesPerAddress), interval_(interval),
      capacity_(std::max<std::size_t>(addressesFollowed, 1)) {
}

bool RefusedLineBound::pass(const std::string& address, Clock::time_point now,
                            std::vector<RefusedSummaryRecord>& summaries) {
    const std::lock_guard lock(mutex_);
    auto found = byAddress_.find(address);
    if (found != byAddress_.end() && now - found->second->since >= interval_) {
        close(found->second, summaries);
        found = byAddress_.end();
    }
    if (found == byAddress_.end()) {
        if (order_.size() >= capacity_)
            close(order_.begin(), summaries);
        order_.push_back(Entry{address, now, 1, 0});
        byAddress_.emplace(address, std::prev(order_.end()));
        return true;
    }
    Entry& entry = *found->second;
    // With 3 lines allowed, 10 refusals in one interval return true three times and leave `more`
    // at 7, the number the summary will carry.
    if (entry.lines < linesPerAddress_) {
        ++entry.lines;
        return true;
    }
    ++entry.more;
    return false;
}

void RefusedLineBound::expire(Clock::time_point now, std::vector<RefusedSummaryRecord>& summaries,
                              bool flushAll) {
    const std::lock_guard lock(mutex_);
    while (!order_.empty() && (flushAll || now - order_.front().since >= interval_))
        close(order_.begin(), summaries);
}

std::size_t RefusedLineBound::followed() const {
    const std::lock_guard lock(mutex_);
    return order_.size();
}

void RefusedLineBound::close(Order::iterator entry, std::vector<RefusedSummaryRecord>& summaries) {
    if (entry->more > 0)
        summaries.push_back(RefusedSummaryRecord{entry->address, entry->more});
    // The map goes first: its key is read from the entry that the next line destroys.
    byAddress_.erase(entry->address);
    order_.erase(entry);
}
