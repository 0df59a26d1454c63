#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "digest/CredentialHash.h"
#include "digest/MD5Api.h"
#include "engine/runtime/ListenFailure.h"
#include "engine/runtime/ListenerTuning.h"
#include "platform/ParkedThreads.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>

using namespace loopback;

namespace {

std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});

class Listener : public testing::Test {
protected:
    std::shared_ptr<TSocks5> startListening(const ListenerCredentials& credentials = {}) {
        return loopback::startListening(port, log, credentials);
    }

    // A listener whose clients have 300 ms for their handshake; null when it did not start.
    std::shared_ptr<TSocks5> startWithShortDeadline() {
        port = reservedPort();
        auto listener = TSocks5::Create(loopback::testEngine());
        listener->setPort(port);
        listener->setOnStarted(log.recorder(true));
        loopback::changePolicy(
            *listener, [](PortPolicy& policy) { policy.handshakeTimeout = std::chrono::milliseconds(300); });
        if (!listener->resume() || !log.waitForNotifications(1))
            return nullptr;
        return listener;
    }

    // Clients connected together, so that several threads are taken before the first returns to accept(),
    // then each served; empty when one was not.
    std::vector<platform::Socket> serveTogether(int count) {
        std::vector<platform::Socket> clients;
        for (int i = 0; i < count; ++i)
            clients.push_back(connectTo(port));
        for (platform::Socket& client : clients) {
            if (!echoesThrough(client, echo.port(), "together"))
                return {};
        }
        return clients;
    }

    NotificationLog log;
    TcpServer echo{echoSession};
    std::uint16_t port = 0;
};

TEST_F(Listener, PortInUseGivesOneFailedNotificationAndNothingElse) {
    std::uint16_t busyPort = 0;
    const platform::Socket occupant = listenOnLoopback(busyPort);
    auto listener = launchListener(busyPort, log);
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_EQ(log.failedPorts(), std::vector{busyPort});
    EXPECT_TRUE(log.startedPorts().empty());
    EXPECT_EQ(log.notifierCalls(), 1);
}

// What the failed notification can tell its owner, read inside the notification as the window and the
// runner do.
struct FailureSeen {
    int error = 0;
    std::string words;
};

struct ListenFailureCase {
    const char* name;
    bool portZero; // else a port that a plain socket listens on, on every address
    int error;
    std::string words; // "%" stands for the port
};

class ListenerFailure : public Listener, public testing::WithParamInterface<ListenFailureCase> {};

TEST_P(ListenerFailure, RunsTheFailedNotificationOnlyAndSaysWhy) {
    platform::Socket occupant;
    std::uint16_t failingPort = 0;
    if (!GetParam().portZero) {
        occupant = platform::Socket::createTcp();
        ASSERT_TRUE(occupant.bind(platform::makeIPv4Address(INADDR_ANY, 0)) && occupant.listen(1));
        failingPort = ntohs(occupant.localAddress()->sin_port);
    }
    std::mutex mutex;
    std::vector<FailureSeen> seen;
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(failingPort);
    listener->setNotifier(log.notifier());
    listener->setOnStarted(log.recorder(true));
    listener->setOnFailed([&](TSocks5& failed) {
        const std::lock_guard lock(mutex);
        seen.push_back({failed.listenError(), describeListenFailure(failed.getPort(), failed.listenError())});
    });
    ASSERT_TRUE(listener->resume());
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));

    std::string words = GetParam().words;
    if (const auto at = words.find('%'); at != std::string::npos)
        words.replace(at, 1, std::to_string(failingPort));
    const std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error, GetParam().error);
    EXPECT_EQ(seen[0].words, words);
    EXPECT_EQ(listener->listenError(), GetParam().error);
    EXPECT_TRUE(log.startedPorts().empty());
    EXPECT_EQ(log.notifierCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ListenerFailure,
    testing::Values(
        // The system would pick a port no client was told of.
        ListenFailureCase{"PortZero", true, EINVAL, "Port 0 cannot be used: choose a port from 1 to 65535"},
        ListenFailureCase{"PortInUse", false, EADDRINUSE, "Port % is already in use by another program"}),
    [](const testing::TestParamInfo<ListenFailureCase>& info) { return info.param.name; });

struct WordsCase {
    std::uint16_t port;
    int error;
    std::string words;
};

class ListenFailureWords : public testing::TestWithParam<WordsCase> {};

