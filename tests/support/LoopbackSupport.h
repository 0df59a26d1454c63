#pragma once

// Helpers for tests on real loopback sockets. Every wait is bounded, so a fault fails a test instead of
// hanging it.

#include "platform/Socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::milliseconds kPatience{10000};

Bytes bytes(std::initializer_list<int> values);
Bytes bytes(const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);

// A listening socket on 127.0.0.1 at a port the system picks.
platform::Socket listenOnLoopback(std::uint16_t& port);
platform::Socket connectTo(std::uint16_t port);
// Connects to 127.0.0.1:port from another loopback address (127.0.0.0/8 is all local), so a server sees a
// different client.
platform::Socket connectFrom(std::uint32_t hostOrderSource, std::uint16_t port);
// True when this machine has ::1 (tests that need it skip without).
bool hasIPv6Loopback();
// Connects to an address of either family, from `from` when given; invalid when refused.
platform::Socket connectToEndpoint(const platform::Endpoint& to, const platform::Endpoint* from = nullptr);
platform::Endpoint loopbackEndpoint(std::uint32_t hostOrderAddress, std::uint16_t port);
platform::Endpoint ipv6LoopbackEndpoint(std::uint16_t port);
// A connected pair on loopback: the client's end and the accepted end.
struct Connection {
    platform::Socket client;
    platform::Socket accepted;
};
Connection connectedPair();

// Up to `count` bytes; fewer when the peer closed or the time ran out.
Bytes receiveUpTo(platform::Socket& socket, std::size_t count,
                  std::chrono::milliseconds patience = kPatience);
Bytes receiveAll(platform::Socket& socket, std::chrono::milliseconds patience = kPatience);
// True when the peer ends the connection (end of data or reset) before sending anything more.
bool closesWithoutData(platform::Socket& socket, std::chrono::milliseconds patience = kPatience);

// A real client program run through the shell: its exit code (-1 when it did not exit) and its standard
// output.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};
CommandResult runCommand(const std::string& command);

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience);

std::size_t openDescriptorCount();
std::size_t threadCount();

// A destination server on 127.0.0.1: runs `session` for each accepted connection on a thread of its own.
// The destructor stops accepting and waits for the sessions, which must end on their own.
class TcpServer {
public:
    using Session = std::function<void(platform::Socket)>;
    explicit TcpServer(Session session);
    // Listens on `address` instead (port 0: the system picks one).
    TcpServer(Session session, const platform::Endpoint& address);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Peer addresses of the accepted connections, in order.
    std::vector<sockaddr_in> peers() const;
    // The same for either family.
    std::vector<platform::Endpoint> peerEndpoints() const;

private:
    void acceptLoop();

    Session session_;
    std::uint16_t port_ = 0;
    platform::Socket listening_;
    mutable std::mutex mutex_;
    std::vector<platform::Endpoint> peers_;
    std::vector<std::thread> sessions_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

// Sessions for TcpServer.
void echoSession(platform::Socket socket);
// Reads the request up to its blank line, answers with an HTTP/1.0 response carrying `body`, closes.
TcpServer::Session httpSession(std::string body, std::string contentType = "application/octet-stream");

// SOCKS5 messages.
Bytes connectIPv4(std::uint16_t port, std::array<std::uint8_t, 4> address = {127, 0, 0, 1});
Bytes connectHost(const std::string& host, std::uint16_t port);
Bytes connectIPv6(std::uint16_t port, const platform::Endpoint& address);
Bytes userPass(const std::string& userName, const std::string& password);

// An open port's handshake on `client`: the greeting and a CONNECT to 127.0.0.1:destinationPort with `early`
// right behind it. True when the proxy answers success.
bool connectThrough(platform::Socket& client, std::uint16_t destinationPort, const Bytes& early = {});

} // namespace loopback
