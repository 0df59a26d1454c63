// UDP ASSOCIATE through a real listener on loopback: the relay, who it listens to, and how it ends.

#include "DescriptorShortage.h"
#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "UdpSupport.h"

#include "engine/policy/UdpQuota.h"
#include "engine/runtime/ListenOn.h"
#include "engine/runtime/ListenerTuning.h"
#include "engine/runtime/UdpAssociation.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace loopback;

namespace {

// SOCKS5 version 5 with one method offered, 0x00 for no authentication. The server answers with
// two bytes of its own, so each test that sends this has to read those before the reply to its
// request.
const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});

// Command 3 with an IPv4 address of all zeros; the port goes out high byte first, so 5353 (0x14E9)
// becomes 0x14, 0xE9. Port 0 announces nothing, and the relay then takes the port of the first
// datagram as the client's.
Bytes udpAssociate(std::uint16_t announcedPort = 0) {
    return bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, announcedPort >> 8, announcedPort & 0xFF});
}

// The ten bytes in front of each relayed IPv4 datagram: two reserved zeros, fragment number 0,
// address type 1, then address and port in network order.
Bytes header(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    return bytes({0, 0, 0, 1, address[0], address[1], address[2], address[3], port >> 8, port & 0xFF});
}

// Serves both as what a client sends and as what it expects back: the echo server returns the
// payload, and the relay puts the answering server's address in front, which is the address the
// client had sent to.
Bytes toLoopback(std::uint16_t port, const std::string& payload) {
    return concat({header({127, 0, 0, 1}, port), bytes(payload)});
}

platform::Socket connectToAddress(std::uint32_t hostOrderAddress, std::uint16_t port) {
    platform::Socket socket = platform::Socket::createTcp();
    socket.connect(platform::makeIPv4Address(hostOrderAddress, port));
    return socket;
}

// True while some UDP socket of this process's machine is bound to this port on 127.0.0.x or 0.0.0.0.
bool udpPortListed(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first row holds the column headings. In the rows after it the second field is the local
    // address and port in hexadecimal, as in 0100007F:14E9.
    std::getline(table, line);
    char wanted[8];
    // The table prints ports as four upper-case digits, so 80 is looked for as ":0050". With the
    // colon in front, the match can't begin in the middle of the address.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return true;
    }
    // A table that can't be read ends here as well, so false alone does not prove that a socket
    // was closed. That is why a test should see the port listed before it waits for it to go.
    return false;
}

// One client's association: its TCP connection and where the relay takes its datagrams.
struct Association {
    // The association lives no longer than this connection, so a test has to keep the whole struct
    // for as long as it uses the relay.
    platform::Socket control;
    Bytes reply;
    // Stays 0 unless a complete success reply arrived, so tests take a nonzero port as the sign
    // that the association was granted.
    std::uint16_t relayPort = 0;
    std::uint32_t relayAddress = 0; // host order
};

// A listener with UDP ASSOCIATE switched on and an echo server as the destination. Each test calls
// start() first: until then there is no listener and the port is 0.
class UdpAssociate : public testing::Test {
protected:
    void start(std::chrono::milliseconds idleTimeout = kUdpIdleTimeout) {
        listener = startListening(port, log, {}, [&](TSocks5& udp) {
            changePolicy(udp, [](PortPolicy& policy) { policy.udpAssociate = true; });
            ListenerTuning::setUdpIdleTimeout(udp, idleTimeout);
        });
        // A failed ASSERT leaves only the function it stands in, which must return void; the test
        // body that called start() still goes on.
        ASSERT_EQ(log.startedPorts(), std::vector{port}) << "listen error " << listener->listenError();
    }

    // Stopping here, before the fixture's members are destroyed, means the log and the echo server
    // are still there while the listener winds down. The check covers a test that never got a
    // listener.
    void TearDown() override {
        if (listener)
            listener->stopListen();
    }

