// Host names on a port with IPv6 destinations: resolved in both families and tried in the resolver's order.
// The names live in a private hosts file (private_hosts.sh), never with a name server.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "platform/NameResolver.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

using namespace loopback;

namespace {

const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});
const Bytes kMethodNone = bytes({0x05, 0x00});

class Names : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ORVANEL_PRIVATE_HOSTS") == nullptr)
            GTEST_SKIP()
                << "needs a private mount namespace for its hosts file (run through private_hosts.sh "
                   "with the right to call unshare -m)";
        if (!hasIPv6Loopback())
            GTEST_SKIP() << "this machine has no ::1 on its loopback interface";
        ASSERT_EQ(platform::resolveAll("v6only.orvanel.test"),
                  std::vector{*platform::IpAddress::parse("::1")});
    }

    std::uint16_t start(bool ipv6, bool udp = false) {
        const std::uint16_t port = reservedPort();
        listeners.push_back(launchListener(port, log, {}, [ipv6, udp](TSocks5& l) {
            changePolicy(l, [&](PortPolicy& policy) {
                policy.ipv6 = ipv6;
                policy.udpAssociate = udp;
            });
        }));
        EXPECT_TRUE(log.waitForNotifications(listeners.size()));
        return port;
    }

    // The reply to a CONNECT for `host`, head and address; the client stays in `client`.
    Bytes replyTo(std::uint16_t port, const std::string& host, std::uint16_t target) {
        client = connectTo(port);
        if (!client.sendAll(concat({kOpenGreeting, connectHost(host, target)})) ||
            receiveUpTo(client, 2) != kMethodNone)
            return {};
        Bytes reply = receiveUpTo(client, 4);
        if (reply.size() == 4)
            reply = concat({reply, receiveUpTo(client, reply[3] == 0x04 ? 18 : 6)});
        return reply;
    }

    void TearDown() override {
        client.close();
        for (const auto& listener : listeners)
            listener->stopListen();
    }

    NotificationLog log;
    std::vector<std::shared_ptr<TSocks5>> listeners;
    platform::Socket client;
};

TEST_F(Names, ANameWithOnlyAnIPv6AddressIsReachedWhereIPv6IsServed) {
    TcpServer echo6(echoSession, ipv6LoopbackEndpoint(0));
    const Bytes served = replyTo(start(true), "v6only.orvanel.test", echo6.port());
    ASSERT_EQ(served.size(), 22u);
    EXPECT_EQ(Bytes(served.begin(), served.begin() + 4), bytes({0x05, 0x00, 0x00, 0x04}));
    ASSERT_TRUE(client.sendAll(bytes("named")));
    EXPECT_EQ(receiveUpTo(client, 5), bytes("named"));
    client.close();

    // Without the setting the name is looked up for IPv4 only, as always (the hosts file gives 127.0.0.1 for
    // ::1 then), and nothing listens there.
    const Bytes refused = replyTo(start(false), "v6only.orvanel.test", echo6.port());
    ASSERT_EQ(refused.size(), 10u);
    EXPECT_EQ(Bytes(refused.begin(), refused.begin() + 4), bytes({0x05, 0x01, 0x00, 0x01}));
    EXPECT_EQ(echo6.peerEndpoints().size(), 1u);
}

// The resolver puts ::1 first; nothing answers there (a listener whose queue is full drops the SYNs), so
// the session goes through 127.0.0.1 after the stagger, long before the first attempt would time out.
TEST_F(Names, WhenTheFirstAddressNeverAnswersTheNextOneServes) {
    const auto order = platform::resolveAll("race.orvanel.test");
    ASSERT_EQ(order.size(), 2u);
    if (!order.front().isIPv6())
        GTEST_SKIP() << "this resolver puts 127.0.0.1 before ::1";
    TcpServer echo(echoSession);
    platform::Socket full = platform::Socket::createTcp(AF_INET6);
    full.setIPv6Only(true);
    ASSERT_TRUE(full.bind(ipv6LoopbackEndpoint(echo.port())) && full.listen(0));
    platform::Socket filler = connectToEndpoint(ipv6LoopbackEndpoint(echo.port()));
    ASSERT_TRUE(filler.valid());

    const std::uint16_t port = start(true);
    const auto began = std::chrono::steady_clock::now();
    const Bytes reply = replyTo(port, "race.orvanel.test", echo.port());
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), bytes({0x05, 0x00, 0x00, 0x01}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    ASSERT_TRUE(client.sendAll(bytes("second")));
    EXPECT_EQ(receiveUpTo(client, 6), bytes("second"));
    client.close();
}

