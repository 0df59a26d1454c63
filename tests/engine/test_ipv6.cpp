// Where a port listens and IPv6 destinations, on real sockets at 127.0.0.x and ::1.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "engine/policy/ClientAdmission.h"
#include "engine/runtime/ListenFailure.h"
#include "engine/runtime/ListenOn.h"
#include "platform/ConnectRace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <poll.h>

#include <cstring>

using namespace loopback;

namespace {

constexpr std::uint32_t kLoopback1 = 0x7F000001;
constexpr std::uint32_t kLoopback2 = 0x7F000002;
constexpr std::uint32_t kLoopback3 = 0x7F000003;

const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});
const Bytes kMethodNone = bytes({0x05, 0x00});
const Bytes kGeneralFailure = concat({bytes({0x05, 0x01, 0x00, 0x01}), Bytes(6, 0)});

ListenOn listenOn(const char* text) {
    return *ListenOn::parse(text);
}

struct PortSetup {
    ListenOn where;
    bool ipv6 = false;
    std::vector<std::string> allowed;
};

class PortSettings : public testing::Test {
protected:
    void SetUp() override {
        if (!hasIPv6Loopback())
            GTEST_SKIP() << "this machine has no ::1 on its loopback interface";
    }

    // A listener on a free port with these settings, started; null (and a test failure) when it failed.
    std::shared_ptr<TSocks5> start(const PortSetup& setup) {
        port = reservedPort();
        auto listener = TSocks5::Create(loopback::testEngine());
        listener->setPort(port);
        listener->setListenOn(setup.where);
        changePolicy(*listener, [&](PortPolicy& policy) {
            policy.ipv6 = setup.ipv6;
            policy.allowedClients = AllowedClients::fromTexts(setup.allowed);
        });
        // Clients reach the port from 127.0.0.2 too, and a port bound to 127.0.0.2 sees 127.0.0.1 as its
        // clients' address: either stands for another machine, which loopback is opened to here.
        openLoopbackDestinations(*listener);
        listener->setNotifier(log.notifier());
        listener->setOnStarted(log.recorder(true));
        listener->setOnFailed(log.recorder(false));
        listener->resume();
        EXPECT_TRUE(log.waitForNotifications(++notifications));
        EXPECT_EQ(log.failedPorts(), std::vector<std::uint16_t>{})
            << describeListenFailure(port, listener->listenError());
        listeners.push_back(listener);
        return listener;
    }

    // A full session through the port reached at `proxy` to the IPv4 echo server.
    bool servedAt(const platform::Endpoint& proxy, const platform::Endpoint* from = nullptr) {
        platform::Socket client = connectToEndpoint(proxy, from);
        return client.valid() && echoesThrough(client, echo.port(), "through " + proxy.text());
    }

    // Sends a CONNECT request on an open port and returns the reply (up to 22 bytes, after the method).
    Bytes replyTo(const Bytes& request) {
        platform::Socket client = connectTo(port);
        if (!client.valid() || !client.sendAll(concat({kOpenGreeting, request})) ||
            receiveUpTo(client, 2) != kMethodNone)
            return {};
        Bytes reply = receiveUpTo(client, 4);
        if (reply.size() == 4)
            reply = concat({reply, receiveUpTo(client, reply[3] == 0x04 ? 18 : 6)});
        last = std::move(client);
        return reply;
    }

    void TearDown() override {
        for (const auto& listener : listeners)
            listener->stopListen();
    }

    TcpServer echo{echoSession};
    NotificationLog log;
    std::size_t notifications = 0;
    std::uint16_t port = 0;
    std::vector<std::shared_ptr<TSocks5>> listeners;
    platform::Socket last;
};

struct Reach {
    const char* name;
    const char* listen;
    bool ipv6;
    bool at127_0_0_1;
    bool at127_0_0_2;
    bool atIPv6Loopback;
};

class ListenChoice : public PortSettings, public testing::WithParamInterface<Reach> {};

// Each choice is reachable where it says and nowhere else; a port on two sockets serves on both and a stop
// closes both.
TEST_P(ListenChoice, IsReachableExactlyWhereItSays) {
    const Reach& reach = GetParam();
    auto listener = start({listenOn(reach.listen), reach.ipv6, {}});
    EXPECT_EQ(servedAt(loopbackEndpoint(kLoopback1, port)), reach.at127_0_0_1);
    EXPECT_EQ(servedAt(loopbackEndpoint(kLoopback2, port)), reach.at127_0_0_2);
    EXPECT_EQ(servedAt(ipv6LoopbackEndpoint(port)), reach.atIPv6Loopback);
    EXPECT_EQ(listener->gate()->activity().figures().sessionsServed,
              std::uint64_t{reach.at127_0_0_1} + reach.at127_0_0_2 + reach.atIPv6Loopback);

    listener->stopListen();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_FALSE(connectToEndpoint(loopbackEndpoint(kLoopback1, port)).valid());
    EXPECT_FALSE(connectToEndpoint(ipv6LoopbackEndpoint(port)).valid());
}

