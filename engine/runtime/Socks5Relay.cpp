#include "engine/runtime/Socks5Relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace {

struct Direction {
    platform::Socket& from;
    platform::Socket& to;
    pollfd& watch;
    TrafficCounter* forwarded; // null: not counted
    bool open = true;
};

enum class Pass { Continue, Stop };

// A full buffer says more is probably waiting: read on rather than pay for another wake-up, up to a bound so
// the other direction is not kept waiting.
constexpr int kReadsPerWakeUp = 4;

// Receives and forwards completely what has arrived. A receive of 0 is the end of that direction.
Pass serve(Direction& direction, RelayBufferPool& buffers) {
    const RelayBufferPool::Lease lease = buffers.borrow();
    const std::span<std::uint8_t> buffer = lease.bytes();
    std::ptrdiff_t received = 0;
    for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
        received = direction.from.receive(buffer, MSG_DONTWAIT);
        if (received <= 0)
            break;
        // Counted before it is handed on, so a figure read after the peer has the bytes includes them.
        if (direction.forwarded)
            direction.forwarded->add(static_cast<std::uint64_t>(received));
        if (!direction.to.sendAll(buffer.first(static_cast<std::size_t>(received))))
            return Pass::Stop;
        if (static_cast<std::size_t>(received) < buffer.size())
            return Pass::Continue;
    }
    if (received > 0)
        return Pass::Continue;
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Pass::Continue : Pass::Stop;
    direction.open = false;
    direction.watch.events = 0;
    direction.to.shutdown(SHUT_WR);
    return Pass::Continue;
}

} // namespace

RelayEnd relayConnection(platform::Socket& client, platform::Socket& outbound, RelayBufferPool& buffers,
                         RelayTraffic* traffic, std::optional<std::chrono::milliseconds> idleTimeout) {
    std::array<pollfd, 2> watches{{{outbound.fd(), POLLIN, 0}, {client.fd(), POLLIN, 0}}};
    // The destination's data is served before the client's within one wake-up.
    std::array<Direction, 2> directions{
        {{outbound, client, watches[0], traffic ? &traffic->toClient : nullptr},
         {client, outbound, watches[1], traffic ? &traffic->fromClient : nullptr}}};

    // Every wake-up moves bytes or ends the relay, so a wait that runs out was silence both ways.
    const int waitLimit = idleTimeout && idleTimeout->count() > 0
                              ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                    idleTimeout->count(), std::numeric_limits<int>::max()))
                              : -1;
    while (directions[0].open || directions[1].open) {
        const int ready = ::poll(watches.data(), watches.size(), waitLimit);
        if (ready == 0)
            return RelayEnd::IdleTimeout;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return RelayEnd::Cut;
        }
        for (Direction& direction : directions) {
            const short events = direction.watch.revents;
            if (events == 0)
                continue;
            // A side whose data has ended can still report an error or a reset: the other way is then dead
            // too.
            if (!direction.open || (events & POLLNVAL) != 0)
                return RelayEnd::Cut;
            if (serve(direction, buffers) == Pass::Stop)
                return RelayEnd::Cut;
        }
    }
    return RelayEnd::BothDirectionsEnded;
}