platform::Socket udpSocketOn(const platform::Endpoint& where) {
    platform::Socket socket(::socket(where.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() || !socket.bind(where))
        return {};
    return socket;
}

bool sendDatagram(const platform::Socket& from, const Bytes& data, const platform::Endpoint& to) {
    return ::sendto(from.fd(), data.data(), data.size(), 0, to.data(), to.size()) ==
           static_cast<ssize_t>(data.size());
}

// The next datagram on `socket` and where it came from; empty when none came in time.
Bytes receiveDatagram(const platform::Socket& socket, platform::Endpoint* from = nullptr,
                      int patienceMs = 10000) {
    if (platform::pollOne(socket.fd(), POLLIN, patienceMs) <= 0)
        return {};
    Bytes data(2048);
    platform::Endpoint sender;
    socklen_t length = platform::Endpoint::capacity();
    const ssize_t n = ::recvfrom(socket.fd(), data.data(), data.size(), 0, sender.data(), &length);
    data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (from)
        *from = sender;
    return data;
}

Bytes toName(const std::string& host, std::uint16_t port, const std::string& payload) {
    return concat({bytes({0, 0, 0, 3, static_cast<std::uint8_t>(host.size())}), bytes(host),
                   bytes({port >> 8, port & 0xFF}), bytes(payload)});
}

// A UDP datagram to a name is resolved as a CONNECT request's name: with IPv6 destinations it reaches the
// name's IPv6 address and the answer names it (ATYP 4); without them the name is looked up for IPv4 only and
// nothing reaches [::1].
TEST_F(Names, AUdpDatagramToANameReachesItsIPv6AddressWhereIPv6IsServed) {
    const platform::Endpoint loopback4(platform::IpAddress::ipv4(INADDR_LOOPBACK), 0);
    platform::Socket echo6 = udpSocketOn(ipv6LoopbackEndpoint(0));
    platform::Socket marker = udpSocketOn(loopback4);
    ASSERT_TRUE(echo6.valid() && marker.valid());
    const std::uint16_t echoPort = echo6.localEndpoint()->port();
    const std::uint16_t markerPort = marker.localEndpoint()->port();
    for (const bool ipv6 : {true, false}) {
        SCOPED_TRACE(ipv6 ? "IPv6 destinations on" : "IPv6 destinations off");
        client = connectTo(start(ipv6, true));
        ASSERT_TRUE(
            client.sendAll(concat({kOpenGreeting, bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})})));
        ASSERT_EQ(receiveUpTo(client, 2), kMethodNone);
        const Bytes reply = receiveUpTo(client, 10);
        ASSERT_EQ(reply.size(), 10u);
        ASSERT_EQ(reply[1], 0x00);
        const platform::Endpoint relay(platform::IpAddress::ipv4(INADDR_LOOPBACK),
                                       static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
        platform::Socket udpClient = udpSocketOn(loopback4);
        ASSERT_TRUE(sendDatagram(udpClient, toName("v6only.orvanel.test", echoPort, "named"), relay));
        if (ipv6) {
            platform::Endpoint relayOutward;
            ASSERT_EQ(receiveDatagram(echo6, &relayOutward), bytes("named"));
            ASSERT_TRUE(sendDatagram(echo6, bytes("back"), relayOutward));
            Bytes expected = bytes({0, 0, 0, 4});
            expected.resize(4 + 15, 0);
            expected.push_back(1);
            EXPECT_EQ(receiveDatagram(udpClient),
                      concat({expected, bytes({echoPort >> 8, echoPort & 0xFF}), bytes("back")}));
        } else {
            // The name is looked up off the relay thread while the next datagram, an address, goes at once;
            // the lookup finds no IPv4 address, so nothing reaches [::1] however long it is given.
            ASSERT_TRUE(sendDatagram(udpClient, toName("127.0.0.1", markerPort, "next"), relay));
            EXPECT_EQ(receiveDatagram(marker), bytes("next"));
            EXPECT_TRUE(receiveDatagram(echo6, nullptr, 500).empty());
        }
        client.close();
    }
}

} // namespace
