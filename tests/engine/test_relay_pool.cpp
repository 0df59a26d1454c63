#include "DescriptorShortage.h"
#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "ReportedEvents.h"
#include "TestEngine.h"

#include "engine/activity/EventLog.h"
#include "engine/activity/PortActivity.h"
#include "engine/policy/AcceptGate.h"
#include "engine/runtime/RelayPool.h"
#include "platform/ParkedThreads.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace loopback;

namespace {

Bytes randomBytes(std::size_t size, unsigned seed) {
    Bytes data(size);
    std::mt19937 random(seed);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(random());
    return data;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(const Bytes& data) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// Connections handed to a pool of its own, as a worker hands them over after the success reply.
class RelayPoolTest : public testing::Test {
public:
    struct Relayed {
        platform::Socket client;              // the test's end toward the proxy
        platform::Socket destination;         // the test's end as the destination
        std::weak_ptr<LiveConnection> record; // the pool's to hold
        std::uint64_t id = 0;                 // the record's unique id
    };

protected:
    void SetUp() override { platform::ParkedThreads::instance().setLinger(std::chrono::milliseconds(100)); }
    void TearDown() override {
        platform::ParkedThreads::instance().setLinger(platform::ParkedThreads::kDefaultLinger);
    }

    // A client connection and a destination connection, both handed to `pool` with a record of `activity`.
    // `socketBuffer`: when given, every socket's kernel buffers are fixed at that size, so what the kernel
    // can hold is known. `beforeHandOver`: what the test's ends do while the worker still holds the session.
    Relayed relay(RelayPool& pool, int socketBuffer = 0,
                  const std::function<void(Relayed&)>& beforeHandOver = {}) {
        Connection toProxy = connectedPair();
        Connection toDestination = connectedPair();
        if (socketBuffer != 0)
            for (platform::Socket* socket :
                 {&toProxy.client, &toProxy.accepted, &toDestination.client, &toDestination.accepted})
                for (const int option : {SO_SNDBUF, SO_RCVBUF})
                    ::setsockopt(socket->fd(), SOL_SOCKET, option, &socketBuffer, sizeof socketBuffer);
        Relayed relayed{std::move(toProxy.client), std::move(toDestination.accepted), {}};
        std::shared_ptr<LiveConnection> record = activity.open(*relayed.client.localAddress());
        relayed.record = record;
        relayed.id = record->uniqueId();
        if (beforeHandOver)
            beforeHandOver(relayed);
        EXPECT_TRUE(pool.adopt(toProxy.accepted, toDestination.client, record));
        EXPECT_FALSE(toProxy.accepted.valid());
        EXPECT_FALSE(record);
        return relayed;
    }

    // The window's Disconnect of a relayed session.
    static void disconnect(const Relayed& relayed) {
        const std::shared_ptr<LiveConnection> record = relayed.record.lock();
        ASSERT_TRUE(record);
        record->end(SessionOutcome::EndedByUser);
    }

    PortActivity activity;
};

// Sends `payload` both ways at once through one relayed connection, each end half-closing when done; true
// when each end received the other's payload whole.
bool crossesIntact(RelayPoolTest::Relayed relayed, const Bytes& up, const Bytes& down) {
    std::thread destination([&] {
        std::thread sender([&] {
            relayed.destination.sendAll(down);
            relayed.destination.shutdown(SHUT_WR);
        });
        const Bytes received = receiveAll(relayed.destination);
        sender.join();
        if (received.size() != up.size() || sha256(received) != sha256(up))
            relayed.destination.close();
    });
    std::thread sender([&] {
        relayed.client.sendAll(up);
        relayed.client.shutdown(SHUT_WR);
    });
    const Bytes received = receiveAll(relayed.client);
    sender.join();
    destination.join();
    return received.size() == down.size() && sha256(received) == sha256(down);
}

TEST_F(RelayPoolTest, OneThreadCarriesManySessionsIntactEachWayAndReleasesTheirRecords) {
    RelayPool pool(1);
    constexpr int kSessions = 8;
    constexpr std::size_t kUp = 1 << 20;
    constexpr std::size_t kDown = 3 << 20;
    std::vector<Relayed> sessions;
    for (int i = 0; i < kSessions; ++i)
        sessions.push_back(relay(pool));
    std::vector<std::thread> clients;
    std::atomic<int> intact{0};
    for (int i = 0; i < kSessions; ++i)
        clients.emplace_back([&, i] {
            const auto seed = static_cast<unsigned>(2 * i);
            if (crossesIntact(std::move(sessions[static_cast<std::size_t>(i)]), randomBytes(kUp, seed),
                              randomBytes(kDown, seed + 1)))
                ++intact;
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(intact.load(), kSessions);

    // Every end closed both ways: the sessions end, their records go, and the counts add up.
    sessions.clear();
    ASSERT_TRUE(waitUntil([&] { return activity.connections().empty(); }));
    EXPECT_EQ(pool.sessionCount(), 0u);
    EXPECT_EQ(pool.pendingBytes(), 0u);
    const PortFigures figures = activity.figures();
    EXPECT_EQ(figures.bytesFromClients, kSessions * kUp);
    EXPECT_EQ(figures.bytesToClients, kSessions * kDown);
    // An idle pool thread ends after lingering, and comes back for the next session.
    EXPECT_TRUE(waitUntil([&] { return pool.runningThreads() == 0; }));
    EXPECT_TRUE(crossesIntact(relay(pool), bytes("again"), bytes("and back")));
}

// Each way, the end of data arrives after everything sent before it while the other way goes on.
TEST_F(RelayPoolTest, HalfCloseEachWayLosesNothing) {
    RelayPool pool(1);
    const Bytes request = randomBytes(700 * 1024, 1);
    const Bytes response = randomBytes(5 << 20, 2);
    Relayed relayed = relay(pool);

    // The client ends its request first; the destination answers only after reading all of it.
    ASSERT_TRUE(relayed.client.sendAll(request));
    relayed.client.shutdown(SHUT_WR);
    EXPECT_EQ(sha256(receiveAll(relayed.destination)), sha256(request));
    std::thread answer([&] { relayed.destination.sendAll(response); });
    const Bytes received = receiveUpTo(relayed.client, response.size());
    answer.join();
    EXPECT_EQ(sha256(received), sha256(response));
    // The destination ends too; only now the session ends.
    EXPECT_EQ(activity.connections().size(), 1u);
    relayed.destination.shutdown(SHUT_WR);
    EXPECT_TRUE(closesWithoutData(relayed.client));
    EXPECT_TRUE(waitUntil([&] { return activity.connections().empty(); }));

    // The other way round: the destination ends first, the client goes on sending.
    Relayed reverse = relay(pool);
    ASSERT_TRUE(reverse.destination.sendAll(bytes("greeting")));
    reverse.destination.shutdown(SHUT_WR);
    EXPECT_EQ(receiveAll(reverse.client), bytes("greeting"));
    std::thread upload([&] {
        reverse.client.sendAll(response);
        reverse.client.shutdown(SHUT_WR);
    });
    EXPECT_EQ(sha256(receiveAll(reverse.destination)), sha256(response));
    upload.join();
}

// Bytes and the end of data behind them, already waiting each way when the pool takes the session, arrive
// and end the session: the pool reads on past a short read when the end has come.
TEST_F(RelayPoolTest, BytesAndTheirEndWaitingAtTheHandOverArrive) {
    RelayPool pool(1);
    Relayed relayed = relay(pool, 0, [](Relayed& ends) {
        ASSERT_TRUE(ends.client.sendAll(bytes("request")));
        ends.client.shutdown(SHUT_WR);
        ASSERT_TRUE(ends.destination.sendAll(bytes("response")));
        ends.destination.shutdown(SHUT_WR);
    });
    EXPECT_EQ(receiveAll(relayed.destination), bytes("request"));
    EXPECT_EQ(receiveAll(relayed.client), bytes("response"));
    EXPECT_TRUE(waitUntil([&] { return activity.connections().empty(); }));
}

// A reset or a disconnect ends both directions at once, and the record goes with the sockets.
TEST_F(RelayPoolTest, AResetOrADisconnectEndsBothDirections) {
    RelayPool pool(1);
    Relayed reset = relay(pool);
    ASSERT_TRUE(reset.client.sendAll(bytes("hello")));
    ASSERT_EQ(receiveUpTo(reset.destination, 5), bytes("hello"));
    const linger abort{1, 0};
    ::setsockopt(reset.destination.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    reset.destination.close();
    EXPECT_TRUE(closesWithoutData(reset.client));

    Relayed cut = relay(pool);
    ASSERT_TRUE(cut.destination.sendAll(bytes("hi")));
    ASSERT_EQ(receiveUpTo(cut.client, 2), bytes("hi"));
    ASSERT_NO_FATAL_FAILURE(disconnect(cut));
    EXPECT_TRUE(closesWithoutData(cut.client));
    EXPECT_TRUE(closesWithoutData(cut.destination));
    EXPECT_TRUE(waitUntil([&] { return activity.connections().empty(); }));
    EXPECT_EQ(pool.sessionCount(), 0u);
}

// Waits until `sent` stops growing short of `total`: the sender is held back.
bool heldBack(const std::atomic<std::size_t>& sent, std::size_t total) {
    std::size_t last = sent.load();
    int still = 0;
    for (int i = 0; i < 500 && still < 10; ++i) {
        ::poll(nullptr, 0, 10);
        const std::size_t now = sent.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return still == 10 && last < total;
}

// A peer that stops reading while the other end keeps sending, each way: the pool holds no more than one
// read, the sender is slowed by TCP's flow control instead, and every byte arrives once the peer
// reads.
TEST_F(RelayPoolTest, ASlowReaderHoldsTheSenderBackAndLosesNothing) {
    struct Case {
        const char* slow;
        bool clientSlow;
        std::size_t chunk; // how the sender writes
    };
    for (const Case& c : {Case{"destination", false, 64 * 1024}, Case{"client", true, 64 * 1024},
                          Case{"destination, small writes", false, 1000}}) {
        SCOPED_TRACE(c.slow);
        RelayPool pool(1);
        Relayed relayed = relay(pool, 128 * 1024);
        platform::Socket& sending = c.clientSlow ? relayed.destination : relayed.client;
        platform::Socket& reading = c.clientSlow ? relayed.client : relayed.destination;
        // Far more than the kernel's socket buffers of both connections can hold.
        const Bytes payload = randomBytes(16 << 20, 3);
        std::atomic<std::size_t> sent{0};
        std::thread sender([&] {
            for (std::size_t offset = 0; offset < payload.size(); offset += c.chunk) {
                const std::size_t length = std::min(c.chunk, payload.size() - offset);
                if (!sending.sendAll(std::span(payload).subspan(offset, length)))
                    return;
                sent += length;
            }
            sending.shutdown(SHUT_WR);
        });

        ASSERT_TRUE(heldBack(sent, payload.size()));
        std::size_t peak = 0;
        for (int i = 0; i < 100; ++i) {
            peak = std::max(peak, pool.pendingBytes());
            ::poll(nullptr, 0, 2);
        }
        EXPECT_LE(peak, RelayPool::kScratchSize);

        // Read slowly at first, a piece at a time: room comes back bit by bit.
        Bytes received;
        for (int i = 0; i < 20; ++i) {
            const Bytes piece = receiveUpTo(reading, 4096);
            received.insert(received.end(), piece.begin(), piece.end());
            ::poll(nullptr, 0, 2);
        }
        const Bytes rest = receiveAll(reading);
        received.insert(received.end(), rest.begin(), rest.end());
        sender.join();
        EXPECT_EQ(received.size(), payload.size());
        EXPECT_EQ(sha256(received), sha256(payload));
        EXPECT_EQ(pool.pendingBytes(), 0u);
    }
}

// Session i's stream is random bytes from position 7 * i of a cycle of a prime length: every session's bytes
// differ, so a byte delivered to the wrong client, twice or out of order shows.
class Streams {
public:
    static constexpr std::size_t kCycle = 65521;

    // Room for a piece of `longestPiece` bytes from any position: the cycle goes on past its end.
    explicit Streams(std::size_t longestPiece) : bytes_(randomBytes(kCycle, 5)) {
        bytes_.resize(kCycle + longestPiece);
        std::copy_n(bytes_.begin(), longestPiece, bytes_.begin() + kCycle);
    }
    const std::uint8_t* at(std::size_t session, std::size_t offset) const {
        return bytes_.data() + (offset + 7 * session) % kCycle;
    }

private:
    Bytes bytes_;
};

// Many destinations sending in small pieces to clients that do not read: each stalled session holds at most
// one read, the pool stays within its bound however many stall, and once the clients read each gets
// its whole stream in order.
TEST_F(RelayPoolTest, StalledSessionsStayWithinTheBoundAndDeliverEverything) {
    constexpr std::size_t kSessions = 200;
    constexpr std::size_t kStream = 256 * 1024;
    constexpr std::size_t kPiece = 12000;
    constexpr std::size_t kHeldLimit = 2 * RelayPool::kScratchSize;
    constexpr std::size_t kThreads = 2;
    RelayPool pool(kThreads, kHeldLimit);
    std::vector<Relayed> sessions;
    for (std::size_t i = 0; i < kSessions; ++i)
        sessions.push_back(relay(pool, 4096));
    std::vector<std::size_t> sent(kSessions, 0);
    std::vector<std::size_t> received(kSessions, 0);
    constexpr std::size_t kReadSize = 64 * 1024;
    const Streams streams(std::max(kPiece, kReadSize));
    // One piece per session and round, as many destinations trickling at once; false once nothing moved.
    const auto sendRound = [&] {
        bool moved = false;
        for (std::size_t i = 0; i < kSessions; ++i) {
            const std::size_t length = std::min(kPiece, kStream - sent[i]);
            if (length == 0)
                continue;
            const auto written = ::send(sessions[i].destination.fd(), streams.at(i, sent[i]), length,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (written > 0) {
                sent[i] += static_cast<std::size_t>(written);
                moved = true;
            }
        }
        return moved;
    };

    std::size_t peak = 0;
    int stillRounds = 0;
    for (int round = 0; round < 20000 && stillRounds < 50; ++round) {
        stillRounds = sendRound() ? 0 : stillRounds + 1;
        peak = std::max(peak, pool.pendingBytes());
        if (stillRounds != 0)
            ::poll(nullptr, 0, 2);
    }
    ASSERT_EQ(stillRounds, 50) << "the destinations were never held back";
    EXPECT_LT(std::count(sent.begin(), sent.end(), kStream), static_cast<std::ptrdiff_t>(kSessions));
    // The bound is reached, not merely respected: reads turn careful once one more could pass it (the pool
    // may still be catching up with the last pieces); each pool thread may pass it by one read.
    EXPECT_TRUE(waitUntil([&] {
        peak = std::max(peak, pool.pendingBytes());
        return peak >= kHeldLimit - RelayPool::kScratchSize;
    }));
    for (int i = 0; i < 50; ++i) {
        peak = std::max(peak, pool.pendingBytes());
        ::poll(nullptr, 0, 2);
    }
    EXPECT_LE(peak, kHeldLimit + (kThreads - 1) * RelayPool::kScratchSize);

    // The clients read now, while the destinations send the rest.
    std::array<std::uint8_t, kReadSize> buffer;
    std::size_t mismatched = 0;
    std::size_t done = 0;
    for (int round = 0; round < 100000 && done < kSessions; ++round) {
        const bool moved = sendRound();
        bool read = false;
        done = 0;
        for (std::size_t i = 0; i < kSessions; ++i) {
            const auto got = ::recv(sessions[i].client.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                read = true;
                mismatched += !std::equal(buffer.begin(), buffer.begin() + got, streams.at(i, received[i]));
                received[i] += static_cast<std::size_t>(got);
            }
            done += received[i] == kStream;
        }
        if (!moved && !read)
            ::poll(nullptr, 0, 1);
    }
    EXPECT_EQ(done, kSessions);
    EXPECT_EQ(mismatched, 0u);
    EXPECT_TRUE(waitUntil([&] { return pool.pendingBytes() == 0; }));
}

// Failures of the pool itself, reported to a sink of the test's.
class RelayPoolFailures : public RelayPoolTest {
protected:
    bool reported(const std::string& text) const {
        return waitUntil([&] {
            const auto messages = events->messages();
            return std::any_of(messages.begin(), messages.end(),
                               [&](const std::string& message) { return message.find(text) != npos; });
        });
    }

    static constexpr auto npos = std::string::npos;
    std::shared_ptr<ReportedEvents> events = std::make_shared<ReportedEvents>();
};

// Ids are never given twice: a Disconnect that comes after its session ended cuts nothing else.
TEST_F(RelayPoolTest, ADisconnectOfAnEndedSessionCutsNoOther) {
    RelayPool pool(1);
    Relayed ended = relay(pool);
    // Held as the window's Disconnect holds it while the session ends.
    const std::shared_ptr<LiveConnection> endedRecord = ended.record.lock();
    ended.client.close();
    ended.destination.close();
    ASSERT_TRUE(waitUntil([&] { return pool.sessionCount() == 0; }));

    Relayed live = relay(pool);
    Relayed cut = relay(pool);
    endedRecord->end(SessionOutcome::EndedByUser);
    // Requests are taken in order: once the last is done, so are those before it.
    ASSERT_NO_FATAL_FAILURE(disconnect(cut));
    EXPECT_TRUE(closesWithoutData(cut.client));
    EXPECT_TRUE(crossesIntact(std::move(live), bytes("still"), bytes("relaying")));
}

// A guest that holds its pool thread until let go, as a thread busy with a long batch would.
class BusyGuest final : public RelayPool::Guest {
public:
    std::uint64_t id() const override { return 0; }
    bool start(RelayPool::Host& host) override {
        {
            std::unique_lock lock(mutex_);
            busy_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        host.finished(*this);
        return false;
    }
    void wake() override {}
    void cut() noexcept override {}

    bool waitUntilBusy() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return busy_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool released_ = false;
};

// A Disconnect goes to the pool thread that holds the session alone: it ends at once while another thread of
// the pool is busy, and the session that thread holds is relayed once it is free again.
TEST_F(RelayPoolTest, ADisconnectReachesItsSessionWhileAnotherPoolThreadIsBusy) {
    RelayPool pool(2);
    const auto busy = std::make_shared<BusyGuest>();
    ASSERT_TRUE(pool.host(busy, nullptr));
    ASSERT_TRUE(busy->waitUntilBusy());
    struct Release {
        BusyGuest& guest;
        ~Release() { guest.release(); }
    } release{*busy};
    // Handed over in turn: one to each thread, the busy one included.
    Relayed first = relay(pool);
    Relayed second = relay(pool);
    ASSERT_TRUE(first.client.sendAll(bytes("a")));
    ASSERT_TRUE(second.client.sendAll(bytes("b")));
    // Only the free thread relays: whichever destination hears first has its session there.
    std::array<pollfd, 2> destinations{
        {{first.destination.fd(), POLLIN, 0}, {second.destination.fd(), POLLIN, 0}}};
    ASSERT_EQ(::poll(destinations.data(), destinations.size(), 5000), 1);
    const bool firstIsFree = destinations[0].revents != 0;
    Relayed& onFreeThread = firstIsFree ? first : second;
    Relayed& onBusyThread = firstIsFree ? second : first;
    ASSERT_EQ(receiveUpTo(onFreeThread.destination, 1), bytes(firstIsFree ? "a" : "b"));

    ASSERT_NO_FATAL_FAILURE(disconnect(onFreeThread));
    EXPECT_TRUE(closesWithoutData(onFreeThread.client));
    EXPECT_TRUE(closesWithoutData(onFreeThread.destination));
    EXPECT_TRUE(waitUntil([&] { return pool.sessionCount() == 1; }));

    busy->release();
    EXPECT_EQ(receiveUpTo(onBusyThread.destination, 1), bytes(firstIsFree ? "b" : "a"));
    EXPECT_TRUE(crossesIntact(std::move(onBusyThread), bytes("after"), bytes("the wait")));
}

// Without a descriptor for its epoll set, a loop takes nothing: the caller keeps both sockets and the
// record, and relays the session itself.
TEST_F(RelayPoolTest, AdoptRefusesWhenTheLoopCannotHaveItsDescriptors) {
    RelayPool pool(1);
    Connection toProxy = connectedPair();
    Connection toDestination = connectedPair();
    std::shared_ptr<LiveConnection> record = activity.open(*toProxy.client.localAddress());
    {
        DescriptorExhaustion exhaustion;
        EXPECT_FALSE(pool.adopt(toProxy.accepted, toDestination.client, record));
    }
    EXPECT_TRUE(toProxy.accepted.valid());
    EXPECT_TRUE(toDestination.client.valid());
    ASSERT_TRUE(record);
    EXPECT_EQ(pool.sessionCount(), 0u);
    EXPECT_EQ(pool.runningThreads(), 0u);

    // With descriptors to be had again, the same session goes to the pool.
    ASSERT_TRUE(pool.adopt(toProxy.accepted, toDestination.client, record));
    Relayed relayed{std::move(toProxy.client), std::move(toDestination.accepted), {}};
    EXPECT_TRUE(crossesIntact(std::move(relayed), bytes("up"), bytes("down")));
}

// A session served while the engine's pool cannot start a loop is relayed by its worker all the same.
TEST_F(RelayPoolTest, ASessionServedWhileThePoolCannotStartIsRelayedByItsWorker) {
    RelayPool& pool = testEngine()->relays();
    ASSERT_TRUE(waitUntil([&] { return pool.runningThreads() == 0 && pool.sessionCount() == 0; }));
    // The destination is served on this thread: a new thread while descriptors are short would meet the
    // sanitizers' own need for one.
    std::uint16_t destinationPort = 0;
    platform::Socket destination = listenOnLoopback(destinationPort);
    NotificationLog log;
    std::uint16_t port = 0;
    const auto listener = startListening(port, log);
    PortActivity& portActivity = listener->gate()->activity();

    // Accepted before the shortage: its worker holds the socket and waits for the greeting. The listener
    // then stops, since an accept takes a descriptor number as it starts to wait; its worker goes on.
    platform::Socket client = connectTo(port);
    ASSERT_TRUE(waitUntil([&] { return portActivity.figures().clientsNow == 1; }));
    listener->stopListen();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    {
        // Room for the worker's outbound socket and for the destination's accept, none for a loop as well.
        DescriptorExhaustion exhaustion(2);
        ASSERT_TRUE(connectThrough(client, destinationPort));
        // The loop may hold the last number for a moment while it fails to start.
        platform::Socket accepted;
        ASSERT_TRUE(waitUntil([&] {
            accepted = platform::Socket(::accept4(destination.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            return accepted.valid();
        }));
        ASSERT_TRUE(client.sendAll(bytes("up")));
        EXPECT_EQ(receiveUpTo(accepted, 2), bytes("up"));
        ASSERT_TRUE(accepted.sendAll(bytes("down")));
        EXPECT_EQ(receiveUpTo(client, 4), bytes("down"));
        EXPECT_EQ(pool.sessionCount(), 0u);
        accepted.shutdown(SHUT_WR);
        client.shutdown(SHUT_WR);
        EXPECT_TRUE(closesWithoutData(client));
        EXPECT_TRUE(closesWithoutData(accepted));
    }
    client.close();
    EXPECT_TRUE(waitUntil([&] { return portActivity.figures().clientsNow == 0; }));
    const PortFigures figures = portActivity.figures();
    EXPECT_EQ(figures.sessionsServed, 1u);
    EXPECT_EQ(figures.bytesFromClients, 2u);
    EXPECT_EQ(figures.bytesToClients, 4u);
}

// A socket the pool cannot watch: the session is reported with the reason and ends, both sockets closed and
// its record released, while the others go on.
TEST_F(RelayPoolFailures, ASessionWhoseSocketCannotBeWatchedIsReportedAndEnds) {
    RelayPool pool(1, RelayPool::kDefaultHeldLimit, events.get());
    Relayed other = relay(pool);
    Connection toProxy = connectedPair();
    std::shared_ptr<LiveConnection> record = activity.open(*toProxy.client.localAddress());
    const std::weak_ptr<LiveConnection> watched = record;
    // epoll takes no regular file or device.
    platform::Socket unwatchable(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(unwatchable.valid());
    ASSERT_TRUE(pool.adopt(toProxy.accepted, unwatchable, record));

    EXPECT_TRUE(reported("its sockets could not be watched"));
    EXPECT_TRUE(closesWithoutData(toProxy.client));
    EXPECT_TRUE(waitUntil([&] { return watched.expired(); }));
    EXPECT_TRUE(crossesIntact(std::move(other), bytes("unaffected"), bytes("too")));
    EXPECT_TRUE(waitUntil([&] { return pool.sessionCount() == 0; }));
}

// An exception on a pool thread (no memory for a buffer) is reported, ends every session of that thread
// with both sockets closed and the records released, and the next session starts a fresh thread.
TEST_F(RelayPoolFailures, AFailureOnAPoolThreadIsReportedAndEndsItsSessions) {
    RelayPool pool(1, RelayPool::kDefaultHeldLimit, events.get());
    Relayed idle = relay(pool);
    Relayed stalled = relay(pool, 64 * 1024);
    const Bytes piece = randomBytes(1000, 4);
    pool.failHoldingForTesting(true);
    // Small writes a little apart until the destination is full: the pool's ordinary read that meets it
    // has to keep what is left, and asks for memory.
    std::thread sender([&] {
        for (int i = 0; i < 4000 && stalled.client.sendAll(piece); ++i)
            ::poll(nullptr, 0, 1);
    });

    EXPECT_TRUE(reported("a relay thread and the 2 sessions it relayed"));
    EXPECT_TRUE(closesWithoutData(idle.client));
    EXPECT_TRUE(closesWithoutData(idle.destination));
    sender.join();
    EXPECT_TRUE(waitUntil([&] { return activity.connections().empty(); }));
    EXPECT_EQ(pool.sessionCount(), 0u);
    EXPECT_EQ(pool.pendingBytes(), 0u);

    pool.failHoldingForTesting(false);
    EXPECT_TRUE(crossesIntact(relay(pool), bytes("a fresh"), bytes("thread")));
}

} // namespace
