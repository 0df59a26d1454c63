#include "DescriptorShortage.h"
#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "TestEngine.h"

#include "engine/activity/PortActivity.h"
#include "engine/runtime/RelayPool.h"
#include "platform/ParkedThreads.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace loopback;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleTimeout = 400ms;
// A byte this often keeps a session alive well within the timeout.
constexpr auto kTrickle = 100ms;
// How soon after its timeout a silent session has to be closed.
constexpr auto kCloseWithin = 5000ms;

// The outcome each connection ended with, named as the session log names it.
class EndedOutcomes : public SessionObserver {
public:
    void connectionEnded(const LiveConnection& connection) override {
        const std::lock_guard lock(mutex_);
        words_.emplace_back(
            outcomeName(connection.endedFromOutside() ? connection.endedAs() : connection.outcome()));
    }
    void refusedAtAccept(const platform::Endpoint&, const std::optional<platform::Endpoint>&) override {}

    std::vector<std::string> words() const {
        const std::lock_guard lock(mutex_);
        return words_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> words_;
};

// Which end sends a byte every kTrickle while the session is watched.
enum class Trickle { None, FromClient, FromDestination };

// One session through a real listener whose port has `idleTimeout`, to a destination the test holds.
class IdleTimeout : public testing::Test {
protected:
    void SetUp() override { platform::ParkedThreads::instance().setLinger(100ms); }
    void TearDown() override {
        if (listener)
            listener->stopListen();
        platform::ParkedThreads::instance().setLinger(platform::ParkedThreads::kDefaultLinger);
    }

    void listen(std::optional<std::chrono::milliseconds> idleTimeout) {
        destinationListener = listenOnLoopback(destinationPort);
        listener = startListening(port, log, {}, [&](TSocks5& listening) {
            changePolicy(listening, [&](PortPolicy& policy) { policy.idleTimeout = idleTimeout; });
            listening.gate()->activity().setObserver(ended);
        });
    }

