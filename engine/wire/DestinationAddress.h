#pragma once

#include "engine/wire/Socks5Address.h"
#include "platform/Endpoint.h"

#include <optional>
#include <string>
#include <vector>

// Where a client's destination may be reached, in the order to try, the same for a CONNECT request and a
// UDP datagram. `bothFamilies` (the port's IPv6 destinations): IPv6 addresses too, host names resolved in
// both families, and address literals sent as names (as some clients send every destination, IPv6 ones
// with or without brackets) taken without a lookup; otherwise IPv4 addresses and a name's first IPv4
// address only. Empty when there is nowhere to go. A lookup needs the resolver's stack (NameResolver.h).
std::vector<platform::Endpoint> destinationEndpoints(const socks5::Destination& destination,
                                                     bool bothFamilies);

// An address as a datagram header or a reply names it: IPv4 (ATYP 1) or IPv6 (ATYP 4).
socks5::Destination destinationOf(const platform::Endpoint& endpoint);

// The address of an IPv4 or IPv6 destination; nullopt for a host name or an unsupported one.
std::optional<platform::IpAddress> addressOf(const socks5::Destination& destination);

// The host as the client named it: the address's text, or the host name; empty for an unsupported one.
std::string hostText(const socks5::Destination& destination);
