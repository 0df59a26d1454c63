/*
 * Drives a real SOCKS5 listener on a loopback port with hand-made client bytes, then checks what
 * the client receives, what the port counts and what the session log writes. The fixture's start
 * sets up the log, the listener and the observer between them; log lines go into a collector under
 * a mutex and are read back after a flush. Most tests match a line to its connection by the
 * client's address and port, as they do not rely on the order of lines. They wait until the port
 * counts no client before they check its sessions.
 */
#include "core/log/SessionLogObserver.h"
#include "digest/CredentialHash.h"
#include "tests/core/LogfmtReader.h"
#include "tests/support/ListenerSupport.h"
#include "tests/support/LoopbackSupport.h"
#include "tests/support/UdpSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace loopback;

namespace {

using Fields = std::map<std::string, std::string>;

// Each char becomes one UTF-16 unit, which is right for ASCII only: a multibyte UTF-8 character
// would turn into several wrong units.
std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The count is cut to the reply's size, so a reply that came up short fails the comparison instead
// of being read past its end.
Bytes head(const Bytes& reply, std::size_t count) {
    return Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min(count, reply.size())));
}

// A port served by a real listener whose connections feed a real session log.
class LoggedPort : public testing::Test {
protected:
    // The listener is null when a test never got as far as launching it. The flood test has
    // already stopped it by then, so stopListen can come a second time.
    ~LoggedPort() override {
        if (listener)
            listener->stopListen();
    }

    // Call it once, before anything that uses the listener or the log, as both are null until
    // then. With no arguments the port gets default credentials and an empty list of allowed
    // clients. A failed ASSERT in here marks the test as failed but returns from start only, not
    // from the test body.
    void start(const ListenerCredentials& credentials = {}, std::vector<std::string> allowed = {}) {
        // The log outlives the test (the listener's thread ends on its own time): the lines live as long.
        log = std::make_shared<SessionLog>([collected = collected](SessionLog::Lines& batch) {
            const std::lock_guard lock(collected->mutex);
            for (std::string& line : batch)
                collected->lines.push_back(std::move(line));
        });
        port = reservedPort();
        listener = launchListener(port, notifications, credentials, [&](TSocks5& starting) {
            changePolicy(starting, [&](PortPolicy& policy) {
                policy.udpAssociate = udp;
                policy.allowedClients = AllowedClients::fromTexts(allowed);
            });
            // Before the listener runs, as its threads then read it without a lock.
            starting.gate()->activity().setObserver(std::make_shared<SessionLogObserver>(log, port));
        });
        // A client that connected before the start was notified could find nothing listening yet.
        ASSERT_TRUE(notifications.waitForNotifications(1));
        ASSERT_EQ(notifications.startedPorts(), std::vector{port});
    }

    // Needs a successful start first, as it goes through the listener pointer.
    PortActivity& activity() { return listener->gate()->activity(); }

    // Polls the figures, because a session ends on the port's side some time after the client has
    // seen its connection close.
    void awaitNoClients() {
        ASSERT_TRUE(waitUntil([&] { return activity().figures().clientsNow == 0; }));
    }

    // The flush comes before the lock: the log's callback takes the same mutex, which is not
    // recursive, so a flush that waits for it while this thread held the lock would never return.
    // The result is a copy and stays valid while more lines arrive.
    std::vector<std::string> loggedLines() {
        log->flush();
        const std::lock_guard lock(collected->mutex);
        return collected->lines;
    }

    // Reads the whole log again on each call, so it can be polled. A line that does not parse
    // fails the test and is left out; lines of other events, such as refused_more, are passed
    // over. A parsed line must have an event field, as at() throws without it.
    std::vector<Fields> sessions() {
        std::vector<Fields> found;
        for (const std::string& line : loggedLines()) {
            const auto fields = readLogfmt(line);
            EXPECT_TRUE(fields) << line;
            if (fields && fields->at("event") == "session")
                found.push_back(*fields);
        }
        return found;
    }

