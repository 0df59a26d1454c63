#pragma once

#include <chrono>
#include <functional>

#include "bench/SocksClient.h"
#include "bench/TargetServer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The measured workloads. Each one is bounded in count and in time and reports what it saw; none judges.
namespace bench {

constexpr std::size_t kSmallMessage = 64;

// One connection moving `bytes` from the source target to the client (download) or from the client to the
// sink target (upload), every byte checked. MiB/s from the first payload byte to the last; < 0 on failure.
double downloadMiBps(const ProxyConfig& proxy, const TargetPorts& targets, std::uint64_t bytes);
double uploadMiBps(const ProxyConfig& proxy, const TargetPorts& targets, std::uint64_t bytes);

// Sessions of connect, greeting, (auth,) CONNECT, one 64-byte round trip, close, from `concurrency` clients
// at once for `seconds`.
struct SessionRate {
    double perSecond = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    double p99ms = -1; // of the completed sessions, from connect to close
};
SessionRate sessionRate(const ProxyConfig& proxy, std::uint16_t echoPort, int concurrency, double seconds);

// Sessions opened and closed per second by `clients` threads for `duration`: `open(client)` gives a
// session's socket (closed at once) or -1 for a failure, which is counted on standard error.
double openedSessionsPerSecond(int clients, std::chrono::duration<double> duration,
                               const std::function<int(int client)>& open);

// 64-byte ping-pongs on one connection.
struct Latency {
    double p50us = -1;
    double p99us = -1;
};
Latency roundTrip(const ProxyConfig& proxy, std::uint16_t echoPort, int count);

// What a browser does when a page loads through the proxy: `clients` at once, each fetching the HTTP target's
// body over `sessionsEach` fresh sessions one after another, every byte checked. The total time in ms;
// < 0 when a fetch failed.
double browserBurstMs(const ProxyConfig& proxy, std::uint16_t httpPort, int clients, int sessionsEach);

// Opens up to `count` sessions to the echo target, a few handshakes at a time (servers with a short listen
// backlog would otherwise drop SYNs), within `seconds`. Returns the sessions that succeeded.
std::vector<int> openMany(const ProxyConfig& proxy, std::uint16_t echoPort, std::size_t count,
                          double seconds);

} // namespace bench