    // The client's session through the port, and the destination's end of it.
    void open() {
        client = connectTo(port);
        ASSERT_TRUE(connectThrough(client, destinationPort));
        ASSERT_TRUE(waitUntil([&] {
            destination =
                platform::Socket(::accept4(destinationListener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            return destination.valid();
        }));
    }

    // Sends a byte every kTrickle from the end `trickle` names for `span` (reading them at the other end);
    // false when either end saw the connection close meanwhile.
    bool staysOpen(Trickle trickle, Clock::duration span) {
        platform::Socket* sender = trickle == Trickle::FromClient ? &client : &destination;
        platform::Socket* receiver = trickle == Trickle::FromClient ? &destination : &client;
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            if (trickle == Trickle::None)
                return !closesWithoutData(client,
                                          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
            lastSent = Clock::now();
            if (!sender->sendAll(bytes("x")) || receiveUpTo(*receiver, 1, kTrickle * 10) != bytes("x"))
                return false;
            ::poll(nullptr, 0, static_cast<int>(kTrickle.count()));
        }
        return true;
    }

    PortActivity& activity() { return listener->gate()->activity(); }

    NotificationLog log;
    std::uint16_t port = 0;
    std::uint16_t destinationPort = 0;
    platform::Socket destinationListener;
    std::shared_ptr<TSocks5> listener;
    const std::shared_ptr<EndedOutcomes> ended = std::make_shared<EndedOutcomes>();
    platform::Socket client;
    platform::Socket destination;
    Clock::time_point lastSent; // by staysOpen()
};

// A session silent both ways for its port's timeout is closed at both ends, not before, and counted and
// logged as ended by it; steady traffic either way keeps it; a port without the setting keeps it silent.
struct IdleCase {
    const char* name;
    std::optional<std::chrono::milliseconds> idleTimeout;
    Trickle trickle;
    std::chrono::milliseconds kept; // how long it is watched before it falls silent
};

class IdleTimeoutCases : public IdleTimeout, public testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTimeoutCases, EndsOnlyASessionSilentForTheTimeout) {
    const IdleCase& c = GetParam();
    listen(c.idleTimeout);
    const auto opened = Clock::now();
    ASSERT_NO_FATAL_FAILURE(open());
    if (c.kept != 0ms) {
        ASSERT_TRUE(staysOpen(c.trickle, c.kept)) << "closed while it carried bytes, or before its timeout";
    }
    if (!c.idleTimeout) {
        client.close();
        EXPECT_TRUE(closesWithoutData(destination));
        destination.close();
        ASSERT_TRUE(waitUntil([&] { return activity().figures().clientsNow == 0; }));
        EXPECT_EQ(ended->words(), std::vector<std::string>{"served"});
        EXPECT_EQ(activity().figures().endedIdle, 0u);
        return;
    }
    // Silent from here: the last byte, or the success reply, came after `silentFrom`.
    const auto silentFrom = c.trickle != Trickle::None ? lastSent : opened;
    EXPECT_TRUE(closesWithoutData(client, *c.idleTimeout + kCloseWithin));
    EXPECT_GE(Clock::now() - silentFrom, *c.idleTimeout);
    EXPECT_TRUE(closesWithoutData(destination));
    ASSERT_TRUE(waitUntil([&] { return activity().figures().clientsNow == 0; }));
    const PortFigures figures = activity().figures();
    EXPECT_EQ(figures.endedIdle, 1u);
    EXPECT_EQ(figures.sessionsServed, 1u);
    EXPECT_EQ(ended->words(), std::vector<std::string>{"ended_idle"});
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, IdleTimeoutCases,
    testing::Values(IdleCase{"silent", kIdleTimeout, Trickle::None, 0ms},
                    IdleCase{"client_sends_for_three_timeouts", kIdleTimeout, Trickle::FromClient,
                             3 * kIdleTimeout},
                    IdleCase{"destination_sends_for_three_timeouts", kIdleTimeout, Trickle::FromDestination,
                             3 * kIdleTimeout},
                    IdleCase{"no_timeout_keeps_a_silent_session", std::nullopt, Trickle::None, 1500ms}),
    [](const testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// Sessions with different timeouts, on one pool thread or more, each end at their own: the shorter one does
// not end the longer, and the longer does not keep the shorter waiting.
TEST_F(IdleTimeout, EachSessionEndsAtItsOwnPortsTimeout) {
    listen(kIdleTimeout);
    ASSERT_NO_FATAL_FAILURE(open());
    platform::Socket shortClient = std::move(client);
    platform::Socket shortDestination = std::move(destination);
    changePolicy(*listener, [](PortPolicy& policy) { policy.idleTimeout = 4 * kIdleTimeout; });
    const auto opened = Clock::now();
    ASSERT_NO_FATAL_FAILURE(open());

    EXPECT_TRUE(closesWithoutData(shortClient, kIdleTimeout + kCloseWithin));
    EXPECT_LT(Clock::now() - opened, 4 * kIdleTimeout) << "the short timeout waited for the long one";
    EXPECT_TRUE(staysOpen(Trickle::None, 4 * kIdleTimeout - (Clock::now() - opened) - 100ms));
    EXPECT_TRUE(closesWithoutData(client, kCloseWithin));
    EXPECT_GE(Clock::now() - opened, 4 * kIdleTimeout);
    ASSERT_TRUE(waitUntil([&] { return activity().figures().clientsNow == 0; }));
    EXPECT_EQ(activity().figures().endedIdle, 2u);
}

// A session the pool cannot take (no descriptor for its thread's epoll set) is relayed by its worker, which
// ends it at the same timeout.
TEST_F(IdleTimeout, TheWorkersOwnRelayEndsASilentSessionToo) {
    RelayPool& pool = testEngine()->relays();
    ASSERT_TRUE(waitUntil([&] { return pool.runningThreads() == 0 && pool.sessionCount() == 0; }));
    listen(kIdleTimeout);
    // Accepted before the shortage, as an accept takes a descriptor number as it starts to wait; the
    // listener then stops and its worker goes on.
    client = connectTo(port);
    ASSERT_TRUE(waitUntil([&] { return activity().figures().clientsNow == 1; }));
    listener->stopListen();
    ASSERT_TRUE(waitUntil([&] { return listener->isEnded(); }));
    const auto opened = Clock::now();
    {
        // Room for the worker's outbound socket and the destination's accept, none for a pool thread.
        DescriptorExhaustion exhaustion(2);
        ASSERT_TRUE(connectThrough(client, destinationPort));
        ASSERT_TRUE(waitUntil([&] {
            destination =
                platform::Socket(::accept4(destinationListener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            return destination.valid();
        }));
        ASSERT_TRUE(client.sendAll(bytes("up")));
        ASSERT_EQ(receiveUpTo(destination, 2), bytes("up"));
        EXPECT_EQ(pool.sessionCount(), 0u);
    }
    EXPECT_TRUE(closesWithoutData(client, kIdleTimeout + kCloseWithin));
    EXPECT_GE(Clock::now() - opened, kIdleTimeout);
    EXPECT_TRUE(closesWithoutData(destination));
    ASSERT_TRUE(waitUntil([&] { return activity().figures().clientsNow == 0; }));
    EXPECT_EQ(activity().figures().endedIdle, 1u);
    EXPECT_EQ(ended->words(), std::vector<std::string>{"ended_idle"});
}

} // namespace
