/*
 * Runs timed client workloads against the local targets through whatever server the proxy settings
 * describe. A session is opened as a plain socket descriptor, bytes are exchanged and compared
 * with a seeded pattern, and steady-clock time becomes a rate or a latency. The threaded workloads
 * share atomics and join their threads before reading the results. Failures come back as -1, as
 * default results or as counts, so callers must test for them before using a figure. Sockets are
 * closed here, except those openMany returns, which the caller then owns.
 */
#include "bench/Workloads.h"

#include "bench/Net.h"
#include "bench/Pattern.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kOpeners = 8;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The reply must equal the pattern for this very seed. Callers change the seed from trip to trip,
// so the exchange checks content and not just length.
bool smallRoundTrip(int fd, std::uint64_t seed) {
    std::uint8_t back[kSmallMessage];
    return sendAll(fd, patternAt(seed, 0), kSmallMessage) && recvAll(fd, back, sizeof back) &&
           patternMatches(seed, 0, back, sizeof back);
}

} // namespace

// The handshake is finished before the clock starts, so the figure covers the length request and
// the stream but not the session setup.
double downloadMiBps(const ProxyConfig& proxy, const TargetPorts& targets, std::uint64_t bytes) {
    int fd = openSession(proxy, targets.source);
    if (fd < 0)
        return -1;
    std::vector<std::uint8_t> buf(kChunk);
    auto start = Clock::now();
    bool ok = sendAll(fd, &bytes, sizeof bytes);
    std::uint64_t got = 0;
    while (ok && got < bytes) {
        // The request is capped at what is still due, and recv may return less. Passing `got` as
        // the pattern offset lets the check work however the stream is split.
        ssize_t n = recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - got), 0);
        ok = n > 0 && patternMatches(0, got, buf.data(), static_cast<std::size_t>(n));
        got += ok ? static_cast<std::uint64_t>(n) : 0;
    }
    double elapsed = seconds(start);
    close(fd);
    return ok ? static_cast<double>(bytes) / kMiB / elapsed : -1;
}

// Sends the length, then the seed 0 stream in pieces of at most 256 KiB, each taken from the
// pattern at the offset already sent.
double uploadMiBps(const ProxyConfig& proxy, const TargetPorts& targets, std::uint64_t bytes) {
    int fd = openSession(proxy, targets.sink);
    if (fd < 0)
        return -1;
    auto start = Clock::now();
    bool ok = sendAll(fd, &bytes, sizeof bytes);
    for (std::uint64_t sent = 0; ok && sent < bytes;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
        ok = sendAll(fd, patternAt(0, sent), n);
        sent += n;
    }
    // Waiting for the sink's verdict keeps the clock running until the target has read and checked
    // everything. Without it the time would end when the last bytes entered a local socket buffer.
    std::uint8_t verdict = 0;
    ok = ok && recvAll(fd, &verdict, 1) && verdict == 1;
    double elapsed = seconds(start);
    close(fd);
    return ok ? static_cast<double>(bytes) / kMiB / elapsed : -1;
}

// Each client thread runs whole sessions back to back until the deadline. The deadline is tested
// only between sessions, so one begun in time is finished and counted.
SessionRate sessionRate(const ProxyConfig& proxy, std::uint16_t echoPort, int concurrency, double limit) {
    std::atomic<std::uint64_t> completed{0}, failed{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline; // set before `go`, read after it
    // One vector per client, so threads record their times without a lock. They are merged after
    // the joins.
    std::vector<std::vector<double>> durations(static_cast<std::size_t>(concurrency));
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrency; ++i)
        clients.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            for (std::uint64_t n = 0; Clock::now() < deadline; ++n) {
                const auto begun = Clock::now();
                int fd = openSession(proxy, echoPort);
                // The factor sets the clients' seeds apart: client 2 in its third session (n = 2)
                // uses 2 * 7919 + 2 = 15840.
                bool ok = fd >= 0 && smallRoundTrip(fd, i * 7919 + n);
                if (fd >= 0)
                    close(fd);
                (ok ? completed : failed).fetch_add(1);
                if (ok)
                    durations[static_cast<std::size_t>(i)].push_back(seconds(begun) * 1e3);
            }
        });
    auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    go = true;
    for (auto& t : clients)
        t.join();
    // Divides by the time really taken, including sessions that ran past the deadline, because
    // those are in the count too.
    double elapsed = seconds(start);
    SessionRate rate{static_cast<double>(completed.load()) / elapsed, completed.load(), failed.load()};
    std::vector<double> all;
    for (const auto& each : durations)
        all.insert(all.end(), each.begin(), each.end());
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // For 200 samples this is index 198. The index stays below the size for any non-empty
        // vector; with no completed session p99ms keeps its -1.
        rate.p99ms = all[all.size() * 99 / 100];
    }
    return rate;
}