INSTANTIATE_TEST_SUITE_P(Choices, ListenChoice,
                         testing::Values(Reach{"AllIPv4", "all", true, true, true, false},
                                         Reach{"ThisMachine", "local", false, true, false, false},
                                         Reach{"ThisMachineWithIPv6", "local", true, true, false, true},
                                         Reach{"OneIPv4Address", "127.0.0.2", false, false, true, false},
                                         Reach{"OneIPv6Address", "::1", false, false, false, true},
                                         Reach{"AllIPv4AndIPv6", "dual", false, true, true, true}),
                         [](const testing::TestParamInfo<Reach>& info) { return info.param.name; });

TEST_F(PortSettings, AnAddressNotOnThisMachineFailsThePortInWords) {
    for (const char* gone : {"192.0.2.7", "2001:db8::7"}) {
        auto listener = TSocks5::Create(loopback::testEngine());
        const std::uint16_t failing = reservedPort();
        listener->setPort(failing);
        listener->setListenOn(listenOn(gone));
        listener->setNotifier(log.notifier());
        listener->setOnFailed(log.recorder(false));
        listener->resume();
        ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
        EXPECT_EQ(listener->listenError(), EADDRNOTAVAIL);
        EXPECT_EQ(describeListenFailure(failing, listener->listenError(), listener->listenOn()),
                  "Port " + std::to_string(failing) + " could not listen on " + gone +
                      ": that address is not on this machine");
    }
}

// When the IPv6 half of a two-socket port is taken, the port fails and its IPv4 half is let go again.
TEST_F(PortSettings, ADualPortWhoseIPv6HalfIsTakenFailsAndFreesItsIPv4Half) {
    // A reserved port, taken on ::1 only.
    const std::uint16_t taken = reservedPort();
    platform::Socket occupant = platform::Socket::createTcp(AF_INET6);
    occupant.setIPv6Only(true);
    ASSERT_TRUE(occupant.bind(ipv6LoopbackEndpoint(taken)) && occupant.listen(1));
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(taken);
    listener->setListenOn(listenOn("dual"));
    listener->resume();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    EXPECT_EQ(listener->listenError(), EADDRINUSE);
    platform::Socket again = platform::Socket::createTcp();
    again.setReuseAddress();
    EXPECT_TRUE(again.bind(loopbackEndpoint(INADDR_ANY, taken)));
}

TEST_F(PortSettings, AnIPv6DestinationIsConnectedAndTheReplyNamesTheOutboundIPv6Address) {
    TcpServer echo6(echoSession, ipv6LoopbackEndpoint(0));
    start({listenOn("all"), true, {}});
    const Bytes reply = replyTo(connectIPv6(echo6.port(), ipv6LoopbackEndpoint(0)));
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), bytes({0x05, 0x00, 0x00, 0x04}));
    ASSERT_TRUE(waitUntil([&] { return echo6.peerEndpoints().size() == 1; }));
    const platform::Endpoint outbound = echo6.peerEndpoints().front();
    Bytes expected(18);
    std::memcpy(expected.data(), &outbound.asIPv6().sin6_addr, 16);
    std::memcpy(expected.data() + 16, &outbound.asIPv6().sin6_port, 2);
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), expected);
    ASSERT_TRUE(last.sendAll(bytes("over IPv6")));
    EXPECT_EQ(receiveUpTo(last, 9), bytes("over IPv6"));

    const auto live = listeners.front()->gate()->activity().connections();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].destinationHost, "::1");
    last.close();
}

