#include "PortReservation.h"

#include "platform/Socket.h"

#include <netinet/in.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace loopback {

namespace {

// A socket on 0.0.0.0:port with SO_REUSEADDR, not listening; invalid when the port is taken. It holds the
// port on every IPv4 address: held on 127.0.0.1 alone, bind(0) could give the same number to a client on
// 127.0.0.2 whose connection, lingering in TIME_WAIT, then keeps a listener off 0.0.0.0:port.
platform::Socket holderOn(std::uint16_t port) {
    platform::Socket holder = platform::Socket::createTcp();
    if (holder.valid() && holder.setReuseAddress() &&
        holder.bind(platform::makeIPv4Address(INADDR_ANY, port)))
        return holder;
    return platform::Socket();
}

// Two holders with SO_REUSEADDR may share a port, so a port picked by hand is first bound without it: that
// fails while any other socket has the port, on any address.
platform::Socket holderOnFreePort(std::uint16_t port) {
    {
        platform::Socket probe = platform::Socket::createTcp();
        if (!probe.valid() || !probe.bind(platform::makeIPv4Address(INADDR_ANY, port)))
            return platform::Socket();
    }
    return holderOn(port);
}

// The lowest ephemeral port: ports below it are never handed out by bind(0) or connect().
unsigned ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(range >> low) || low <= 10000)
        return 32768;
    return low;
}

} // namespace

std::uint16_t reservedPort() {
    static std::mutex mutex;
    static std::vector<platform::Socket> held;
    platform::Socket holder = holderOn(0);
    // When other programs' connections leave every ephemeral port in TIME_WAIT, bind(0) finds none; a port
    // below the ephemeral range, tried at random, can still be held (SO_REUSEADDR passes TIME_WAIT).
    if (!holder.valid()) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(10000, ephemeralLow() - 1);
        for (int attempt = 0; attempt < 500 && !holder.valid(); ++attempt)
            holder = holderOnFreePort(static_cast<std::uint16_t>(pick(random)));
    }
    const std::optional<sockaddr_in> bound = holder.valid() ? holder.localAddress() : std::nullopt;
    if (!bound)
        throw std::runtime_error("no loopback port could be reserved");
    const std::lock_guard lock(mutex);
    held.push_back(std::move(holder));
    return ntohs(bound->sin_port);
}

} // namespace loopback
