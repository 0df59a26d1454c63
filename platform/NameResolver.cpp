/*
 * Checks host names for syntax and turns them into addresses through getaddrinfo. Both lookups
 * answer a literal address without the resolver, and ask it only about text that passes the syntax
 * check. The calls share no state: each frees the result list it was given and returns copies.
 */
#include "platform/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace platform {

bool isHostNameSyntax(std::string_view name) {
    // Only one dot is dropped, so "a.." still ends in an empty label and fails, and "." alone
    // becomes empty and fails below.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        // The count restarts at each dot, so 63 characters in one label pass and the 64th fails.
        if (!allowed || ++label > 63)
            return false;
    }
    return label > 0;
}

std::optional<in_addr> resolveIPv4(std::string_view name) {
    // Also keeps out a NUL, which the C interface would cut the name short at.
    if (!isHostNameSyntax(name))
        return std::nullopt;
    const std::string host(name);

    // Dotted addresses skip the resolver's machinery; getaddrinfo would give the same answer.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return address;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address again for datagram and
    // raw sockets.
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
    // Tried before the syntax check, which refuses ':' and would turn away an IPv6 literal.
    if (const std::optional<IpAddress> literal = IpAddress::parse(name)) {
        addresses.push_back(*literal);
        return addresses;
    }
    if (!isHostNameSyntax(name))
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
        // A linear search rather than a sorted set, because the order carries the resolver's
        // preference: A, B, A comes out as A, B.
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    freeaddrinfo(results);
    return addresses;
}

} // namespace platform
