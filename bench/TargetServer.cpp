/*
 * Serves the far end of the measurements on four loopback ports: one returns what it gets, one
 * sends a requested amount of pattern, one checks an upload and answers with a verdict byte, and
 * one sends a fixed HTTP body. serveChild() opens the listeners, reports their ports and runs
 * TargetLoop, a single-threaded epoll loop. A connection is watched for input or for output, not
 * both, so a client that does not read also stops being read from. An event on the control
 * descriptor ends the loop and the process.
 */
#include "bench/TargetServer.h"

#include "bench/Net.h"
#include "bench/Pattern.h"
#include "bench/ProcessInfo.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// The numeric order is the order of the listeners array and of the slots in serveChild(), because
// the loop casts an index to a Role.
enum class Role { Echo, Source, Sink, Http };
constexpr int kRoles = 4;

constexpr std::size_t kChunk = 256 * 1024;

// State of one accepted connection; which fields are in use depends on the role.
struct Conn {
    Role role;
    // Source and sink clients open with eight bytes giving the transfer length; they may arrive in
    // pieces, counted by headerGot.
    std::uint8_t header[8];
    std::size_t headerGot = 0;
    std::uint64_t length = 0;
    // Bytes sent by a source or checked by a sink so far; it does not pass length.
    std::uint64_t done = 0;
    bool matched = true;
    bool finished = false; // source sent all, sink answered: only the client's EOF is awaited
    // Output the socket has not taken yet: the rest of an echo or a whole HTTP response.
    // pendingOffset marks its first unsent byte.
    std::vector<std::uint8_t> pending;
    std::string request;
    std::size_t pendingOffset = 0;
};

struct Listener {
    int fd;
    Role role;
};

class TargetLoop {
public:
    TargetLoop(int listeners[kRoles], int control) : scratch_(kChunk) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < kRoles; ++i) {
            add(listeners[i], EPOLLIN);
            listeners_.push_back({listeners[i], static_cast<Role>(i)});
        }
        control_ = control;
        add(control, EPOLLIN);
    }

    void run() {
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(epoll_, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == control_)
                    return;
                auto listener = std::find_if(listeners_.begin(), listeners_.end(),
                                             [fd](const Listener& l) { return l.fd == fd; });
                if (listener != listeners_.end()) {
                    acceptAll(*listener);
                    continue;
                }
                if (fd >= static_cast<int>(conns_.size()) || !conns_[fd])
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    readable(fd);
                // readable() may have dropped the connection, so the slot is checked again before
                // it is used.
                if (fd < static_cast<int>(conns_.size()) && conns_[fd] && (events[i].events & EPOLLOUT))
                    writable(fd);
            }
        }
    }

