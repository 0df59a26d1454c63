// orvanel5d serve following the stored list while it serves (SIGHUP, --watch) and draining its sessions on
// a stop: the real binary, real sockets on loopback, a real file changed by the runner's own commands.

#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "ProcessSupport.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>

using apptest::ChildProcess;
using apptest::runProcess;
using apptest::RunResult;
using loopback::reservedPort;

namespace {

constexpr std::uint32_t kOtherMachine = 0x7F000002; // 127.0.0.2

class LiveListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.empty()); }

    std::vector<std::string> command(std::vector<std::string> args) const {
        args.insert(args.begin(), {ORVANEL5D_PATH, "--db", db_});
        return args;
    }
    void run(const std::vector<std::string>& args) const {
        const RunResult result = runProcess(command(args));
        ASSERT_EQ(result.status, 0) << result.err;
    }
    void execSql(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    apptest::TemporaryFolder folder_{"orvanel-live"};
    const std::filesystem::path& dir_ = folder_.path();
    const std::string db_ = (dir_ / "cvor.db").string();
};

// Whether a SOCKS5 session through `proxyPort` from `source` (host order) reaches an echo server: one round
// trip after the handshake.
bool echoesThrough(std::uint16_t proxyPort, std::uint16_t echoPort, std::uint32_t source = 0x7F000001) {
    platform::Socket client = loopback::connectFrom(source, proxyPort);
    if (!client.valid() || !loopback::connectThrough(client, echoPort))
        return false;
    const loopback::Bytes ping = loopback::bytes("ping");
    if (!client.sendAll(ping))
        return false;
    return loopback::receiveUpTo(client, ping.size()) == ping;
}

// Whether anything accepts connections on the port now.
bool listens(std::uint16_t port) {
    return loopback::connectTo(port).valid();
}

// The byte at `offset` of the stream the source sends: not periodic over a buffer's length, so a lost,
// doubled or reordered chunk changes the hash.
std::uint8_t patternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 2654435761u) >> 13 ^ offset >> 20);
}

struct Fnv1a {
    std::uint64_t value = 1469598103934665603ull;
    void add(const std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            value = (value ^ data[i]) * 1099511628211ull;
    }
};

// A destination that sends `size` bytes of the pattern to each client, then closes.
loopback::TcpServer::Session patternSession(std::uint64_t size) {
    return [size](platform::Socket socket) {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::uint64_t sent = 0; sent < size;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = patternByte(sent + i);
            if (!socket.sendAll(std::span<const std::uint8_t>(chunk.data(), n)))
                return;
            sent += n;
        }
    };
}

// A client reading a stream through the proxy on a thread of its own: it reads the first part, then holds
// still (the sender fills the buffers and waits) until released, then reads to the end and hashes it all.
class HeldStream {
public:
    HeldStream(std::uint16_t proxyPort, std::uint16_t sourcePort, std::uint64_t size)
        : size_(size), thread_([this, proxyPort, sourcePort] { read(proxyPort, sourcePort); }) {}
    ~HeldStream() {
        release();
        thread_.join();
    }

    bool awaitStarted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, loopback::kPatience, [this] { return started_ || done_; }) && started_;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // The bytes read and their hash once the stream ended (or the bound passed).
    std::pair<std::uint64_t, std::uint64_t> result() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, apptest::kBound, [this] { return done_; });
        return {received_, hash_.value};
    }

private:
    void read(std::uint16_t proxyPort, std::uint16_t sourcePort) {
        platform::Socket client = loopback::connectTo(proxyPort);
        const bool connected = client.valid() && loopback::connectThrough(client, sourcePort);
        std::vector<std::uint8_t> buffer(64 * 1024);
        std::uint64_t received = 0;
        Fnv1a hash;
        while (connected) {
            if (received >= 1024 * 1024) {
                std::unique_lock lock(mutex_);
                started_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, apptest::kBound, [this] { return released_; });
            }
            const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            hash.add(buffer.data(), static_cast<std::size_t>(n));
            received += static_cast<std::uint64_t>(n);
        }
        const std::lock_guard lock(mutex_);
        received_ = received;
        hash_ = hash;
        done_ = true;
        changed_.notify_all();
    }

    const std::uint64_t size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
    bool done_ = false;
    std::uint64_t received_ = 0;
    Fnv1a hash_;
    std::thread thread_;
};

