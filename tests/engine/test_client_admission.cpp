// Who may use a port: the allowed client networks and the brake on password guessing, first as values, then
// on a real listener with clients at different loopback addresses.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "digest/MD5Api.h"
#include "engine/activity/PortActivity.h"
#include "engine/policy/ClientAdmission.h"
#include "engine/runtime/ListenOn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

using namespace loopback;

namespace {

constexpr std::uint32_t address(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

constexpr std::uint32_t kLoopback1 = address(127, 0, 0, 1);
constexpr std::uint32_t kLoopback2 = address(127, 0, 0, 2);
constexpr std::uint32_t kLoopback3 = address(127, 0, 0, 3);

TEST(ClientAdmissionRules, EmptyListAdmitsEveryoneAndADamagedStoredRuleStillRestricts) {
    const auto ipv4 = [](std::uint32_t a) { return platform::IpAddress::ipv4(a); };
    const AllowedClients everyone = AllowedClients::fromTexts({});
    EXPECT_TRUE(everyone.admits(ipv4(address(203, 0, 113, 9))));

    const AllowedClients partly = AllowedClients::fromTexts({"10.0.0.0/8", "10.0.0.300"});
    EXPECT_TRUE(partly.admits(ipv4(address(10, 1, 2, 3))));
    EXPECT_FALSE(partly.admits(ipv4(address(11, 0, 0, 1))));

    const AllowedClients damaged = AllowedClients::fromTexts({"10.0.0.300"});
    EXPECT_FALSE(damaged.admits(ipv4(address(10, 0, 0, 1))));
}

// A clock the test moves by hand; read on the listener's and the workers' threads.
class ManualClock {
public:
    ClientAdmission::Clock::time_point now() const {
        return ClientAdmission::Clock::time_point(ClientAdmission::Clock::duration(ticks_.load()));
    }
    void advance(ClientAdmission::Clock::duration by) { ticks_ += by.count(); }
    AdmissionSettings settings(std::size_t tableLimit = kGuessTableLimit) {
        AdmissionSettings settings;
        settings.tableLimit = tableLimit;
        settings.now = [this] { return now(); };
        return settings;
    }

private:
    std::atomic<ClientAdmission::Clock::rep> ticks_{1'000'000'000'000};
};

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(GuessingBrake, FiveFailuresWithinTheWindowLockThatAddressOutForTheLockTime) {
    ManualClock clock;
    ClientAdmission admission;
    admission.setSettings(clock.settings());
    for (int failure = 1; failure < kGuessesBeforeLock; ++failure) {
        admission.credentialsFailed(kLoopback3);
        clock.advance(seconds(10));
    }
    EXPECT_FALSE(admission.lockedOut(kLoopback3));
    admission.credentialsFailed(kLoopback3);
    EXPECT_TRUE(admission.lockedOut(kLoopback3));
    EXPECT_FALSE(admission.lockedOut(kLoopback1));

    clock.advance(kGuessLockTime - nanoseconds(1));
    EXPECT_TRUE(admission.lockedOut(kLoopback3));
    clock.advance(nanoseconds(1));
    EXPECT_FALSE(admission.lockedOut(kLoopback3));
    // The lock started the count afresh.
    admission.credentialsFailed(kLoopback3);
    EXPECT_FALSE(admission.lockedOut(kLoopback3));
}

TEST(GuessingBrake, FailuresSpreadWiderThanTheWindowDoNotLock) {
    ManualClock clock;
    ClientAdmission admission;
    admission.setSettings(clock.settings());
    // Five failures at 0, 16, 32, 48 and 64 s: more than the window apart.
    for (int failure = 0; failure < kGuessesBeforeLock; ++failure) {
        if (failure > 0)
            clock.advance(seconds(16));
        admission.credentialsFailed(kLoopback3);
    }
    EXPECT_FALSE(admission.lockedOut(kLoopback3));
    clock.advance(seconds(1));
    admission.credentialsFailed(kLoopback3); // the latest five: 16 s to 65 s
    EXPECT_TRUE(admission.lockedOut(kLoopback3));
}

TEST(GuessingBrake, AFloodOfAddressesStaysWithinTheTableAndLiftsNoLock) {
    ManualClock clock;
    ClientAdmission admission;
    constexpr std::size_t kLimit = 16;
    admission.setSettings(clock.settings(kLimit));
    for (int failure = 0; failure < kGuessesBeforeLock; ++failure)
        admission.credentialsFailed(kLoopback3);
    for (std::uint32_t flood = 0; flood < 2000; ++flood) {
        admission.credentialsFailed(address(10, 0, 0, 0) + flood);
        EXPECT_LE(admission.trackedAddresses(), kLimit);
    }
    EXPECT_TRUE(admission.lockedOut(kLoopback3));
    // Once the window has passed, remembered addresses make room at the next failure.
    clock.advance(kGuessWindow + kGuessLockTime);
    admission.credentialsFailed(kLoopback2);
    EXPECT_EQ(admission.trackedAddresses(), 1u);
    // An IPv4 client is still its own address.
    for (int failure = 0; failure < kGuessesBeforeLock; ++failure)
        admission.credentialsFailed(kLoopback2);
    EXPECT_TRUE(admission.lockedOut(kLoopback2));
    EXPECT_FALSE(admission.lockedOut(kLoopback3));
}

TEST(GuessingBrake, AnAddressGetsNoMoreTurnsAtOnceThanItHasFailuresLeft) {
    ManualClock clock;
    ClientAdmission admission;
    admission.setSettings(clock.settings());
    const auto turn = [&] { return admission.startCheck(kLoopback3, std::chrono::milliseconds(0)); };
    std::vector<GuessTurn> running;
    for (int check = 0; check < kGuessesBeforeLock; ++check) {
        auto started = turn();
        ASSERT_TRUE(started) << check;
        running.push_back(std::move(*started));
    }
    EXPECT_FALSE(turn());
    // A passed check gives its turn back; a failed one uses up one of the failures left.
    running[0].finish(true);
    running[1].finish(false);
    EXPECT_TRUE(turn()); // dropped at once: 3 under way, 4 left
    auto fifth = turn();
    ASSERT_TRUE(fifth);
    EXPECT_FALSE(turn());
    EXPECT_FALSE(admission.lockedOut(kLoopback2)); // other addresses are not held up

    // A check waiting for a turn learns of the lock the running ones bring about.
    std::optional<GuessTurn> waited{turn()};
    std::thread waiter(
        [&] { waited = admission.startCheck(kLoopback3, std::chrono::milliseconds(kPatience)); });
    fifth->finish(false);
    for (std::size_t check = 2; check < running.size(); ++check)
        running[check].finish(false);
    waiter.join();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(admission.lockedOut(kLoopback3));
    EXPECT_FALSE(turn());
    EXPECT_EQ(admission.checksStarted(), static_cast<std::uint64_t>(kGuessesBeforeLock + 2));
}

// Past a full table of locked addresses, failures count against the /24 network, and past a full table of
// locked networks against all other clients together: the brake never stops and stays bounded.
TEST(GuessingBrake, AFullTableOfLockedAddressesLocksNetworksThenEveryoneElse) {
    ManualClock clock;
    ClientAdmission admission;
    constexpr std::size_t kLimit = 4;
    admission.setSettings(clock.settings(kLimit));
    const auto lock = [&](std::uint32_t source) {
        for (int failure = 0; failure < kGuessesBeforeLock; ++failure)
            admission.credentialsFailed(source);
    };
    for (std::uint32_t host = 1; host <= kLimit; ++host)
        lock(address(10, 0, 0, 0) + host);
    EXPECT_EQ(admission.trackedAddresses(), kLimit);

    lock(address(10, 1, 2, 3));
    EXPECT_TRUE(admission.lockedOut(address(10, 1, 2, 3)));
    EXPECT_TRUE(admission.lockedOut(address(10, 1, 2, 200)));
    EXPECT_FALSE(admission.lockedOut(address(10, 1, 3, 3)));
    EXPECT_FALSE(admission.startCheck(address(10, 1, 2, 9), std::chrono::milliseconds(0)));

    for (int network = 1; network < static_cast<int>(kLimit); ++network)
        lock(address(10, 2, network, 1));
    EXPECT_FALSE(admission.lockedOut(address(192, 0, 2, 1)));
    lock(address(192, 0, 2, 1));
    for (const std::uint32_t other : {address(192, 0, 2, 1), address(203, 0, 113, 9), kLoopback2})
        EXPECT_TRUE(admission.lockedOut(other)) << other;
    EXPECT_LE(admission.trackedAddresses(), 2 * kLimit + 1);

    clock.advance(kGuessLockTime);
    EXPECT_FALSE(admission.lockedOut(address(203, 0, 113, 9)));
    EXPECT_FALSE(admission.lockedOut(address(10, 1, 2, 3)));
    // The expired entries make room: the next failure is the address's own again.
    clock.advance(kGuessWindow);
    lock(address(203, 0, 113, 9));
    EXPECT_TRUE(admission.lockedOut(address(203, 0, 113, 9)));
    EXPECT_FALSE(admission.lockedOut(address(203, 0, 113, 10)));
}

platform::IpAddress ipv6(const std::string& text) {
    const auto parsed = platform::IpAddress::parse(text);
    EXPECT_TRUE(parsed && parsed->isIPv6()) << text;
    return parsed.value_or(platform::IpAddress());
}

// One IPv6 host or site picks its addresses from a whole /64 at will: the /64 is the client from its first
// failure on. Past a full table of locked /64s, failures count against the /48.
TEST(GuessingBrake, AddressesOfOneIPv6Slash64CountAsOneClient) {
    ManualClock clock;
    ClientAdmission admission;
    constexpr std::size_t kLimit = 4;
    admission.setSettings(clock.settings(kLimit));
    for (int host = 1; host <= kGuessesBeforeLock; ++host) {
        EXPECT_FALSE(admission.lockedOut(ipv6("2001:db8::" + std::to_string(host)))) << host;
        admission.credentialsFailed(ipv6("2001:db8::" + std::to_string(host)));
    }
    for (const char* inside : {"2001:db8::1", "2001:db8::ffff", "2001:db8::ffff:ffff:ffff:ffff"})
        EXPECT_TRUE(admission.lockedOut(ipv6(inside))) << inside;
    EXPECT_FALSE(admission.startCheck(ipv6("2001:db8::77"), std::chrono::milliseconds(0)));
    EXPECT_FALSE(admission.lockedOut(ipv6("2001:db8:0:1::1")));
    EXPECT_EQ(admission.trackedAddresses(), 1u);
    // An IPv4 client is still its own address.
    for (int failure = 0; failure < kGuessesBeforeLock; ++failure)
        admission.credentialsFailed(kLoopback2);
    EXPECT_TRUE(admission.lockedOut(kLoopback2));
    EXPECT_FALSE(admission.lockedOut(kLoopback3));

    for (int subnet = 1; subnet < static_cast<int>(kLimit) - 1; ++subnet)
        for (int failure = 0; failure < kGuessesBeforeLock; ++failure)
            admission.credentialsFailed(ipv6("2001:db8:0:" + std::to_string(subnet) + "::1"));
    for (int failure = 0; failure < kGuessesBeforeLock; ++failure)
        admission.credentialsFailed(ipv6("2001:db8:0:ff::1"));
    EXPECT_TRUE(admission.lockedOut(ipv6("2001:db8:0:fe::1")));
    EXPECT_FALSE(admission.lockedOut(ipv6("2001:db8:1::1")));
}

// The same rules on a real listener: clients bind 127.0.0.2 or 127.0.0.3 to be other addresses.
class AdmissionOnAListener : public testing::Test {
protected:
    std::shared_ptr<TSocks5> start(const std::vector<std::string>& allowed,
                                   const ListenerCredentials& credentials = {},
                                   const ListenOn& listenOn = {}) {
        port = reservedPort();
        auto listener = TSocks5::Create(loopback::testEngine());
        listener->setPort(port);
        listener->setListenOn(listenOn);
        changePolicy(*listener, [&](PortPolicy& policy) {
            if (!credentials.userName.empty())
                policy.credentials = storedCredentials(credentials.userName, credentials.password);
            policy.allowedClients = AllowedClients::fromTexts(allowed);
        });
        listener->gate()->admission().setSettings(clock.settings());
        // The clients stand for other machines; the echo server on loopback for the network.
        openLoopbackDestinations(*listener);
        listener->setNotifier(log.notifier());
        listener->setOnStarted(log.recorder(true));
        listener->setOnFailed(log.recorder(false));
        EXPECT_TRUE(listener->resume());
        EXPECT_TRUE(log.waitForNotifications(1));
        EXPECT_EQ(log.startedPorts(), std::vector{port});
        return listener;
    }

    ManualClock clock;
    NotificationLog log;
    TcpServer echo{echoSession};
    std::uint16_t port = 0;
};

TEST_F(AdmissionOnAListener, AListedAddressIsServedAndAnUnlistedOneIsClosedWithoutAByte) {
    auto listener = start({"127.0.0.2", "10.0.0.0/8"});
    platform::Socket listed = connectFrom(kLoopback2, port);
    ASSERT_TRUE(listed.valid());
    EXPECT_TRUE(echoesThrough(listed, echo.port(), "allowed"));

    platform::Socket unlisted = connectFrom(kLoopback3, port);
    ASSERT_TRUE(unlisted.valid());
    EXPECT_TRUE(closesWithoutData(unlisted));

    // The refusal is counted before the socket closes, and the refused client never held a worker's record.
    const PortFigures figures = listener->gate()->activity().figures();
    EXPECT_EQ(figures.refusedAtAccept, 1u);
    EXPECT_EQ(figures.refused(), 1u);
    EXPECT_EQ(figures.sessionsServed, 1u);
    EXPECT_EQ(figures.clientsNow, 1u);
    const std::vector<ConnectionFigures> live = listener->gate()->activity().connections();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].client.ipv4(), kLoopback2);
    listener->stopListen();
}

