// Both programs end while their workers are busy: clients relaying through an open port and clients whose
// credentials are being checked on a protected one. The programs must exit with their usual status and
// without a sanitizer report, however far each worker has got.

#include "PortReservation.h"
#include "ProcessSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using apptest::ChildProcess;
using apptest::Clock;
using apptest::runProcess;
using apptest::RunResult;
using loopback::reservedPort;

namespace {

// Each client is a thread of its own, so a round runs 25 + 25 = 50 of them, the number that
// Load::awaitBusy waits for.
constexpr int kRelayingClients = 25;
constexpr int kCheckingClients = 25;
constexpr int kRounds = 3;

// Port and address are stored in network byte order, which lets relay copy them into its request
// byte for byte. Port 0 makes bind choose a free port.
sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connected socket with a receive timeout, or -1.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A silent peer makes recv fail after 10 seconds, so a client thread cannot block for good and
    // Load's destructor can join it.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// A short send counts as failure. MSG_NOSIGNAL turns a connection closed by the peer into false;
// without it SIGPIPE could end the test process while the proxy is stopping.
bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// TCP may deliver the bytes in pieces, so this loops until `count` have come. A close, an error or
// the receive timeout gives false, and `into` then keeps what had arrived.
bool receiveExactly(int fd, std::size_t count, std::string* into = nullptr) {
    char buffer[4096];
    while (count > 0) {
        const ssize_t n = ::recv(fd, buffer, std::min(count, sizeof buffer), 0);
        if (n <= 0)
            return false;
        if (into)
            into->append(buffer, static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The destination: echoes every connection on a thread of its own until destroyed.
class EchoServer {
public:
    EchoServer() : listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        // getsockname overwrites `address` with the port the kernel chose for the 0 given to bind.
        if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 128) != 0 ||
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("echo server cannot listen");
        port_ = ntohs(address.sin_port);
        // Started last, once the socket listens and the port is known.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~EchoServer() {
        ::shutdown(listening_, SHUT_RDWR);
        // The shutdown above wakes the blocked accept4 with an error. After this join no client or
        // session can be added, so the loops below see complete vectors.
        acceptor_.join();
        {
            const std::lock_guard lock(mutex_);
            for (const int fd : clients_)
                ::shutdown(fd, SHUT_RDWR);
        }
        // Descriptors are closed only after the sessions have ended: closing earlier could let the
        // number be reused while a session still reads from it.
        for (std::thread& session : sessions_)
            session.join();
        for (const int fd : clients_)
            ::close(fd);
        ::close(listening_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int port() const { return port_; }

private:
    void acceptLoop() {
        for (;;) {
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // Covers both additions, so the descriptor is on the list before its session starts.
            // The session leaves closing to the destructor.
            const std::lock_guard lock(mutex_);
            clients_.push_back(client);
            sessions_.emplace_back([client] {
                char buffer[4096];
                for (;;) {
                    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    // The test for n <= 0 comes first, as -1 cast to size_t would ask for an
                    // enormous string.
                    if (n <= 0 || !sendAll(client, std::string(buffer, static_cast<std::size_t>(n))))
                        return;
                }
            });
        }
    }

    int listening_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

// Clients that keep the proxy's workers busy until stopped or until the proxy has gone.
class Load {
public:
    // The lambdas copy the ports and `i`, since the threads outlive the constructor's arguments
    // and loop variables.
    Load(int openPort, int protectedPort, int echoPort) {
        for (int i = 0; i < kRelayingClients; ++i)
            clients_.emplace_back([=, this] { relay(openPort, echoPort); });
        for (int i = 0; i < kCheckingClients; ++i)
            clients_.emplace_back([=, this] { checkCredentials(protectedPort, i); });
    }
    // Clients look at stop_ between exchanges, so a join waits for at most the exchange in
    // progress, which ends with an answer, a close or the receive timeout.
    ~Load() {
        stop_ = true;
        for (std::thread& client : clients_)
            client.join();
    }

    // True once every relaying client has had a round trip and every checking client has sent a request.
    bool awaitBusy() {
        // A client that failed to start is counted as busy too, so true alone does not prove that
        // traffic flows; failedStarts() tells the two apart.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, apptest::kBound,
                                 [&] { return busy_ == kRelayingClients + kCheckingClients; });
    }
    int failedStarts() const { return failedStarts_; }

private:
    // Called once by each client thread, on every way out, or awaitBusy would wait its full bound
    // for a client that had already gone.
    void markBusy() {
        const std::lock_guard lock(mutex_);
        ++busy_;
        changed_.notify_all();
    }

    void relay(int proxyPort, int echoPort) {
        const int fd = connectTo(proxyPort);
        const sockaddr_in target = loopbackAddress(echoPort);
        // SOCKS5 greeting (version 5, one method, no authentication) followed at once by the start
        // of a CONNECT request for an IPv4 address. The explicit length 7 is needed because the
        // literal holds zero bytes.
        std::string request("\x05\x01\x00\x05\x01\x00\x01", 7);
        request.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
        request.append(reinterpret_cast<const char*>(&target.sin_port), 2);
        std::string reply;
        // The 12 bytes are the 2-byte method choice and a 10-byte reply, so reply[3] is the reply
        // code, 0 for success. It is read only once all 12 have arrived.
        if (fd < 0 || !sendAll(fd, request) || !receiveExactly(fd, 12, &reply) || reply[3] != 0) {
            // Counted before markBusy, so that failedStarts() is complete when awaitBusy returns
            // true.
            ++failedStarts_;
            markBusy();
            if (fd >= 0)
                ::close(fd);
            return;
        }
        const std::string chunk(4096, 'r');
        bool first = true;
        while (!stop_ && sendAll(fd, chunk) && receiveExactly(fd, chunk.size())) {
            if (first)
                markBusy();
            first = false;
        }
        if (first)
            markBusy();
        ::close(fd);
    }

    // Wrong passwords: a failed check is never remembered, so each attempt pays the full digest.
    void checkCredentials(int proxyPort, int seed) {
        const std::string user = "alice";
        const std::string password = "guess" + std::to_string(seed);
        // The greeting offers only username and password, and the credentials follow without
        // waiting for the answer. Each is preceded by its length: for seed 7 that is 5, "alice",
        // 6, "guess7".
        std::string request("\x05\x01\x02\x01", 4);
        request += static_cast<char>(user.size()) + user + static_cast<char>(password.size()) + password;
        bool first = true;
        while (!stop_) {
            const int fd = connectTo(proxyPort);
            if (fd < 0)
                break; // the proxy has gone
            const bool sent = sendAll(fd, request);
            // Marked after sending, not after the answer, so the signal can arrive while checks
            // are still under way.
            if (first)
                markBusy();
            first = false;
            char buffer[64];
            // Reads and drops the answers until the proxy closes or the timeout passes, then the
            // next attempt opens a new connection.
            while (sent && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
        if (first)
            markBusy();
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> failedStarts_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int busy_ = 0;
    std::vector<std::thread> clients_;
};

bool listens(int port) {
    const int fd = connectTo(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// Gives up early when the program has ended, rather than waiting out the bound for a port that
// will not open.
bool awaitListening(int port, const ChildProcess& program) {
    const auto deadline = Clock::now() + apptest::kBound;
    while (Clock::now() < deadline) {
        if (listens(port))
            return true;
        if (!program.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// UndefinedBehaviorSanitizer reports errors as "runtime error" without naming itself, hence the
// second search.
bool hasSanitizerReport(const std::string& text) {
    return text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos;
}

// `name` becomes the suffix of the test's name, so it must be one GoogleTest accepts there;
// `window` selects the launch command and the checks on output.
struct Program {
    const char* name;
    bool window;
};

class ExitUnderLoad : public testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        if (GetParam().window && std::string(ORVANEL5_PATH).empty())
            GTEST_SKIP() << "the windowed program is not built";
        std::string pattern = (std::filesystem::temp_directory_path() / "orvanel-exit-XXXXXX").string();
        // mkdtemp replaces the X's in place. dir_ is set only after it succeeds, so after a skip
        // or failure TearDown finds it empty and removes nothing.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // The program over a database in the test folder holding one open and one protected port.
    std::vector<std::string> prepare(int openPort, int protectedPort) {
        const std::string db = (dir_ / "cvor.db").string();
        // Rounds share the folder but take new ports; a leftover database would still list those
        // of the round before.
        std::filesystem::remove(db);
        const RunResult open = runProcess({ORVANEL5D_PATH, "--db", db, "add", std::to_string(openPort)});
        EXPECT_EQ(open.status, 0) << open.err;
        // The stored password matches none of guess0 to guess24, so every check made by Load
        // fails.
        const RunResult secure =
            runProcess({ORVANEL5D_PATH, "--db", db, "add", std::to_string(protectedPort), "--user", "alice"},
                       "s3cret\n");
        EXPECT_EQ(secure.status, 0) << secure.err;
        if (!GetParam().window)
            return {ORVANEL5D_PATH, "--db", db, "serve"};
        // The window reads cvor.db beside itself and has no command line: a test switch presses "Launch".
        const std::filesystem::path program = dir_ / "orvanel5";
        if (!std::filesystem::exists(program))
            std::filesystem::copy_file(ORVANEL5_PATH, program);
        // A runtime folder of its own, so that no other window of this user counts as its first start.
        return {"env", "QT_QPA_PLATFORM=offscreen", "ORVANEL5_TEST_LAUNCH=1",
                "XDG_RUNTIME_DIR=" + dir_.string(), program.string()};
    }

    std::filesystem::path dir_;
};

TEST_P(ExitUnderLoad, EndsCleanlyWhileClientsRelayAndCredentialsAreChecked) {
    EchoServer echo;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int openPort = reservedPort();
        const int protectedPort = reservedPort();
        ChildProcess program(prepare(openPort, protectedPort));
        ASSERT_TRUE(awaitListening(openPort, program) && awaitListening(protectedPort, program))
            << program.err();

        // Declared after `program`, so it is destroyed first at the end of a round. Its clients
        // keep sending through the signal and the shutdown, which is the state under test.
        Load load(openPort, protectedPort, echo.port());
        ASSERT_TRUE(load.awaitBusy());
        EXPECT_EQ(load.failedStarts(), 0);
        program.signal(SIGTERM);
        const std::optional<int> status = program.finish();
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_EQ(*status, 0) << program.err();
        EXPECT_FALSE(hasSanitizerReport(program.err())) << program.err();
        if (!GetParam().window) {
            EXPECT_NE(program.out().find("Stopped\n"), std::string::npos) << program.out();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExitUnderLoad,
                         testing::Values(Program{"Runner", false}, Program{"Window", true}),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

} // namespace