std::uint64_t expectedHash(std::uint64_t size) {
    Fnv1a hash;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        for (std::size_t i = 0; i < n; ++i)
            chunk[i] = patternByte(at + i);
        hash.add(chunk.data(), n);
        at += n;
    }
    return hash.value;
}

} // namespace

// A stream relays through port A while the list changes three times under it, each change applied by
// SIGHUP: a new port B serves, A's new client list turns 127.0.0.1 away and serves 127.0.0.2, A removed
// refuses new connections. The stream completes intact through all of it.
TEST_F(LiveListTest, SighupAppliesAddAllowAndRemoveWhileAStreamRelaysIntact) {
    constexpr std::uint64_t kStream = 64ull * 1024 * 1024;
    const std::uint16_t portA = reservedPort();
    const std::uint16_t portB = reservedPort();
    const std::string a = std::to_string(portA);
    const std::string b = std::to_string(portB);
    loopback::TcpServer echo(loopback::echoSession);
    loopback::TcpServer source(patternSession(kStream));
    run({"add", a});
    // 127.0.0.2 stands for another machine, to which the echo server's loopback is opened.
    run({"dest", a, "allow", "127.0.0.1"});
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port " + a + ": listening", 1)) << serve.out() << serve.err();

    HeldStream stream(portA, source.port(), kStream);
    ASSERT_TRUE(stream.awaitStarted());

    run({"add", b});
    EXPECT_FALSE(listens(portB));
    serve.signal(SIGHUP);
    ASSERT_TRUE(serve.awaitLines("Port " + b + ": listening", 1)) << serve.out() << serve.err();
    EXPECT_TRUE(echoesThrough(portB, echo.port()));

    run({"allow", a, "127.0.0.2"});
    serve.signal(SIGHUP);
    ASSERT_TRUE(serve.awaitLines("List applied:", 2)) << serve.out() << serve.err();
    EXPECT_FALSE(echoesThrough(portA, echo.port()));
    EXPECT_TRUE(echoesThrough(portA, echo.port(), kOtherMachine));

    run({"remove", a});
    serve.signal(SIGHUP);
    ASSERT_TRUE(serve.awaitLines("Port " + a + ": no longer stored, stopped listening", 1)) << serve.out();
    EXPECT_FALSE(listens(portA));
    EXPECT_TRUE(echoesThrough(portB, echo.port()));

    stream.release();
    const auto [received, hash] = stream.result();
    EXPECT_EQ(received, kStream);
    EXPECT_EQ(hash, expectedHash(kStream));

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    // The log has one line per applied list, and A's settings changed once.
    EXPECT_NE(serve.out().find("event=list_applied started=1 stopped=0 changed=0"), std::string::npos);
    EXPECT_NE(serve.out().find("event=list_applied started=0 stopped=0 changed=1"), std::string::npos);
    EXPECT_NE(serve.out().find("event=list_applied started=0 stopped=1 changed=0"), std::string::npos);
    EXPECT_EQ(serve.err(), "");
}