    NotificationLog notifications;
    // Read when start sets the policy, so a test has to change it before that call.
    bool udp = false; // the port relays UDP
    std::uint16_t port = 0;
    std::shared_ptr<TSocks5> listener;
    std::shared_ptr<SessionLog> log;
    struct Collected {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Collected> collected = std::make_shared<Collected>();
};

// The far side of the first session: it takes 1000 bytes and answers with 3000. The two sizes
// differ, so byte counts logged for the wrong direction would show.
void uploadThenDownload(platform::Socket socket) {
    if (receiveUpTo(socket, 1000).size() != 1000)
        return;
    if (!socket.sendAll(Bytes(3000, 0x5A)))
        return;
    // Ends the download while the socket can still receive; receiveAll then reads on until the
    // other side has ended too.
    socket.shutdown(SHUT_WR);
    receiveAll(socket);
}

// Brings about one outcome after another on a single port. Each block notes in byClient what its
// line must say, and the lines are compared together at the end, followed by a search of the whole
// log for names, passwords and digests.
TEST_F(LoggedPort, EachOutcomeGivesItsLineAndNoLineHoldsTheCredentials) {
    TcpServer destination(uploadThenDownload);
    const std::string userName = "alice";
    const std::string password = "hunter22";
    const std::string userDigest = MakeCredentialHash(userName);
    const std::string passwordDigest = MakeCredentialHash(password);
    // The port is given digests while the clients send plain text, so either form could reach a
    // line; both are searched for below.
    start({widen(userDigest), widen(passwordDigest)});
    // Version 5, one method offered: 0x02, user name and password.
    const Bytes greeting = bytes({0x05, 0x01, 0x02});

    struct Expected {
        std::string outcome;
        std::string destination;
        std::string toClient;
        std::string fromClient;
    };
    std::map<std::string, Expected> byClient; // by the client's address:port

    // Works only while the socket is open, as it asks the socket for its own address. The port
    // number is in network byte order, hence ntohs.
    const auto clientOf = [](platform::Socket& client) {
        return "127.0.0.1:" + std::to_string(ntohs(client.localAddress()->sin_port));
    };
    {
        SCOPED_TRACE("served, to an IPv4 address");
        platform::Socket client = connectTo(port);
        byClient[clientOf(client)] = {"served", "127.0.0.1:" + std::to_string(destination.port()), "3000",
                                      "1000"};
        // Greeting, login and request go out in one piece, without waiting for the replies between
        // them, so the port has to keep the bytes that follow the message it is reading.
        ASSERT_TRUE(client.sendAll(
            concat({greeting, userPass(userName, password), connectIPv4(destination.port())})));
        // 14 bytes are 2 for the method, 2 for the login and 10 for the CONNECT reply with an IPv4
        // address. The first four say that method 2 was chosen and the login accepted.
        EXPECT_EQ(head(receiveUpTo(client, 14), 4), bytes({0x05, 0x02, 0x01, 0x00}));
        ASSERT_TRUE(client.sendAll(Bytes(1000, 0x42)));
        EXPECT_EQ(receiveUpTo(client, 3000).size(), 3000u);
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("served, to a host name");
        // Declared before the client, so it is destroyed after it: the client's socket closes
        // while the echo server is still there.
        TcpServer echo(echoSession);
        platform::Socket client = connectTo(port);
        // The line must give the host name as the client asked for it, not the address it resolved
        // to.
        byClient[clientOf(client)] = {"served", "localhost:" + std::to_string(echo.port()), "2", "2"};
        ASSERT_TRUE(client.sendAll(
            concat({greeting, userPass(userName, password), connectHost("localhost", echo.port())})));
        ASSERT_EQ(head(receiveUpTo(client, 14), 4), bytes({0x05, 0x02, 0x01, 0x00}));
        ASSERT_TRUE(client.sendAll(bytes("hi")));
        ASSERT_EQ(receiveUpTo(client, 2), bytes("hi"));
    }
    {
        SCOPED_TRACE("no acceptable method");
        platform::Socket client = connectTo(port);
        byClient[clientOf(client)] = {"refused_method", "-", "0", "0"};
        // Offers only method 1, which this port does not accept; 0xFF in the reply means no
        // acceptable method. No request was sent, so the destination is "-".
        ASSERT_TRUE(client.sendAll(bytes({0x05, 0x01, 0x01})));
        EXPECT_EQ(receiveUpTo(client, 2), bytes({0x05, 0xFF}));
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("a wrong password, then the wrong user name with the right password");
        // Each try has one half right, so a port that checked only the name or only the password
        // would let one of them in.
        for (const auto& [name, secret] :
             {std::pair{userName, std::string("hunter23")}, std::pair{std::string("mallory"), password}}) {
            platform::Socket client = connectTo(port);
            byClient[clientOf(client)] = {"refused_password", "-", "0", "0"};
            ASSERT_TRUE(client.sendAll(concat({greeting, userPass(name, secret)})));
            // The method reply comes first, then the login status, where anything but zero is a
            // refusal.
            EXPECT_EQ(receiveUpTo(client, 4), bytes({0x05, 0x02, 0x01, 0xFF}));
        }
    }
    {
        SCOPED_TRACE("a destination that refuses");
        const std::uint16_t closed = reservedPort();
        platform::Socket client = connectTo(port);
        // The destination is logged although no connection to it came about.
        byClient[clientOf(client)] = {"refused_connect", "127.0.0.1:" + std::to_string(closed), "0", "0"};
        ASSERT_TRUE(client.sendAll(concat({greeting, userPass(userName, password), connectIPv4(closed)})));
        // These four bytes show only that the login passed, so the refusal belongs to the connect.
        // The REP byte comes later in the reply and is checked in ARefusedRequestNamesItsReason.
        EXPECT_EQ(head(receiveUpTo(client, 14), 4), bytes({0x05, 0x02, 0x01, 0x00}));
        EXPECT_TRUE(closesWithoutData(client));
    }
    {
        SCOPED_TRACE("not a SOCKS5 client");
        platform::Socket client = connectTo(port);
        byClient[clientOf(client)] = {"unfinished", "-", "0", "0"};
        // The first byte is version 4, so the port closes without a reply, and the session counts
        // as unfinished, not as refused.
        ASSERT_TRUE(client.sendAll(bytes({0x04, 0x01, 0x00, 0x50})));
        EXPECT_TRUE(closesWithoutData(client));
    }
    awaitNoClients();
    // A session's line is written just after the port stops counting it.
    EXPECT_TRUE(waitUntil([&] { return sessions().size() >= byClient.size(); }));

    // Seven lines are due: two served, one refused method, two refused logins, one refused connect
    // and one unfinished.
    const auto logged = sessions();
    ASSERT_EQ(logged.size(), byClient.size());
    for (const Fields& fields : logged) {
        SCOPED_TRACE(fields.at("client"));
        ASSERT_TRUE(byClient.contains(fields.at("client")));
        const Expected& expected = byClient.at(fields.at("client"));
        EXPECT_EQ(fields.at("port"), std::to_string(port));
        EXPECT_EQ(fields.at("outcome"), expected.outcome);
        EXPECT_EQ(fields.at("destination"), expected.destination);
        EXPECT_EQ(fields.at("to_client"), expected.toClient);
        EXPECT_EQ(fields.at("from_client"), expected.fromClient);
        // The time taken differs from run to run, so only the field's presence is checked.
        EXPECT_TRUE(fields.contains("duration_ms"));
    }
    // Goes through lines of any event, not just sessions, and also looks for the name and password
    // that were refused.
    for (const std::string& line : loggedLines()) {
        for (const std::string& secret : {userName, password, std::string("hunter23"), std::string("mallory"),
                                          userDigest, passwordDigest})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// A request the port does not take is logged with what it asked and why it was refused, on the wire as
// before: a command the port does not offer closes without a reply, a destination it cannot reach gets
// REP 1.
TEST_F(LoggedPort, ARefusedRequestNamesItsReason) {
    // Without credentials the port accepts method 0, and udp stays false, which the udp_off case
    // needs. start sets nothing about IPv6, so ipv6_off rests on the setting the port has without
    // it.
    start();
    const std::uint16_t closed = reservedPort();
    // The address is from the range reserved for documentation, so no real host would be reached
    // even if the port tried it.
    const platform::Endpoint documentation(*platform::IpAddress::parse("2001:db8::1"), 443);
    const struct {
        const char* name;
        Bytes request;
        bool answered; // REP 1; otherwise closed without a reply
        std::string outcome;
        std::string reason;
        std::string destination;
    } cases[] = {
        {"bind", bytes({0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), false, "refused_command", "bind", "-"},
        {"udp_off", bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), false, "refused_command",
         "udp_associate", "-"},
        {"unknown_command", bytes({0x05, 0x07, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), false, "refused_command",
         "unknown_command", "-"},
        {"ipv6_off", connectIPv6(443, documentation), true, "refused_connect", "ipv6_off",
         "[2001:db8::1]:443"},
        {"connection_refused", connectIPv4(closed), true, "refused_connect", "ECONNREFUSED",
         "127.0.0.1:" + std::to_string(closed)},
    };
    // Maps a client's address to the index of its case, so a line finds its expected values in
    // whatever order it was written.
    std::map<std::string, std::size_t> byClient;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        platform::Socket client = connectTo(port);
        byClient["127.0.0.1:" + std::to_string(ntohs(client.localAddress()->sin_port))] = i;
        ASSERT_TRUE(client.sendAll(concat({bytes({0x05, 0x01, 0x00}), c.request})));
        // The method reply arrives in each case, as the refusal concerns only the request after
        // it.
        EXPECT_EQ(receiveUpTo(client, 2), bytes({0x05, 0x00}));
        if (c.answered) {
            EXPECT_EQ(head(receiveUpTo(client, 10), 2), bytes({0x05, 0x01}));
        }
        EXPECT_TRUE(closesWithoutData(client));
    }
    awaitNoClients();
    const PortFigures figures = activity().figures();
    // Three commands and two connects make five refusals. The commands were closed without a
    // reply, yet must not count as unfinished.
    EXPECT_EQ(figures.refusedCommand, 3u);
    EXPECT_EQ(figures.refusedConnect, 2u);
    EXPECT_EQ(figures.unfinished, 0u);
    EXPECT_EQ(figures.refused(), 5u);

    const auto logged = sessions();
    ASSERT_EQ(logged.size(), std::size(cases));
    for (const Fields& fields : logged) {
        ASSERT_TRUE(byClient.contains(fields.at("client")));
        const auto& c = cases[byClient.at(fields.at("client"))];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fields.at("outcome"), c.outcome);
        ASSERT_TRUE(fields.contains("reason"));
        EXPECT_EQ(fields.at("reason"), c.reason);
        EXPECT_EQ(fields.at("destination"), c.destination);
    }
}

TEST_F(LoggedPort, AFloodRefusedAtAcceptGivesAFewLinesAndASummary) {
    start({}, {"127.0.0.1/32"});
    constexpr int kFlood = 2000;
    // In host byte order, where adding one changes the last part of the address.
    const std::uint32_t stranger = INADDR_LOOPBACK + 1; // 127.0.0.2
    for (int i = 0; i < kFlood; ++i) {
        platform::Socket client = connectFrom(stranger, port);
        ASSERT_TRUE(client.valid());
        // The port closes first, so no client socket lingers in TIME_WAIT on 127.0.0.2 and takes a port.
        ASSERT_TRUE(closesWithoutData(client));
    }
    ASSERT_TRUE(waitUntil([&] { return activity().figures().refusedAtAccept == kFlood; }));
    EXPECT_EQ(sessions().size(), kLinesPerClient);
    for (const Fields& fields : sessions()) {
        EXPECT_EQ(fields.at("outcome"), "refused_at_accept");
        EXPECT_EQ(fields.at("client").rfind("127.0.0.2:", 0), 0u);
    }
    // The summary comes when the interval is over, at the latest when the log ends.
    listener->stopListen();
    // The observer may be taken away only once the listener has ended, as its threads read it
    // without a lock. The observer was given the log too, so it goes first and the reset then
    // drops the test's own pointer, which lets the log end and write its summary.
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    activity().setObserver(nullptr);
    log.reset();
    std::size_t summaries = 0;
    std::size_t clientLines = 0;
    // The log pointer is null by now, so loggedLines cannot be used and the collector is read
    // directly.
    for (const std::string& line : collected->lines) {
        const auto fields = readLogfmt(line);
        ASSERT_TRUE(fields);
        if (fields->at("event") == "session")
            ++clientLines;
        if (fields->at("event") != "refused_more")
            continue;
        ++clientLines;
        ++summaries;
        // The summary counts only refusals that got no line of their own: with a limit of 10, for
        // example, it would say 1990.
        EXPECT_EQ(fields->at("msg"),
                  "... and " + std::to_string(kFlood - kLinesPerClient) + " more refused from 127.0.0.2");
    }
    EXPECT_EQ(summaries, 1u);
    EXPECT_EQ(clientLines, kLinesPerClient + 1);
}

// Disconnect in the window and a drain's end take one path, each naming itself: the first to reach a
// session decides what it is counted and logged as.
class EndedFromOutside : public LoggedPort, public ::testing::WithParamInterface<SessionOutcome> {};

// Ends one relaying and one silent connection with the cause under test, then at once tries the
// opposite cause, which must change neither the figures nor the lines.
TEST_P(EndedFromOutside, EndsALiveRelayAndAHandshakeAtOnce) {
    const SessionOutcome as = GetParam();
    const SessionOutcome other =
        as == SessionOutcome::EndedByUser ? SessionOutcome::EndedByDrain : SessionOutcome::EndedByUser;
    TcpServer echo(echoSession);
    start();
    platform::Socket relaying = connectTo(port);
    ASSERT_TRUE(echoesThrough(relaying, echo.port(), "hello"));
    // A client still in its handshake: connected, nothing sent.
    platform::Socket silent = connectTo(port);
    // The port takes the silent client in its own time; ids collected too early could lack it.
    ASSERT_TRUE(waitUntil([&] { return activity().connections().size() == 2; }));

    std::vector<std::uint64_t> ids;
    for (const ConnectionFigures& connection : activity().connections())
        ids.push_back(connection.id);
    EXPECT_EQ(activity().disconnect(ids, as), 2u);
    // The result is not checked, as the sessions may or may not be gone by now.
    activity().disconnect(ids, other);

    // Both clients see their connection end long before any deadline would end it.
    EXPECT_TRUE(closesWithoutData(relaying, std::chrono::seconds(5)));
    EXPECT_TRUE(closesWithoutData(silent, std::chrono::seconds(5)));
    awaitNoClients();
    const PortFigures figures = activity().figures();
    // The table row holds a pointer to the member that counts this outcome, so the same check fits
    // both parameters.
    EXPECT_EQ(figures.*outcomeRow(as).figure, 2u);
    EXPECT_EQ(figures.*outcomeRow(other).figure, 0u);
    // Each session is counted twice: both under the cause that ended them, and then the relay as
    // served and the silent one as unfinished.
    EXPECT_EQ(figures.sessionsServed, 1u);
    EXPECT_EQ(figures.unfinished, 1u);
    // Ids of connections that are gone are passed over.
    EXPECT_EQ(activity().disconnect(ids, as), 0u);

    const auto logged = sessions();
    ASSERT_EQ(logged.size(), 2u);
    std::map<std::string, Fields> byClient;
    for (const Fields& fields : logged) {
        EXPECT_EQ(fields.at("outcome"), outcomeName(as));
        byClient[fields.at("client")] = fields;
    }
    const Fields& relayed = byClient["127.0.0.1:" + std::to_string(ntohs(relaying.localAddress()->sin_port))];
    EXPECT_EQ(relayed.at("destination"), "127.0.0.1:" + std::to_string(echo.port()));
    // The five bytes of "hello", once in each direction.
    EXPECT_EQ(relayed.at("from_client"), "5");
    EXPECT_EQ(relayed.at("to_client"), "5");
    const Fields& waiting = byClient["127.0.0.1:" + std::to_string(ntohs(silent.localAddress()->sin_port))];
    EXPECT_EQ(waiting.at("destination"), "-");
}

INSTANTIATE_TEST_SUITE_P(Causes, EndedFromOutside,
                         ::testing::Values(SessionOutcome::EndedByUser, SessionOutcome::EndedByDrain),
                         [](const ::testing::TestParamInfo<SessionOutcome>& info) {
                             // Becomes the last part of the test's name, where only letters,
                             // digits and underscores are allowed.
                             return info.param == SessionOutcome::EndedByUser ? "Disconnect" : "Drain";
                         });

// A UDP association's line says so and names the first destination it sent to; Disconnect ends it like any
// other connection.
TEST_F(LoggedPort, AUdpAssociationIsLoggedAsUdpAndDisconnectEndsIt) {
    UdpEchoServer echo;
    udp = true;
    start();
    platform::Socket control = connectTo(port);
    ASSERT_TRUE(control.sendAll(bytes({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(receiveUpTo(control, 2), bytes({0x05, 0x00}));
    const Bytes reply = receiveUpTo(control, 10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0x00);
    // The last two bytes are the relay's port, high byte first: 0x1F and 0x90 give 0x1F90, which
    // is 8080.
    const std::uint16_t relayPort = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
    UdpSocket client;
    // The SOCKS5 header of a datagram takes ten bytes: two reserved, fragment 0, address type 1,
    // the IPv4 address and the port, high byte first. The payload follows.
    const Bytes datagram =
        concat({bytes({0, 0, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}), bytes("ping")});
    ASSERT_TRUE(client.sendTo(datagram, relayPort));
    // Waits for the echo, so traffic has gone both ways before the association is ended.
    ASSERT_TRUE(client.receive());

    std::vector<std::uint64_t> ids;
    for (const ConnectionFigures& connection : activity().connections())
        ids.push_back(connection.id);
    // The association counts as one connection, and a disconnect that names no cause is logged as
    // ended_by_user.
    EXPECT_EQ(activity().disconnect(ids), 1u);
    EXPECT_TRUE(closesWithoutData(control, std::chrono::seconds(5)));
    awaitNoClients();

    const auto logged = sessions();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].at("outcome"), "ended_by_user");
    EXPECT_EQ(logged[0].at("transport"), "udp");
    EXPECT_EQ(logged[0].at("destination"), "127.0.0.1:" + std::to_string(echo.port()));
    // Only the payload "ping" counts, not the ten header bytes in front of it.
    EXPECT_EQ(logged[0].at("from_client"), "4");
    EXPECT_EQ(logged[0].at("to_client"), "4");
}

} // namespace
