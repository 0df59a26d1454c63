#pragma once

#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <chrono>
#include <span>

namespace platform {

// How long an attempt has alone before the next address is tried beside it (RFC 8305 suggests 250 ms).
inline constexpr std::chrono::milliseconds kConnectStagger{250};

// Connects to the first of `candidates` that answers. Attempts start in the given order, each `stagger`
// after the one before or at once when the one before failed, and race: the first to connect wins and the
// others are closed. Each attempt ends as a blocking connect would (refused, unreachable or the system's
// own time-out), so this takes no longer than connecting to the slowest address alone. The socket comes
// back blocking, with TCP_NODELAY; invalid with errno set when every attempt failed.
Socket connectFirst(std::span<const Endpoint> candidates,
                    std::chrono::milliseconds stagger = kConnectStagger);

} // namespace platform