    // Greeting and request go out together; the two-byte method choice is read and dropped, then
    // the ten-byte reply is kept. A refusal is not reported as an error here: the caller sees it
    // in the reply bytes and in a relay port of 0.
    Association associate(std::uint16_t announcedPort = 0, std::uint32_t via = INADDR_LOOPBACK) {
        Association association;
        association.control = connectToAddress(via, port);
        association.control.sendAll(concat({kOpenGreeting, udpAssociate(announcedPort)}));
        receiveUpTo(association.control, 2);
        association.reply = receiveUpTo(association.control, 10);
        if (association.reply.size() == 10 && association.reply[1] == 0x00) {
            // Address bytes 127, 0, 0, 1 become 0x7F000001, which is INADDR_LOOPBACK. The first
            // byte is widened to unsigned before the shift, because a value of 128 or more moved
            // up by 24 would otherwise run into the sign bit of an int.
            association.relayAddress = static_cast<std::uint32_t>(association.reply[4]) << 24 |
                                       association.reply[5] << 16 | association.reply[6] << 8 |
                                       association.reply[7];
            association.relayPort =
                static_cast<std::uint16_t>(association.reply[8] << 8 | association.reply[9]);
        }
        return association;
    }

    // Sends `text` to the echo server through the relay; true when the echo comes back wrapped with the echo
    // server's address.
    bool echoedThrough(UdpSocket& client, std::uint16_t relayPort, const std::string& text) {
        if (!client.sendTo(toLoopback(echo.port(), text), relayPort))
            return false;
        const auto answer = client.receive();
        // Only the next waiting datagram is looked at. A stray one that the relay had let through
        // earlier would be read here in place of the echo and make this false, and some tests
        // count on that.
        return answer && answer->data == toLoopback(echo.port(), text);
    }

    std::uint16_t port = 0;
    NotificationLog log;
    std::shared_ptr<TSocks5> listener;
    UdpEchoServer echo;
};

TEST_F(UdpAssociate, DatagramsGoThereAndBackWithTheSendersHeaderAndCountAsTraffic) {
    start();
    Association association = associate();
    ASSERT_EQ(association.reply.size(), 10u);
    EXPECT_EQ(Bytes(association.reply.begin(), association.reply.begin() + 4),
              bytes({0x05, 0x00, 0x00, 0x01}));
    EXPECT_EQ(association.relayAddress, INADDR_LOOPBACK);
    ASSERT_NE(association.relayPort, 0);

    UdpSocket client;
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "ping"), association.relayPort));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, toLoopback(echo.port(), "ping"));
    // The answer has to come from the same port the client sends to, as a client may accept
    // datagrams from nowhere else.
    EXPECT_EQ(ntohs(answer->from.sin_port), association.relayPort);

    // The relay counts a datagram just after sending it on.
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().bytesToClients == 4; }));
    const PortFigures figures = listener->gate()->activity().figures();
    // A session counts as served once the association is set up, not when it ends, so both this
    // and the number of clients present are 1 here.
    EXPECT_EQ(figures.sessionsServed, 1u);
    EXPECT_EQ(figures.clientsNow, 1u);
    // Only payload counts: "ping" is 4 bytes, although 14 travel between client and relay with the
    // header.
    EXPECT_EQ(figures.bytesFromClients, 4u);
    EXPECT_EQ(figures.bytesToClients, 4u);
    const auto connections = listener->gate()->activity().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].kind, SessionKind::UdpAssociate);
    // The request named only zeros, so this destination can only have come from the datagram's own
    // header.
    EXPECT_EQ(connections[0].destinationHost, "127.0.0.1");
    EXPECT_EQ(connections[0].destinationPort, echo.port());
}

// Datagrams sent all at once, small ones and one near the largest, are taken and answered in batches: each
// reaches its destination and comes back whole.
TEST_F(UdpAssociate, ABurstOfDatagramsOfManySizesGoesThereAndBack) {
    start();
    Association association = associate();
    UdpSocket client;
    // UDP promises no order, so the datagrams are compared as a multiset: the order is free, but a
    // lost, doubled or altered one still shows.
    std::multiset<Bytes> sent;
    // Sizes run from 1 byte in steps of 37 up to 1 + 39 * 37 = 1444, and the letter changes with
    // each step, so that a mix-up between neighbours in a batch can't go unnoticed.
    for (int i = 0; i < 40; ++i)
        sent.insert(toLoopback(
            echo.port(), std::string(static_cast<std::size_t>(1 + i * 37), static_cast<char>('a' + i % 26))));
    // With its ten-byte header this makes 60010 bytes, still under the 65507 that one UDP datagram
    // over IPv4 can carry.
    sent.insert(toLoopback(echo.port(), std::string(60000, 'L')));
    for (const Bytes& datagram : sent)
        ASSERT_TRUE(client.sendTo(datagram, association.relayPort));
    std::multiset<Bytes> answered;
    // Ends when as many answers as datagrams have come, or at the first wait that brings nothing;
    // the comparison below then shows what is missing.
    while (answered.size() < sent.size()) {
        const auto answer = client.receive();
        if (!answer)
            break;
        answered.insert(answer->data);
    }
    EXPECT_EQ(answered, sent);
    EXPECT_TRUE(waitUntil([&] {
        const PortFigures figures = listener->gate()->activity().figures();
        // Equal counts alone would also hold before anything was counted. The whole burst is 28900
        // bytes in small datagrams plus 60000, so passing 60000 requires the large one to be in
        // the sum.
        return figures.bytesToClients == figures.bytesFromClients && figures.bytesToClients > 60000;
    }));
}

