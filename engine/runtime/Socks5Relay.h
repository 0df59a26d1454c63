#pragma once

#include "engine/activity/TrafficCounter.h"
#include "engine/runtime/RelayBufferPool.h"
#include "platform/Socket.h"

#include <chrono>
#include <optional>

// How a connection ended: both directions with end of data, or cut short any other way (a failure, a reset,
// a handshake that went no further), which leaves sockets to shut down; or handed to the relay pool, which
// now owns its sockets and record; or silent both ways for the idle timeout, cut short as well.
enum class RelayEnd { BothDirectionsEnded, Cut, HandedOff, IdleTimeout };

// Moves bytes both ways between the client and the destination until both directions have ended, or until
// either fails. When one side ends its sending, the other socket's sending direction is shut down and the
// opposite direction goes on relaying. A buffer is borrowed from `buffers` only while bytes move. Bytes
// forwarded are added to `traffic` when given. With an `idleTimeout`, a wait that long without a byte either
// way ends it. The caller closes both sockets afterwards.
RelayEnd relayConnection(platform::Socket& client, platform::Socket& outbound, RelayBufferPool& buffers,
                         RelayTraffic* traffic = nullptr,
                         std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt);
