// serve writing to a log file that logrotate moves away and SIGUSR2 has opened anew: the real binary, real
// sessions through it on loopback, real files.

#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "ProcessSupport.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;
using apptest::runProcess;

std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// One SOCKS5 session through the port to the echo server: a round trip, then the client closes.
bool oneSession(std::uint16_t proxyPort, std::uint16_t echoPort) {
    platform::Socket client = loopback::connectTo(proxyPort);
    if (!client.valid() || !loopback::connectThrough(client, echoPort))
        return false;
    const loopback::Bytes ping = loopback::bytes("ping");
    return client.sendAll(ping) && loopback::receiveUpTo(client, ping.size()) == ping;
}

// Moved away again and again while clients come and go, each move followed by SIGUSR2: every session's line
// is in the file that was open as it ended, none lost and none twice, and serve prints nothing elsewhere.
TEST(ServeLogFile, RotatedUnderLoadLosesNoLine) {
    apptest::TemporaryFolder folder("orvanel-serve-log");
    ASSERT_FALSE(folder.empty());
    const std::string db = (folder.path() / "cvor.db").string();
    const fs::path log = folder.path() / "orvanel5d.log";
    const std::uint16_t port = loopback::reservedPort();
    loopback::TcpServer echo(loopback::echoSession);
    ASSERT_EQ(runProcess({ORVANEL5D_PATH, "--db", db, "add", std::to_string(port)}).status, 0);
    ChildProcess serve({ORVANEL5D_PATH, "--db", db, "serve", "--log-file", log.string(), "--drain", "60"});
    ASSERT_TRUE(loopback::waitUntil([&] { return fileText(log).find(": listening\n") != std::string::npos; }))
        << serve.err();

    // Clients come and go until the file was moved kMoves times; each move waits for a session's line in the
    // file open now, so every rotated file holds some.
    constexpr int kClients = 4;
    constexpr int kMoves = 6;
    std::atomic<bool> rotated{false};
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            while (!rotated && failed == 0)
                ++(oneSession(port, echo.port()) ? served : failed);
        });
    const auto sessionsLogged = [&] { return fileText(log).find(" event=session ") != std::string::npos; };
    int moves = 0;
    for (; moves < kMoves && loopback::waitUntil(sessionsLogged); ++moves) {
        fs::rename(log, folder.path() / ("orvanel5d.log." + std::to_string(moves)));
        serve.signal(SIGUSR2);
        if (!loopback::waitUntil([&] { return fs::exists(log); }))
            break;
    }
    rotated = true;
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(failed, 0);
    ASSERT_EQ(moves, kMoves) << serve.err();

    // The drain waits for the last sessions to end, and their lines to be written.
    serve.signal(SIGTERM);
    ASSERT_TRUE(serve.endsWithin(60000));
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_EQ(serve.out(), "");
    std::string all;
    for (int i = 0; i < moves; ++i)
        all += fileText(folder.path() / ("orvanel5d.log." + std::to_string(i)));
    const std::string last = fileText(log);
    EXPECT_NE(last.find("\nStopped\n"), std::string::npos) << last;
    all += last;
    const auto sessions = static_cast<std::size_t>(served.load());
    EXPECT_EQ(countOf(all, " event=session "), sessions);
    EXPECT_EQ(countOf(all, " outcome=served "), sessions);
    // Every line whole: a log line begins with its time, the others are those serve prints itself.
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_TRUE(all.compare(start, 5, "time=") == 0 || all.compare(start, 5, "Port ") == 0 ||
                    all.compare(start, 5, "Drain") == 0 || all.compare(start, 7, "Stopped") == 0)
            << all.substr(start, end - start);
}

} // namespace
