#pragma once

#include "platform/IpAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// A socket address of either family, as the system calls take and give it.
class Endpoint {
public:
    Endpoint() { storage_.v4.sin_family = AF_INET; }
    Endpoint(const sockaddr_in& address) { storage_.v4 = address; }  // NOLINT: converts as the call does
    Endpoint(const sockaddr_in6& address) { storage_.v6 = address; } // NOLINT
    Endpoint(const IpAddress& address, std::uint16_t port);
    // nullopt for a family other than IPv4 or IPv6.
    static std::optional<Endpoint> fromSystem(const sockaddr* address, socklen_t length);

    int family() const { return storage_.v4.sin_family; }
    bool isIPv6() const { return family() == AF_INET6; }
    IpAddress address() const;
    // Host byte order.
    std::uint16_t port() const { return ntohs(storage_.v4.sin_port); }
    // IPv4 only: the address in host byte order.
    std::uint32_t ipv4() const { return ntohl(storage_.v4.sin_addr.s_addr); }

    const sockaddr* data() const { return &storage_.any; }
    sockaddr* data() { return &storage_.any; }
    socklen_t size() const { return isIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    static constexpr socklen_t capacity() { return sizeof(Storage); }
    const sockaddr_in& asIPv4() const { return storage_.v4; }
    const sockaddr_in6& asIPv6() const { return storage_.v6; }

    // "192.168.1.20:51234", "[2001:db8::1]:51234".
    std::string text() const;

    // An accepted peer on an IPv6 socket may come as an IPv4-mapped address; it is given as IPv4, so rules
    // and figures see one form of each client.
    void unmapIPv4();

private:
    union Storage {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } storage_{};
};

} // namespace platform
