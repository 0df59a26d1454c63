/*
 * Builds socket addresses from an address and port or from what a system call filled in, and turns
 * them back into values and text. The family field tells which member of the storage union
 * applies, and ports and IPv4 addresses change byte order here.
 */
#include "platform/Endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {

Endpoint::Endpoint(const IpAddress& address, std::uint16_t port) {
    if (address.isIPv6()) {
        storage_.v6.sin6_family = AF_INET6;
        storage_.v6.sin6_port = htons(port);
        std::memcpy(&storage_.v6.sin6_addr, address.ipv6().data(), address.ipv6().size());
    } else {
        storage_.v4.sin_family = AF_INET;
        storage_.v4.sin_port = htons(port);
        storage_.v4.sin_addr.s_addr = htonl(address.ipv4());
    }
}

std::optional<Endpoint> Endpoint::fromSystem(const sockaddr* address, socklen_t length) {
    // The length is checked too, so a truncated address is refused instead of read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return Endpoint(*reinterpret_cast<const sockaddr_in*>(address));
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return Endpoint(*reinterpret_cast<const sockaddr_in6*>(address));
    return std::nullopt;
}

IpAddress Endpoint::address() const {
    return isIPv6() ? IpAddress::ipv6(storage_.v6.sin6_addr) : IpAddress::ipv4(ipv4());
}

std::string Endpoint::text() const {
    return hostPortText(address().text(), port());
}

void Endpoint::unmapIPv4() {
    if (!isIPv6() || !IN6_IS_ADDR_V4MAPPED(&storage_.v6.sin6_addr))
        return;
    // Gathered in a local because v4 and v6 share storage; the port is already in network order
    // and is copied as it is.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = storage_.v6.sin6_port;
    std::memcpy(&v4.sin_addr, storage_.v6.sin6_addr.s6_addr + 12, sizeof v4.sin_addr);
    storage_.v4 = v4;
}

} // namespace platform