// A list that cannot be used leaves every port serving as it did, with one message on standard error and
// one line in the log per SIGHUP; mended, the next SIGHUP applies it.
TEST_F(LiveListTest, AnUnusableListOnSighupChangesNothingAndSaysWhyOnce) {
    struct Case {
        bool refusedFile; // else a damaged row
        const char* reason;
    };
    for (const Case& c : {Case{true, "other users may write to it"}, Case{false, "udp=\"sometimes\""}}) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove(db_);
        const std::uint16_t port = reservedPort();
        const std::string text = std::to_string(port);
        loopback::TcpServer echo(loopback::echoSession);
        run({"add", text});
        run({"set", text, "udp=on"});
        ChildProcess serve(command({"serve", "--log"}));
        ASSERT_TRUE(serve.awaitLines("Port " + text + ": listening", 1)) << serve.out() << serve.err();

        if (c.refusedFile)
            ASSERT_EQ(::chmod(db_.c_str(), 0666), 0);
        else
            execSql("UPDATE cv_port_settings SET value = 'sometimes' WHERE port = '" + text + "'");
        serve.signal(SIGHUP);
        ASSERT_TRUE(serve.awaitLines("time=", 2)) << serve.out() << serve.err(); // listening, refused
        EXPECT_NE(serve.out().find("event=list_refused"), std::string::npos) << serve.out();
        EXPECT_TRUE(echoesThrough(port, echo.port()));
        const std::string prefix = "orvanel5d: list not applied, the ports serve as they were: ";
        EXPECT_EQ(serve.err().find(prefix), 0u) << serve.err();
        EXPECT_NE(serve.err().find(c.reason), std::string::npos) << serve.err();
        EXPECT_EQ(serve.err().find('\n'), serve.err().size() - 1) << "one line: " << serve.err();

        if (c.refusedFile)
            ASSERT_EQ(::chmod(db_.c_str(), 0600), 0);
        else
            run({"set", text, "udp=off"});
        serve.signal(SIGHUP);
        ASSERT_TRUE(serve.awaitLines(c.refusedFile ? "List read again: no change" : "List applied:", 1))
            << serve.out() << serve.err();
        EXPECT_TRUE(echoesThrough(port, echo.port()));
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.finish(), 0) << serve.err();
    }
}

