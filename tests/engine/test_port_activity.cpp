/*
 * Runs a SOCKS5 port on loopback and checks what its PortActivity counts and lists. The socket
 * tests start a listener, send it handshake bytes built by hand, and read the figures back through
 * the listener's gate. Sessions end on engine threads, so the tests poll with waitUntil before
 * they compare totals. Two tests plug in a SessionObserver: one records how each connection ended,
 * the other throws from its callbacks. The throwing one calls PortActivity directly, without a
 * socket.
 */
#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "ReportedEvents.h"

#include "digest/CredentialHash.h"
#include "engine/activity/EventLog.h"
#include "engine/activity/PortActivity.h"
#include "engine/runtime/HashTurns.h"
#include "engine/runtime/ListenerTuning.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace loopback;

namespace {

// Each byte becomes one char16_t with no decoding, so the text must be ASCII; a UTF-8 sequence
// would come out as several wrong units.
std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The two sizes differ so that byte counters with their directions swapped would fail the test.
constexpr std::size_t kUpload = 1000;
constexpr std::size_t kDownload = 3000;

// Takes exactly kUpload bytes, answers with kDownload bytes and ends its sending; then waits for the close.
void uploadThenDownload(platform::Socket socket) {
    if (receiveUpTo(socket, kUpload).size() != kUpload)
        return;
    if (!socket.sendAll(Bytes(kDownload, 0x5A)))
        return;
    socket.shutdown(SHUT_WR);
    receiveAll(socket);
}

// The count is clamped to the reply's length, so a reply cut short fails the comparison instead of
// being read past its end.
Bytes head(const Bytes& reply, std::size_t count) {
    return Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min(count, reply.size())));
}

class Activity : public testing::Test {
protected:
    std::shared_ptr<TSocks5> startListening(const ListenerCredentials& credentials = {}) {
        return loopback::startListening(port, log, credentials);
    }
    PortActivity& activity(const std::shared_ptr<TSocks5>& listener) { return listener->gate()->activity(); }

    NotificationLog log;
    // Still 0 until startListening has been given it, so start the listener before calling
    // connectTo(port).
    std::uint16_t port = 0;
};

// Five clients, one after another, each end in a different way: one served, three refused at
// different steps, one unfinished. Any connection counted twice or under the wrong heading breaks
// one of the exact totals.
TEST_F(Activity, CountsEveryOutcomeOfAKnownSequenceExactly) {
    TcpServer destination(uploadThenDownload);
    const auto listener =
        startListening({widen(MakeCredentialHash("alice")), widen(MakeCredentialHash("hunter22"))});
    // Version 5, one method offered, and that method is username/password (0x02).
    const Bytes greeting = bytes({0x05, 0x01, 0x02});

    {
        SCOPED_TRACE("an honest session, part of its upload sent right behind the request");
        platform::Socket client = connectTo(port);
        // These 100 bytes can reach the port before it has connected to the destination, so they
        // test that early data is both forwarded and counted.
        ASSERT_TRUE(client.sendAll(concat(
            {greeting, userPass("alice", "hunter22"), connectIPv4(destination.port()), Bytes(100, 0x41)})));
        // 14 bytes are 2 for the method choice, 2 for the password verdict and 10 for the connect
        // reply. Only the first 6 are compared, because the bound address and port at the end
        // vary.
        EXPECT_EQ(head(receiveUpTo(client, 14), 6), bytes({0x05, 0x02, 0x01, 0x00, 0x05, 0x00}));
        // The remaining 900 bytes complete the 1000 that uploadThenDownload needs before it
        // answers.
        ASSERT_TRUE(client.sendAll(Bytes(kUpload - 100, 0x42)));
        EXPECT_EQ(receiveUpTo(client, kDownload).size(), kDownload);
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("no acceptable method");
        platform::Socket client = connectTo(port);
        ASSERT_TRUE(client.sendAll(bytes({0x05, 0x01, 0x01})));
        EXPECT_EQ(receiveUpTo(client, 2), bytes({0x05, 0xFF}));
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("a wrong password");
        platform::Socket client = connectTo(port);
        ASSERT_TRUE(client.sendAll(concat({greeting, userPass("alice", "hunter23")})));
        EXPECT_EQ(receiveUpTo(client, 4), bytes({0x05, 0x02, 0x01, 0xFF}));
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("a destination that refuses");
        platform::Socket client = connectTo(port);
        ASSERT_TRUE(
            client.sendAll(concat({greeting, userPass("alice", "hunter22"), connectIPv4(reservedPort())})));
        // The password passed (0x01, 0x00) and the connect then failed with reply code 1, so this
        // counts as refusedConnect and not as refusedCredentials.
        EXPECT_EQ(head(receiveUpTo(client, 14), 6), bytes({0x05, 0x02, 0x01, 0x00, 0x05, 0x01}));
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("not a SOCKS5 client");
        platform::Socket client = connectTo(port);
        // The first byte is version 4, so the port closes without any reply. This is the one
        // connection expected under unfinished; it is not part of refused().
        ASSERT_TRUE(client.sendAll(bytes({0x04, 0x01, 0x00, 0x50})));
        EXPECT_TRUE(closesWithoutData(client));
    }

    // A client can see its close before the port has finished counting it, so the figures are read
    // only once no client is left.
    ASSERT_TRUE(waitUntil([&] { return activity(listener).figures().clientsNow == 0; }));
    const PortFigures figures = activity(listener).figures();
    EXPECT_EQ(figures.sessionsServed, 1u);
    EXPECT_EQ(figures.refusedAtAccept, 0u);
    EXPECT_EQ(figures.refusedMethod, 1u);
    EXPECT_EQ(figures.refusedCredentials, 1u);
    EXPECT_EQ(figures.refusedConnect, 1u);
    EXPECT_EQ(figures.refused(), 3u);
    EXPECT_EQ(figures.unfinished, 1u);
    // Payload only: 100 + 900 bytes from the served session. Handshake bytes and the four failed
    // attempts add nothing.
    EXPECT_EQ(figures.bytesFromClients, kUpload);
    EXPECT_EQ(figures.bytesToClients, kDownload);
    EXPECT_TRUE(activity(listener).connections().empty());
    listener->stopListen();
}