TEST_F(UdpAssociate, AHostNameIsResolvedAndTheAnswerNamesTheAddress) {
    start();
    Association association = associate();
    UdpSocket client;
    // Address type 3 is followed by a length byte, here 9 for "localhost", then the name without a
    // terminator and the port. The answer carries the resolved IPv4 address in a type 1 header
    // instead.
    const Bytes request = concat({bytes({0, 0, 0, 3, 9}), bytes("localhost"),
                                  bytes({echo.port() >> 8, echo.port() & 0xFF}), bytes("by name")});
    ASSERT_TRUE(client.sendTo(request, association.relayPort));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, toLoopback(echo.port(), "by name"));
}

TEST_F(UdpAssociate, TheRelayIsOnTheAddressTheClientConnectedTo) {
    start();
    // Reaching 127.0.0.3 from 127.0.0.1, the client stands for another machine.
    openLoopbackDestinations(*listener);
    Association association = associate(0, 0x7F000003); // 127.0.0.3
    ASSERT_EQ(association.reply.size(), 10u);
    // The client sends its datagrams to the address the reply names, so it has to be one that it
    // can reach; the one its TCP connection already went to is.
    EXPECT_EQ(association.relayAddress, 0x7F000003u);
    UdpSocket client;
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "x"), association.relayPort, 0x7F000003));
    EXPECT_TRUE(client.receive());
}

TEST_F(UdpAssociate, OnlyTheClientsAddressAndPortAreListenedTo) {
    start();
    Association association = associate();
    UdpSocket client;
    UdpSocket stranger(0x7F000002); // 127.0.0.2: another machine
    UdpSocket otherPort;            // the client's address, but not the port it first sent from
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "first"), association.relayPort));
    // Waiting for the echo makes sure the relay has settled on this client's port before the other
    // two sockets try theirs.
    ASSERT_TRUE(client.receive());
    ASSERT_TRUE(stranger.sendTo(toLoopback(echo.port(), "stranger"), association.relayPort));
    ASSERT_TRUE(otherPort.sendTo(toLoopback(echo.port(), "other port"), association.relayPort));
    // Sent behind the two unwanted datagrams to the same relay socket. Once its echo is back,
    // those have been dealt with, and the echo server's list can be checked without a further
    // wait.
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "last"), association.relayPort));
    ASSERT_TRUE(client.receive());

    std::vector<Bytes> payloads;
    for (const Datagram& datagram : echo.seen())
        payloads.push_back(datagram.data);
    EXPECT_EQ(payloads, (std::vector{bytes("first"), bytes("last")}));
    EXPECT_FALSE(stranger.receive(std::chrono::milliseconds(0)));
}

TEST_F(UdpAssociate, AnAnnouncedPortIsHeldTo) {
    start();
    UdpSocket announced;
    UdpSocket other;
    Association association = associate(announced.port());
    // This socket sends first on purpose: had no port been announced, the relay would have taken
    // it for the client and turned the announced one away.
    ASSERT_TRUE(other.sendTo(toLoopback(echo.port(), "other"), association.relayPort));
    EXPECT_TRUE(echoedThrough(announced, association.relayPort, "announced"));
    ASSERT_EQ(echo.seen().size(), 1u);
    EXPECT_EQ(echo.seen()[0].data, bytes("announced"));
}

