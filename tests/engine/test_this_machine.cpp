// A client on another machine never reaches this machine itself by default: not its loopback, not its
// other addresses (as its interfaces hold them now), not their NAT64 and 6to4 forms, not the ports of this
// program by way of one of them, and not by a PROXY header that makes it look local. On real sockets in a
// private network namespace (private_network.sh) where 198.51.100.7 and 2001:db8::1 are this machine's; a
// client bound to 127.0.0.2 is "elsewhere". Rows that need those addresses skip outside it.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "digest/MD5Api.h"
#include "engine/activity/PortActivity.h"
#include "engine/policy/DestinationRules.h"
#include "platform/LocalAddresses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>

using namespace loopback;

namespace {

constexpr std::uint32_t kElsewhere = 0x7F000002; // 127.0.0.2
const char* const kOwnIPv4 = "198.51.100.7";
const char* const kOwnIPv6 = "2001:db8::1";

const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});
const Bytes kMethodNone = bytes({0x05, 0x00});

platform::IpAddress address(const char* text) {
    return *platform::IpAddress::parse(text);
}

bool inPrivateNetwork() {
    return std::getenv("ORVANEL_PRIVATE_NETWORK") != nullptr;
}

Bytes connectTo(const char* host, std::uint16_t port) {
    const platform::IpAddress to = address(host);
    if (to.isIPv6())
        return connectIPv6(port, platform::Endpoint(to, 0));
    const std::uint32_t v4 = to.ipv4();
    return connectIPv4(port, {static_cast<std::uint8_t>(v4 >> 24), static_cast<std::uint8_t>(v4 >> 16),
                              static_cast<std::uint8_t>(v4 >> 8), static_cast<std::uint8_t>(v4)});
}

// A port's whole count of clients, whatever became of them.
std::uint64_t clientsSeen(const TSocks5& listener) {
    const PortFigures f = listener.gate()->activity().figures();
    return f.clientsNow + f.sessionsServed + f.refused() + f.unfinished + f.healthChecks;
}

// Destination servers: loopback, and this machine's other addresses where the namespace gives them.
struct Servers {
    TcpServer loopback{echoSession};
    std::optional<TcpServer> ownIPv4;
    std::optional<TcpServer> ownIPv6;
};

enum class Server { Loopback, OwnIPv4, OwnIPv6 };

struct ElsewhereCase {
    const char* what;
    // The served port's destination rules.
    std::vector<std::string> rules;
    // A balancer on this machine passes the client on with this PROXY header; empty: the client connects
    // from elsewhere itself.
    const char* header;
    // The CONNECT request's address and whether it goes to the second port of this program (else to the
    // server); through that port, a second CONNECT goes on to the server.
    const char* target;
    bool throughSecondPort;
    Server server;
    bool needsPrivateNetwork;
};

void PrintTo(const ElsewhereCase& c, std::ostream* out) {
    *out << c.what;
}

class FromElsewhere : public testing::TestWithParam<ElsewhereCase> {
protected:
    void TearDown() override {
        for (const auto& listener : {served, second})
            if (listener)
                listener->stopListen();
    }

    const TcpServer& server(Server which) const {
        switch (which) {
        case Server::OwnIPv4:
            return *servers.ownIPv4;
        case Server::OwnIPv6:
            return *servers.ownIPv6;
        case Server::Loopback:
            break;
        }
        return servers.loopback;
    }

    // The reply's first two bytes to the last CONNECT the client got to send.
    Bytes attempt(const ElsewhereCase& c) {
        platform::Socket client =
            *c.header ? loopback::connectTo(servedPort) : connectFrom(kElsewhere, servedPort);
        if (*c.header && !client.sendAll(bytes(c.header)))
            return {};
        const std::uint16_t port = c.throughSecondPort ? secondPort : server(c.server).port();
        if (!client.sendAll(concat({kOpenGreeting, connectTo(c.target, port)})) ||
            receiveUpTo(client, 2) != kMethodNone)
            return {};
        Bytes reply = receiveUpTo(client, 10);
        if (!c.throughSecondPort || reply.size() != 10 || reply[1] != 0x00)
            return Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), 2));
        // Through the tunnel, as a program on this machine would be.
        if (!client.sendAll(concat({kOpenGreeting, connectIPv4(server(c.server).port())})) ||
            receiveUpTo(client, 2) != kMethodNone)
            return {};
        return receiveUpTo(client, 2);
    }

    Servers servers;
    NotificationLog servedLog;
    NotificationLog secondLog;
    std::uint16_t servedPort = 0;
    std::uint16_t secondPort = 0;
    std::shared_ptr<TSocks5> served;
    std::shared_ptr<TSocks5> second;
};