// A port without the setting answers exactly as it always has: REP 1 after the four header bytes, whatever
// follows them; an IPv6 literal in a name does not resolve either.
TEST_F(PortSettings, WithoutTheSettingIPv6RequestsGetTheGeneralFailureAsBefore) {
    TcpServer echo6(echoSession, ipv6LoopbackEndpoint(0));
    start({listenOn("all"), false, {}});
    EXPECT_EQ(replyTo(connectIPv6(echo6.port(), ipv6LoopbackEndpoint(0))), kGeneralFailure);
    EXPECT_TRUE(closesWithoutData(last));
    EXPECT_EQ(replyTo(connectHost("::1", echo6.port())), kGeneralFailure);
    const Bytes served = replyTo(connectHost("127.0.0.1", echo.port()));
    ASSERT_GE(served.size(), 2u);
    EXPECT_EQ(served[1], 0x00);
    EXPECT_TRUE(echo6.peerEndpoints().empty());
}

struct Literal {
    const char* name;
    const char* host;
    bool ipv6Server;
    std::uint8_t replyType;
};

class AddressInAName : public PortSettings, public testing::WithParamInterface<Literal> {};

TEST_P(AddressInAName, IsConnectedWithoutALookup) {
    TcpServer echo6(echoSession, ipv6LoopbackEndpoint(0));
    start({listenOn("all"), true, {}});
    const std::uint16_t target = GetParam().ipv6Server ? echo6.port() : echo.port();
    const Bytes reply = replyTo(connectHost(GetParam().host, target));
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_EQ(reply[3], GetParam().replyType);
    ASSERT_TRUE(last.sendAll(bytes("literal")));
    EXPECT_EQ(receiveUpTo(last, 7), bytes("literal"));
    last.close();
}

INSTANTIATE_TEST_SUITE_P(Literals, AddressInAName,
                         testing::Values(Literal{"IPv6", "::1", true, 0x04},
                                         Literal{"IPv6InBrackets", "[::1]", true, 0x04},
                                         Literal{"IPv6Expanded", "0:0:0:0:0:0:0:1", true, 0x04},
                                         Literal{"IPv4", "127.0.0.1", false, 0x01}),
                         [](const testing::TestParamInfo<Literal>& info) { return info.param.name; });

TEST_F(PortSettings, AnUnreachableIPv6DestinationIsAnsweredAsAnIPv4OneIs) {
    std::uint16_t closed = 0;
    {
        TcpServer gone(echoSession, ipv6LoopbackEndpoint(0));
        closed = gone.port();
    }
    start({listenOn("all"), true, {}});
    EXPECT_EQ(replyTo(connectIPv6(closed, ipv6LoopbackEndpoint(0))), kGeneralFailure);
    EXPECT_EQ(replyTo(connectHost("::1", closed)), kGeneralFailure);
    EXPECT_TRUE(
        waitUntil([&] { return listeners.front()->gate()->activity().figures().refusedConnect == 2; }));
}

// IPv6 networks in the allowed list admit IPv6 clients only on a port with IPv6 on; the figures name the
// client in brackets.
TEST_F(PortSettings, AnIPv6AllowedNetworkAdmitsItsClientsOnlyWithIPv6On) {
    auto withIPv6 = start({listenOn("dual"), true, {"::1", "127.0.0.2"}});
    const std::uint16_t withPort = port;
    EXPECT_TRUE(servedAt(ipv6LoopbackEndpoint(withPort)));
    const platform::Endpoint fromLoopback2 = loopbackEndpoint(kLoopback2, 0);
    EXPECT_TRUE(servedAt(loopbackEndpoint(kLoopback1, withPort), &fromLoopback2));
    EXPECT_FALSE(servedAt(loopbackEndpoint(kLoopback1, withPort)));

    platform::Socket held = connectToEndpoint(ipv6LoopbackEndpoint(withPort));
    ASSERT_TRUE(held.sendAll(kOpenGreeting));
    ASSERT_EQ(receiveUpTo(held, 2), kMethodNone);
    // The earlier clients' records may still be on their way out: the held one is found by its name.
    const std::string heldName = "[::1]:" + std::to_string(held.localEndpoint()->port());
    EXPECT_TRUE(waitUntil([&] {
        const auto live = withIPv6->gate()->activity().connections();
        return std::any_of(live.begin(), live.end(),
                           [&](const ConnectionFigures& c) { return c.client.text() == heldName; });
    }));

    auto withoutIPv6 = start({listenOn("dual"), false, {"::1", "127.0.0.2"}});
    EXPECT_FALSE(servedAt(ipv6LoopbackEndpoint(port)));
    EXPECT_TRUE(servedAt(loopbackEndpoint(kLoopback1, port), &fromLoopback2));
    // At least: a stray client of another test may meet this port too.
    EXPECT_GE(withoutIPv6->gate()->activity().figures().refusedAtAccept, 1u);
    // Without any list, IPv6 clients of a port listening on IPv6 are served as every client is.
    start({listenOn("dual"), false, {}});
    EXPECT_TRUE(servedAt(ipv6LoopbackEndpoint(port)));
}