// With --watch the runner follows the file by itself: a port added shows up without a signal.
TEST_F(LiveListTest, WatchAppliesAChangeWithoutASignal) {
    const std::uint16_t portA = reservedPort();
    const std::uint16_t portB = reservedPort();
    loopback::TcpServer echo(loopback::echoSession);
    run({"add", std::to_string(portA)});
    ChildProcess serve(command({"serve", "--watch"}));
    ASSERT_TRUE(serve.awaitLines("Port " + std::to_string(portA) + ": listening", 1)) << serve.err();
    run({"add", std::to_string(portB)});
    ASSERT_TRUE(serve.awaitLines("Port " + std::to_string(portB) + ": listening", 1)) << serve.err();
    EXPECT_TRUE(echoesThrough(portB, echo.port()));
    run({"remove", std::to_string(portA)});
    ASSERT_TRUE(serve.awaitLines("List applied: 0 started, 1 stopped", 1)) << serve.out() << serve.err();
    EXPECT_FALSE(listens(portA));
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// --drain: SIGTERM stops listening at once; a session that ends within the drain finishes, those that do
// not are ended at its end; either way the runner exits 0, says how many of each, and its last figures count
// no client still there.
TEST_F(LiveListTest, DrainLetsSessionsFinishThenEndsTheRest) {
    struct Case {
        const char* drain;
        bool clientsEndFirst;
        std::size_t clients;
        const char* summary;
    };
    for (const Case& c : {Case{"30", true, 1, "Drained: 1 session finished, 0 ended"},
                          Case{"1", false, 8, "Drained: 0 sessions finished, 8 ended"}}) {
        SCOPED_TRACE(c.drain);
        std::filesystem::remove(db_);
        const std::uint16_t port = reservedPort();
        loopback::TcpServer echo(loopback::echoSession);
        run({"add", std::to_string(port)});
        ChildProcess serve(command({"serve", "--drain", c.drain}));
        ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.err();
        std::vector<platform::Socket> clients;
        for (std::size_t i = 0; i < c.clients; ++i) {
            clients.push_back(loopback::connectTo(port));
            ASSERT_TRUE(clients.back().valid() && loopback::connectThrough(clients.back(), echo.port()));
        }

        serve.signal(SIGTERM);
        ASSERT_TRUE(serve.awaitLines("Draining " + std::to_string(c.clients) + " session", 1))
            << serve.out() << serve.err();
        EXPECT_FALSE(listens(port));
        // The sessions still relay while the runner drains.
        const loopback::Bytes ping = loopback::bytes("still here");
        for (platform::Socket& client : clients) {
            ASSERT_TRUE(client.sendAll(ping));
            EXPECT_EQ(loopback::receiveUpTo(client, ping.size()), ping);
        }
        for (platform::Socket& client : clients) {
            if (c.clientsEndFirst)
                client.close();
            else
                EXPECT_TRUE(loopback::closesWithoutData(client)); // ended by the runner at the drain's end
        }
        ASSERT_TRUE(serve.endsWithin(60000));
        EXPECT_EQ(serve.finish(), 0) << serve.err();
        EXPECT_NE(serve.out().find(std::string(c.summary) + "\n"), std::string::npos) << serve.out();
        const std::string figures = "Port " + std::to_string(port) + ": clients now ";
        const std::size_t last = serve.out().rfind(figures);
        ASSERT_NE(last, std::string::npos) << serve.out();
        EXPECT_EQ(serve.out().substr(last + figures.size(), 2), "0,") << serve.out();
        EXPECT_NE(serve.out().find("Stopped\n"), std::string::npos);
    }
}

// The address serve printed for its metrics: "http://127.0.0.1:PORT/metrics".
std::string metricsUrl(const std::string& printed) {
    const std::string prefix = "Metrics: ";
    const std::size_t at = printed.find(prefix);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + prefix.size();
    return printed.substr(start, printed.find('\n', start) - start);
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// With --log and --metrics, every session a drain ends writes exactly one line, as ended_by_drain, and
// nothing else; the metrics answer through the drain and say it runs. A second SIGTERM ends the idle
// sessions at once, as the drain's end would.
TEST_F(LiveListTest, DrainLogsEachSessionItEndsAndAnswersScrapesMeanwhile) {
    for (const std::size_t sessions : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(sessions);
        std::filesystem::remove(db_);
        const std::uint16_t port = reservedPort();
        loopback::TcpServer echo(loopback::echoSession);
        run({"add", std::to_string(port)});
        ChildProcess serve(command({"serve", "--log", "--drain", "60", "--metrics", "127.0.0.1:0"}));
        ASSERT_TRUE(serve.awaitLines("Metrics: http://", 1)) << serve.out() << serve.err();
        const std::string url = metricsUrl(serve.out());
        std::vector<platform::Socket> clients;
        for (std::size_t i = 0; i < sessions; ++i) {
            clients.push_back(loopback::connectTo(port));
            ASSERT_TRUE(clients.back().valid() && loopback::connectThrough(clients.back(), echo.port()));
        }
        const RunResult before = runProcess({"curl", "-sS", "--max-time", "20", url});
        EXPECT_NE(before.out.find("\norvanel5_draining 0\n"), std::string::npos) << before.out << before.err;

        serve.signal(SIGTERM);
        ASSERT_TRUE(serve.awaitLines("Draining " + std::to_string(sessions) + " session", 1))
            << serve.out() << serve.err();
        const RunResult during = runProcess({"curl", "-sS", "--max-time", "20", url});
        EXPECT_EQ(during.status, 0) << during.err;
        EXPECT_NE(during.out.find("\norvanel5_draining 1\n"), std::string::npos) << during.out;
        EXPECT_NE(during.out.find("orvanel5_clients{port=\"" + std::to_string(port) + "\"} " +
                                  std::to_string(sessions) + "\n"),
                  std::string::npos)
            << during.out;

        serve.signal(SIGTERM);
        for (platform::Socket& client : clients)
            EXPECT_TRUE(loopback::closesWithoutData(client));
        ASSERT_TRUE(serve.endsWithin(60000));
        EXPECT_EQ(serve.finish(), 0) << serve.err();
        const std::string& out = serve.out();
        EXPECT_EQ(countOf(out, " event=session "), sessions) << out;
        EXPECT_EQ(countOf(out, " outcome=ended_by_drain "), sessions) << out;
        EXPECT_NE(out.find("Drained: 0 sessions finished, " + std::to_string(sessions) + " ended\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("unfinished 0, ended by drain " + std::to_string(sessions) + ", "),
                  std::string::npos)
            << out;
    }
}
