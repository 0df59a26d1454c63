// Host names on a port with IPv6 destinations: resolved in both families and tried in the resolver's order.
// The names live in a private hosts file (private_hosts.sh), never with a name server.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "platform/NameResolver.h"

#include <gtest/gtest.h>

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

    std::uint16_t start(bool ipv6) {
        const std::uint16_t port = freePort();
        listeners.push_back(
            launchListener(port, log, {}, [ipv6](TSocks5& l) { l.setIPv6Destinations(ipv6); }));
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

} // namespace
