#pragma once

// UDP on loopback for the association tests: a socket with bounded waits and an echo server.

#include "LoopbackSupport.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace loopback {

struct Datagram {
    sockaddr_in from{};
    Bytes data;
};

// An IPv4 UDP socket bound to `hostOrderAddress` at a port the system picks.
class UdpSocket {
public:
    explicit UdpSocket(std::uint32_t hostOrderAddress = INADDR_LOOPBACK);

    std::uint16_t port() const { return port_; }
    int fd() const { return socket_.fd(); }
    bool sendTo(const Bytes& data, std::uint16_t port, std::uint32_t hostOrderAddress = INADDR_LOOPBACK);
    // The next datagram, or nullopt when none came within `patience`.
    std::optional<Datagram> receive(std::chrono::milliseconds patience = kPatience);

private:
    platform::Socket socket_;
    std::uint16_t port_ = 0;
};

// Sends every datagram back to where it came from and keeps what it saw.
class UdpEchoServer {
public:
    UdpEchoServer();
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    std::uint16_t port() const { return socket_.port(); }
    std::vector<Datagram> seen() const;

private:
    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Datagram> seen_;
    std::thread thread_;
};

} // namespace loopback
