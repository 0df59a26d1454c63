#pragma once

#include "engine/activity/ListenerEvent.h"
#include "engine/activity/SessionOutcome.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The records the session log writes and their one-line form. Each line is `key=value` pairs (logfmt), a UTC
// time with milliseconds first, so grep and log tools read it; no record carries a password, a digest or a
// name that was refused, so no line can hold one. The name of a port's user who authenticated is written.

// One client connection, reported once, after both of its sockets were closed.
struct SessionRecord {
    std::uint16_t port = 0;
    // Numeric, as the system gave it ("127.0.0.1", "::1"); an IPv6 address is bracketed in the line.
    std::string clientAddress;
    std::uint16_t clientPort = 0;
    // The balancer it came through ("127.0.0.1:41000"); empty for a client that connected itself. Its line
    // then says `via=`.
    std::string via;
    SessionOutcome outcome = SessionOutcome::Unfinished;
    // Why it ended so: an errno's name or a word (reasonText()), or why a PROXY header was refused; empty
    // when there is nothing to add.
    std::string reason;
    // The destination rule that refused it ("deny 10.0.0.0/8", or "default"); empty for other outcomes.
    std::string rule;
    // As the client asked for it: a host name or a numeric address; empty when no request was read.
    std::string destinationHost;
    std::uint16_t destinationPort = 0;
    // A UDP association: the destination is the first one it sent a datagram to, the bytes its datagrams'
    // data. Its line says `transport=udp`; a CONNECT session's line has no such key.
    bool udp = false;
    // Of a UDP association: datagrams a destination rule or the default kept from their destination. Its
    // line says `dropped=` when there were any.
    std::uint64_t datagramsDropped = 0;
    // The port's named user who authenticated the session; empty otherwise (an open port, the port's own
    // credential, a refusal). Its line then has no `user` key.
    std::string user;
    std::uint64_t bytesToClient = 0;
    std::uint64_t bytesFromClient = 0;
    std::chrono::milliseconds duration{0};
};

struct ListenerRecord {
    std::uint16_t port = 0;
    ListenerEvent event;
};

// An exception caught on an engine thread, which would otherwise go unseen.
struct ExceptionRecord {
    std::string where;      // the thread's job: "listener", "worker", "relay"
    std::uint16_t port = 0; // 0 when not known
    std::string what;
};

// The stored list read again while serving: what changed (`event=list_applied`), or why it was not used
// and the ports serve on as they were (`event=list_refused`).
struct ListRecord {
    bool applied = true;
    std::string reason; // for a refusal
    std::uint64_t started = 0;
    std::uint64_t stopped = 0;
    std::uint64_t changed = 0;
};

// Sessions of one outcome past the per-client bound (core/log/SessionLineBound.h), summed up once the
// client's interval is over or the log ends.
struct SessionSummaryRecord {
    std::string client; // an address, or an IPv6 /64 ("2001:db8:1:2::/64")
    SessionOutcome outcome = SessionOutcome::Unfinished;
    std::uint64_t more = 0;
};

// Lines lost because the log's reader fell behind.
struct DroppedRecord {
    std::uint64_t count = 0;
};

namespace sessionlog {

using WallClock = std::chrono::system_clock;

// "2026-03-07T09:05:04.012Z".
std::string utcTime(WallClock::time_point time);
// The event a listener's line carries: "listening", "listen_failed", "listen_ended", "listen_stopped".
std::string_view listenerEventName(ListenerState state);
// "host:port", with an IPv6 address bracketed.
std::string endpoint(std::string_view host, std::uint16_t port);
// The value as it goes after `key=`: unchanged when it is a plain token, otherwise in double quotes with
// backslash escapes, so neither a space, a quote, a line break nor a raw byte from a client can break or
// forge a line (core/log/EscapedText.h).
std::string quoteValue(std::string_view value);

std::string formatLine(WallClock::time_point time, const SessionRecord& record);
std::string formatLine(WallClock::time_point time, const ListenerRecord& record);
std::string formatLine(WallClock::time_point time, const ExceptionRecord& record);
std::string formatLine(WallClock::time_point time, const SessionSummaryRecord& record);
std::string formatLine(WallClock::time_point time, const DroppedRecord& record);
std::string formatLine(WallClock::time_point time, const ListRecord& record);

} // namespace sessionlog
