/*
 * Speaks the client side of SOCKS5 over a blocking socket and hands back a descriptor positioned
 * at the first payload byte. The two open functions build the CONNECT request, openWith() connects
 * to the server and lets negotiate() run the handshake, and finish() turns the outcome into a
 * descriptor or -1. Each step waits for its answer before the next is sent. A direct configuration
 * skips the protocol and connects to the target itself.
 */
#include "bench/SocksClient.h"

#include "bench/Net.h"

#include <unistd.h>
#include <vector>

namespace bench {

namespace {

enum : std::uint8_t {
    kSocksVersion = 5,
    kAuthVersion = 1,
    kMethodNone = 0,
    kMethodUserPass = 2,
    kCmdConnect = 1,
    kAtypIPv4 = 1,
    kAtypHost = 3,
    kRepSucceeded = 0,
    kAuthSuccess = 0,
};

// Offers exactly one method, so a server that picks another one, or 255 for none acceptable,
// counts as Rejected. Answers are read at their exact length, which keeps payload bytes in the
// socket for the caller.
SessionStatus negotiate(int fd, const ProxyConfig& proxy, const std::vector<std::uint8_t>& request) {
    const std::uint8_t method = proxy.withAuth() ? kMethodUserPass : kMethodNone;
    const std::uint8_t greeting[] = {kSocksVersion, 1, method};
    std::uint8_t choice[2];
    if (!sendAll(fd, greeting, sizeof greeting) || !recvAll(fd, choice, sizeof choice))
        return SessionStatus::Broken;
    if (choice[0] != kSocksVersion)
        return SessionStatus::Broken;
    if (choice[1] != method)
        return SessionStatus::Rejected;

    if (method == kMethodUserPass) {
        // Each length is a single byte, so user and pass may hold at most 255 bytes. User "bob"
        // with password "xy" goes out as 1, 3, b, o, b, 2, x, y.
        std::vector<std::uint8_t> auth{kAuthVersion, static_cast<std::uint8_t>(proxy.user.size())};
        auth.insert(auth.end(), proxy.user.begin(), proxy.user.end());
        auth.push_back(static_cast<std::uint8_t>(proxy.pass.size()));
        auth.insert(auth.end(), proxy.pass.begin(), proxy.pass.end());
        std::uint8_t verdict[2];
        if (!sendAll(fd, auth.data(), auth.size()) || !recvAll(fd, verdict, sizeof verdict))
            return SessionStatus::Broken;
        if (verdict[1] != kAuthSuccess)
            return SessionStatus::Rejected;
    }

    // The reply's bound address is IPv4 from every server measured here, so its length is fixed.
    std::uint8_t reply[10];
    // The first four bytes are enough to tell success from failure and to learn the address type,
    // which decides how much follows.
    if (!sendAll(fd, request.data(), request.size()) || !recvAll(fd, reply, 4))
        return SessionStatus::Broken;
    if (reply[0] != kSocksVersion)
        return SessionStatus::Broken;
    if (reply[1] != kRepSucceeded)
        return SessionStatus::ReplyFailure;
    // Four address bytes and two port bytes remain; left unread, they would be taken for the start
    // of the payload.
    if (reply[3] != kAtypIPv4 || !recvAll(fd, reply + 4, 6))
        return SessionStatus::Broken;
    return SessionStatus::Ok;
}

// Takes over the descriptor: it is closed on any result but Ok, and otherwise passes to the
// caller.
int finish(int fd, SessionStatus result, SessionStatus* status) {
    if (status)
        *status = result;
    if (result != SessionStatus::Ok) {
        close(fd);
        return -1;
    }
    return fd;
}

int openWith(const ProxyConfig& proxy, const std::vector<std::uint8_t>& request, SessionStatus* status,
             int timeoutMs) {
    int fd = connectTcp(kLoopback, proxy.port, timeoutMs);
    if (fd < 0) {
        if (status)
            *status = SessionStatus::ConnectFailed;
        return -1;
    }
    return finish(fd, negotiate(fd, proxy, request), status);
}

} // namespace

int openSession(const ProxyConfig& proxy, std::uint16_t dstPort, SessionStatus* status, int timeoutMs) {
    if (proxy.direct()) {
        int fd = connectTcp(kLoopback, dstPort, timeoutMs);
        if (status)
            *status = fd < 0 ? SessionStatus::ConnectFailed : SessionStatus::Ok;
        return fd;
    }
    // The port goes out high byte first: 8080 becomes 31 and 144.
    const std::vector<std::uint8_t> request{kSocksVersion,
                                            kCmdConnect,
                                            0,
                                            kAtypIPv4,
                                            127,
                                            0,
                                            0,
                                            1,
                                            static_cast<std::uint8_t>(dstPort >> 8),
                                            static_cast<std::uint8_t>(dstPort)};
    return openWith(proxy, request, status, timeoutMs);
}

int openSessionToHost(const ProxyConfig& proxy, std::string_view host, std::uint16_t dstPort,
                      SessionStatus* status, int timeoutMs) {
    // The name is sent unresolved with a one-byte length, so it may hold at most 255 bytes.
    // "localhost" and port 80 give 5, 1, 0, 3, 9, the nine letters, 0, 80.
    std::vector<std::uint8_t> request{kSocksVersion, kCmdConnect, 0, kAtypHost,
                                      static_cast<std::uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(static_cast<std::uint8_t>(dstPort >> 8));
    request.push_back(static_cast<std::uint8_t>(dstPort));
    return openWith(proxy, request, status, timeoutMs);
}

} // namespace bench
