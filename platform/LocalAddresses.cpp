#include "platform/LocalAddresses.h"

#include <ifaddrs.h>

#include <algorithm>

namespace platform {

std::vector<IpAddress> localAddresses() {
    std::vector<IpAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        std::optional<IpAddress> address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            address = IpAddress::ipv4(
                ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&bytes))
                continue;
            address = IpAddress::ipv6(bytes);
        }
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    ::freeifaddrs(list);
    return addresses;
}

bool isLocalAddress(const IpAddress& address) {
    // The whole of 127.0.0.0/8 is this machine's, though interfaces list only 127.0.0.1.
    if (!address.isIPv6() && address.ipv4() >> 24 == 127)
        return true;
    const std::vector<IpAddress> addresses = localAddresses();
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

} // namespace platform
