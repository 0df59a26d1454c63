// Runs alone in its process: it lowers the descriptor limit of the whole process.

#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "engine/ListenerTuning.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>

using namespace loopback;

namespace {

// Uses up every descriptor number below a lowered soft limit; gives them back and restores the limit on
// release.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &original_);
        rlimit lowered = original_;
        lowered.rlim_cur = openDescriptorCount() + 16;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {
            const int fd = ::dup(STDERR_FILENO);
            if (fd < 0)
                break;
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }

    // The limit first: the listener may accept the moment a number frees up, and must then find room.
    void release() {
        setrlimit(RLIMIT_NOFILE, &original_);
        for (const int fd : held_)
            ::close(fd);
        held_.clear();
    }

private:
    rlimit original_{};
    std::vector<int> held_;
};

TEST(ListenerLimits, SurvivesRunningOutOfDescriptorsAndServesAgain) {
    TcpServer echo(echoSession);
    NotificationLog log;
    std::mutex mutex;
    std::condition_variable failed;
    bool sawDescriptorShortage = false;

    const std::uint16_t port = reservedPort();
    auto listener = TSocks5::Create();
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
