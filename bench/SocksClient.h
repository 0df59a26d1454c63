#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// Where the load goes: straight to the target (port 0, the physical-limit baseline) or through a SOCKS5
// server on 127.0.0.1:port, with username/password when `user` or `pass` is set.
struct ProxyConfig {
    std::uint16_t port = 0;
    std::string user;
    std::string pass;

    bool direct() const { return port == 0; }
    bool withAuth() const { return !user.empty() || !pass.empty(); }
};

enum class SessionStatus {
    Ok,
    ConnectFailed, // no TCP connection to the server
    Rejected,      // the server chose no method or refused the credentials
    ReplyFailure,  // the CONNECT reply carried a non-zero REP
    Broken,        // malformed answer, end of stream or timeout
};

constexpr int kHandshakeTimeoutMs = 10000;

// Opens a relayed stream to 127.0.0.1:dstPort (CONNECT with ATYP 1). Returns a blocking socket with
// TCP_NODELAY and send/receive timeouts, ready for payload, or -1 with `status` telling why.
int openSession(const ProxyConfig& proxy, std::uint16_t dstPort, SessionStatus* status = nullptr,
                int timeoutMs = kHandshakeTimeoutMs);

// The same with a host-name destination (ATYP 3); never used with direct().
int openSessionToHost(const ProxyConfig& proxy, std::string_view host, std::uint16_t dstPort,
                      SessionStatus* status = nullptr, int timeoutMs = kHandshakeTimeoutMs);

} // namespace bench
