/*
 * Races non-blocking connects in a single loop on the calling thread. Each turn starts the next
 * candidate, gives up, or sleeps in poll until an attempt settles or the next start falls due.
 * Failed attempts stay in the vector, marked done with their sockets closed; the winner is moved
 * out to the caller.
 */
#include "platform/ConnectRace.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
    Socket socket;
    bool done = false;
};

} // namespace

Socket connectFirst(std::span<const Endpoint> candidates, std::chrono::milliseconds stagger) {
    // An empty list starts no attempt that could set this, so the caller finds EHOSTUNREACH in
    // errno.
    int lastError = candidates.empty() ? EHOSTUNREACH : 0;
    std::vector<Attempt> attempts;
    attempts.reserve(candidates.size());
    std::size_t next = 0;
    Clock::time_point nextStart = Clock::now();

    // Starts the next candidate; a socket that cannot even begin counts as failed at once.
    const auto startNext = [&] {
        const Endpoint& candidate = candidates[next++];
        Attempt& attempt = attempts.emplace_back();
        attempt.socket = Socket::createTcp(candidate.family());
        if (!attempt.socket.valid() || !attempt.socket.setNonBlocking(true) ||
            !attempt.socket.startConnect(candidate)) {
            // Saved before close(), which may overwrite errno.
            lastError = errno;
            attempt.done = true;
            attempt.socket.close();
        }
        nextStart = Clock::now() + stagger;
    };

    for (;;) {
        std::size_t running = 0;
        for (const Attempt& attempt : attempts)
            running += attempt.done ? 0 : 1;
        // Nothing in flight: the next address goes at once, without waiting out the stagger.
        if (next < candidates.size() && (running == 0 || Clock::now() >= nextStart)) {
            startNext();
            continue;
        }
        if (running == 0) {
            errno = lastError;
            return Socket();
        }

        std::vector<pollfd> entries;
        // Finished attempts get no poll entry, so positions differ: with attempt 0 done and 1 and
        // 2 running, entries[0] belongs to attempt 1.
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (!attempts[i].done) {
                entries.push_back({attempts[i].socket.fd(), POLLOUT, 0});
                owners.push_back(i);
            }
        }
        int timeoutMs = -1;
        if (next < candidates.size()) {
            // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin until
            // the start is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextStart - Clock::now());
            timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(entries.data(), entries.size(), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Socket();
        }
        // Entries keep the starting order, so of two attempts ready in the same turn the earlier
        // candidate wins.
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].revents == 0)
                continue;
            Attempt& attempt = attempts[owners[k]];
            if (attempt.socket.connectResult()) {
                attempt.socket.setNonBlocking(false);
                attempt.socket.setNoDelay();
                return std::move(attempt.socket);
            }
            lastError = errno;
            attempt.done = true;
            attempt.socket.close();
        }
    }
}

} // namespace platform