TEST_F(AdmissionOnAListener, AnEmptyListServesEveryAddress) {
    auto listener = start({});
    for (const std::uint32_t source : {kLoopback1, kLoopback2, kLoopback3}) {
        platform::Socket client = connectFrom(source, port);
        EXPECT_TRUE(echoesThrough(client, echo.port(), "anyone")) << source;
    }
    listener->stopListen();
}

TEST_F(AdmissionOnAListener, FiveWrongPasswordsLockOutThatAddressOnlyUntilTheLockEnds) {
    auto listener = start({}, {HashCredential(u"carol"), HashCredential(u"opensesame")});
    const auto send = [&](std::uint32_t source, const std::string& password) {
        platform::Socket client = connectFrom(source, port);
        client.sendAll(concat({bytes({0x05, 0x01, 0x02}), userPass("carol", password)}));
        return client;
    };
    const auto attempt = [&](std::uint32_t source, const std::string& password) {
        platform::Socket client = send(source, password);
        return receiveUpTo(client, 4);
    };
    const Bytes accepted = bytes({0x05, 0x02, 0x01, 0x00});
    const Bytes refused = bytes({0x05, 0x02, 0x01, 0xFF});
    for (int guess = 0; guess < kGuessesBeforeLock; ++guess)
        ASSERT_EQ(attempt(kLoopback3, "guess" + std::to_string(guess)), refused);

    platform::Socket locked = send(kLoopback3, "opensesame");
    EXPECT_TRUE(closesWithoutData(locked)); // closed at accept, before a byte
    EXPECT_EQ(attempt(kLoopback1, "opensesame"), accepted);
    // The port's figures tell the locked-out client from the wrong passwords that caused the lock.
    PortFigures figures = listener->gate()->activity().figures();
    EXPECT_EQ(figures.refusedCredentials, static_cast<std::uint64_t>(kGuessesBeforeLock));
    EXPECT_EQ(figures.refusedAtAccept, 1u);

    clock.advance(kGuessLockTime);
    EXPECT_EQ(attempt(kLoopback3, "opensesame"), accepted);
    figures = listener->gate()->activity().figures();
    EXPECT_EQ(figures.refusedAtAccept, 1u);
    EXPECT_EQ(figures.refusedCredentials, static_cast<std::uint64_t>(kGuessesBeforeLock));
    listener->stopListen();
}

