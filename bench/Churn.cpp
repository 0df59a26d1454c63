/*
 * Runs a timed mix of well-behaved and misbehaving SOCKS clients against a proxy and counts how
 * often each kind met its expected outcome. runChurn starts the threads; each one draws a kind by
 * weight, hands it to its own Client and tallies the returned Outcome privately until the
 * deadline. The tallies are merged under a mutex as a thread ends, while the calling thread runs
 * `tick`. A run opens its own connection and closes it before returning, so no socket carries over
 * to the next.
 */
#include "bench/Churn.h"

#include "bench/Net.h"
#include "bench/Pattern.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// In exchange() this limits one silence, not the whole transfer: a slow peer that keeps moving
// bytes can take far longer.
constexpr int kWaitMs = 10000;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxPayload = 256 * 1024;
constexpr std::size_t kMaxDownload = 1024 * 1024;

// Relative frequency of each kind, in ClientKind order: about half the clients are honest.
constexpr unsigned kWeights[] = {20, 10, 8, 8, 10, 8, 8, 7, 7, 4, 5};
// A new kind without a weight stops the build here; with one missing, the draw would never pick
// the last kind. The check covers the number of weights, not their order.
static_assert(std::size(kWeights) == static_cast<std::size_t>(ClientKind::Count));

struct Outcome {
    bool expected = false;
    std::uint64_t bytes = 0;
};

// Sends `size` bytes of stream `seed` and reads them back, both at once so that neither side's buffers
// fill up; with `halfClose`, ends the sending after the last byte and expects the end of stream after the
// last byte back.
bool exchange(int fd, std::uint64_t seed, std::size_t size, bool halfClose) {
    std::vector<std::uint8_t> buf(kChunk);
    std::size_t sent = 0, got = 0;
    while (got < size) {
        // Writability is asked for only while bytes remain to send: afterwards the socket would
        // nearly always be writable, and poll would return at once in a busy loop.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        if (poll(&p, 1, kWaitMs) <= 0)
            return false;
        if ((p.revents & POLLOUT) && sent < size) {
            ssize_t n =
                send(fd, patternAt(seed, sent), std::min(kChunk, size - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return false;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            if (sent == size && halfClose)
                shutdown(fd, SHUT_WR);
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = recv(fd, buf.data(), std::min(buf.size(), size - got), MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN)
                continue;
            // Zero here means the stream ended before `size` bytes were back, which is a failure
            // even when the data so far matched.
            if (n <= 0 || !patternMatches(seed, got, buf.data(), static_cast<std::size_t>(n)))
                return false;
            got += static_cast<std::size_t>(n);
        }
    }
    std::uint8_t extra;
    // The loop reads no further than `size`, so a surplus byte from the server is still queued
    // here and fails the half-close check.
    return !halfClose || recv(fd, &extra, 1, 0) == 0;
}

// True when the server ends the connection (end of stream or reset) within the wait.
bool serverHangsUp(int fd) {
    std::uint8_t buf[512];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false; // timeout
    }
}

std::vector<std::uint8_t> handshakeBytes(std::uint16_t port) {
    return {5,
            1,
            0,
            5,
            1,
            0,
            1,
            127,
            0,
            0,
            1,
            static_cast<std::uint8_t>(port >> 8),
            static_cast<std::uint8_t>(port)};
}

// Plays one client after another for a single thread; `rng_` and `status_` carry over between runs
// without a lock, so an instance must not be shared.
class Client {
public:
    Client(const ChurnSetup& setup, std::uint64_t seed) : s_(setup), rng_(seed) {}

    Outcome run(ClientKind kind) {
        switch (kind) {
        case ClientKind::HonestEcho:
            return echo(s_.open, false);
        case ClientKind::HonestAuth:
            return echo(s_.secured, false);
        case ClientKind::HalfClose:
            return echo(s_.open, true);
        case ClientKind::HonestDownload:
            return download();
        case ClientKind::VanishHandshake:
            return vanishInHandshake();
        case ClientKind::VanishRelay:
            return vanishInRelay();
        case ClientKind::Garbage:
            return garbage();
        case ClientKind::Refused:
            return failedReply(openSession(s_.open, s_.closedPort, &status_));
        case ClientKind::Unresolvable:
            return failedReply(openSessionToHost(s_.open, std::string(64, 'a') + ".invalid", 80, &status_));
        case ClientKind::Stalled:
            return stalled();
        case ClientKind::EarlyShutdown:
            return earlyShutdown();
        case ClientKind::Count:
            break;
        }
        return {};
    }

private:
    // Draws from 1 to `max` inclusive, so `max` must be at least 1. Callers rely on never getting
    // 0: garbage() touches the first byte of its buffer.
    std::size_t upTo(std::size_t max) { return std::uniform_int_distribution<std::size_t>(1, max)(rng_); }

    Outcome echo(const ProxyConfig& proxy, bool halfClose) {
        int fd = openSession(proxy, s_.targets.echo);
        if (fd < 0)
            return {};
        std::size_t size = upTo(kMaxPayload);
        bool ok = exchange(fd, rng_(), size, halfClose);
        close(fd);
        // The payload was sent and then checked on its return, hence twice the size; a failed run
        // adds nothing, even if part of it matched.
        return {ok, ok ? 2 * size : 0};
    }

    Outcome download() {
        int fd = openSession(s_.open, s_.targets.source);
        if (fd < 0)
            return {};
        std::uint64_t size = upTo(kMaxDownload);
        std::vector<std::uint8_t> buf(size);
        bool ok = sendAll(fd, &size, sizeof size) && recvAll(fd, buf.data(), buf.size()) &&
                  patternMatches(0, 0, buf.data(), buf.size());
        close(fd);
        return {ok, ok ? size : 0};
    }

    Outcome vanishInHandshake() {
        int fd = connectTcp(kLoopback, s_.open.port, kWaitMs);
        if (fd < 0)
            return {};
        auto bytes = handshakeBytes(s_.targets.echo);
        // Cuts after 1 to 12 of the 13 bytes, so the request is never complete: 3 leaves right
        // after the greeting, 12 lacks the last byte of the port.
        std::size_t cut = upTo(bytes.size() - 1);
        sendAll(fd, bytes.data(), cut);
        if (rng_() % 2)
            setResetOnClose(fd);
        close(fd);
        return {true, 0};
    }

    Outcome vanishInRelay() {
        int fd = openSession(s_.open, s_.targets.echo);
        if (fd < 0)
            return {};
        sendAll(fd, patternAt(rng_(), 0), upTo(kMaxPayload));
        setResetOnClose(fd);
        close(fd);
        return {true, 0};
    }

    Outcome garbage() {
        int fd = connectTcp(kLoopback, s_.open.port, kWaitMs);
        if (fd < 0)
            return {};
        std::vector<std::uint8_t> junk(upTo(600));
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(rng_());
        junk[0] = static_cast<std::uint8_t>(junk[0] == 5 ? 4 : junk[0]); // never a valid version byte
        bool ok = sendAll(fd, junk.data(), junk.size()) && serverHangsUp(fd);
        close(fd);
        return {ok, 0};
    }

    Outcome failedReply(int fd) {
        if (fd >= 0)
            close(fd);
        // `status_` was filled by the call that produced `fd`. A session that opens counts as a
        // miss, as does a failure other than the proxy's own failure reply.
        return {fd < 0 && status_ == SessionStatus::ReplyFailure, 0};
    }

    Outcome stalled() {
        int fd = connectTcp(kLoopback, s_.open.port, kWaitMs);
        if (fd < 0)
            return {};
        // Announces two methods but sends neither, so the server is left waiting for two more
        // bytes during the pause of 500 to 2999 ms.
        const std::uint8_t partial[] = {5, 2};
        sendAll(fd, partial, sizeof partial);
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng_() % 2500));
        close(fd);
        return {true, 0};
    }

    Outcome earlyShutdown() {
        int fd = connectTcp(kLoopback, s_.open.port, kWaitMs);
        if (fd < 0)
            return {};
        shutdown(fd, SHUT_WR);
        bool ok = serverHangsUp(fd);
        close(fd);
        return {ok, 0};
    }

    const ChurnSetup& s_;
    std::mt19937_64 rng_;
    SessionStatus status_ = SessionStatus::Ok;
};

} // namespace

