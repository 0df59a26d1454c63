#include "platform/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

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

} // namespace platform
