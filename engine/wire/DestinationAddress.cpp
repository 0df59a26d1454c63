/*
 * Converts between a SOCKS5 destination and the platform's address and endpoint types. The
 * functions keep no state; destinationEndpoints and hostText both ask addressOf first and look at
 * the host name only when it yields no address. Resolver calls happen in destinationEndpoints
 * alone, so the other functions do not wait on a lookup.
 */
#include "engine/wire/DestinationAddress.h"

#include "platform/NameResolver.h"

#include <cstring>
#include <string_view>

std::vector<platform::Endpoint> destinationEndpoints(const socks5::Destination& destination,
                                                     bool bothFamilies) {
    std::vector<platform::Endpoint> endpoints;
    // A destination that already holds an address ends here. An IPv6 one without bothFamilies
    // returns the empty list and does not go on to the name branches.
    if (const auto address = addressOf(destination)) {
        if (bothFamilies || !address->isIPv6())
            endpoints.emplace_back(*address, destination.port);
        return endpoints;
    }
    if (destination.kind != socks5::Destination::Kind::DomainName)
        return endpoints;
    if (!bothFamilies) {
        // s_addr is in network order, while this ipv4 overload is given a host-order integer,
        // hence the ntohl.
        if (const auto resolved = platform::resolveIPv4(destination.hostName))
            endpoints.emplace_back(platform::IpAddress::ipv4(ntohl(resolved->s_addr)), destination.port);
        return endpoints;
    }
    std::string_view name = destination.hostName;
    // "[::1]" becomes "::1"; the size test leaves "[]" as it is. Only the literal parse sees the
    // stripped text, and the lookup below gets the name as it was sent.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (const auto literal = platform::IpAddress::parse(name)) {
        endpoints.emplace_back(*literal, destination.port);
        return endpoints;
    }
    for (const platform::IpAddress& address : platform::resolveAll(destination.hostName))
        endpoints.emplace_back(address, destination.port);
    return endpoints;
}

socks5::Destination destinationOf(const platform::Endpoint& endpoint) {
    socks5::Destination destination;
    destination.port = endpoint.port();
    if (endpoint.isIPv6()) {
        destination.kind = socks5::Destination::Kind::IPv6;
        // Both sides hold the address in network order, so the bytes are copied without swapping.
        std::memcpy(destination.address6.data(), &endpoint.asIPv6().sin6_addr, destination.address6.size());
    } else {
        destination.kind = socks5::Destination::Kind::IPv4;
        std::memcpy(destination.address.data(), &endpoint.asIPv4().sin_addr, destination.address.size());
    }
    return destination;
}

std::optional<platform::IpAddress> addressOf(const socks5::Destination& destination) {
    switch (destination.kind) {
    case socks5::Destination::Kind::IPv4:
        return platform::IpAddress::ipv4(destination.address);
    case socks5::Destination::Kind::IPv6:
        return platform::IpAddress::ipv6(destination.address6);
    case socks5::Destination::Kind::DomainName:
    case socks5::Destination::Kind::Unsupported:
        break;
    }
    return std::nullopt;
}

std::string hostText(const socks5::Destination& destination) {
    if (const auto address = addressOf(destination))
        return address->text();
    return destination.kind == socks5::Destination::Kind::DomainName ? destination.hostName : std::string();
}
