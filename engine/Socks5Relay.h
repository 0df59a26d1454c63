#pragma once

#include "platform/Socket.h"

#include <cstdint>
#include <span>

// Moves bytes both ways between the client and the destination until both directions have ended, or until
// either fails. When one side ends its sending, the other socket's sending direction is shut down and the
// opposite direction goes on relaying. The caller closes both sockets afterwards.
void relayConnection(platform::Socket& client, platform::Socket& outbound, std::span<std::uint8_t> buffer);
