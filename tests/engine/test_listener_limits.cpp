// Runs alone in its process: it lowers the descriptor limit of the whole process.

#include "DescriptorShortage.h"
#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "engine/runtime/ListenerTuning.h"
#include "engine/runtime/UntSocks5WorkThread.h"
#include "platform/ParkedThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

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

// Sockets made while descriptors are plentiful, at numbers above the lowered limit, so they leave every
// number below it to the listener.
std::vector<platform::Socket> socketsAbove(int lowest, int count) {
    std::vector<platform::Socket> sockets;
    for (int i = 0; i < count; ++i) {
        platform::Socket made = platform::Socket::createTcp();
        const int moved = ::fcntl(made.fd(), F_DUPFD_CLOEXEC, lowest);
        if (moved < 0)
            return {};
        sockets.emplace_back(moved);
    }
    return sockets;
}

// Counts the process's threads through a directory opened beforehand, so counting needs no new descriptor.
class ThreadCounter {
public:
    ThreadCounter() {
        const int opened = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fd_ = ::fcntl(opened, F_DUPFD_CLOEXEC, 1024);
        ::close(opened);
    }
    ~ThreadCounter() { ::close(fd_); }
    ThreadCounter(const ThreadCounter&) = delete;
    ThreadCounter& operator=(const ThreadCounter&) = delete;

    std::size_t count() const {
        ::lseek(fd_, 0, SEEK_SET);
        std::size_t threads = 0;
        alignas(8) char buffer[8192];
        for (long got; (got = ::syscall(SYS_getdents64, fd_, buffer, sizeof buffer)) > 0;) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                if (entry->d_name[0] != '.')
                    ++threads;
                at += entry->d_reclen;
            }
        }
        return threads;
    }

private:
    int fd_ = -1;
};

// The process's soft descriptor limit lowered for a while.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &original_);
        rlimit lowered = original_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &original_); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

private:
    rlimit original_{};
};

// Threads waiting in accept() each hold a descriptor number the kernel set aside for the client to come. A
// flood of clients that connect and leave at the descriptor limit must not leave so many of them waiting
// (or retrying) that the next client's session finds no descriptor.
TEST(ListenerLimits, AfterAFloodAtTheDescriptorLimitServesAgainAndThreadsComeBackToRest) {
    constexpr rlim_t kLimit = 64;
    constexpr int kFlood = 200;
    constexpr int kProbes = 30;
    TcpServer echo(echoSession);
    NotificationLog log;
    const std::uint16_t port = reservedPort();
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    listener->setOnStarted(log.recorder(true));
    ASSERT_TRUE(listener->resume());
    ASSERT_TRUE(log.waitForNotifications(1));
    {
        platform::Socket warmUp = connectTo(port);
        ASSERT_TRUE(echoesThrough(warmUp, echo.port(), "warm"));
    }
    // At rest: one thread in accept(), none parked.
    const auto linger = platform::ParkedThreads::instance().linger();
    ASSERT_TRUE(waitUntil(
        [&] {
            return ListenerTuning::threadsInAccept(*listener) == 1 &&
                   platform::ParkedThreads::instance().parkedCount(TSocks5Work::kStackSize) == 0;
        },
        3 * linger));
    const ThreadCounter threads;
    const std::size_t resting = threads.count();
    ASSERT_LT(openDescriptorCount(), kLimit / 2);

    std::vector<platform::Socket> flood = socketsAbove(256, kFlood);
    std::vector<platform::Socket> probes = socketsAbove(256 + kFlood, kProbes);
    ASSERT_EQ(flood.size(), static_cast<std::size_t>(kFlood));
    ASSERT_EQ(probes.size(), static_cast<std::size_t>(kProbes));
    // Only checked while the limit is low: a failure's message could not be written for want of a
    // descriptor (the sanitizers' report needs some).
    bool connected = true;
    int tried = 0;
    bool served = false;
    std::size_t inAccept = 0;
    bool threadsRested = false;
    std::size_t threadsLeft = 0;
    {
        const LoweredDescriptorLimit lowered(kLimit);
        for (platform::Socket& client : flood)
            connected = client.connect(platform::makeIPv4Address(INADDR_LOOPBACK, port)) && connected;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flood.clear();

        // A client every 100 ms until one is served; each that is not was refused for want of descriptors.
        for (; tried < kProbes && !served; ++tried) {
            platform::Socket& probe = probes[static_cast<std::size_t>(tried)];
            served = probe.connect(platform::makeIPv4Address(INADDR_LOOPBACK, port)) &&
                     echoesThrough(probe, echo.port(), "again");
            if (!served)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        inAccept = ListenerTuning::threadsInAccept(*listener);
        // The served client's session, and the echo server's thread for it, end.
        probes.clear();
        threadsRested = waitUntil([&] { return threads.count() <= resting; }, 3 * linger);
        threadsLeft = threads.count();
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(served) << "no client served in " << tried << " tries, 100 ms apart";
    EXPECT_LE(inAccept, std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    EXPECT_TRUE(threadsRested) << threadsLeft << " threads, " << resting << " at rest";
    EXPECT_FALSE(listener->isEnded());
    listener->stopListen();
}

} // namespace
