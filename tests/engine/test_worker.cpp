/*
 * Runs SOCKS5 workers on real loopback connections and checks the bytes a client sees, from method
 * choice through the optional password step and the connect request to the relaying of data.
 * startWorker gives one end of a connected pair to a TSocks5Work and hands the other end to the
 * test, which then plays the client. The destinations are small TCP servers inside the test
 * process, mostly one that echoes. Parameterised tables cover the three handshake steps, and
 * single tests cover split or merged writes, deadlines, closing in either direction, large
 * transfers and thread failures. The workers share the engine from testEngine(), and with it one
 * relay pool, so a test that counts sessions first waits for earlier ones to leave.
 */
#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "TestEngine.h"

#include "digest/CredentialHash.h"
#include "digest/MD5Api.h"
#include "engine/runtime/RelayPool.h"
#include "engine/runtime/UntSocks5WorkThread.h"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

using namespace loopback;

namespace {

// Greetings are the version 5, the number of methods offered and then the methods: 0x00 is no
// authentication, 0x02 is user name and password. The answer is the version and the chosen method.
const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});
const Bytes kProtectedGreeting = bytes({0x05, 0x01, 0x02});
const Bytes kMethodNone = bytes({0x05, 0x00});
const Bytes kMethodUserPass = bytes({0x05, 0x02});
const Bytes kAuthSuccess = bytes({0x01, 0x00});
// The password step has its own version byte, 1, and a status byte in which zero alone means
// success.
const Bytes kAuthFailure = bytes({0x01, 0xFF});

struct StoredCredentials {
    std::string userName;
    std::string password;
};

// Cuts each 16-bit unit of the digest down to one char, which keeps the value only as long as the
// digest consists of ASCII characters.
std::string legacyDigest(const std::u16string& text) {
    const std::u16string digest = HashCredential(text);
    return std::string(digest.begin(), digest.end());
}

// The hashes are made on the first call and kept, so the parameter tables and the single tests
// compare against the same stored values.
const StoredCredentials& saltedCredentials() {
    static const StoredCredentials stored{MakeCredentialHash("alice"), MakeCredentialHash("hunter22")};
    return stored;
}

// Starts a worker on the accepted end of a fresh loopback connection; returns the client's end.
platform::Socket startWorker(const StoredCredentials& stored = {},
                             std::chrono::milliseconds deadline = kHandshakeDeadline) {
    Connection connection = connectedPair();
    auto worker = std::make_shared<TSocks5Work>(testEngine());
    // release() gives up the descriptor, so from here the worker alone has to close it and the
    // test keeps just the client's end.
    worker->setRecvSock(connection.accepted.release());
    auto policy = std::make_shared<PortPolicy>();
    // Default-constructed credentials make an open port: the cases that pass none expect method
    // 0x00 in the answer.
    policy->credentials = std::make_shared<PortCredentials>(stored.userName, stored.password);
    worker->setPolicy(std::move(policy));
    worker->setHandshakeDeadline(deadline);
    worker->setStackSize(TSocks5Work::kStackSize);
    // All settings come before resume(), since the new thread may read them at once. The local
    // pointer ends with this function, so a running worker must not depend on its starter to stay
    // alive. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(worker->resume());
    return std::move(connection.client);
}

// Takes the version, status, reserved byte and address type. A shorter reply comes back as it is,
// so a connection closed early gives a failed comparison, or a match with an expected empty head,
// instead of a read past the end.
Bytes replyHead(const Bytes& reply) {
    return Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), 4));
}

const Bytes kSucceeded = bytes({0x05, 0x00, 0x00, 0x01});
const Bytes kGeneralFailure = bytes({0x05, 0x01, 0x00, 0x01});

// The echo server belongs to the fixture, so it is new for each test and outlives the sockets
// declared in the test body.
class Worker : public testing::Test {
protected:
    TcpServer echo{echoSession};
};

// Method choice on real sockets: the reply, then either the end or the next step of the handshake.
struct GreetingCase {
    const char* name;
    bool portProtected;
    Bytes greeting;
    // Empty when the worker is to close without answering; receiveUpTo then returns nothing
    // because the connection ends.
    Bytes reply;
    bool continues;
};

class WorkerGreeting : public Worker, public testing::WithParamInterface<GreetingCase> {};