private:
    void add(int fd, std::uint32_t events) {
        epoll_event ev{events, {}};
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    void watch(int fd, std::uint32_t events) {
        epoll_event ev{events, {}};
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    }
    // Closing also removes the descriptor from the epoll set. The slot is emptied because the
    // kernel may give the same number to the next connection.
    void drop(int fd) {
        close(fd);
        conns_[fd].reset();
    }

    void acceptAll(const Listener& listener) {
        // The cap keeps a burst of connects from holding up the other connections; epoll reports
        // the listener again while its queue is not empty.
        for (int i = 0; i < 64; ++i) {
            int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Growing 1024 slots past the descriptor avoids a resize per accept, and the pointers
            // keep each Conn at its address when the table moves.
            if (fd >= static_cast<int>(conns_.size()))
                conns_.resize(fd + 1024);
            conns_[fd] = std::make_unique<Conn>();
            conns_[fd]->role = listener.role;
            add(fd, EPOLLIN);
        }
    }

    void readable(int fd) {
        Conn& c = *conns_[fd];
        if (c.role == Role::Http)
            return request(fd, c);
        if (c.role != Role::Echo && c.headerGot < sizeof c.header) {
            // Asks just for the missing header bytes, so payload sent right behind them stays in
            // the socket for the next event.
            ssize_t n = recv(fd, c.header + c.headerGot, sizeof c.header - c.headerGot, 0);
            if (n <= 0)
                return closeUnlessAgain(fd, n);
            c.headerGot += static_cast<std::size_t>(n);
            if (c.headerGot == sizeof c.header) {
                // The length is taken in the machine's own byte order, which client and server
                // share on loopback.
                std::memcpy(&c.length, c.header, sizeof c.length);
                if (c.role == Role::Source)
                    watch(fd, EPOLLOUT);
            }
            return;
        }
        // A finished source or sink comes here to notice the client's end of stream; data that
        // still arrives is discarded.
        ssize_t n = recv(fd, scratch_.data(), scratch_.size(), 0);
        if (n <= 0)
            return closeUnlessAgain(fd, n);
        if (c.role == Role::Echo)
            return echo(fd, c, static_cast<std::size_t>(n));
        if (c.role == Role::Sink && !c.finished)
            absorb(fd, c, static_cast<std::size_t>(n));
    }

    // Collects the request up to its blank line, then queues the whole response.
    void request(int fd, Conn& c) {
        ssize_t n = recv(fd, scratch_.data(), scratch_.size(), 0);
        if (n <= 0)
            return closeUnlessAgain(fd, n);
        // Once a response is queued or sent, further input is drained and ignored, so a second one
        // is not queued.
        if (c.finished || !c.pending.empty())
            return;
        c.request.append(reinterpret_cast<const char*>(scratch_.data()), static_cast<std::size_t>(n));
        if (c.request.find("\r\n\r\n") == std::string::npos)
            return;
        const std::string head =
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kHttpBodyBytes) + "\r\n\r\n";
        c.pending.assign(head.begin(), head.end());
        const std::uint8_t* body = patternAt(0, 0);
        c.pending.insert(c.pending.end(), body, body + kHttpBodyBytes);
        c.pendingOffset = 0;
        watch(fd, EPOLLOUT);
    }

    // Zero is the client's end of stream and closes the connection like an error does, while
    // EAGAIN and EINTR leave it for the next event.
    void closeUnlessAgain(int fd, ssize_t n) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        drop(fd);
    }

    // Sends straight from the shared buffer and copies just what the socket refuses. If 256 KiB
    // were read and 100 KiB taken, 156 KiB move to pending. Reading then stops until they are
    // gone, so pending stays within one chunk.
    void echo(int fd, Conn& c, std::size_t n) {
        ssize_t sent = send(fd, scratch_.data(), n, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN)
            return drop(fd);
        std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (done < n) {
            c.pending.assign(scratch_.begin() + done, scratch_.begin() + n);
            c.pendingOffset = 0;
            watch(fd, EPOLLOUT); // stop reading until the client takes what it sent
        }
    }

    void absorb(int fd, Conn& c, std::size_t n) {
        // Bytes beyond the announced length are left out, which also keeps the subtraction from
        // wrapping on the next call.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.length - c.done));
        // One mismatch settles the verdict, but counting goes on so that the answer comes after
        // the full upload.
        c.matched = c.matched && patternMatches(0, c.done, scratch_.data(), take);
        c.done += take;
        if (c.done == c.length) {
            std::uint8_t verdict = c.matched ? 1 : 0;
            if (send(fd, &verdict, 1, MSG_NOSIGNAL) != 1)
                return drop(fd);
            c.finished = true;
        }
    }

    void writable(int fd) {
        Conn& c = *conns_[fd];
        if (c.role == Role::Echo || c.role == Role::Http) {
            ssize_t sent = send(fd, c.pending.data() + c.pendingOffset, c.pending.size() - c.pendingOffset,
                                MSG_NOSIGNAL);
            if (sent < 0)
                return closeUnlessAgain(fd, sent);
            c.pendingOffset += static_cast<std::size_t>(sent);
            if (c.pendingOffset == c.pending.size()) {
                // Swapping with an empty vector frees the memory, where clear() would keep the
                // capacity on every idle connection.
                std::vector<std::uint8_t>().swap(c.pending);
                if (c.role == Role::Http) {
                    // HTTP/1.0 without keep-alive: the end of the body is the end of the stream.
                    shutdown(fd, SHUT_WR);
                    c.finished = true;
                }
                // Back to input: an echo connection goes on with its next bytes, an HTTP one waits
                // for the client to close.
                watch(fd, EPOLLIN);
            }
            return;
        }
        // A source sends at most one chunk per event, so many streams take turns: 600 KiB goes out
        // as 256, 256 and 88 if the socket takes each in full. A length of 0 sends nothing and
        // finishes at once.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, c.length - c.done));
        ssize_t sent = n ? send(fd, patternAt(0, c.done), n, MSG_NOSIGNAL) : 0;
        if (sent < 0)
            return closeUnlessAgain(fd, sent);
        c.done += static_cast<std::uint64_t>(sent);
        if (c.done == c.length) {
            c.finished = true;
            // Output must no longer be watched, or the writable socket would wake the loop without
            // end.
            watch(fd, EPOLLIN);
        }
    }

    int epoll_;
    int control_;
    std::vector<Listener> listeners_;
    // Indexed by descriptor number; a null slot means no connection.
    std::vector<std::unique_ptr<Conn>> conns_;
    // One receive buffer for all connections, valid just while one event is handled.
    std::vector<std::uint8_t> scratch_;
};

[[noreturn]] void serveChild(int control, int report) {
    // Has the kernel kill this process when its parent goes away, so no target outlives a crashed
    // benchmark.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    int listeners[kRoles];
    TargetPorts ports;
    std::uint16_t* slots[kRoles] = {&ports.echo, &ports.source, &ports.sink, &ports.http};
    for (int i = 0; i < kRoles; ++i) {
        listeners[i] = listenLoopback(*slots[i], 4096);
        if (listeners[i] < 0)
            _exit(1);
        setNonBlocking(listeners[i]);
    }
    // Building the table before the ports are reported keeps its cost out of the first measured
    // transfer.
    patternTable();
    // The ports travel as the raw bytes of the struct, and they go out after all four listeners
    // accept connections, so a client that knows a port can connect.
    if (write(report, &ports, sizeof ports) != sizeof ports)
        _exit(1);
    close(report);
    TargetLoop(listeners, control).run();
    _exit(0);
}

} // namespace

// The lambda runs with the control and report descriptors and does not return, because
// serveChild() ends in _exit().
bool TargetProcess::start() {
    return child_.start([](int control, int report) { serveChild(control, report); }, &ports_, sizeof ports_);
}

void TargetProcess::stop() {
    child_.stop();
}

} // namespace bench