TEST_F(UdpAssociate, OnlyDestinationsTheClientSentToAreHeard) {
    start();
    Association association = associate();
    UdpSocket client;
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "one"), association.relayPort));
    ASSERT_TRUE(client.receive());
    // The relay's outward address, as the destination saw it.
    const sockaddr_in outward = echo.seen().at(0).from;
    UdpSocket intruder; // same address as the destination, another port
    // Sent straight to the relay's outward port, and without a SOCKS header, since only the
    // client's side of the relay carries one.
    ASSERT_TRUE(intruder.sendTo(bytes("intrusion"), ntohs(outward.sin_port), ntohl(outward.sin_addr.s_addr)));
    // Had the intrusion been passed on, it would be waiting ahead of "two", and the echo check
    // would read it first and fail.
    EXPECT_TRUE(echoedThrough(client, association.relayPort, "two"));
}

TEST_F(UdpAssociate, MalformedAndFragmentedDatagramsAreDroppedAndTheRelayGoesOn) {
    start();
    Association association = associate();
    UdpSocket client;
    // In order: an empty datagram, one shorter than the fixed header, fragment number 1, an IPv4
    // address cut after two bytes, a name said to be 40 bytes long with one present, an unknown
    // address type 9, and a complete IPv6 destination on a port where start() has not switched
    // IPv6 on. The empty one matters because a UDP read of 0 bytes is a datagram, not the end of a
    // stream.
    const std::vector<Bytes> bad{
        {},
        bytes({0, 0}),
        concat({bytes({0, 0, 1, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}), bytes("fragment")}),
        bytes({0, 0, 0, 1, 127, 0}),
        bytes({0, 0, 0, 3, 40, 'a'}),
        bytes({0, 0, 0, 9, 127, 0, 0, 1, 0, 53}),
        concat({bytes({0, 0, 0, 4}), Bytes(16, 0), bytes({echo.port() >> 8, echo.port() & 0xFF, 'v', '6'})}),
    };
    for (const Bytes& datagram : bad)
        ASSERT_TRUE(client.sendTo(datagram, association.relayPort));
    EXPECT_TRUE(echoedThrough(client, association.relayPort, "good"));
    ASSERT_EQ(echo.seen().size(), 1u);
    EXPECT_EQ(echo.seen()[0].data, bytes("good"));
}

TEST_F(UdpAssociate, ClosingTheConnectionClosesTheRelaysSockets) {
    start();
    Association association = associate();
    UdpSocket client;
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "x"), association.relayPort));
    ASSERT_TRUE(client.receive());
    // The relay has a second socket facing the destinations, and only the echo server sees its
    // port, so one datagram has to go through before it can be known.
    const std::uint16_t outwardPort = ntohs(echo.seen().at(0).from.sin_port);
    ASSERT_TRUE(udpPortListed(association.relayPort));
    ASSERT_TRUE(udpPortListed(outwardPort));

    association.control.close();
    EXPECT_TRUE(
        waitUntil([&] { return !udpPortListed(association.relayPort) && !udpPortListed(outwardPort); }));
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().clientsNow == 0; }));
    // Read once, without a wait: the place in the quota has to be back by the time the client is
    // no longer counted.
    EXPECT_EQ(listener->gate()->udpQuota()->open(), 0u);
}

// Disconnect ends an association at once: its TCP connection closes, its UDP sockets go, its place is free.
TEST_F(UdpAssociate, DisconnectEndsTheAssociationAndItsSockets) {
    start();
    Association association = associate();
    UdpSocket client;
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "x"), association.relayPort));
    ASSERT_TRUE(client.receive());
    const std::uint16_t outwardPort = ntohs(echo.seen().at(0).from.sin_port);

    std::vector<std::uint64_t> ids;
    for (const ConnectionFigures& connection : listener->gate()->activity().connections())
        ids.push_back(connection.id);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(listener->gate()->activity().disconnect(ids), 1u);
    // The connection has to close with nothing more sent on it after the success reply.
    EXPECT_TRUE(closesWithoutData(association.control, std::chrono::seconds(5)));
    EXPECT_TRUE(
        waitUntil([&] { return !udpPortListed(association.relayPort) && !udpPortListed(outwardPort); }));
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().clientsNow == 0; }));
    EXPECT_EQ(listener->gate()->activity().figures().endedByUser, 1u);
    EXPECT_EQ(listener->gate()->udpQuota()->open(), 0u);
}

TEST_F(UdpAssociate, AnIdleAssociationEndsWithItsConnection) {
    start(std::chrono::milliseconds(300));
    Association association = associate();
    // A refused association closes its connection too, so without this check the test could pass
    // with no idle timeout at work.
    ASSERT_NE(association.relayPort, 0);
    EXPECT_TRUE(closesWithoutData(association.control));
    EXPECT_TRUE(waitUntil([&] { return !udpPortListed(association.relayPort); }));
}

