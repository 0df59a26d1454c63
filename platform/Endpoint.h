#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An IPv4 or IPv6 address without a port. The two families stay apart: 127.0.0.1 and ::ffff:127.0.0.1 are
// different values.
class IpAddress {
public:
    IpAddress() = default; // 0.0.0.0

    static IpAddress ipv4(std::uint32_t hostOrder);
    static IpAddress ipv6(const in6_addr& address);
    // A numeric address in either family ("192.168.1.9", "2001:db8::1"); never asks a resolver.
    static std::optional<IpAddress> parse(std::string_view text);

    bool isIPv6() const { return ipv6_; }
    int family() const { return ipv6_ ? AF_INET6 : AF_INET; }
    // Host byte order; only meaningful for IPv4.
    std::uint32_t ipv4() const { return ipv4_; }
    // The sixteen bytes of an IPv6 address, network order; zero for IPv4.
    const std::array<std::uint8_t, 16>& ipv6() const { return ipv6Bytes_; }
    // "192.168.1.9", "2001:db8::1" (the system's canonical form).
    std::string text() const;

    // The address with every bit past the first `prefixLength` cleared (IPv4: 0 to 32, IPv6: 0 to 128).
    IpAddress masked(int prefixLength) const;

    bool operator==(const IpAddress&) const = default;
    std::size_t hash() const;

private:
    std::uint32_t ipv4_ = 0;
    std::array<std::uint8_t, 16> ipv6Bytes_{};
    bool ipv6_ = false;
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& address) const { return address.hash(); }
};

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
