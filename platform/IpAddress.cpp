/*
 * Holds addresses as plain values: an IPv4 number in host order or sixteen IPv6 bytes in network
 * order, with a flag for the family. The factories leave the other family's field zero, which the
 * memberwise equality relies on. Parsing, masking and hashing branch on the flag.
 */
#include "platform/IpAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace platform {

IpAddress IpAddress::ipv4(std::uint32_t hostOrder) {
    IpAddress address;
    address.ipv4_ = hostOrder;
    return address;
}

IpAddress IpAddress::ipv4(const std::array<std::uint8_t, 4>& bytes) {
    // The first byte ends up highest: 192, 168, 1, 9 gives 0xC0A80109.
    return ipv4(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
                bytes[3]);
}

IpAddress IpAddress::ipv6(const in6_addr& bytes) {
    IpAddress address;
    address.ipv6_ = true;
    std::memcpy(address.ipv6Bytes_.data(), &bytes, address.ipv6Bytes_.size());
    return address;
}

IpAddress IpAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddress address;
    address.ipv6_ = true;
    address.ipv6Bytes_ = bytes;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // The C interface stops at a NUL, which would let "1.2.3.4\0junk" through.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1)
        return ipv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1)
        return ipv6(v6);
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (ipv6_) {
        inet_ntop(AF_INET6, ipv6Bytes_.data(), buffer, sizeof buffer);
        return buffer;
    }
    return std::to_string(ipv4_ >> 24) + '.' + std::to_string((ipv4_ >> 16) & 0xFF) + '.' +
           std::to_string((ipv4_ >> 8) & 0xFF) + '.' + std::to_string(ipv4_ & 0xFF);
}

IpAddress IpAddress::masked(int prefixLength) const {
    IpAddress result = *this;
    if (!ipv6_) {
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24
        // the shift is 8 and the mask 0xFFFFFF00.
        result.ipv4_ =
            prefixLength <= 0 ? 0 : ipv4_ & (~std::uint32_t{0} << (32 - std::min(prefixLength, 32)));
        return result;
    }
    // Bits count from the top of byte 0: bit 20 is in byte 2, where 0x80 >> 4 selects 0x08 to
    // clear.
    for (int bit = std::max(prefixLength, 0); bit < 128; ++bit)
        result.ipv6Bytes_[static_cast<std::size_t>(bit / 8)] &=
            static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return result;
}

std::size_t IpAddress::hash() const {
    if (!ipv6_)
        return std::hash<std::uint32_t>{}(ipv4_);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, ipv6Bytes_.data(), sizeof high);
    std::memcpy(&low, ipv6Bytes_.data() + sizeof high, sizeof low);
    // The low half is multiplied first; a bare XOR would give every address with two equal halves
    // the same hash.
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

std::string hostPortText(std::string_view host, std::uint16_t port) {
    std::string text;
    const bool bracket = host.find(':') != std::string_view::npos;
    if (bracket)
        text += '[';
    text += host;
    if (bracket)
        text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

} // namespace platform