TEST_F(UdpAssociate, DatagramsKeepAnAssociationAlive) {
    start(std::chrono::milliseconds(1000));
    Association association = associate();
    UdpSocket client;
    // Two and a half times the idle timeout, with a datagram about every 100 ms. A timeout
    // measured from the start of the association, not from its last datagram, would end it well
    // before this.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "tick"), association.relayPort));
        ASSERT_TRUE(client.receive());
        ::poll(nullptr, 0, 100);
    }
    EXPECT_TRUE(udpPortListed(association.relayPort));
}

TEST_F(UdpAssociate, AClientsShareOfAssociationsIsBounded) {
    start();
    std::vector<Association> held;
    for (std::size_t i = 0; i < kUdpAssociationsPerClient; ++i) {
        held.push_back(associate());
        ASSERT_NE(held.back().relayPort, 0) << i;
    }
    Association refused = associate();
    ASSERT_EQ(refused.reply.size(), 10u);
    // 0x01 is the general failure code of SOCKS5; the reply is still a full ten bytes, and the
    // connection closes behind it.
    EXPECT_EQ(refused.reply[1], 0x01);
    EXPECT_TRUE(closesWithoutData(refused.control));
    // Another address still gets one, and so does this one once a place is free.
    platform::Socket fromElsewhere = connectFrom(0x7F000002, port);
    ASSERT_TRUE(fromElsewhere.sendAll(concat({kOpenGreeting, udpAssociate()})));
    receiveUpTo(fromElsewhere, 2);
    EXPECT_EQ(receiveUpTo(fromElsewhere, 10).at(1), 0x00);
    held.front().control.close();
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->udpQuota()->open() == kUdpAssociationsPerClient; }));
    EXPECT_NE(associate().relayPort, 0);
    EXPECT_EQ(listener->gate()->activity().figures().refusedConnect, 1u);
}

// A refusal says which it was: the share of associations held already, or no socket to be had.
TEST(UdpAssociationOpen, AQuotaRefusalIsToldApartFromASocketShortage) {
    // Made ahead of both cases, since the second one leaves no descriptors with which to open a
    // connection.
    Connection control = connectedPair();
    {
        // One association for the port and one for each client, so the second open is over the
        // limit for as long as `held` keeps the first one's place.
        const auto quota = std::make_shared<UdpQuota>(1, 1);
        UdpAssociationSettings holding;
        holding.quota = quota;
        OutcomeReason refusal;
        const auto held = UdpAssociation::open(control.accepted, {}, std::move(holding), refusal);
        ASSERT_TRUE(held);
        EXPECT_TRUE(refusal.empty());
        UdpAssociationSettings another;
        another.quota = quota;
        EXPECT_FALSE(UdpAssociation::open(control.accepted, {}, std::move(another), refusal));
        EXPECT_EQ(reasonText(refusal), "udp_quota");
    }
    {
        OutcomeReason refusal;
        {
            // Kept to the smallest scope, so that descriptors are short only while open() runs.
            // The settings carry no quota, which leaves the lack of a socket as the only ground
            // for refusal.
            DescriptorExhaustion exhaustion;
            EXPECT_FALSE(UdpAssociation::open(control.accepted, {}, UdpAssociationSettings{}, refusal));
        }
        EXPECT_EQ(reasonText(refusal), "EMFILE");
    }
}

// An echo server on [::1].
class Udp6Echo {
public:
    Udp6Echo() : socket_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        // The port stays 0 if the machine has no IPv6 loopback; the tests check for that before
        // they rely on this server.
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin6_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // Waits at most 20 ms at a time, so the thread soon notices the stop flag even
                // when no datagrams arrive.
                if (platform::pollOne(socket_.fd(), POLLIN, 20) <= 0)
                    continue;
                std::array<std::uint8_t, 2048> buffer{};
                sockaddr_in6 from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0)
                    continue;
                // Counted before the answer goes out, so a client that has its echo is sure to
                // find the datagram in seen().
                seen_.fetch_add(1);
                ::sendto(socket_.fd(), buffer.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        });
    }
    ~Udp6Echo() {
        stop_.store(true);
        // The thread uses the socket and the counters, so it must be finished before they are
        // destroyed; destroying a thread that is still joinable would also terminate the program.
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    int seen() const { return seen_.load(); }

private:
    platform::Socket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
    std::thread thread_;
};