// Forty addresses of one IPv6 /64, each trying one password: the brake locks the /64 after the fifth
// failure, the right password included, and the next /64 is served.
TEST_F(AdmissionOnAListener, FortyAddressesOfOneIPv6Slash64AreLockedOutAfterTheFifthFailure) {
    if (std::getenv("ORVANEL_PRIVATE_NETWORK") == nullptr)
        GTEST_SKIP() << "needs a private network namespace with 2001:db8::/64 on its loopback interface "
                        "(run through private_network.sh with the right to call unshare -n)";
    const platform::IpAddress server = ipv6("2001:db8::1");
    auto listener =
        start({}, {HashCredential(u"carol"), HashCredential(u"opensesame")}, ListenOn::on(server));
    const auto attempt = [&](const std::string& source, const std::string& password) {
        const platform::Endpoint from(ipv6(source), 0);
        platform::Socket client = connectToEndpoint(platform::Endpoint(server, port), &from);
        client.sendAll(concat({bytes({0x05, 0x01, 0x02}), userPass("carol", password)}));
        return receiveUpTo(client, 4);
    };
    constexpr int kAddresses = 40;
    for (int host = 2; host < 2 + kAddresses; ++host) {
        char source[32];
        std::snprintf(source, sizeof source, "2001:db8::%x", host);
        const Bytes answer = attempt(source, "guess" + std::to_string(host));
        if (host < 2 + kGuessesBeforeLock)
            EXPECT_EQ(answer, bytes({0x05, 0x02, 0x01, 0xFF})) << source;
        else
            EXPECT_TRUE(answer.empty()) << source << ": closed at accept";
    }
    EXPECT_TRUE(attempt("2001:db8::2", "opensesame").empty());
    EXPECT_EQ(attempt("2001:db8:0:1::1", "opensesame"), bytes({0x05, 0x02, 0x01, 0x00}));
    EXPECT_EQ(listener->gate()->admission().checksStarted(),
              static_cast<std::uint64_t>(kGuessesBeforeLock + 1));
    const PortFigures figures = listener->gate()->activity().figures();
    EXPECT_EQ(figures.refusedCredentials, static_cast<std::uint64_t>(kGuessesBeforeLock));
    EXPECT_EQ(figures.refusedAtAccept, static_cast<std::uint64_t>(kAddresses - kGuessesBeforeLock + 1));
    listener->stopListen();
}