TEST_P(FromElsewhere, IsRefusedByTheDefaultAndNothingIsDialled) {
    const ElsewhereCase& c = GetParam();
    if (c.needsPrivateNetwork && !inPrivateNetwork())
        GTEST_SKIP() << "needs a private network namespace with " << kOwnIPv4 << " and " << kOwnIPv6
                     << " on its loopback interface (private_network.sh, with the right to call unshare -n)";
    if (inPrivateNetwork()) {
        servers.ownIPv4.emplace(echoSession, platform::Endpoint(address(kOwnIPv4), 0));
        servers.ownIPv6.emplace(echoSession, platform::Endpoint(address(kOwnIPv6), 0));
    }
    std::vector<std::string> texts = c.rules;
    served = startListening(servedPort, servedLog, {}, [&](TSocks5& listener) {
        std::string error;
        const auto rules = parseDestinationRules(texts, &error);
        ASSERT_TRUE(rules) << error;
        changePolicy(listener, [&](PortPolicy& policy) {
            policy.ipv6 = true;
            policy.destinations = *rules;
            if (*c.header)
                policy.balancer.mode = ProxyProtocolMode::Any;
        });
    });
    second = startListening(secondPort, secondLog);

    EXPECT_EQ(attempt(c), bytes({0x05, 0x02}));
    EXPECT_TRUE(waitUntil([&] { return served->gate()->activity().figures().refusedRule == 1; }));
    EXPECT_EQ(served->gate()->activity().figures().refusedByRule,
              (std::map<std::string, std::uint64_t>{{"default", 1}}));
    EXPECT_TRUE(server(c.server).peerEndpoints().empty());
    EXPECT_EQ(clientsSeen(*second), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromElsewhere,
    testing::Values(
        ElsewhereCase{"OwnLanAddress", {}, "", kOwnIPv4, false, Server::OwnIPv4, true},
        ElsewhereCase{"OwnIPv6Address", {}, "", kOwnIPv6, false, Server::OwnIPv6, true},
        ElsewhereCase{"Nat64FormOfLoopback", {}, "", "64:ff9b::127.0.0.1", false, Server::Loopback, false},
        ElsewhereCase{
            "Nat64FormOfTheLanAddress", {}, "", "64:ff9b::198.51.100.7", false, Server::OwnIPv4, true},
        ElsewhereCase{"SixToFourFormOfLoopback", {}, "", "2002:7f00:1::1", false, Server::Loopback, false},
        ElsewhereCase{
            "SixToFourFormOfTheLanAddress", {}, "", "2002:c633:6407::1", false, Server::OwnIPv4, true},
        // The rule opens this machine's address on purpose, but never a way into the program's own ports.
        ElsewhereCase{"ChainThroughTheOwnLanAddress",
                      {"allow 198.51.100.7"},
                      "",
                      kOwnIPv4,
                      true,
                      Server::Loopback,
                      true},
        ElsewhereCase{
            "ChainThroughLoopback", {"allow 127.0.0.1"}, "", "127.0.0.1", true, Server::Loopback, false},
        ElsewhereCase{"ChainThroughTheUnspecifiedAddress",
                      {"allow 0.0.0.0"},
                      "",
                      "0.0.0.0",
                      true,
                      Server::Loopback,
                      false},
        ElsewhereCase{"HeaderSourceEqualsDestination",
                      {},
                      "PROXY TCP4 203.0.113.9 203.0.113.9 40000 1080\r\n",
                      "127.0.0.1",
                      false,
                      Server::Loopback,
                      false},
        ElsewhereCase{"HeaderNamesThisMachine",
                      {},
                      "PROXY TCP4 127.0.0.1 127.0.0.1 40000 1080\r\n",
                      "127.0.0.1",
                      false,
                      Server::Loopback,
                      false}),
    [](const testing::TestParamInfo<ElsewhereCase>& info) { return info.param.what; });

// What the default keeps from other machines stays open to programs on this machine, and to other machines
// once an address rule names it; the program's own ports stay closed to everyone.
TEST(OwnAddress, IsServedToThisMachineAndWhereARuleOpensIt) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "needs a private network namespace with " << kOwnIPv4 << " (private_network.sh)";
    TcpServer destination(echoSession, platform::Endpoint(address(kOwnIPv4), 0));
    const auto reply = [&](platform::Socket client, std::uint16_t to) {
        if (!client.sendAll(concat({kOpenGreeting, connectTo(kOwnIPv4, to)})) ||
            receiveUpTo(client, 2) != kMethodNone)
            return Bytes();
        return receiveUpTo(client, 2);
    };
    for (const bool ruled : {false, true}) {
        NotificationLog log;
        std::uint16_t port = 0;
        auto listener = startListening(port, log, {}, [&](TSocks5& l) {
            if (ruled)
                changePolicy(l, [](PortPolicy& policy) {
                    policy.destinations = *parseDestinationRules({"allow 198.51.100.7"});
                });
        });
        EXPECT_EQ(reply(loopback::connectTo(port), destination.port()), bytes({0x05, 0x00})) << ruled;
        EXPECT_EQ(reply(connectFrom(kElsewhere, port), destination.port()),
                  bytes({0x05, ruled ? 0x00 : 0x02}))
            << ruled;
        EXPECT_EQ(reply(loopback::connectTo(port), port), bytes({0x05, 0x02})) << ruled;
        listener->stopListen();
    }
    EXPECT_TRUE(waitUntil([&] { return destination.peerEndpoints().size() == 3; }));
}

