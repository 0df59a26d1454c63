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
    // Four bytes in network order, as the wire carries them.
    static IpAddress ipv4(const std::array<std::uint8_t, 4>& bytes);
    static IpAddress ipv6(const in6_addr& address);
    static IpAddress ipv6(const std::array<std::uint8_t, 16>& bytes);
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

// "host:port" as the log, the windows and the messages show it: an IPv6 address in brackets
// ("[2001:db8::1]:443"), an IPv4 address or a host name plain. A host with a colon can only be an IPv6
// address, so the colon decides.
std::string hostPortText(std::string_view host, std::uint16_t port);

} // namespace platform