// A protected port on a listener, with SOCKS5 messages for it.
class BrakeOnAListener : public AdmissionOnAListener {
protected:
    void SetUp() override { listener = start({}, {HashCredential(u"carol"), HashCredential(u"opensesame")}); }
    void TearDown() override { listener->stopListen(); }

    static Bytes greeting() { return bytes({0x05, 0x01, 0x02}); }
    static Bytes login(const std::string& password) { return userPass("carol", password); }
    // The whole handshake in one send: the method reply and the check's answer.
    Bytes attempt(std::uint32_t source, const std::string& password) {
        platform::Socket client = connectFrom(source, port);
        client.sendAll(concat({greeting(), login(password)}));
        return receiveUpTo(client, 4);
    }
    ClientAdmission& admission() { return listener->gate()->admission(); }
    PortFigures figures() { return listener->gate()->activity().figures(); }

    const Bytes accepted = bytes({0x05, 0x02, 0x01, 0x00});
    const Bytes refused = bytes({0x05, 0x02, 0x01, 0xFF});
    std::shared_ptr<TSocks5> listener;
};

// Every local program reaches the port from 127.0.0.1: one with a stale password must not lock out the
// others. Another loopback address stands for another machine and is braked.
TEST_F(BrakeOnAListener, AProgramOnThisMachineIsNeverLockedOut) {
    for (int guess = 0; guess < 2 * kGuessesBeforeLock; ++guess)
        ASSERT_EQ(attempt(kLoopback1, "stale"), refused) << guess;
    EXPECT_EQ(attempt(kLoopback1, "opensesame"), accepted);
    EXPECT_EQ(figures().refusedAtAccept, 0u);

    for (int guess = 0; guess < kGuessesBeforeLock; ++guess)
        ASSERT_EQ(attempt(kLoopback2, "stale"), refused) << guess;
    platform::Socket locked = connectFrom(kLoopback2, port);
    EXPECT_TRUE(closesWithoutData(locked));
    EXPECT_EQ(attempt(kLoopback1, "opensesame"), accepted);
}

