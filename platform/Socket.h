#pragma once

#include "platform/Endpoint.h"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// An owned POSIX socket descriptor: closed when the object goes. Calls return -1/false with errno set,
// as the system calls do; interrupted calls are retried.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // A new IPv4 TCP socket; invalid (errno set) when the system refuses one.
    static Socket createTcp();
    // The same for AF_INET or AF_INET6.
    static Socket createTcp(int family);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();
    void close();

    bool bind(const Endpoint& address);
    bool listen(int backlog);
    // Accepts one connection and, when `peer` is given, fills in the client's address; an invalid Socket with
    // errno set on failure.
    Socket accept();
    Socket accept(sockaddr_in* peer);
    // Either family; an IPv4-mapped peer on an IPv6 socket comes as IPv4.
    Socket accept(Endpoint* peer);
    // Blocks until connected or failed, as connect(2) on a blocking socket does.
    bool connect(const Endpoint& address);
    // Starts a connect on a non-blocking socket: true when it completed or is under way (then wait for
    // POLLOUT and read connectResult()).
    bool startConnect(const Endpoint& address);
    // The outcome of a connect that was under way: true when connected, else false with errno set.
    bool connectResult();

    // One recv(2); `flags` may carry MSG_PEEK or MSG_DONTWAIT.
    std::ptrdiff_t receive(std::span<std::uint8_t> buffer, int flags = 0);
    // Sends every byte or fails; a vanished peer gives EPIPE, never SIGPIPE.
    bool sendAll(std::span<const std::uint8_t> data);
    bool shutdown(int how);

    bool setNoDelay();
    // Bounds each later blocking receive; one that times out fails with EAGAIN. On a listening socket it
    // bounds each accept as well, and the sockets accepted from it inherit it.
    bool setReceiveTimeout(std::chrono::microseconds timeout);
    bool setReuseAddress();
    // An IPv6 socket that takes IPv6 peers only, so an IPv4 socket may share its port.
    bool setIPv6Only(bool only);
    bool setNonBlocking(bool nonBlocking);
    // The bound local IPv4 address; nullopt when the system reports none or another family.
    std::optional<sockaddr_in> localAddress() const;
    // The bound local address of either family.
    std::optional<Endpoint> localEndpoint() const;
    // The connected peer's address.
    std::optional<Endpoint> peerEndpoint() const;

private:
    int fd_ = -1;
};

// Waits up to `timeoutMs` (-1: no limit) for `events` on one descriptor; returns the revents, 0 on timeout,
// -1 on error.
int pollOne(int fd, short events, int timeoutMs);

// An IPv4 socket address from a host-order address and port.
sockaddr_in makeIPv4Address(std::uint32_t hostOrderAddress, std::uint16_t port);

} // namespace platform