TEST_F(Activity, ListsALiveConnectionWithItsDestinationUntilItEnds) {
    TcpServer echo(echoSession);
    const auto listener = startListening();
    platform::Socket client = connectTo(port);
    ASSERT_TRUE(client.sendAll(concat({bytes({0x05, 0x01, 0x00}), connectHost("localhost", echo.port())})));
    ASSERT_EQ(head(receiveUpTo(client, 12), 4), bytes({0x05, 0x00, 0x05, 0x00}));
    ASSERT_TRUE(client.sendAll(bytes("hello")));
    ASSERT_EQ(receiveUpTo(client, 5), bytes("hello"));

    // The figures come from the relaying thread's counters.
    ASSERT_TRUE(waitUntil([&] { return activity(listener).figures().bytesToClients == 5; }));
    const std::vector<ConnectionFigures> live = activity(listener).connections();
    ASSERT_EQ(live.size(), 1u);
    // The host is listed as the client asked for it, by name, and not as the address it resolved
    // to.
    EXPECT_EQ(live[0].destinationHost, "localhost");
    EXPECT_EQ(live[0].destinationPort, echo.port());
    // INADDR_LOOPBACK is in host byte order and so is ipv4(), while sin_port is in network order
    // and needs ntohs.
    EXPECT_EQ(live[0].client.ipv4(), INADDR_LOOPBACK);
    EXPECT_EQ(live[0].client.port(), ntohs(client.localAddress()->sin_port));
    EXPECT_EQ(live[0].bytesFromClient, 5u);
    EXPECT_EQ(live[0].bytesToClient, 5u);
    const PortFigures whileLive = activity(listener).figures();
    EXPECT_EQ(whileLive.clientsNow, 1u);
    // A session counts as served while it is still open; the same 1 is expected after it ends, so
    // the end must not count it again.
    EXPECT_EQ(whileLive.sessionsServed, 1u);
    EXPECT_EQ(whileLive.bytesFromClients, 5u);

    client.close();
    ASSERT_TRUE(waitUntil([&] { return activity(listener).connections().empty(); }));
    const PortFigures ended = activity(listener).figures();
    EXPECT_EQ(ended.clientsNow, 0u);
    EXPECT_EQ(ended.sessionsServed, 1u);
    EXPECT_EQ(ended.unfinished, 0u);
    // The ended connection has left the list, but its bytes stay in the port's totals, neither
    // dropped nor added twice.
    EXPECT_EQ(ended.bytesToClients, 5u);
    EXPECT_EQ(ended.bytesFromClients, 5u);
    listener->stopListen();
}

