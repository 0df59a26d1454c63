/*
 * Turns a figure's key into one measurement of the server under test. measureFigure matches the
 * key, runs the workload against the target ports and returns the number, or nothing when it could
 * not be had; workloads that signal failure with a negative value pass through orNone. The two
 * memory figures read resident memory while sessions are held open, so they need a server process
 * to look at and depend on what ran before them.
 */
#include "bench/Figures.h"

#include "bench/ManyRelay.h"
#include "bench/ProcessInfo.h"
#include "bench/Workloads.h"

#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr double kOpenSeconds = 180;
constexpr double kRelaySeconds = 60;
constexpr auto kIdleSettle = std::chrono::seconds(1);

std::optional<double> orNone(double value) {
    return value < 0 ? std::nullopt : std::optional<double>(value);
}

// Gives nothing without a proxy, or when failures outnumber completions: 40 done and 41 failed is
// dropped, 40 and 40 still yields a figure.
std::optional<double> sessions(const std::optional<ProxyConfig>& proxy, std::uint16_t echo, int concurrency,
                               const FigureOptions& o, bool p99 = false) {
    if (!proxy)
        return std::nullopt;
    SessionRate r = sessionRate(*proxy, echo, concurrency, o.sessionSeconds);
    if (r.failed > r.completed)
        return std::nullopt;
    return p99 ? orNone(r.p99ms) : std::optional<double>(r.perSecond);
}

// With `countOnly` a partial success is still a figure, such as 9,998 of 10,000; otherwise one
// connection short of `count` turns the throughput into -1.
double relayed(const ServerUnderTest& s, std::uint16_t echo, std::size_t count, std::size_t bytes,
               bool countOnly) {
    std::vector<int> fds = openMany(s.open, echo, count, kOpenSeconds);
    RelayResult r = relayAll(fds, bytes, kRelaySeconds);
    if (countOnly)
        return static_cast<double>(r.verified);
    return r.verified == count ? r.mibps : -1;
}

// Growth divided by sessions: from 20,000 to 60,000 KiB over 1,000 connections is 40 KiB each. A
// direct connection has no server process to read.
std::optional<double> idleKiB(const ServerUnderTest& s, std::uint16_t echo, std::size_t count) {
    if (s.open.direct() || s.pid <= 0)
        return std::nullopt;
    std::int64_t before = treeRssKiB(s.pid);
    std::vector<int> fds = openMany(s.open, echo, count, kOpenSeconds);
    std::this_thread::sleep_for(kIdleSettle);
    std::int64_t after = treeRssKiB(s.pid);
    for (int fd : fds)
        close(fd);
    // Dividing the growth of fewer connections by the full count would make each look cheaper than
    // it is.
    if (fds.size() != count)
        return std::nullopt;
    return static_cast<double>(after - before) / static_cast<double>(count);
}

// Sessions whose destination sends more than every socket buffer on the way can hold, to clients that never
// read: what each costs the server once the stream stalls. RSS is read at a few session counts and the
// figure is the least-squares slope, in KiB per session, so that what the first session brings along (a
// thread, a pool thread's buffer) does not count.
std::optional<double> stalledKiB(const ServerUnderTest& s, std::uint16_t source) {
    if (s.open.direct() || s.pid <= 0)
        return std::nullopt;
    constexpr std::uint64_t kRequested = std::uint64_t{1} << 30;
    std::vector<int> fds;
    std::vector<std::pair<double, double>> points;
    // The counts are totals, as earlier sessions stay open: the step to 50 adds 25. A session that
    // cannot be set up ends both loops, and the missing point makes the result empty.
    for (const std::size_t count : {25, 50, 100, 200}) {
        while (fds.size() < count) {
            const int fd = openSession(s.open, source);
            if (fd < 0 || send(fd, &kRequested, sizeof kRequested, MSG_NOSIGNAL) != sizeof kRequested)
                break;
            fds.push_back(fd);
        }
        if (fds.size() != count)
            break;
        std::this_thread::sleep_for(kIdleSettle);
        const auto rss = static_cast<double>(treeRssKiB(s.pid));
        std::fprintf(stderr, "  stalled sessions %zu: RSS %.0f KiB\n", count, rss);
        points.emplace_back(static_cast<double>(count), rss);
    }
    for (const int fd : fds)
        close(fd);
    if (points.size() != 4)
        return std::nullopt;
    double meanX = 0, meanY = 0;
    for (const auto& [x, y] : points) {
        // The 4 here and in the check above is the number of counts in the loop and must change
        // with it.
        meanX += x / 4;
        meanY += y / 4;
    }
    double covariance = 0, variance = 0;
    for (const auto& [x, y] : points) {
        covariance += (x - meanX) * (y - meanY);
        variance += (x - meanX) * (x - meanX);
    }
    // For an RSS of 10,000 + 40 x sessions this gives 40: the fixed 10,000 shifts the mean as well
    // and cancels out. The four counts differ, so the variance is not zero.
    return covariance / variance;
}

} // namespace