TEST_P(ListenFailureWords, NameThePortAndTheReason) {
    EXPECT_EQ(describeListenFailure(GetParam().port, GetParam().error), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ListenFailureWords,
    testing::Values(
        WordsCase{18999, EADDRINUSE, "Port 18999 is already in use by another program"},
        WordsCase{80, EACCES, "Port 80 needs administrator rights (ports below 1024 are reserved)"},
        WordsCase{443, EPERM, "Port 443 needs administrator rights (ports below 1024 are reserved)"},
        WordsCase{1080, EMFILE, "Port 1080 could not listen: the system is out of resources"},
        WordsCase{1080, EADDRNOTAVAIL,
                  "Port 1080 could not listen: the address it is set to listen on is not on this machine"},
        WordsCase{0, EINVAL, "Port 0 cannot be used: choose a port from 1 to 65535"}));

// An exception on a listener's thread ends that listener: its port closes and is free again, a stop
// afterwards touches nothing, and the other listeners go on serving.
TEST_F(Listener, AnExceptionEndsOnlyThatListener) {
    auto serving = startListening();
    const std::uint16_t failingPort = reservedPort();
    auto failing = TSocks5::Create(loopback::testEngine());
    failing->setPort(failingPort);
    failing->setOnStarted([](TSocks5&) { throw std::bad_alloc(); });
    ASSERT_TRUE(failing->resume());
    ASSERT_TRUE(waitUntil([&] { return failing->isEnded(); }));
    failing->stopListen();
    EXPECT_FALSE(connectTo(failingPort).valid());

    platform::Socket client = connectTo(port);
    EXPECT_TRUE(echoesThrough(client, echo.port(), "still served"));
    auto again = launchListener(failingPort, log);
    ASSERT_TRUE(log.waitForNotifications(2));
    EXPECT_EQ(log.startedPorts(), (std::vector{port, failingPort}));
    again->stopListen();
    serving->stopListen();
}

TEST_F(Listener, SeveralPortsEachNotifyWithTheirOwnPort) {
    std::vector<std::uint16_t> ports{reservedPort(), reservedPort(), reservedPort()};
    std::vector<std::shared_ptr<TSocks5>> listeners;
    for (const std::uint16_t each : ports)
        listeners.push_back(launchListener(each, log));
    ASSERT_TRUE(log.waitForNotifications(ports.size()));
    auto started = log.startedPorts();
    std::sort(started.begin(), started.end());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(started, ports);
    EXPECT_EQ(log.notifierCalls(), 3);
    for (const auto& listener : listeners)
        listener->stopListen();
}

TEST_F(Listener, StopEndsTheListenerAndLeavesRelayingClientsWorking) {
    auto listener = startListening();
    platform::Socket client = connectTo(port);
    ASSERT_TRUE(echoesThrough(client, echo.port(), "before"));

    listener->stopListen();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_FALSE(connectTo(port).valid());
    EXPECT_TRUE(client.sendAll(bytes("after")));
    EXPECT_EQ(receiveUpTo(client, 5), bytes("after"));
    listener->stopListen();
}

TEST_F(Listener, StopBeforeTheSocketExistsIsHonoured) {
    port = reservedPort();
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    listener->setOnStarted(log.recorder(true));
    listener->setOnFailed(log.recorder(false));
    listener->stopListen();
    ASSERT_TRUE(listener->resume());
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_FALSE(connectTo(port).valid());
}

TEST_F(Listener, StopDuringTheStartedNotificationIsHonoured) {
    port = reservedPort();
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    listener->setOnStarted([](TSocks5& self) { self.stopListen(); });
    ASSERT_TRUE(listener->resume());
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_FALSE(connectTo(port).valid());
}

// Connects without blocking and waits, within a bound, for each handshake to complete: a SYN the kernel
// dropped for want of room in the listen queue leaves its connect pending.
std::size_t connectsCompleted(std::uint16_t port, std::size_t count, std::chrono::milliseconds patience) {
    std::vector<platform::Socket> clients;
    std::vector<pollfd> pending;
    for (std::size_t i = 0; i < count; ++i) {
        platform::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const sockaddr_in address = platform::makeIPv4Address(INADDR_LOOPBACK, port);
        if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            continue;
        pending.push_back({client.fd(), POLLOUT, 0});
        clients.push_back(std::move(client));
    }
    std::size_t completed = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(pending.data(), pending.size(), 50) <= 0)
            continue;
        for (auto each = pending.begin(); each != pending.end();) {
            int error = 0;
            socklen_t length = sizeof error;
            if ((each->revents & POLLOUT) != 0 &&
                ::getsockopt(each->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                ++completed;
                each = pending.erase(each);
            } else {
                ++each;
            }
        }
    }
    return completed;
}