Bytes toIPv6Loopback(std::uint16_t port, const std::string& payload) {
    Bytes datagram = bytes({0, 0, 0, 4});
    // Four header bytes and fifteen zeros, then the final 1, make the sixteen bytes of ::1; with
    // the port the header is 22 bytes long.
    datagram.resize(4 + 15, 0);
    datagram.push_back(1); // ::1
    return concat({datagram, bytes({port >> 8, port & 0xFF}), bytes(payload)});
}

// The association on its own, over a TCP connection the test holds, with IPv6 destinations on or off.
TEST(UdpAssociationIPv6, DatagramsToIPv6DestinationsOnlyWhenTheyAreOn) {
    Udp6Echo echo6;
    UdpEchoServer echo4;
    ASSERT_NE(echo6.port(), 0) << "no IPv6 loopback";
    for (const bool ipv6 : {true, false}) {
        Connection control = connectedPair();
        UdpAssociationSettings settings;
        settings.ipv6Destinations = ipv6;
        // The destinations here are loopback addresses, which the default rules keep from clients
        // on other machines. No listener is involved to work out where the client is, so the test
        // states it.
        settings.clientOnThisMachine = true;
        std::atomic<bool> ended{false};
        // Starts at a value other than the one expected at the end, so a callback that never
        // stored its reason can't pass the last check.
        std::atomic<UdpEnd> end{UdpEnd::Failed};
        settings.ended = [&](UdpEnd why) {
            // The reason is stored before the flag, so whoever sees the flag set also reads the
            // right reason.
            end = why;
            ended = true;
        };
        OutcomeReason refusal;
        std::shared_ptr<UdpAssociation> association =
            UdpAssociation::open(control.accepted, {}, std::move(settings), refusal);
        ASSERT_TRUE(association);
        const socks5::Reply successReply = association->successReply();
        const Bytes reply(successReply.bytes().begin(), successReply.bytes().end());
        ASSERT_EQ(reply.size(), 10u);
        const std::uint16_t relayPort = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
        RelayPool pool(1);
        std::shared_ptr<LiveConnection> noRecord;
        ASSERT_TRUE(UdpAssociation::relayOn(association, pool, control.accepted, noRecord));

        UdpSocket client;
        // The echo server is shared by both rounds and has already counted the first round's
        // datagram, so the second compares with this number, not with zero.
        const int seenBefore = echo6.seen();
        ASSERT_TRUE(client.sendTo(toIPv6Loopback(echo6.port(), "six"), relayPort));
        if (ipv6) {
            const auto answer = client.receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->data, toIPv6Loopback(echo6.port(), "six"));
        } else {
            // The IPv4 datagram behind it comes back only after the IPv6 one was dealt with.
            ASSERT_TRUE(client.sendTo(toLoopback(echo4.port(), "four"), relayPort));
            const auto answer = client.receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->data, toLoopback(echo4.port(), "four"));
            EXPECT_EQ(echo6.seen(), seenBefore);
        }
        control.client.close();
        // The callback writes to variables of this round, so the round must not end before it has
        // run.
        ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
        EXPECT_EQ(end.load(), UdpEnd::ControlClosed);
    }
}

// A socket on [::1] at a port the system picks, with bounded waits.
class Udp6Client {
public:
    Udp6Client() : socket_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
        socket_.bind(platform::Endpoint(*platform::IpAddress::parse("::1"), 0));
    }
    bool sendTo(const Bytes& data, const platform::Endpoint& to) {
        return ::sendto(socket_.fd(), data.data(), data.size(), 0, to.data(), to.size()) ==
               static_cast<ssize_t>(data.size());
    }
    // Takes one datagram of at most 2048 bytes, and gives nothing when none arrives within the
    // wait or the read fails.
    std::optional<Bytes> receive() {
        if (platform::pollOne(socket_.fd(), POLLIN, static_cast<int>(kPatience.count())) <= 0)
            return std::nullopt;
        Bytes data(2048);
        const ssize_t n = ::recv(socket_.fd(), data.data(), data.size(), 0);
        if (n < 0)
            return std::nullopt;
        data.resize(static_cast<std::size_t>(n));
        return data;
    }

