#include "platform/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace platform {

std::optional<in_addr> resolveIPv4(std::string_view name) {
    // A name with a NUL in it would be cut short by the C interface and resolve as something else.
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string host(name);

    // Dotted addresses skip the resolver's machinery; getaddrinfo would give the same answer.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return address;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
        return std::nullopt;
    std::optional<in_addr> first;
    for (const addrinfo* entry = results; entry != nullptr && !first; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET)
            first = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    }
    freeaddrinfo(results);
    return first;
}

std::vector<IpAddress> resolveAll(std::string_view name) {
    std::vector<IpAddress> addresses;
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return addresses;
    const std::string host(name);
    // No AI_ADDRCONFIG: it ignores loopback when it looks for configured families, so a machine whose only
    // IPv6 address is ::1 would never get an IPv6 answer.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
        return addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        std::optional<IpAddress> address;
        if (entry->ai_family == AF_INET)
            address =
                IpAddress::ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
        else if (entry->ai_family == AF_INET6)
            address = IpAddress::ipv6(reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    freeaddrinfo(results);
    return addresses;
}

} // namespace platform
