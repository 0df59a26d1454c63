#pragma once

#include "bench/SocksClient.h"
#include "bench/TargetServer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

// Honest clients mixed with clients that misbehave in the ways real strangers do, for a bounded time.
namespace bench {

enum class ClientKind {
    HonestEcho,      // random payload through the open port, every byte checked
    HonestAuth,      // the same through the protected port
    HonestDownload,  // a download from the source target, every byte checked
    HalfClose,       // sends, ends its sending, and expects every byte back and then the end of stream
    VanishHandshake, // leaves part-way through the greeting, credentials or request
    VanishRelay,     // resets the connection in the middle of relaying
    Garbage,         // random bytes instead of a greeting; the server should end the connection
    Refused,         // CONNECT to a closed loopback port; expects REP 1
    Unresolvable,    // a name with a 64-byte label, which the resolver rejects on the machine; expects REP 1
    Stalled,         // part of a greeting, then silence for a few seconds, then leaves
    EarlyShutdown,   // ends its sending before the greeting; the server should end the connection
    Count,
};

std::string_view kindName(ClientKind kind);
// Honest kinds must get every byte; the rest only must not hurt anyone.
bool isHonest(ClientKind kind);

struct KindStats {
    std::uint64_t runs = 0;
    std::uint64_t expected = 0; // the outcome the kind expects (every byte, REP 1, the server hanging up)
};

struct ChurnStats {
    std::array<KindStats, static_cast<std::size_t>(ClientKind::Count)> kinds{};
    std::uint64_t honestBytes = 0; // payload checked in honest clients, both ways
};

struct ChurnSetup {
    ProxyConfig open;
    ProxyConfig secured;
    TargetPorts targets;
    std::uint16_t closedPort = 0;
    int clients = 16;
    double seconds = 300;
};

// Runs `clients` threads until the time is up; `tick` runs on the calling thread about every 250 ms.
ChurnStats runChurn(const ChurnSetup& setup, const std::function<void()>& tick);

} // namespace bench
