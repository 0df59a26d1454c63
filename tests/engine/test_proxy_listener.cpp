// A port behind a balancer on real sockets: the PROXY header read before the greeting, the client it names
// admitted by the port's rules, and every other start closed without a byte and counted.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "engine/activity/PortActivity.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

using namespace loopback;

namespace {

Bytes v2Header(int command, const Bytes& sourceAddress, int sourcePort) {
    Bytes header = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    const Bytes rest = bytes({0x20 | command, command == 1 ? 0x11 : 0x00, 0, command == 1 ? 12 : 0});
    header.insert(header.end(), rest.begin(), rest.end());
    if (command == 1) {
        header.insert(header.end(), sourceAddress.begin(), sourceAddress.end());
        const Bytes block = bytes({127, 0, 0, 1, (sourcePort >> 8) & 0xFF, sourcePort & 0xFF, 0x04, 0x38});
        header.insert(header.end(), block.begin(), block.end());
    }
    return header;
}

// An open port that takes headers of either version from this machine and serves only 192.0.2.0/24.
class BehindBalancer : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void start(std::vector<platform::IpPrefix> from) {
        port_ = reservedPort();
        listener_ = launchListener(port_, log_, {}, [from](TSocks5& listener) {
            BalancerSettings settings;
            settings.mode = ProxyProtocolMode::Any;
            settings.from = from;
            settings.headerDeadline = std::chrono::milliseconds(400);
            changePolicy(listener, [&](PortPolicy& policy) {
                policy.balancer = settings;
                policy.allowedClients = AllowedClients::fromTexts({"192.0.2.0/24"});
            });
            // The named clients are other machines; the echo server on loopback stands for the network.
            openLoopbackDestinations(listener);
        });
        ASSERT_TRUE(log_.waitForNotifications(++starts_));
        ASSERT_EQ(log_.startedPorts().back(), port_);
    }
    void TearDown() override {
        if (listener_)
            listener_->stopListen();
    }
    PortFigures figures() const { return listener_->gate()->activity().figures(); }
    // Waits until the port has decided `count` connections one way or another.
    bool decided(std::uint64_t count) const {
        return waitUntil([&] {
            const PortFigures f = figures();
            return f.clientsNow == 0 &&
                   f.sessionsServed + f.refused() + f.unfinished + f.healthChecks >= count;
        });
    }

    NotificationLog log_;
    std::size_t starts_ = 0;
    std::uint16_t port_ = 0;
    std::shared_ptr<TSocks5> listener_;
    TcpServer echo_{echoSession};
};

TEST_F(BehindBalancer, TheClientTheHeaderNamesIsServedAndShownAsItself) {
    platform::Socket client = connectTo(port_);
    // Header and greeting in one segment, as a balancer passes on a client that sends at once.
    ASSERT_TRUE(
        client.sendAll(concat({v2Header(1, bytes({192, 0, 2, 7}), 40000), bytes({0x05, 0x01, 0x00})})));
    EXPECT_EQ(receiveUpTo(client, 2), bytes({0x05, 0x00}));
    ASSERT_TRUE(client.sendAll(connectIPv4(echo_.port())));
    EXPECT_EQ(receiveUpTo(client, 10).size(), 10u);
    ASSERT_TRUE(client.sendAll(bytes("ping")));
    EXPECT_EQ(receiveUpTo(client, 4), bytes("ping"));
    const auto connections = listener_->gate()->activity().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.front().client.text(), "192.0.2.7:40000");
    client.close();
    ASSERT_TRUE(decided(1));
    EXPECT_EQ(figures().sessionsServed, 1u);

    // Version 1, the handshake in a segment of its own.
    platform::Socket v1 = connectTo(port_);
    ASSERT_TRUE(v1.sendAll(bytes("PROXY TCP4 192.0.2.8 127.0.0.1 40001 1080\r\n")));
    EXPECT_TRUE(echoesThrough(v1, echo_.port(), "pong"));
}

