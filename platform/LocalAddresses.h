#pragma once

#include "platform/Endpoint.h"

#include <vector>

namespace platform {

// The addresses this machine's interfaces hold now, loopback included, each once, in the system's order.
// IPv6 link-local addresses are left out: a socket can only use them with an interface named as well.
std::vector<IpAddress> localAddresses();

// Whether `address` is one of localAddresses() or in 127.0.0.0/8 (the wildcard addresses are not).
bool isLocalAddress(const IpAddress& address);

// The same, for a check made on every connection: the interfaces are read again at most once a second (at
// once after a failed read), so an address an interface took up less than a second ago may pass unknown.
bool isOwnAddress(const IpAddress& address);

} // namespace platform
