/*
 * Drives many echo streams from one thread. Each descriptor gets its own pattern seed, becomes
 * non-blocking and joins one level-triggered epoll set. Writable events push the next slice of the
 * pattern, and readable events compare what came back with the same position of that pattern. A
 * stream ends when it is complete, when it fails or when the time limit passes, and the bytes of
 * both directions make up the rate.
 */
#include "bench/ManyRelay.h"

#include "bench/Net.h"
#include "bench/Pattern.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;

struct Stream {
    int fd;
    std::uint64_t seed;
    std::size_t sent = 0;
    std::size_t received = 0;
    bool open = true;
};

} // namespace

RelayResult relayAll(const std::vector<int>& fds, std::size_t bytesEach, double limit) {
    RelayResult result;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Stream> streams;
    streams.reserve(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Stream 1 starts 104729 bytes into the table and stream 2 at 209458. The factor is odd
        // and the period a power of two, so seeds stay distinct for the first 1048576 streams and
        // bytes delivered to the wrong stream show up as a mismatch.
        streams.push_back({fds[i], i * 104729});
        setNonBlocking(fds[i]);
        epoll_event ev{EPOLLIN | EPOLLOUT, {}};
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    std::vector<std::uint8_t> scratch(kChunk);
    std::uint64_t moved = 0;
    std::size_t remaining = streams.size();
    auto end = [&](Stream& s, bool ok) {
        close(s.fd);
        s.open = false;
        --remaining;
        ++(ok ? result.verified : result.failed);
    };

    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    epoll_event events[512];
    while (remaining > 0 && Clock::now() < deadline) {
        // The 100 ms timeout lets the loop check the deadline even when no stream makes progress.
        int n = epoll_wait(ep, events, 512, 100);
        for (int e = 0; e < n; ++e) {
            Stream& s = streams[events[e].data.u64];
            if (!s.open)
                continue;
            if ((events[e].events & EPOLLOUT) && s.sent < bytesEach) {
                ssize_t w =
                    send(s.fd, patternAt(s.seed, s.sent), std::min(kChunk, bytesEach - s.sent), MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN) {
                    end(s, false);
                    continue;
                }
                s.sent += w > 0 ? static_cast<std::size_t>(w) : 0;
                moved += w > 0 ? static_cast<std::uint64_t>(w) : 0;
                if (s.sent == bytesEach) {
                    // A socket with send room keeps reporting EPOLLOUT, so leaving it watched
                    // after the last byte would spin the loop.
                    epoll_event ev{EPOLLIN, {}};
                    ev.data.u64 = events[e].data.u64;
                    epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                }
            }
            if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                ssize_t r = recv(s.fd, scratch.data(), std::min(scratch.size(), bytesEach - s.received), 0);
                if (r < 0 && errno == EAGAIN)
                    continue;
                // End of stream here means the echo stopped short, since a complete stream is
                // closed as soon as its last byte arrives.
                if (r <= 0 ||
                    !patternMatches(s.seed, s.received, scratch.data(), static_cast<std::size_t>(r))) {
                    end(s, false);
                    continue;
                }
                s.received += static_cast<std::size_t>(r);
                moved += static_cast<std::uint64_t>(r);
                if (s.received == bytesEach)
                    end(s, true);
            }
        }
    }
    // Time is taken before the leftovers are closed and counted as failed.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (Stream& s : streams)
        if (s.open)
            end(s, false);
    close(ep);
    result.mibps = static_cast<double>(moved) / (1024.0 * 1024.0) / elapsed;
    return result;
}

} // namespace bench
