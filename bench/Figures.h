#pragma once

#include "bench/SocksClient.h"
#include "bench/TargetServer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The figures that compare one server with another, measured the same way for every server.
namespace bench {

struct ServerUnderTest {
    ProxyConfig open;                   // direct() for the no-proxy baseline
    std::optional<ProxyConfig> secured; // a port with username/password, when the server has one
    pid_t pid = -1;                     // the server process, for memory figures
};

struct FigureOptions {
    std::uint64_t streamBytes = std::uint64_t{1} << 30;
    double sessionSeconds = 2;
    int roundTrips = 20000;
    std::size_t relayConnections = 1000;
    std::size_t relayBytes = 64 * 1024;
    std::size_t idleConnections = 1000;
    std::size_t heldConnections = 10000;
    std::size_t heldBytes = 4 * 1024;
    int burstClients = 64;
    int burstSessionsEach = 20;
};

struct FigureInfo {
    std::string_view key;
    std::string_view label;
};

// In the order they are measured and printed.
const std::vector<FigureInfo>& figureList();

// One figure for one server; nullopt where it does not apply (auth on a server without a secured port,
// memory of the direct baseline) or could not be measured.
std::optional<double> measureFigure(std::string_view key, const ServerUnderTest& server,
                                    const TargetPorts& targets, const FigureOptions& options);

} // namespace bench
