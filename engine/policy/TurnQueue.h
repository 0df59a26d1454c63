#pragma once

#include "platform/IpAddress.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

// The clients waiting for a turn at the slow credential check, in the order they are served. Each source (an
// IPv4 address, or the /64 an IPv6 address lies in) keeps its own line, first come first served, and the
// lines are served one client each in turn, so a source that opens many connections waits behind its own
// and takes no more turns than any other. Sources that logged in lately are served before the others. The
// room is bounded: once full, a newcomer takes the place of the latest waiter of the longest line when that
// line is at least two longer than its own (or, for a source that logged in lately, of any line of the
// others), or is refused. No locking: HashTurns holds its own.
class TurnQueue {
public:
    using Ticket = std::uint64_t;

    explicit TurnQueue(std::size_t limit);

    struct Entry {
        std::optional<Ticket> ticket;    // nullopt: the room is full, the newcomer is refused
        std::optional<Ticket> displaced; // the waiter that lost its place to the newcomer
    };
    // `known`: the source logged in lately.
    Entry enter(const platform::IpAddress& client, bool known);
    // The ticket served next, taken out of the queue; nullopt when nobody waits.
    std::optional<Ticket> next();
    // A waiter that gives up.
    void leave(Ticket ticket);

    std::size_t size() const { return size_; }
    std::size_t limit() const { return limit_; }

    // The source a client address is counted in.
    static platform::IpAddress sourceOf(const platform::IpAddress& client);

private:
    struct Line {
        std::deque<Ticket> tickets;
        bool known = false;
    };
    using Lines = std::unordered_map<platform::IpAddress, Line, platform::IpAddressHash>;

    std::deque<platform::IpAddress>& ringOf(const Line& line) { return line.known ? knownRing_ : otherRing_; }
    // The line a full room takes a place from for a newcomer of `source`; end() when none gives way.
    Lines::iterator lineToShorten(const platform::IpAddress& source, bool known);
    void dropTicket(Lines::iterator line, Ticket ticket);

    std::size_t limit_;
    std::size_t size_ = 0;
    Ticket nextTicket_ = 1;
    Lines lines_;
    std::unordered_map<Ticket, platform::IpAddress> owners_;
    // The sources with a waiter, in the order their next waiter is served.
    std::deque<platform::IpAddress> knownRing_;
    std::deque<platform::IpAddress> otherRing_;
};