TEST_F(Listener, ABurstOfConnectionsIsQueuedWhileTheListenerIsBusy) {
    // The listener accepts nothing until its started notification returns, so every connection of the burst
    // has to wait in the listen queue.
    port = reservedPort();
    std::atomic<std::size_t> completed{0};
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    listener->setOnStarted(
        [&](TSocks5&) { completed = connectsCompleted(port, 50, std::chrono::seconds(5)); });
    ASSERT_TRUE(listener->resume());
    ASSERT_TRUE(waitUntil([&] { return completed != 0; }));
    EXPECT_EQ(completed.load(), 50u);
    listener->stopListen();
}

struct CredentialCase {
    const char* name;
    ListenerCredentials stored;
};

class ListenerCredentialsTest : public Listener, public testing::WithParamInterface<CredentialCase> {};

TEST_P(ListenerCredentialsTest, AcceptsRepeatedlyAndStillRefusesAWrongPassword) {
    auto listener = startListening(GetParam().stored);
    const auto attempt = [&](const std::string& password) {
        platform::Socket client = connectTo(port);
        client.sendAll(concat({bytes({0x05, 0x01, 0x02}), userPass("carol", password)}));
        return receiveUpTo(client, 4);
    };
    EXPECT_EQ(attempt("opensesame"), bytes({0x05, 0x02, 0x01, 0x00}));
    EXPECT_EQ(attempt("opensesame"), bytes({0x05, 0x02, 0x01, 0x00}));
    EXPECT_EQ(attempt("0pensesame"), bytes({0x05, 0x02, 0x01, 0xFF}));
    EXPECT_EQ(attempt("opensesame"), bytes({0x05, 0x02, 0x01, 0x00}));
    listener->stopListen();
}

