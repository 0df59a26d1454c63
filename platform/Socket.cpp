/*
 * Wraps the POSIX calls for TCP sockets in an object that owns one descriptor, with -1 standing
 * for none. A server goes through createTcp, bind, listen and accept; a client uses connect, or
 * startConnect followed by a wait for POLLOUT and connectResult. Failures come back as return
 * values with the reason in errno, so read it before making another call.
 */
#include "platform/Socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform {

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, assigning a socket to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

Socket Socket::createTcp() {
    // Close-on-exec is set as the descriptor is made; a separate fcntl would leave a gap in which
    // another thread's fork and exec could inherit it.
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

Socket Socket::createTcp(int family) {
    return Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

// Gives up ownership without closing: from here on the caller has to close the descriptor.
int Socket::release() {
    return std::exchange(fd_, -1);
}

void Socket::close() {
    // Never retried on EINTR: on Linux the descriptor is gone either way, and a retry could close a reused
    // one.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

bool Socket::bind(const Endpoint& address) {
    return ::bind(fd_, address.data(), address.size()) == 0;
}

bool Socket::listen(int backlog) {
    return ::listen(fd_, backlog) == 0;
}

Socket Socket::accept() {
    return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

Socket Socket::accept(sockaddr_in* peer) {
    if (!peer)
        return accept();
    socklen_t length = sizeof *peer;
    return Socket(::accept4(fd_, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC));
}

Socket Socket::accept(Endpoint* peer) {
    if (!peer)
        return accept();
    socklen_t length = Endpoint::capacity();
    Socket accepted(::accept4(fd_, peer->data(), &length, SOCK_CLOEXEC));
    if (accepted.valid() && peer->isIPv6())
        peer->unmapIPv4();
    return accepted;
}

bool Socket::connect(const Endpoint& address) {
    if (::connect(fd_, address.data(), address.size()) == 0)
        return true;
    if (errno != EINTR)
        return false;
    // An interrupted connect goes on in the background; wait for its outcome.
    if (pollOne(fd_, POLLOUT, -1) < 0)
        return false;
    // POLLOUT only says that the attempt is over, not that it succeeded.
    return connectResult();
}

bool Socket::startConnect(const Endpoint& address) {
    if (::connect(fd_, address.data(), address.size()) == 0)
        return true;
    // An interrupted connect carries on in the kernel, so EINTR counts as under way just like
    // EINPROGRESS.
    return errno == EINPROGRESS || errno == EINTR;
}

bool Socket::connectResult() {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, and it is 0 while a connect is still pending, so ask once
    // and only after the wait.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    errno = error;
    return error == 0;
}

std::ptrdiff_t Socket::receive(std::span<std::uint8_t> buffer, int flags) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), flags);
        // Zero is passed on as it is: for a non-empty buffer it means the peer has closed its
        // sending side.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool Socket::sendAll(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        // The kernel may take only part: if 600 of 1000 bytes go, the next round sends the last
        // 400. After a failure some bytes may already have left.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool Socket::shutdown(int how) {
    return ::shutdown(fd_, how) == 0;
}

bool Socket::setNoDelay() {
    const int on = 1;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool Socket::setReceiveTimeout(std::chrono::microseconds timeout) {
    // A zero timeval means no timeout at all, so the shortest one is a microsecond.
    const auto micros = std::max<std::chrono::microseconds::rep>(timeout.count(), 1);
    // 1,500,000 microseconds become 1 second and 500,000 microseconds, as tv_usec must stay below
    // a million.
    const timeval value{static_cast<time_t>(micros / 1'000'000),
                        static_cast<suseconds_t>(micros % 1'000'000)};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool Socket::setIPv6Only(bool only) {
    const int value = only ? 1 : 0;
    return ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0;
}

bool Socket::setNonBlocking(bool nonBlocking) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0)
        return false;
    // Starts from the flags just read, so the other status flags survive the change.
    return ::fcntl(fd_, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Call before bind(), which is where the option lets a restarted server take a port whose old
// connections are still in TIME_WAIT.
bool Socket::setReuseAddress() {
    const int on = 1;
    return ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

std::optional<sockaddr_in> Socket::localAddress() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // A longer IPv6 address is cut to fit, but the family field comes first and can still be
    // checked.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return std::nullopt;
    return address;
}

std::optional<Endpoint> Socket::localEndpoint() const {
    Endpoint address;
    socklen_t length = Endpoint::capacity();
    if (::getsockname(fd_, address.data(), &length) != 0)
        return std::nullopt;
    return Endpoint::fromSystem(address.data(), length);
}

std::optional<Endpoint> Socket::peerEndpoint() const {
    Endpoint address;
    socklen_t length = Endpoint::capacity();
    if (::getpeername(fd_, address.data(), &length) != 0)
        return std::nullopt;
    return Endpoint::fromSystem(address.data(), length);
}

int pollOne(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    int result;
    do
        result = ::poll(&entry, 1, timeoutMs);
    while (result < 0 && errno == EINTR);
    if (result <= 0)
        return result;
    // May hold POLLERR, POLLHUP or POLLNVAL, which poll reports unasked, so a positive result need
    // not include the requested events.
    return entry.revents;
}

sockaddr_in makeIPv4Address(std::uint32_t hostOrderAddress, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    return address;
}

} // namespace platform
