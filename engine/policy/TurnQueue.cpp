/*
 * Keeps the waiting clients as one line of tickets per source, plus two rings of sources: known
 * ones and the rest. When the room is full, enter first drops another waiter's ticket or refuses;
 * next takes the front ticket of the front source and sends that source to the back of its ring. A
 * source has a line, and one place in one ring, exactly while it has a waiter, and size_ counts
 * the tickets of all lines.
 */
#include "engine/policy/TurnQueue.h"

#include <algorithm>

// With a limit of 0 the room would count as full while empty and refuse every client.
TurnQueue::TurnQueue(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
}

// One host holds a whole /64; an IPv4 client in IPv6 form is the IPv4 client it names.
platform::IpAddress TurnQueue::sourceOf(const platform::IpAddress& client) {
    if (!client.isIPv6())
        return client;
    const auto& bytes = client.ipv6();
    const bool mapped =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        bytes[10] == 0xFF && bytes[11] == 0xFF;
    if (mapped)
        return platform::IpAddress::ipv4(
            std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]});
    return client.masked(64);
}

TurnQueue::Entry TurnQueue::enter(const platform::IpAddress& client, bool known) {
    const platform::IpAddress source = sourceOf(client);
    Entry entry;
    if (size_ >= limit_) {
        const auto shortened = lineToShorten(source, known);
        if (shortened == lines_.end())
            return entry;
        entry.displaced = shortened->second.tickets.back();
        dropTicket(shortened, *entry.displaced);
    }
    // Looked up only after the drop, which may erase a line. The known flag is set on a new line
    // only: a source that logs in while waiting stays in its ring until its line empties, so
    // ringOf keeps finding it there.
    auto [line, added] = lines_.try_emplace(source);
    if (added) {
        line->second.known = known;
        ringOf(line->second).push_back(source);
    }
    const Ticket ticket = nextTicket_++;
    line->second.tickets.push_back(ticket);
    owners_.emplace(ticket, source);
    ++size_;
    entry.ticket = ticket;
    return entry;
}

// Of lines equally long, the one whose latest waiter came last gives way: the newest arrival loses its place.
TurnQueue::Lines::iterator TurnQueue::lineToShorten(const platform::IpAddress& source, bool known) {
    const auto own = lines_.find(source);
    const std::size_t ownLength = own == lines_.end() ? 0 : own->second.tickets.size();
    const auto longer = [&](Lines::iterator line, Lines::iterator than) {
        if (than == lines_.end())
            return true;
        const auto& tickets = line->second.tickets;
        const auto& other = than->second.tickets;
        return tickets.size() != other.size() ? tickets.size() > other.size() : tickets.back() > other.back();
    };
    auto longest = lines_.end();
    auto longestOther = lines_.end();
    for (auto line = lines_.begin(); line != lines_.end(); ++line) {
        if (longer(line, longest))
            longest = line;
        if (!line->second.known && line != own && longer(line, longestOther))
            longestOther = line;
    }
    // A known newcomer takes a place from the longest line of the unknown sources, even one with a
    // single waiter.
    if (known && longestOther != lines_.end())
        return longestOther;
    // With one waiter of its own, a newcomer takes a place from a line of three, leaving two each,
    // but not from a line of two, which would only turn the imbalance round. If its own line is
    // the longest, it is refused.
    if (longest != lines_.end() && longest->second.tickets.size() >= ownLength + 2)
        return longest;
    return lines_.end();
}

std::optional<TurnQueue::Ticket> TurnQueue::next() {
    // Unknown sources get a turn only while no known source waits.
    std::deque<platform::IpAddress>& ring = knownRing_.empty() ? otherRing_ : knownRing_;
    if (ring.empty())
        return std::nullopt;
    const platform::IpAddress source = ring.front();
    ring.pop_front();
    const auto line = lines_.find(source);
    const Ticket ticket = line->second.tickets.front();
    line->second.tickets.pop_front();
    if (line->second.tickets.empty())
        lines_.erase(line);
    else
        ring.push_back(source);
    owners_.erase(ticket);
    --size_;
    return ticket;
}

// A ticket already served or displaced has no owner entry, so a late call changes nothing.
void TurnQueue::leave(Ticket ticket) {
    const auto owner = owners_.find(ticket);
    if (owner == owners_.end())
        return;
    const auto line = lines_.find(owner->second);
    if (line != lines_.end())
        dropTicket(line, ticket);
}

void TurnQueue::dropTicket(Lines::iterator line, Ticket ticket) {
    std::deque<Ticket>& tickets = line->second.tickets;
    tickets.erase(std::find(tickets.begin(), tickets.end(), ticket));
    owners_.erase(ticket);
    --size_;
    if (!tickets.empty())
        return;
    std::deque<platform::IpAddress>& ring = ringOf(line->second);
    // The ring goes first because the search reads the source from the line.
    ring.erase(std::find(ring.begin(), ring.end(), line->first));
    lines_.erase(line);
}
