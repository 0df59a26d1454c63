#include "platform/Endpoint.h"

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

IpAddress IpAddress::ipv6(const in6_addr& bytes) {
    IpAddress address;
    address.ipv6_ = true;
    std::memcpy(address.ipv6Bytes_.data(), &bytes, address.ipv6Bytes_.size());
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // The C interface stops at a NUL, which would let "1.2.3.4\0junk" through.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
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
        result.ipv4_ =
            prefixLength <= 0 ? 0 : ipv4_ & (~std::uint32_t{0} << (32 - std::min(prefixLength, 32)));
        return result;
    }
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
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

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
    const std::string port = std::to_string(this->port());
    if (isIPv6())
        return '[' + address().text() + "]:" + port;
    return address().text() + ':' + port;
}

void Endpoint::unmapIPv4() {
    if (!isIPv6() || !IN6_IS_ADDR_V4MAPPED(&storage_.v6.sin6_addr))
        return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = storage_.v6.sin6_port;
    std::memcpy(&v4.sin_addr, storage_.v6.sin6_addr.s6_addr + 12, sizeof v4.sin_addr);
    storage_.v4 = v4;
}

} // namespace platform