// Thirty wrong passwords sent through one port into a protected second port: none is ever checked, where
// a chain would have spared them the brake (five lock a client that connects itself).
TEST(ThroughTheChain, NoGuessReachesTheSecondPortsPasswordCheck) {
    TcpServer destination(echoSession);
    NotificationLog firstLog;
    NotificationLog secondLog;
    std::uint16_t firstPort = 0;
    std::uint16_t secondPort = 0;
    auto first = startListening(firstPort, firstLog, {}, [](TSocks5& listener) {
        changePolicy(listener, [](PortPolicy& policy) {
            policy.destinations = *parseDestinationRules({"allow 127.0.0.1"});
        });
    });
    auto second =
        startListening(secondPort, secondLog, {HashCredential(u"carol"), HashCredential(u"opensesame")});
    constexpr int kGuesses = 30;
    int refusedByTheFirstPort = 0;
    for (int guess = 0; guess < kGuesses; ++guess) {
        platform::Socket client = connectFrom(kElsewhere, firstPort);
        ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(secondPort)})));
        ASSERT_EQ(receiveUpTo(client, 2), kMethodNone);
        const Bytes reply = receiveUpTo(client, 10);
        ASSERT_EQ(reply.size(), 10u);
        if (reply[1] == 0x02) {
            ++refusedByTheFirstPort;
            continue;
        }
        ASSERT_TRUE(client.sendAll(
            concat({bytes({0x05, 0x01, 0x02}), userPass("carol", "guess" + std::to_string(guess))})));
        receiveUpTo(client, 4);
    }
    EXPECT_EQ(refusedByTheFirstPort, kGuesses);
    EXPECT_EQ(second->gate()->admission().checksStarted(), 0u);
    EXPECT_EQ(clientsSeen(*second), 0u);
    EXPECT_TRUE(destination.peerEndpoints().empty());
    first->stopListen();
    second->stopListen();
}

// An address an interface takes up is refused to other machines within about a second, and freed again
// once the interface lets it go.
TEST(OwnAddresses, FollowTheInterfacesAsTheyChange) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "needs a private network namespace of its own (private_network.sh)";
    const platform::IpAddress added = address("198.51.100.99");
    ClientPlace elsewhere(false);
    const auto refused = [&] {
        return DestinationRules::none().refuses("", added, 80, false, elsewhere) ==
               std::optional<std::string_view>("default");
    };
    ASSERT_FALSE(refused());
    ASSERT_EQ(runCommand("ip addr add 198.51.100.99/32 dev lo").exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return platform::isOwnAddress(added); }, std::chrono::seconds(3)));
    EXPECT_TRUE(refused());
    ASSERT_EQ(runCommand("ip addr del 198.51.100.99/32 dev lo").exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return !platform::isOwnAddress(added); }, std::chrono::seconds(3)));
    EXPECT_FALSE(refused());
}

} // namespace