TEST_F(AdmissionOnAListener, TheAllowedClientListStillAppliesToThisMachine) {
    auto listener = start({"127.0.0.2"});
    platform::Socket local = connectFrom(kLoopback1, port);
    ASSERT_TRUE(local.valid());
    EXPECT_TRUE(closesWithoutData(local));
    EXPECT_EQ(listener->gate()->activity().figures().refusedAtAccept, 1u);
    listener->stopListen();
}

// Connections greeted before the lock are braked at their check too, without hashing.
TEST_F(BrakeOnAListener, ConnectionsOpenedBeforeTheLockAreRefusedOnceItHolds) {
    std::vector<platform::Socket> clients;
    for (int client = 0; client < kGuessesBeforeLock + 2; ++client) {
        clients.push_back(connectFrom(kLoopback3, port));
        clients.back().sendAll(greeting());
        ASSERT_EQ(receiveUpTo(clients.back(), 2), bytes({0x05, 0x02})) << client;
    }
    for (int guess = 0; guess < kGuessesBeforeLock; ++guess) {
        clients[guess].sendAll(login("guess" + std::to_string(guess)));
        ASSERT_EQ(receiveUpTo(clients[guess], 2), bytes({0x01, 0xFF})) << guess;
    }
    clients[kGuessesBeforeLock].sendAll(login("opensesame"));
    EXPECT_EQ(receiveUpTo(clients[kGuessesBeforeLock], 2), bytes({0x01, 0xFF}));
    EXPECT_EQ(admission().checksStarted(), static_cast<std::uint64_t>(kGuessesBeforeLock));
    EXPECT_EQ(figures().refusedCredentials, static_cast<std::uint64_t>(kGuessesBeforeLock + 1));

    clock.advance(kGuessLockTime);
    clients[kGuessesBeforeLock + 1].sendAll(login("opensesame"));
    EXPECT_EQ(receiveUpTo(clients[kGuessesBeforeLock + 1], 2), bytes({0x01, 0x00}));
}

// Many attempts sent at once from a fresh address: no more checks run than the failures that lock it.
TEST_F(BrakeOnAListener, ABurstOfAttemptsCannotOvershootTheLock) {
    constexpr int kBurst = 40;
    std::vector<platform::Socket> clients;
    for (int client = 0; client < kBurst; ++client) {
        clients.push_back(connectFrom(kLoopback2, port));
        clients.back().sendAll(concat({greeting(), login("guess" + std::to_string(client))}));
    }
    for (int client = 0; client < kBurst; ++client) {
        // Refused at its check or, once the lock holds, closed at accept.
        const Bytes answer = receiveUpTo(clients[client], 4);
        EXPECT_TRUE(answer == refused || answer.empty()) << client;
    }
    ASSERT_TRUE(waitUntil([&] { return figures().refused() == kBurst; }));
    EXPECT_EQ(admission().checksStarted(), static_cast<std::uint64_t>(kGuessesBeforeLock));
    EXPECT_TRUE(admission().lockedOut(kLoopback2));
}

} // namespace
