#pragma once

#include "platform/Endpoint.h"

#include <netinet/in.h>

#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Whether `name` can be a host name at all: dot-separated labels of 1 to 63 letters, digits, '-' or '_',
// 253 characters at most, a trailing dot allowed. Anything else (brackets, spaces, control characters, an
// empty label) is answered "does not resolve" without asking the resolver, which would pass it on to a name
// server.
bool isHostNameSyntax(std::string_view name);

// The first IPv4 address of a host name or dotted address; nullopt when it does not resolve or has no IPv4
// address. Safe to call from many threads at once. Needs a few tens of KiB of stack (the system's name
// service modules run on the caller's stack).
std::optional<in_addr> resolveIPv4(std::string_view name);

// Every address of a host name in both families, in the order the resolver gives (its preference), each
// once; empty when it does not resolve. The same stack needs as resolveIPv4.
std::vector<IpAddress> resolveAll(std::string_view name);

} // namespace platform
