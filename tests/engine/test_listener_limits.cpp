// Runs alone in its process: it lowers the descriptor limit of the whole process.

#include "DescriptorShortage.h"
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "engine/ListenerTuning.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>

using namespace loopback;

namespace {

TEST(ListenerLimits, SurvivesRunningOutOfDescriptorsAndServesAgain) {
    TcpServer echo(echoSession);
    NotificationLog log;
    std::mutex mutex;
    std::condition_variable failed;
    bool sawDescriptorShortage = false;

    const std::uint16_t port = reservedPort();
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    listener->setOnStarted(log.recorder(true));
    ListenerTuning::setAcceptFailureObserver(*listener, [&](int error) {
        const std::lock_guard lock(mutex);
        sawDescriptorShortage |= error == EMFILE;
        failed.notify_all();
    });
    ASSERT_TRUE(listener->resume());
    ASSERT_TRUE(log.waitForNotifications(1));

    platform::Socket warmUp = connectTo(port);
    ASSERT_TRUE(echoesThrough(warmUp, echo.port(), "warm"));
    // Its worker handed the session to the relay pool; once its thread waits in accept() again beside the
    // one started for the next client, nothing of it needs a descriptor during the shortage (the
    // sanitizers' checks of a type met for the first time take some).
    ASSERT_TRUE(waitUntil([&] { return ListenerTuning::threadsInAccept(*listener) >= 2; }));

    // The clients' sockets exist before the shortage; connecting needs no new descriptor. Several of them, so
    // that a descriptor some other thread of the process gives back meanwhile (the sanitizer's own, an ending
    // session's) cannot take in every client: one accept at least meets EMFILE.
    std::vector<platform::Socket> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(platform::Socket::createTcp());
    {
        DescriptorExhaustion exhaustion;
        for (platform::Socket& client : clients)
            ASSERT_TRUE(client.connect(platform::makeIPv4Address(INADDR_LOOPBACK, port)));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(failed.wait_for(lock, kPatience, [&] { return sawDescriptorShortage; }));
    }

    for (platform::Socket& client : clients)
        EXPECT_TRUE(echoesThrough(client, echo.port(), "again"));
    EXPECT_FALSE(listener->isEnded());
    listener->stopListen();
}

} // namespace