// The outcome and reason of each connection that ended, as the session log takes them.
class EndedConnections : public SessionObserver {
public:
    // Runs on an engine thread while the test thread polls ended(), hence the lock here and the
    // copy returned there.
    void connectionEnded(const LiveConnection& connection) override {
        const std::lock_guard lock(mutex_);
        ended_.push_back(std::string(outcomeName(connection.outcome())) + " " +
                         reasonText(connection.reason()));
    }
    void refusedAtAccept(const platform::Endpoint&, const std::optional<platform::Endpoint>&) override {}

    std::vector<std::string> ended() const {
        const std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> ended_;
};

// Every turn for the slow check is taken while the client waits: its right password is never checked, so it
// must not hear that it was wrong.
TEST_F(Activity, APasswordLeftUncheckedForWantOfATurnIsNotAnsweredAsWrong) {
    const auto ended = std::make_shared<EndedConnections>();
    const auto listener = loopback::startListening(
        port, log, {widen(MakeCredentialHash("alice")), widen(MakeCredentialHash("hunter22"))},
        [&](TSocks5& listening) {
            loopback::changePolicy(listening, [](PortPolicy& policy) {
                // The client's wait for a turn ends with this deadline, so a short one keeps the
                // test quick.
                policy.handshakeTimeout = std::chrono::milliseconds(300);
            });
            listening.gate()->activity().setObserver(ended);
        });
    std::vector<HashTurns::Turn> held;
    // A different address from the loopback client's, so the client under test holds no turn
    // itself.
    const auto elsewhere = *platform::IpAddress::parse("192.0.2.1");
    // Has to use up every turn the engine has, or the client would be checked after all.
    // hardware_concurrency() may return 0, hence the minimum of one.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        auto taken = loopback::testEngine()->hashTurns().take(elsewhere, std::chrono::steady_clock::now() +
                                                                             std::chrono::seconds(5));
        ASSERT_TRUE(taken.turn);
        held.push_back(std::move(*taken.turn));
    }
    const Bytes greeting = bytes({0x05, 0x01, 0x02});
    {
        platform::Socket client = connectTo(port);
        ASSERT_TRUE(client.sendAll(concat({greeting, userPass("alice", "hunter22")})));
        // Only the method choice arrives. A verdict of 0x01, 0xFF would tell the client its
        // password was wrong.
        EXPECT_EQ(receiveUpTo(client, 2), bytes({0x05, 0x02}));
        EXPECT_TRUE(closesWithoutData(client));
    }
    // Destroying the turns gives them back, so the same password can now be checked and pass.
    held.clear();
    {
        platform::Socket client = connectTo(port);
        ASSERT_TRUE(client.sendAll(concat({greeting, userPass("alice", "hunter22")})));
        EXPECT_EQ(receiveUpTo(client, 4), bytes({0x05, 0x02, 0x01, 0x00}));
    }
    ASSERT_TRUE(waitUntil([&] { return ended->ended().size() == 2; }));
    EXPECT_EQ(ended->ended().front(), "unfinished check_deadline");
    const PortFigures figures = activity(listener).figures();
    EXPECT_EQ(figures.refusedCredentials, 0u);
    // The first client ran out of time waiting for a turn; the second passed its check but left
    // without sending a request.
    EXPECT_EQ(figures.unfinished, 2u);
    listener->stopListen();
}

// An observer that fails on an engine thread is reported, once, and the port's counting goes on.
class FailingObserver : public SessionObserver {
public:
    void connectionEnded(const LiveConnection&) override { throw std::runtime_error("log queue broken"); }
    void refusedAtAccept(const platform::Endpoint&, const std::optional<platform::Endpoint>&) override {
        throw std::runtime_error("log queue broken");
    }
};

TEST(ActivityObserver, AFailingObserverIsReportedOnceAndCountingGoesOn) {
    const auto events = std::make_shared<ReportedEvents>();
    PortActivity activity;
    activity.setObserver(std::make_shared<FailingObserver>(), events);
    const platform::Endpoint peer(*platform::IpAddress::parse("127.0.0.1"), 40000);
    for (int i = 0; i < 3; ++i)
        activity.open(peer)->record(SessionOutcome::Served);
    activity.refusedAtAccept(peer);
    EXPECT_EQ(activity.figures().sessionsServed, 3u);
    EXPECT_EQ(activity.figures().refusedAtAccept, 1u);
    const auto messages = events->messages();
    // Three served connections and one refusal meet an observer that throws from both callbacks,
    // yet a single message is expected.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages.front().find("log queue broken"), std::string::npos) << messages.front();
}

} // namespace