TEST_P(WorkerGreeting, AnswersAndGoesOnOrCloses) {
    const GreetingCase& c = GetParam();
    platform::Socket client = startWorker(c.portProtected ? saltedCredentials() : StoredCredentials{});
    ASSERT_TRUE(client.sendAll(c.greeting));
    EXPECT_EQ(receiveUpTo(client, 2), c.reply);
    if (!c.continues) {
        EXPECT_TRUE(closesWithoutData(client));
        return;
    }
    // The method reply alone does not show that the worker went on, so the next step must succeed
    // too: the login on a protected port, a connect to the echo server on an open one.
    if (c.portProtected) {
        ASSERT_TRUE(client.sendAll(userPass("alice", "hunter22")));
        EXPECT_EQ(receiveUpTo(client, 2), kAuthSuccess);
    } else {
        ASSERT_TRUE(client.sendAll(connectIPv4(echo.port())));
        EXPECT_EQ(replyHead(receiveUpTo(client, 10)), kSucceeded);
    }
}

// On a protected port the order of the offered methods matters. The greeting 05 02 00 01 offers no
// authentication and then GSSAPI and is answered with 05 FF, while 05 02 01 00 offers the same two
// in reverse and is closed without a reply. An open port answers 05 00 even to a client that
// offers only user name and password.
INSTANTIATE_TEST_SUITE_P(
    MethodChoice, WorkerGreeting,
    testing::Values(
        GreetingCase{"Socks4Client", false, bytes({0x04, 0x01, 0x00, 0x50}), {}, false},
        GreetingCase{"NoMethods", false, bytes({0x05, 0x00}), {}, false},
        GreetingCase{"OpenPortUserPassOnly", false, bytes({0x05, 0x01, 0x02}), kMethodNone, true},
        GreetingCase{"OpenPortNoAuth", false, kOpenGreeting, kMethodNone, true},
        GreetingCase{"ProtectedPortNoAuthOnly", true, bytes({0x05, 0x01, 0x00}), {}, false},
        GreetingCase{"ProtectedPortNoAuthThenGssapi", true, bytes({0x05, 0x02, 0x00, 0x01}),
                     bytes({0x05, 0xFF}), false},
        GreetingCase{"ProtectedPortGssapiThenNoAuth", true, bytes({0x05, 0x02, 0x01, 0x00}), {}, false},
        GreetingCase{"ProtectedPortNoAuthThenUserPass", true, bytes({0x05, 0x02, 0x00, 0x02}),
                     kMethodUserPass, true},
        GreetingCase{"AnyPortGssapiOnly", false, bytes({0x05, 0x01, 0x01}), bytes({0x05, 0xFF}), false}),
    [](const testing::TestParamInfo<GreetingCase>& info) { return info.param.name; });

struct AuthCase {
    const char* name;
    StoredCredentials stored;
    Bytes request;
    // Empty when the connection is to end after the method reply with no status at all.
    Bytes reply;
};

class WorkerAuth : public Worker, public testing::WithParamInterface<AuthCase> {};

TEST_P(WorkerAuth, ChecksTheStoredValues) {
    const AuthCase& c = GetParam();
    platform::Socket client = startWorker(c.stored);
    ASSERT_TRUE(client.sendAll(concat({kProtectedGreeting, c.request})));
    EXPECT_EQ(receiveUpTo(client, 2), kMethodUserPass);
    EXPECT_EQ(receiveUpTo(client, 2), c.reply);
    // Accepted credentials must leave a usable session, so a connect follows. Both a refusal and
    // silence must end the connection with nothing more sent.
    if (c.reply == kAuthSuccess) {
        ASSERT_TRUE(client.sendAll(connectIPv4(echo.port())));
        EXPECT_EQ(replyHead(receiveUpTo(client, 10)), kSucceeded);
    } else {
        EXPECT_TRUE(closesWithoutData(client));
    }
}