Latency roundTrip(const ProxyConfig& proxy, std::uint16_t echoPort, int count) {
    int fd = openSession(proxy, echoPort);
    if (fd < 0)
        return {};
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    // The first 200 trips are checked like the others but not recorded, which keeps start-up
    // effects out of the percentiles.
    constexpr int kWarmUp = 200;
    for (int i = 0; i < kWarmUp + count; ++i) {
        auto start = Clock::now();
        if (!smallRoundTrip(fd, static_cast<std::uint64_t>(i))) {
            close(fd);
            return {};
        }
        if (i >= kWarmUp)
            samples.push_back(seconds(start) * 1e6);
    }
    close(fd);
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

namespace {

// HTTP/1.0 without a length: the body ends when the server ends its sending, so the loop reads
// until recv gives 0. A negative result fails the fetch.
bool fetchOnce(const ProxyConfig& proxy, std::uint16_t httpPort) {
    int fd = openSession(proxy, httpPort);
    if (fd < 0)
        return false;
    static const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    bool ok = sendAll(fd, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    std::string response;
    char buffer[16 * 1024];
    for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
        ok = n > 0;
        if (ok)
            response.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // The blank line is four bytes long, so the body starts at bodyAt + 4. The npos test comes
    // before the subtraction that relies on it.
    const std::size_t bodyAt = response.find("\r\n\r\n");
    return ok && response.starts_with("HTTP/1.0 200") && bodyAt != std::string::npos &&
           response.size() - bodyAt - 4 == kHttpBodyBytes &&
           patternMatches(0, 0, reinterpret_cast<const std::uint8_t*>(response.data() + bodyAt + 4),
                          kHttpBodyBytes);
}

} // namespace

double browserBurstMs(const ProxyConfig& proxy, std::uint16_t httpPort, int clients, int sessionsEach) {
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> browsers;
    for (int i = 0; i < clients; ++i)
        browsers.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int n = 0; n < sessionsEach; ++n)
                if (!fetchOnce(proxy, httpPort))
                    failed.fetch_add(1);
        });
    auto start = Clock::now();
    go = true;
    for (auto& t : browsers)
        t.join();
    double elapsed = seconds(start);
    // A single failed fetch voids the whole figure, though the other fetches still run to their
    // end.
    return failed.load() == 0 ? elapsed * 1e3 : -1;
}

std::vector<int> openMany(const ProxyConfig& proxy, std::uint16_t echoPort, std::size_t count, double limit) {
    std::vector<int> fds(count, -1);
    std::atomic<std::size_t> next{0};
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t)
        openers.emplace_back([&] {
            // Openers claim slots through the shared counter, so no two write the same element.
            // Slots left unclaimed or failed stay -1 and are removed below.
            for (std::size_t i; (i = next.fetch_add(1)) < count && Clock::now() < deadline;)
                fds[i] = openSession(proxy, echoPort);
        });
    for (auto& t : openers)
        t.join();
    fds.erase(std::remove(fds.begin(), fds.end(), -1), fds.end());
    return fds;
}

// `open` is called from several threads at once and must allow that; the client index lets it keep
// separate state for each.
double openedSessionsPerSecond(int clients, std::chrono::duration<double> duration,
                               const std::function<int(int client)>& open) {
    std::atomic<long> sessions{0};
    std::atomic<long> failures{0};
    const auto end = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (std::chrono::steady_clock::now() < end) {
                const int fd = open(c);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                close(fd);
                ++sessions;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    if (failures > 0)
        std::fprintf(stderr, "%ld sessions failed\n", failures.load());
    // Divides by the requested duration, not the measured one, and counts sessions that were begun
    // before the end but closed just after it.
    return static_cast<double>(sessions) / duration.count();
}

} // namespace bench
