#include "PortReservation.h"

#include "platform/Socket.h"

#include <netinet/in.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace loopback {

std::uint16_t reservedPort() {
    static std::mutex mutex;
    static std::vector<platform::Socket> held;
    platform::Socket holder = platform::Socket::createTcp();
    std::optional<sockaddr_in> bound;
    if (holder.valid() && holder.setReuseAddress() &&
        holder.bind(platform::makeIPv4Address(INADDR_LOOPBACK, 0)))
        bound = holder.localAddress();
    if (!bound)
        throw std::runtime_error("no loopback port could be reserved");
    const std::lock_guard lock(mutex);
    held.push_back(std::move(holder));
    return ntohs(bound->sin_port);
}

} // namespace loopback
