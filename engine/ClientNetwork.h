#pragma once

#include "platform/Endpoint.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A network a port's clients may come from: one address ("127.0.0.1", "::1") or a CIDR block
// ("192.168.1.0/24", "2001:db8::/32"). IPv4 addresses are in host byte order.
class ClientNetwork {
public:
    // Reads "a.b.c.d" or "a.b.c.d/n": four decimal numbers 0 to 255 without leading zeros, a prefix length 0
    // to 32, and no host bits set under the prefix; or an IPv6 address in its usual notation with a prefix
    // length 0 to 128, likewise without host bits. On failure `error`, when given, says what is wrong and
    // what is expected.
    static std::optional<ClientNetwork> parse(std::string_view text, std::string* error = nullptr);

    // An IPv4 client.
    bool contains(std::uint32_t address) const { return !ipv6_ && (address & mask()) == address_; }
    // A client of either family; a network holds clients of its own family only.
    bool contains(const platform::IpAddress& address) const;
    // The canonical text: the bare address for a single host (/32, /128), else "address/n".
    std::string text() const;

    bool isIPv6() const { return ipv6_; }
    std::uint32_t address() const { return address_; }
    int prefixLength() const { return prefixLength_; }
    bool operator==(const ClientNetwork&) const = default;

private:
    ClientNetwork(std::uint32_t address, int prefixLength) : address_(address), prefixLength_(prefixLength) {}
    ClientNetwork(const std::array<std::uint8_t, 16>& address, int prefixLength)
        : address6_(address), prefixLength_(prefixLength), ipv6_(true) {}
    std::uint32_t mask() const { return prefixLength_ == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength_); }
    static std::optional<ClientNetwork> parseIPv6(std::string_view text, std::string& error);

    std::uint32_t address_ = 0;
    std::array<std::uint8_t, 16> address6_{};
    int prefixLength_;
    bool ipv6_ = false;
};
