#pragma once

#include <netinet/in.h>

#include <optional>
#include <string_view>

namespace platform {

// The first IPv4 address of a host name or dotted address; nullopt when it does not resolve or has no IPv4
// address. Safe to call from many threads at once. Needs a few tens of KiB of stack (the system's name
// service modules run on the caller's stack).
std::optional<in_addr> resolveIPv4(std::string_view name);

} // namespace platform
