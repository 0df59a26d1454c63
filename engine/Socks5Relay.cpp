#include "engine/Socks5Relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace {

struct Direction {
    platform::Socket& from;
    platform::Socket& to;
    pollfd& watch;
    bool open = true;
};

enum class Pass { Continue, Stop };

// One receive and its complete forwarding. A receive of 0 is the end of that direction.
Pass serve(Direction& direction, std::span<std::uint8_t> buffer) {
    const std::ptrdiff_t received = direction.from.receive(buffer, MSG_DONTWAIT);
    if (received > 0)
        return direction.to.sendAll(buffer.first(static_cast<std::size_t>(received))) ? Pass::Continue
                                                                                      : Pass::Stop;
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Pass::Continue : Pass::Stop;
    direction.open = false;
    direction.watch.events = 0;
    direction.to.shutdown(SHUT_WR);
    return Pass::Continue;
}

} // namespace

void relayConnection(platform::Socket& client, platform::Socket& outbound, std::span<std::uint8_t> buffer) {
    std::array<pollfd, 2> watches{{{outbound.fd(), POLLIN, 0}, {client.fd(), POLLIN, 0}}};
    // The destination's data is served before the client's within one wake-up.
    std::array<Direction, 2> directions{{{outbound, client, watches[0]}, {client, outbound, watches[1]}}};

    while (directions[0].open || directions[1].open) {
        const int ready = ::poll(watches.data(), watches.size(), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (Direction& direction : directions) {
            const short events = direction.watch.revents;
            if (events == 0)
                continue;
            // A side whose data has ended can still report an error or a reset: the other way is then dead
            // too.
            if (!direction.open || (events & POLLNVAL) != 0)
                return;
            if (serve(direction, buffer) == Pass::Stop)
                return;
        }
    }
}