// One machine may use any address of its /64: the lock covers the /64, and no other network.
TEST(ClientAdmissionIPv6, TheBrakeLocksOutTheGuessersSlash64AndNoOtherNetwork) {
    ClientAdmission admission;
    const platform::IpAddress guesser = *platform::IpAddress::parse("2001:db8::5");
    const platform::IpAddress sameSlash64 = *platform::IpAddress::parse("2001:db8::6");
    const platform::IpAddress neighbour = *platform::IpAddress::parse("2001:db8:0:1::5");
    for (int i = 0; i < kGuessesBeforeLock; ++i)
        admission.credentialsFailed(guesser);
    EXPECT_TRUE(admission.lockedOut(guesser));
    EXPECT_TRUE(admission.lockedOut(sameSlash64));
    EXPECT_FALSE(admission.lockedOut(neighbour));
    EXPECT_FALSE(admission.lockedOut(kLoopback3));
    EXPECT_EQ(admission.trackedAddresses(), 1u);
}

TEST(ListenOnText, ReadsItsOwnTextBackAndRefusesAnythingElse) {
    for (const char* text : {"all", "local", "dual", "192.168.1.10", "::1", "2001:db8::1"})
        EXPECT_EQ(ListenOn::parse(text)->text(), text);
    EXPECT_EQ(ListenOn::parse("0:0::1")->text(), "::1");
    std::string error;
    for (const char* bad : {"", "ALL", "localhost", "1.2.3", "[::1]", "::1%lo", "10.0.0.1 "}) {
        EXPECT_FALSE(ListenOn::parse(bad, &error)) << bad;
        EXPECT_EQ(error,
                  "\"" + std::string(bad) +
                      "\" is not a place to listen on: expected all, local, dual or an address of this "
                      "machine such as 192.168.1.10");
    }
}

// The first address never answers (its listener's queue is full, so the system drops the SYNs); the second
// is tried after the stagger and wins long before the first attempt's own time-out.
TEST(ConnectRace, TheSecondAddressWinsWhileTheFirstNeverAnswers) {
    platform::Socket full = platform::Socket::createTcp();
    ASSERT_TRUE(full.bind(loopbackEndpoint(0x7F000005, 0)) && full.listen(0));
    const std::uint16_t fullPort = full.localEndpoint()->port();
    platform::Socket filler = connectToEndpoint(loopbackEndpoint(0x7F000005, fullPort));
    ASSERT_TRUE(filler.valid());
    // A second client makes sure the queue is full: its connect goes unanswered.
    platform::Socket probe = platform::Socket::createTcp();
    probe.setNonBlocking(true);
    probe.startConnect(loopbackEndpoint(0x7F000005, fullPort));
    ASSERT_EQ(platform::pollOne(probe.fd(), POLLOUT, 300), 0) << "the full queue answered";

    TcpServer echo(echoSession);
    const std::vector<platform::Endpoint> candidates{loopbackEndpoint(0x7F000005, fullPort),
                                                     loopbackEndpoint(kLoopback1, echo.port())};
    const auto began = std::chrono::steady_clock::now();
    platform::Socket won = platform::connectFirst(candidates);
    ASSERT_TRUE(won.valid()) << std::strerror(errno);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_EQ(won.localEndpoint()->ipv4(), kLoopback1);
    ASSERT_TRUE(won.sendAll(bytes("raced")));
    EXPECT_EQ(receiveUpTo(won, 5), bytes("raced"));
}

TEST(ConnectRace, ARefusedAddressGivesWayAtOnceAndAllRefusedFails) {
    const std::uint16_t closed = reservedPort();
    TcpServer echo(echoSession);
    const auto began = std::chrono::steady_clock::now();
    const std::vector<platform::Endpoint> refusedFirst{loopbackEndpoint(kLoopback1, closed),
                                                       loopbackEndpoint(kLoopback1, echo.port())};
    EXPECT_TRUE(platform::connectFirst(refusedFirst, std::chrono::hours(1)).valid());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));

    const std::vector<platform::Endpoint> allRefused{loopbackEndpoint(kLoopback1, closed),
                                                     loopbackEndpoint(kLoopback2, closed)};
    errno = 0;
    EXPECT_FALSE(platform::connectFirst(allRefused).valid());
    EXPECT_EQ(errno, ECONNREFUSED);
}

} // namespace
