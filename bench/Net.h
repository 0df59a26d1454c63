#pragma once

#include <cstddef>
#include <cstdint>

// Small blocking-socket helpers for the load programs; everything stays on 127.0.0.0/8.
namespace bench {

constexpr std::uint32_t kLoopback = 0x7f000001; // 127.0.0.1, host order

// A listening TCP socket on 127.0.0.1; `port` 0 picks a free one and returns it. -1 on failure.
int listenLoopback(std::uint16_t& port, int backlog);

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t closedLoopbackPort();

// Connects to addr:port with a bounded wait and sets TCP_NODELAY and send/receive timeouts of `timeoutMs`.
// -1 on failure.
int connectTcp(std::uint32_t addr, std::uint16_t port, int timeoutMs);

void setNonBlocking(int fd);
// Makes close() reset the connection at once, as a client that vanishes does.
void setResetOnClose(int fd);

// Full transfers on a blocking socket; false on error, timeout or end of stream.
bool sendAll(int fd, const void* data, std::size_t len);
bool recvAll(int fd, void* data, std::size_t len);

} // namespace bench