TEST_F(BehindBalancer, EveryOtherStartIsClosedWithoutAByteAndCounted) {
    const Bytes whole = v2Header(1, bytes({192, 0, 2, 7}), 1);
    const struct {
        const char* name;
        Bytes sent;
        bool proxyRefusal; // else refused at accept, by the port's allowed clients
    } cases[] = {
        {"a client the port does not allow", v2Header(1, bytes({198, 51, 100, 1}), 40000), false},
        {"a version 1 client the port does not allow", bytes("PROXY TCP4 198.51.100.1 127.0.0.1 1 2\r\n"),
         false},
        {"no header", bytes({0x05, 0x01, 0x00}), true},
        {"a header cut short", Bytes(whole.begin(), whole.begin() + 20), true},
        {"a wrong version",
         bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x31, 0x11, 0x00,
                0x0C}),
         true},
    };
    std::uint64_t atAccept = 0;
    std::uint64_t headers = 0;
    for (const auto& c : cases) {
        platform::Socket client = connectTo(port_);
        ASSERT_TRUE(client.sendAll(c.sent)) << c.name;
        EXPECT_TRUE(closesWithoutData(client)) << c.name;
        (c.proxyRefusal ? headers : atAccept) += 1;
        ASSERT_TRUE(decided(atAccept + headers)) << c.name;
        EXPECT_EQ(figures().refusedAtAccept, atAccept) << c.name;
        EXPECT_EQ(figures().refusedProxyHeader, headers) << c.name;
    }
    EXPECT_EQ(figures().sessionsServed, 0u);
}

// LOCAL is the balancer speaking for itself (a health check): served as the balancer, which the allowed
// clients do not list.
TEST_F(BehindBalancer, ALocalHeaderIsServedAsTheBalancer) {
    platform::Socket client = connectTo(port_);
    ASSERT_TRUE(client.sendAll(v2Header(0, {}, 0)));
    EXPECT_TRUE(echoesThrough(client, echo_.port(), "check"));
    const auto connections = listener_->gate()->activity().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.front().client.address().text(), "127.0.0.1");
}

// A balancer's own connection that it closes before a request is its health check, counted as one and not
// as unfinished; a forwarded client that does the same is unfinished.
TEST_F(BehindBalancer, TheBalancersChecksAreCountedAsHealthChecks) {
    const struct {
        const char* name;
        Bytes sent;
        bool reset; // closed with a reset instead of a FIN
        bool check;
    } cases[] = {
        {"LOCAL, then closed", v2Header(0, {}, 0), false, true},
        {"LOCAL, then reset", v2Header(0, {}, 0), true, true},
        {"LOCAL and a greeting, then closed", concat({v2Header(0, {}, 0), bytes({0x05, 0x01, 0x00})}), false,
         true},
        {"version 1 UNKNOWN, then closed", bytes("PROXY UNKNOWN\r\n"), false, true},
        {"LOCAL and half a request, then closed",
         concat({v2Header(0, {}, 0), bytes({0x05, 0x01, 0x00, 0x05, 0x01})}), false, true},
        {"a forwarded client, then closed", v2Header(1, bytes({192, 0, 2, 7}), 40000), false, false},
    };
    std::uint64_t checks = 0;
    std::uint64_t unfinished = 0;
    for (const auto& c : cases) {
        platform::Socket client = connectTo(port_);
        ASSERT_TRUE(client.sendAll(c.sent)) << c.name;
        // Admitted, so what follows is the close and not the header.
        ASSERT_TRUE(waitUntil([&] { return figures().clientsNow == 1; })) << c.name;
        if (c.reset) {
            const linger abort{1, 0};
            ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        client.close();
        (c.check ? checks : unfinished) += 1;
        ASSERT_TRUE(decided(checks + unfinished)) << c.name;
        EXPECT_EQ(figures().healthChecks, checks) << c.name;
        EXPECT_EQ(figures().unfinished, unfinished) << c.name;
        EXPECT_EQ(figures().refused(), 0u) << c.name;
    }
}

TEST_F(BehindBalancer, ASenderOutsideTheBalancersAddressesIsClosedAtOnce) {
    listener_->stopListen();
    start({*platform::IpPrefix::parse("127.0.0.2")});
    platform::Socket outside = connectFrom(0x7F000001, port_);
    ASSERT_TRUE(outside.sendAll(v2Header(1, bytes({192, 0, 2, 7}), 40000)));
    EXPECT_TRUE(closesWithoutData(outside));
    ASSERT_TRUE(decided(1));
    EXPECT_EQ(figures().refusedProxyHeader, 1u);

    platform::Socket balancer = connectFrom(0x7F000002, port_);
    ASSERT_TRUE(balancer.sendAll(v2Header(1, bytes({192, 0, 2, 7}), 40000)));
    EXPECT_TRUE(echoesThrough(balancer, echo_.port(), "through"));
}

} // namespace