// The wrong passwords differ from the right one in the last character, or agree only in the first
// four. Legacy digests are taken over UTF-16 text, so the bytes C3 A9 from the client must be
// decoded to U+00E9 before hashing, and FF, which cannot occur in UTF-8, must be refused. Two
// literals are split because a hex escape takes all hex digits that follow: unsplit, the "be" of
// "ber" would join the escape.
INSTANTIATE_TEST_SUITE_P(
    SubNegotiation, WorkerAuth,
    testing::Values(
        AuthCase{"SaltedFormAccepted", saltedCredentials(), userPass("alice", "hunter22"), kAuthSuccess},
        AuthCase{"SaltedFormWrongPassword", saltedCredentials(), userPass("alice", "hunter23"), kAuthFailure},
        AuthCase{"SaltedFormHalfRightPassword", saltedCredentials(), userPass("alice", "huntXXXX"),
                 kAuthFailure},
        AuthCase{"SaltedFormWrongUserName", saltedCredentials(), userPass("alicf", "hunter22"), kAuthFailure},
        AuthCase{"LegacyDigestAccepted",
                 {legacyDigest(u"bob"), legacyDigest(u"secret")},
                 userPass("bob", "secret"),
                 kAuthSuccess},
        AuthCase{"LegacyDigestUtf8Decoded",
                 {legacyDigest(u"jos\u00e9"), legacyDigest(u"\u00fcber")},
                 userPass("jos\xc3\xa9", "\xc3\xbc"
                                         "ber"),
                 kAuthSuccess},
        AuthCase{"LegacyDigestInvalidUtf8",
                 {legacyDigest(u"bob"), legacyDigest(u"secret")},
                 userPass("bob", "sec\xff"
                                 "et"),
                 kAuthFailure},
        AuthCase{
            "EmptyStoredUserNameRefusesEveryone", {"", legacyDigest(u"")}, userPass("", ""), kAuthFailure},
        AuthCase{"VersionNotOneIsSilent", saltedCredentials(), bytes({0x05, 0x01, 'a', 0x01, 'b'}), {}}),
    [](const testing::TestParamInfo<AuthCase>& info) { return info.param.name; });

struct RequestCase {
    const char* name;
    Bytes request;
    Bytes replyHead; // empty: closed without a reply
};

class WorkerRequest : public Worker, public testing::WithParamInterface<RequestCase> {};

TEST_P(WorkerRequest, AnswersTheRequest) {
    const RequestCase& c = GetParam();
    platform::Socket client = startWorker();
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, c.request})));
    EXPECT_EQ(receiveUpTo(client, 2), kMethodNone);
    // Ten bytes are a full IPv4 reply: four of head, four of address, two of port. For the silent
    // cases this returns empty once the worker closes.
    const Bytes reply = receiveUpTo(client, 10);
    EXPECT_EQ(replyHead(reply), c.replyHead);
    if (c.replyHead == kGeneralFailure) {
        EXPECT_EQ(reply.size(), 10u);
        EXPECT_TRUE(closesWithoutData(client));
    }
}

// A DNS label may have at most 63 characters, so one of 64 cannot be resolved whatever the name
// server in use would answer.
std::string overlongLabel() {
    return std::string(64, 'a') + ".invalid";
}

// The second byte of a request is the command: 2 is bind and 3 is UDP associate, and both end
// without a reply. The IPv6 request is complete, its 18 zero bytes being 16 of address and 2 of
// port, so the failure comes from the address type and not from missing data.
INSTANTIATE_TEST_SUITE_P(
    Requests, WorkerRequest,
    testing::Values(RequestCase{"BindIsSilent", bytes({0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), {}},
                    RequestCase{
                        "UdpAssociateIsSilent", bytes({0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), {}},
                    RequestCase{"IPv6GetsGeneralFailure",
                                concat({bytes({0x05, 0x01, 0x00, 0x04}), Bytes(18, 0)}), kGeneralFailure},
                    RequestCase{"RefusedDestination", connectIPv4(reservedPort()), kGeneralFailure},
                    RequestCase{"UnresolvableName", connectHost(overlongLabel(), 80), kGeneralFailure},
                    RequestCase{"EmptyName", connectHost("", 80), kGeneralFailure}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST_F(Worker, UnsupportedAddressTypeReportsNoBoundAddress) {
    platform::Socket client = startWorker();
    // With an unknown address type the length of the rest cannot be known, so the worker has to
    // answer from these four bytes without waiting for more. The twelve bytes expected are the
    // method reply, the failure head and six zeros for address and port.
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, bytes({0x05, 0x01, 0x00, 0x05})})));
    EXPECT_EQ(receiveUpTo(client, 12), concat({kMethodNone, kGeneralFailure, Bytes(6, 0)}));
}

