#pragma once

#include "engine/wire/ProxyProtocol.h"
#include "platform/Socket.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ProxyHeaderRead {
    // Set when a whole header came in time.
    std::optional<ProxyHeader> header;
    // Otherwise why not ("no PROXY header", "no header within 5 s", "closed before the header ended").
    std::string reason;
    // Bytes received behind the header: the start of the client's own stream.
    std::vector<std::uint8_t> rest;
};

// Reads the header at the start of an accepted connection, never past its end by more than a v1 line,
// within `deadline`. Leaves the socket's receive timeout at whatever was left of it.
ProxyHeaderRead readProxyHeader(platform::Socket& socket, ProxyProtocolMode mode,
                                std::chrono::milliseconds deadline);