std::string_view kindName(ClientKind kind) {
    // Indexed by the enum's value, so the order must follow ClientKind; Count has no entry and
    // must not be passed.
    static constexpr std::string_view names[] = {"honest echo (open port)",
                                                 "honest echo (username/password)",
                                                 "honest download",
                                                 "half-close echo",
                                                 "vanish mid-handshake",
                                                 "vanish mid-relay (reset)",
                                                 "garbage bytes",
                                                 "refused destination",
                                                 "unresolvable name",
                                                 "stalled in greeting",
                                                 "end of sending before greeting"};
    return names[static_cast<std::size_t>(kind)];
}

bool isHonest(ClientKind kind) {
    return kind == ClientKind::HonestEcho || kind == ClientKind::HonestAuth ||
           kind == ClientKind::HonestDownload || kind == ClientKind::HalfClose;
}

ChurnStats runChurn(const ChurnSetup& setup, const std::function<void()>& tick) {
    ChurnStats total;
    std::mutex mutex;
    auto deadline = Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(setup.seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < setup.clients; ++t)
        threads.emplace_back([&, t] {
            // Seeds fixed by thread number make the sequence of kinds repeatable, though timing
            // decides how many runs fit. `pick` is separate from the client's generator so that
            // this sequence does not depend on how many random values a run used up.
            Client client(setup, 0x5eed0000u + static_cast<unsigned>(t));
            std::mt19937 pick(static_cast<unsigned>(t));
            std::discrete_distribution<int> kinds(std::begin(kWeights), std::end(kWeights));
            ChurnStats mine;
            // Checked between runs, so a run begun just before the deadline is finished and
            // counted; the join below waits for it.
            while (Clock::now() < deadline) {
                auto kind = static_cast<ClientKind>(kinds(pick));
                Outcome o = client.run(kind);
                KindStats& k = mine.kinds[static_cast<std::size_t>(kind)];
                ++k.runs;
                k.expected += o.expected ? 1 : 0;
                mine.honestBytes += o.bytes;
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (std::size_t i = 0; i < total.kinds.size(); ++i) {
                total.kinds[i].runs += mine.kinds[i].runs;
                total.kinds[i].expected += mine.kinds[i].expected;
            }
            total.honestBytes += mine.honestBytes;
        });
    while (Clock::now() < deadline) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (auto& t : threads)
        t.join();
    return total;
}

} // namespace bench