TEST_F(Worker, ReplyCarriesTheOutboundSocketsLocalAddress) {
    platform::Socket client = startWorker();
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectHost("localhost", echo.port())})));
    receiveUpTo(client, 2);
    const Bytes reply = receiveUpTo(client, 10);
    // This has to stop the test on a failure, because the last line steps four bytes into the
    // reply.
    ASSERT_EQ(replyHead(reply), kSucceeded);
    // The server notes its peer on its own side, possibly after the client has its reply, so
    // front() is valid only after this wait.
    ASSERT_TRUE(waitUntil([&] { return echo.peers().size() == 1; }));
    const sockaddr_in outbound = echo.peers().front();
    Bytes expected(6);
    // Address and port are already in network byte order in sockaddr_in, which is also the order
    // in the reply, so they are copied unchanged.
    std::memcpy(expected.data(), &outbound.sin_addr, 4);
    std::memcpy(expected.data() + 4, &outbound.sin_port, 2);
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), expected);
}

TEST_F(Worker, BytesBehindTheRequestReachTheDestination) {
    platform::Socket client = startWorker();
    // The worker may read the payload together with the request. Whatever it took beyond the
    // handshake must go to the destination ahead of later data, or the echo below would lack it.
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(echo.port()), bytes("early bytes")})));
    EXPECT_EQ(receiveUpTo(client, 12).size(), 12u);
    EXPECT_EQ(receiveUpTo(client, 11), bytes("early bytes"));
}

TEST_F(Worker, PipelinedHandshakeAndPayloadInOneWrite) {
    platform::Socket client = startWorker(saltedCredentials());
    ASSERT_TRUE(client.sendAll(concat(
        {kProtectedGreeting, userPass("alice", "hunter22"), connectIPv4(echo.port()), bytes("ping")})));
    EXPECT_EQ(receiveUpTo(client, 4), concat({kMethodUserPass, kAuthSuccess}));
    EXPECT_EQ(replyHead(receiveUpTo(client, 10)), kSucceeded);
    EXPECT_EQ(receiveUpTo(client, 4), bytes("ping"));
}

TEST_F(Worker, MessagesSplitIntoSingleBytesAreWaitedFor) {
    platform::Socket client = startWorker(saltedCredentials());
    const Bytes handshake =
        concat({kProtectedGreeting, userPass("alice", "hunter22"), connectHost("localhost", echo.port())});
    // TCP may still merge some of these writes, but the worker must cope with a message cut at any
    // point, including inside the host name and between the two port bytes.
    for (const std::uint8_t byte : handshake)
        ASSERT_TRUE(client.sendAll(std::span(&byte, 1)));
    EXPECT_EQ(receiveUpTo(client, 4), concat({kMethodUserPass, kAuthSuccess}));
    EXPECT_EQ(replyHead(receiveUpTo(client, 10)), kSucceeded);
}

TEST_F(Worker, PeerClosingMidMessageEndsQuietly) {
    platform::Socket client = startWorker();
    // Announces three methods but carries one, so the worker is still waiting for two bytes when
    // the end of data arrives.
    ASSERT_TRUE(client.sendAll(bytes({0x05, 0x03, 0x00})));
    client.shutdown(SHUT_WR);
    EXPECT_TRUE(closesWithoutData(client));
}

TEST_F(Worker, IdleClientIsDroppedAtTheDeadline) {
    platform::Socket idle = startWorker({}, std::chrono::milliseconds(50));
    platform::Socket trickling = startWorker({}, std::chrono::milliseconds(50));
    // One byte of a greeting must not save a client from the deadline: the handshake has to be
    // finished in time, not just begun.
    ASSERT_TRUE(trickling.sendAll(bytes({0x05})));
    EXPECT_TRUE(closesWithoutData(idle));
    EXPECT_TRUE(closesWithoutData(trickling));
}

TEST(WorkerClose, DestinationClosingEndsTheClientConnection) {
    TcpServer greeter([](platform::Socket socket) { socket.sendAll(bytes("bye")); });
    platform::Socket client = startWorker();
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(greeter.port())})));
    receiveUpTo(client, 12);
    // receiveAll returns only when the connection ends, so this also shows that the worker passes
    // on the destination's close.
    EXPECT_EQ(receiveAll(client), bytes("bye"));
}

TEST(WorkerClose, ClientClosingReachesTheDestination) {
    // Declared before the server so that it outlives the handler that writes to it.
    std::atomic<bool> destinationSawEnd{false};
    TcpServer sink([&](platform::Socket socket) { destinationSawEnd = receiveAll(socket) == bytes("last"); });
    platform::Socket client = startWorker();
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(sink.port()), bytes("last")})));
    // Both replies are read before closing, because closing a TCP socket with unread data can
    // reset the connection and lose the bytes still on their way.
    receiveUpTo(client, 12);
    client.close();
    EXPECT_TRUE(waitUntil([&] { return destinationSawEnd.load(); }));
}