private:
    platform::Socket socket_;
};

// A client that reached the port over IPv6 is answered with ATYP 4 and the port's IPv6 address, and its
// datagrams from that address reach IPv4 destinations and, with IPv6 destinations on, IPv6 ones.
TEST(UdpAssociateIPv6Client, TheRelayIsOnTheIPv6AddressTheClientReached) {
    const auto loopback6 = *platform::IpAddress::parse("::1");
    Udp6Echo echo6;
    UdpEchoServer echo4;
    ASSERT_NE(echo6.port(), 0) << "no IPv6 loopback";
    NotificationLog log;
    const std::uint16_t port = reservedPort();
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    listener->setListenOn(ListenOn::on(loopback6));
    changePolicy(*listener, [](PortPolicy& policy) {
        policy.ipv6 = true;
        policy.udpAssociate = true;
    });
    listener->setNotifier(log.notifier());
    listener->setOnStarted(log.recorder(true));
    listener->setOnFailed(log.recorder(false));
    ASSERT_TRUE(listener->resume());
    // Success and failure are recorded in the same log, so this wait ends either way, and the next
    // line tells which of the two it was.
    ASSERT_TRUE(log.waitForNotifications(1));
    ASSERT_EQ(log.startedPorts(), std::vector{port}) << listener->listenError();

    platform::Socket control = platform::Socket::createTcp(AF_INET6);
    ASSERT_TRUE(control.connect(platform::Endpoint(loopback6, port)));
    // It announces an IPv6 address of all zeros: it does not know yet where it will send from.
    const Bytes request = concat({kOpenGreeting, bytes({0x05, 0x03, 0x00, 0x04}), Bytes(18, 0)});
    ASSERT_TRUE(control.sendAll(request));
    EXPECT_EQ(receiveUpTo(control, 2), bytes({0x05, 0x00}));
    const Bytes reply = receiveUpTo(control, 22);
    // Four fixed bytes, sixteen of address and two of port, against ten in a reply with an IPv4
    // address; the relay's port is therefore at bytes 20 and 21.
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), bytes({0x05, 0x00, 0x00, 0x04}));
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 20),
              Bytes(loopback6.ipv6().begin(), loopback6.ipv6().end()));
    const std::uint16_t relayPort = static_cast<std::uint16_t>(reply[20] << 8 | reply[21]);
    ASSERT_NE(relayPort, 0);
    const platform::Endpoint relay(loopback6, relayPort);

    Udp6Client client;
    // The header describes the destination, not the path: an IPv4 header travels inside a datagram
    // sent over IPv6. The same socket sends both datagrams, because the first one fixes the
    // client's port.
    ASSERT_TRUE(client.sendTo(toLoopback(echo4.port(), "to four"), relay));
    EXPECT_EQ(client.receive(), toLoopback(echo4.port(), "to four"));
    ASSERT_TRUE(client.sendTo(toIPv6Loopback(echo6.port(), "to six"), relay));
    EXPECT_EQ(client.receive(), toIPv6Loopback(echo6.port(), "to six"));
    listener->stopListen();
}

TEST(UdpQuotaTest, PortAndClientSharesAndTheirReturn) {
    // Three places for the port, two for each client.
    const auto quota = std::make_shared<UdpQuota>(3, 2);
    const UdpQuota::ClientKey a{1};
    const UdpQuota::ClientKey b{2};
    auto a1 = UdpQuota::take(quota, a);
    auto a2 = UdpQuota::take(quota, a);
    EXPECT_TRUE(a1.valid() && a2.valid());
    // The port has only 2 of its 3 places taken, so it is the client's share that refuses. The
    // refusal must not use up a place, or b's first request below would fail.
    EXPECT_FALSE(UdpQuota::take(quota, a).valid());
    auto b1 = UdpQuota::take(quota, b);
    EXPECT_TRUE(b1.valid());
    // Here b holds 1 of its 2, but the port is at 3 of 3.
    EXPECT_FALSE(UdpQuota::take(quota, b).valid()) << "the port's share is used up";
    // Replacing a ticket with an empty one gives its place back at once, taking the port from 3 to
    // 2 and letting b have its second.
    a1 = UdpQuota::Ticket{};
    EXPECT_EQ(quota->open(), 2u);
    EXPECT_TRUE(UdpQuota::take(quota, b).valid());
}

} // namespace