INSTANTIATE_TEST_SUITE_P(
    StoredForms, ListenerCredentialsTest,
    testing::Values(CredentialCase{"Salted",
                                   {widen(MakeCredentialHash("carol")),
                                    widen(MakeCredentialHash("opensesame"))}},
                    CredentialCase{"Legacy", {HashCredential(u"carol"), HashCredential(u"opensesame")}}),
    [](const testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

TEST_F(Listener, IdleClientsPastTheDeadlineAreDroppedWhileAnHonestClientIsServed) {
    auto listener = startWithShortDeadline();
    ASSERT_TRUE(listener);

    std::vector<platform::Socket> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back(connectTo(port));
    platform::Socket honest = connectTo(port);
    EXPECT_TRUE(echoesThrough(honest, echo.port(), "served"));
    for (platform::Socket& client : idle)
        EXPECT_TRUE(closesWithoutData(client));
    // The relay keeps no deadline.
    EXPECT_TRUE(honest.sendAll(bytes("still")));
    EXPECT_EQ(receiveUpTo(honest, 5), bytes("still"));
    listener->stopListen();
}

// Each wait in accept is bounded too (by the handshake deadline when that is shorter than the parked threads'
// linger); running out of it there is no failure.
TEST_F(Listener, AClientAfterAQuietSpellLongerThanTheDeadlineIsServed) {
    auto listener = startWithShortDeadline();
    ASSERT_TRUE(listener);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    platform::Socket client = connectTo(port);
    EXPECT_TRUE(echoesThrough(client, echo.port(), "later"));
    EXPECT_FALSE(listener->isEnded());
    listener->stopListen();
}

// A spare thread waits in accept() as long as a parked thread lingers, then retires: after a burst of
// clients one thread is left waiting, long before a handshake deadline would have passed.
TEST_F(Listener, SpareAcceptingThreadsRetireAsParkedThreadsDo) {
    platform::ParkedThreads::instance().setLinger(std::chrono::seconds(1));
    auto listener = startListening();
    ASSERT_FALSE(serveTogether(6).empty());
    ASSERT_TRUE(waitUntil([&] { return ListenerTuning::threadsInAccept(*listener) >= 2; }));
    EXPECT_TRUE(waitUntil([&] { return ListenerTuning::threadsInAccept(*listener) == 1; }));
    platform::Socket next = connectTo(port);
    EXPECT_TRUE(echoesThrough(next, echo.port(), "after"));
    listener->stopListen();
    platform::ParkedThreads::instance().setLinger(platform::ParkedThreads::kDefaultLinger);
}

// Clients inherit the accept wait as their receive timeout; one that is silent for longer than that, well
// within its handshake deadline, is still served.
TEST_F(Listener, AClientSilentLongerThanTheAcceptWaitIsServed) {
    platform::ParkedThreads::instance().setLinger(std::chrono::milliseconds(100));
    auto listener = startListening();
    platform::ParkedThreads::instance().setLinger(platform::ParkedThreads::kDefaultLinger);
    platform::Socket client = connectTo(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(client.sendAll(kOpenGreeting));
    EXPECT_EQ(receiveUpTo(client, 2), bytes({0x05, 0x00}));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(client.sendAll(connectIPv4(echo.port())));
    const Bytes reply = receiveUpTo(client, 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_TRUE(client.sendAll(bytes("late")));
    EXPECT_EQ(receiveUpTo(client, 4), bytes("late"));
    listener->stopListen();
}

// Still open: neither data nor an end has come, nor does within a moment.
bool stillOpen(const platform::Socket& client) {
    pollfd entry{client.fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// Each client that stalls in its handshake keeps the thread that took it; another always waits for the next
// client, and a stop neither waits for the stalled ones nor cuts them short.
TEST_F(Listener, StalledClientsHoldUpNeitherTheNextClientNorTheStop) {
    auto listener = startListening();
    std::vector<platform::Socket> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(connectTo(port));
        // Half of them stop inside their greeting.
        if (i % 2 == 1) {
            ASSERT_TRUE(stalled.back().sendAll(bytes({0x05, 0x02})));
        }
    }
    // Served long before the stalled clients' handshake deadline frees a thread.
    platform::Socket honest = connectTo(port);
    EXPECT_TRUE(echoesThrough(honest, echo.port(), "served"));
    EXPECT_GE(ListenerTuning::threadsInAccept(*listener), 1u);

    listener->stopListen();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_EQ(ListenerTuning::threadsInAccept(*listener), 0u);
    EXPECT_FALSE(connectTo(port).valid());
    for (const platform::Socket& client : stalled)
        EXPECT_TRUE(stillOpen(client));
    EXPECT_TRUE(honest.sendAll(bytes("after")));
    EXPECT_EQ(receiveUpTo(honest, 5), bytes("after"));
}

// Threads that served clients at once wait in accept() afterwards, as many as are kept there (two at least);
// a stop wakes every one of them, the listener ends, and their threads go.
TEST_F(Listener, StopWakesEveryThreadWaitingInAccept) {
    const std::size_t threadsBefore = threadCount();
    auto listener = startListening();
    // Set once the port listens, whose spare threads then wait in accept() as long as before.
    platform::ParkedThreads::instance().setLinger(std::chrono::milliseconds(100));
    std::vector<platform::Socket> clients = serveTogether(6);
    ASSERT_FALSE(clients.empty());
    ASSERT_TRUE(waitUntil([&] { return ListenerTuning::threadsInAccept(*listener) >= 2; }));

    listener->stopListen();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_EQ(ListenerTuning::threadsInAccept(*listener), 0u);
    EXPECT_FALSE(connectTo(port).valid());
    clients.clear();
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
    platform::ParkedThreads::instance().setLinger(platform::ParkedThreads::kDefaultLinger);
}

// Clients that vanish at every stage, send garbage, or are refused; afterwards no descriptor is left open,
// and once the listener has stopped and parked threads have lingered, no thread is left either.
TEST_F(Listener, ConnectionStormLeavesNoDescriptorOrThreadBehind) {
    platform::ParkedThreads::instance().setLinger(std::chrono::milliseconds(100));
    const std::size_t threadsBefore = threadCount();
    auto listener = startListening();
    const std::uint16_t refused = reservedPort();
    const std::size_t baseline = openDescriptorCount();
    const auto storm = [&](int seed) {
        for (int i = 0; i < 40; ++i) {
            platform::Socket client = connectTo(port);
            switch ((seed + i) % 5) {
            case 0:
                break;
            case 1:
                client.sendAll(bytes({0x05, 0x02, 0x00}));
                break;
            case 2:
                client.sendAll(bytes("GET / HTTP/1.1\r\n\r\n"));
                receiveAll(client);
                break;
            case 3:
                client.sendAll(concat({kOpenGreeting, connectIPv4(refused)}));
                receiveAll(client);
                break;
            case 4:
                echoesThrough(client, echo.port(), "honest");
                break;
            }
        }
    };
    std::vector<std::thread> clients;
    for (int seed = 0; seed < 4; ++seed)
        clients.emplace_back(storm, seed);
    for (std::thread& client : clients)
        client.join();
    // At most the baseline: a descriptor an earlier test's peer still held at the start may close meanwhile.
    EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() <= baseline; }))
        << openDescriptorCount() << " descriptors open, " << baseline << " before";
    listener->stopListen();
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
    platform::ParkedThreads::instance().setLinger(platform::ParkedThreads::kDefaultLinger);
}

} // namespace