TEST(WorkerClose, HalfClosingClientReceivesTheWholeResponse) {
    // Answers only once the request has ended, as a server behind `nc -N` does.
    const std::string response(1 << 20, 'r');
    TcpServer server([&](platform::Socket socket) {
        if (receiveAll(socket) == bytes("request"))
            socket.sendAll(bytes(response));
    });
    platform::Socket client = startWorker();
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(server.port()), bytes("request")})));
    // The end of the client's data must travel on to the server, which answers only then, while
    // the other direction stays open for the full mebibyte of response.
    client.shutdown(SHUT_WR);
    ASSERT_EQ(receiveUpTo(client, 12).size(), 12u);
    EXPECT_EQ(receiveAll(client), bytes(response));
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(const Bytes& data) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated.
Bytes randomBytes(std::size_t size, unsigned seed) {
    Bytes data(size);
    std::mt19937 random(seed);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(random());
    return data;
}

// Sends `payload` through a fresh worker to the echo server while reading the echo; true when it came back
// whole.
// Sends `payload` and then the end of data on a relaying session to the echo server; true when all of it
// comes back, in order, before the session ends.
bool sendsBackIntact(platform::Socket& client, const Bytes& payload) {
    // Sending needs its own thread: if nobody read the echo meanwhile, the socket buffers along
    // the way would fill and a large payload would block for good.
    std::thread sender([&] {
        client.sendAll(payload);
        client.shutdown(SHUT_WR);
    });
    const Bytes echoed = receiveAll(client);
    sender.join();
    return echoed.size() == payload.size() && sha256(echoed) == sha256(payload);
}

bool echoesIntact(std::uint16_t echoPort, const Bytes& payload) {
    platform::Socket client = startWorker();
    // The twelve bytes are the method reply and the connect reply in a row. Their first four are
    // therefore 05 00 from the former and 05 00 from the latter, which is the version with the
    // status for success.
    if (!client.sendAll(concat({kOpenGreeting, connectIPv4(echoPort)})) ||
        replyHead(receiveUpTo(client, 12)) != concat({kMethodNone, bytes({0x05, 0x00})}))
        return false;
    return sendsBackIntact(client, payload);
}

TEST_F(Worker, LargeRandomPayloadTravelsBothWaysIntact) {
    EXPECT_TRUE(echoesIntact(echo.port(), randomBytes(8 << 20, 7)));
}

// Relays borrow their buffers from one shared pool while bytes move: two relays must never hold the same
// buffer at once.
TEST_F(Worker, ManyRelaysAtOnceKeepTheirBytesApart) {
    constexpr int kRelays = 12;
    std::vector<std::thread> relays;
    std::atomic<int> intact{0};
    // The seeds run from 100 to 111, so the payloads differ and a buffer shared by two relays
    // would show up as a wrong hash. The index is captured by value because the loop goes on
    // changing it.
    for (int i = 0; i < kRelays; ++i)
        relays.emplace_back([&, i] {
            if (echoesIntact(echo.port(), randomBytes(2 << 20, 100 + static_cast<unsigned>(i))))
                ++intact;
        });
    for (auto& relay : relays)
        relay.join();
    EXPECT_EQ(intact.load(), kRelays);
}

// Every session the worker serves is handed to the pool, from the first; there both directions carry every
// byte, through the client's half-close and on to the destination's end.
TEST_F(Worker, SessionsAreRelayedByThePoolAllIntact) {
    constexpr std::size_t kSessions = 3;
    RelayPool& pool = testEngine()->relays();
    // Sessions of earlier tests may still be winding down.
    ASSERT_TRUE(waitUntil([&] { return pool.sessionCount() == 0; }));
    std::vector<platform::Socket> clients;
    for (std::size_t i = 0; i < kSessions; ++i) {
        // The reference holds only until the next emplace_back may move the elements, so it is not
        // used beyond this round. The checking threads start after the vector has stopped growing.
        platform::Socket& client = clients.emplace_back(startWorker());
        ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(echo.port()), bytes("ping")})));
        ASSERT_EQ(replyHead(receiveUpTo(client, 12)), concat({kMethodNone, bytes({0x05, 0x00})}));
        // Echoed, so the session relays by now.
        ASSERT_EQ(receiveUpTo(client, 4), bytes("ping"));
        // Earlier clients stay connected, so the count must rise by one with each round: 1, 2, 3.
        EXPECT_TRUE(waitUntil([&] { return pool.sessionCount() == i + 1; })) << "session " << i;
    }
    std::vector<std::thread> checks;
    std::atomic<int> intact{0};
    for (std::size_t i = 0; i < clients.size(); ++i)
        checks.emplace_back([&, i] {
            if (sendsBackIntact(clients[i], randomBytes(2 << 20, 200 + static_cast<unsigned>(i))))
                ++intact;
        });
    for (auto& check : checks)
        check.join();
    EXPECT_EQ(intact.load(), static_cast<int>(clients.size()));
    // The client sockets are still open here, so the sessions must leave the pool because both
    // directions have ended.
    EXPECT_TRUE(waitUntil([&] { return pool.sessionCount() == 0; }));
}