// Each key needs a branch in measureFigure, which otherwise returns nothing for it.
const std::vector<FigureInfo>& figureList() {
    static const std::vector<FigureInfo> list{
        // First, while the server is fresh: stacks and buffers that earlier workloads left cached would hide
        // what a new connection costs.
        {"idlekib", "RSS per idle connection, KiB"},
        {"stalledkib", "RSS per stalled session (destination sending, client not reading), KiB"},
        {"download", "one connection download, MiB/s"},
        {"upload", "one connection upload, MiB/s"},
        {"sessions1", "sessions/s, 1 at a time"},
        {"sessions32", "sessions/s, 32 at a time"},
        {"sess32p99", "session time p99, 32 at a time, ms"},
        {"auth1", "sessions/s with username/password, 1 at a time"},
        {"auth32", "sessions/s with username/password, 32 at a time"},
        {"rtt50", "64-byte round trip p50, us"},
        {"rtt99", "64-byte round trip p99, us"},
        {"relay1000", "1,000 connections relaying 64 KiB each way, MiB/s"},
        {"burst64", "browser burst: 64 clients x 20 fetches of 16 KiB, total ms"},
        {"held10000", "10,000 concurrent connections held and served"},
    };
    return list;
}

std::optional<double> measureFigure(std::string_view key, const ServerUnderTest& s, const TargetPorts& t,
                                    const FigureOptions& o) {
    if (key == "download")
        return orNone(downloadMiBps(s.open, t, o.streamBytes));
    if (key == "upload")
        return orNone(uploadMiBps(s.open, t, o.streamBytes));
    if (key == "sessions1" || key == "sessions32")
        return sessions(s.open, t.echo, key == "sessions1" ? 1 : 32, o);
    if (key == "sess32p99")
        return sessions(s.open, t.echo, 32, o, true);
    if (key == "burst64")
        return orNone(browserBurstMs(s.open, t.http, o.burstClients, o.burstSessionsEach));
    if (key == "auth1" || key == "auth32")
        return sessions(s.secured, t.echo, key == "auth1" ? 1 : 32, o);
    // One run yields both percentiles, but each key makes a run of its own, so the two figures
    // come from different samples.
    if (key == "rtt50" || key == "rtt99") {
        Latency l = roundTrip(s.open, t.echo, o.roundTrips);
        return orNone(key == "rtt50" ? l.p50us : l.p99us);
    }
    if (key == "relay1000")
        return orNone(relayed(s, t.echo, o.relayConnections, o.relayBytes, false));
    if (key == "idlekib")
        return idleKiB(s, t.echo, o.idleConnections);
    if (key == "stalledkib")
        return stalledKiB(s, t.source);
    if (key == "held10000")
        return relayed(s, t.echo, o.heldConnections, o.heldBytes, true);
    return std::nullopt;
}

} // namespace bench