TEST(RelayBuffers, ReturnedBufferIsLentAgainAndOnlySomeAreKept) {
    // The argument limits how many returned buffers are kept, not how many can be lent at once:
    // three are borrowed together below.
    RelayBufferPool pool(2);
    const std::uint8_t* first = nullptr;
    {
        const auto lease = pool.borrow();
        first = lease.bytes().data();
        EXPECT_EQ(lease.bytes().size(), RelayBufferPool::kBufferSize);
    }
    // The lease above ended with its block, so its buffer was back in the pool and is the one
    // handed out now.
    EXPECT_EQ(pool.borrow().bytes().data(), first);
    {
        const auto a = pool.borrow();
        const auto b = pool.borrow();
        const auto c = pool.borrow();
        EXPECT_NE(a.bytes().data(), b.bytes().data());
        EXPECT_NE(b.bytes().data(), c.bytes().data());
        EXPECT_NE(a.bytes().data(), c.bytes().data());
    }
    // Three buffers came back when the block ended; two are kept and the third is not.
    EXPECT_EQ(pool.keptCount(), 2u);
    pool.release();
    EXPECT_EQ(pool.keptCount(), 0u);
}

// A worker whose run ends with an exception, as one that runs out of memory in its handshake would.
class FailingWorker : public TSocks5Work {
public:
    FailingWorker() : TSocks5Work(testEngine()) {}

protected:
    // Throws before any handshake, while the worker still holds the accepted socket. An exception
    // that left the thread itself would end the whole test program through std::terminate.
    void Execute() override { throw std::bad_alloc(); }
};

TEST_F(Worker, AnExceptionClosesOnlyThatClientAndTheNextWorkerServes) {
    Connection failed = connectedPair();
    auto worker = std::make_shared<FailingWorker>();
    worker->setRecvSock(failed.accepted.release());
    worker->setStackSize(TSocks5Work::kStackSize);
    ASSERT_TRUE(worker->resume());
    // Drops the test's own reference, so the close seen by the client cannot depend on the test
    // still holding the worker.
    worker.reset();
    EXPECT_TRUE(closesWithoutData(failed.client));

    // A later worker on the same engine must serve a full session, which shows that the failure
    // left nothing shared in a bad state for it.
    platform::Socket client = startWorker();
    ASSERT_TRUE(client.sendAll(concat({kOpenGreeting, connectIPv4(echo.port()), bytes("after")})));
    EXPECT_EQ(receiveUpTo(client, 2), kMethodNone);
    EXPECT_EQ(replyHead(receiveUpTo(client, 10)), kSucceeded);
    EXPECT_EQ(receiveUpTo(client, 5), bytes("after"));
}

TEST(WorkerThread, StopsOwningTheSocketWhenTheThreadCannotStart) {
    Connection connection = connectedPair();
    // Counted while both ends of the pair are open, so that exactly one fewer is expected once the
    // accepted end is closed.
    const std::size_t before = openDescriptorCount();
    {
        auto worker = std::make_shared<TSocks5Work>(testEngine());
        worker->setRecvSock(connection.accepted.release());
        // A stack of 2^50 bytes, one pebibyte, is more than the system can map, so creating the
        // thread fails.
        worker->setStackSize(std::size_t{1} << 50);
        EXPECT_FALSE(worker->resume());
    }
    // Checked after the block, when the worker is gone: its end of the pair must be closed
    // although no thread ever ran, and the client's end must still be open.
    EXPECT_EQ(openDescriptorCount(), before - 1);
    EXPECT_TRUE(closesWithoutData(connection.client));
}

} // namespace
