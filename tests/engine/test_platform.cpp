#include "LoopbackSupport.h"
#include "PortReservation.h"

#include "platform/NameResolver.h"
#include "platform/ResourceLimits.h"
#include "platform/ThreadObject.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>

using namespace loopback;

namespace {

struct ResolveCase {
    const char* name;
    std::string host;
    std::optional<std::string> address;
};

class Resolver : public testing::TestWithParam<ResolveCase> {};

TEST_P(Resolver, GivesTheFirstIPv4AddressOrNothing) {
    const ResolveCase& c = GetParam();
    const auto resolved = platform::resolveIPv4(c.host);
    ASSERT_EQ(resolved.has_value(), c.address.has_value());
    if (resolved) {
        char text[INET_ADDRSTRLEN];
        EXPECT_EQ(inet_ntop(AF_INET, &*resolved, text, sizeof text), std::string(*c.address));
    }
}

// Only names the machine answers by itself: nothing here may send a query off the machine.
INSTANTIATE_TEST_SUITE_P(
    Names, Resolver,
    testing::Values(ResolveCase{"Localhost", "localhost", "127.0.0.1"},
                    ResolveCase{"DottedAddress", "10.20.30.40", "10.20.30.40"},
                    ResolveCase{"ShortDottedAddress", "127.1", "127.0.0.1"},
                    ResolveCase{"OverlongLabel", std::string(64, 'x') + ".invalid", std::nullopt},
                    ResolveCase{"Empty", "", std::nullopt},
                    ResolveCase{"Bracketed", "[127.0.0.1]", std::nullopt},
                    ResolveCase{"EmbeddedNul", std::string("localhost\0.example", 18), std::nullopt}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// What could never be a host name is refused before the resolver sees it (it would ask a name server).
TEST(HostNameSyntax, TakesHostNamesAndRefusesWhatCannotBeOne) {
    for (const std::string& name :
         std::vector<std::string>{"localhost", "example.org.", "a-b_c.example", "xn--bcher-kva.example",
                                  std::string(63, 'x') + ".example", "10.0.0.1"})
        EXPECT_TRUE(platform::isHostNameSyntax(name)) << name;
    for (const std::string& name :
         std::vector<std::string>{"", ".", "[::1]", "[localhost]", "a..b", ".example", "exa mple.org",
                                  "example.org/x", "ex\tample", "example.org:80", std::string(64, 'x'),
                                  std::string("local\0host", 10), std::string(254, 'a')})
        EXPECT_FALSE(platform::isHostNameSyntax(name)) << name;
}

TEST(ResolveAll, GivesALiteralOfEitherFamilyAsItIs) {
    EXPECT_EQ(platform::resolveAll("2001:db8::1"), std::vector{*platform::IpAddress::parse("2001:db8::1")});
    EXPECT_EQ(platform::resolveAll("192.0.2.7"), std::vector{*platform::IpAddress::parse("192.0.2.7")});
    EXPECT_TRUE(platform::resolveAll("[::1]").empty());
}

// Where the two ports of the ephemeral range are taken, and whether a listener on 0.0.0.0 (the product's
// default) could bind the port reserved then.
struct TakenRange {
    const char* name;
    std::uint32_t takenOn; // the address the ephemeral ports are bound on
};

class PortReservation : public testing::TestWithParam<TakenRange> {};

// Other programs' connections can leave every ephemeral port in TIME_WAIT, where bind(0) finds none; a test
// must still get a port. And a port in use on another loopback address (a client "elsewhere" on 127.0.0.2)
// must not be reserved: a listener on 0.0.0.0 could not bind it. Shown in a network namespace of its own
// whose ephemeral range is two ports, both taken.
TEST_P(PortReservation, GivesAPortAListenerOnEveryAddressCanBind) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001";
        const int control = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopbackUp{};
        std::strncpy(loopbackUp.ifr_name, "lo", IFNAMSIZ - 1);
        loopbackUp.ifr_flags = IFF_UP;
        if (control < 0 || ioctl(control, SIOCSIFFLAGS, &loopbackUp) != 0)
            _exit(77);
        std::vector<platform::Socket> taken;
        for (int i = 0; i < 2; ++i) {
            taken.push_back(platform::Socket::createTcp());
            if (!taken.back().bind(platform::makeIPv4Address(GetParam().takenOn, 0)))
                _exit(3);
        }
        try {
            const std::uint16_t port = loopback::reservedPort();
            platform::Socket listener = platform::Socket::createTcp();
            const bool listens = listener.setReuseAddress() &&
                                 listener.bind(platform::makeIPv4Address(INADDR_ANY, port)) &&
                                 listener.listen(4);
            _exit(port < 40000 && listens ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Taken, PortReservation,
                         testing::Values(TakenRange{"OnTheReservingAddress", INADDR_LOOPBACK},
                                         TakenRange{"OnAnotherLoopbackAddress", INADDR_LOOPBACK + 1}),
                         [](const testing::TestParamInfo<TakenRange>& info) { return info.param.name; });

class Probe : public platform::ThreadObject {
public:
    std::function<void()> body;

protected:
    void Execute() override { body(); }
};

TEST(ThreadObject, RunsOnceAndKeepsItselfAliveUntilItEnds) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> runs{0};

    auto probe = std::make_shared<Probe>();
    probe->setStackSize(64 * 1024);
    probe->body = [&] {
        ++runs;
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kPatience, [&] { return release; });
    };
    const std::weak_ptr<Probe> watch = probe;
    ASSERT_TRUE(probe->resume());
    probe.reset();
    EXPECT_FALSE(watch.expired());
    {
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
    EXPECT_EQ(runs, 1);
}

TEST(ThreadObject, ReportsAThreadThatCannotBeCreated) {
    auto probe = std::make_shared<Probe>();
    bool ran = false;
    probe->body = [&] { ran = true; };
    probe->setStackSize(std::size_t{1} << 50);
    EXPECT_FALSE(probe->resume());
    EXPECT_FALSE(probe->isEnded());
    EXPECT_FALSE(ran);
}

// Runs probes and tells which thread ran each.
class ParkedThreadsTest : public testing::Test {
protected:
    // Runs a probe with this stack size and waits until it has ended and its thread has parked or ended.
    pid_t runOne(std::size_t stackSize) {
        std::atomic<pid_t> thread{0};
        auto probe = std::make_shared<Probe>();
        probe->setStackSize(stackSize);
        probe->body = [&] { thread = ::gettid(); };
        EXPECT_TRUE(probe->resume());
        EXPECT_TRUE(waitUntil([&] { return probe->isEnded(); }));
        // Each test uses stack sizes of its own, so at most this one thread parks with them.
        EXPECT_TRUE(waitUntil([&] { return parked().parkedCount(stackSize) > 0 || !threadExists(thread); }));
        return thread;
    }

    static bool threadExists(pid_t thread) {
        return std::filesystem::exists("/proc/self/task/" + std::to_string(thread));
    }

    static platform::ParkedThreads& parked() { return platform::ParkedThreads::instance(); }

    void TearDown() override {
        parked().setLinger(platform::ParkedThreads::kDefaultLinger);
        if (hook_ != 0)
            parked().removeBurstEndHook(hook_);
    }

    std::uint64_t hook_ = 0;
};

TEST_F(ParkedThreadsTest, AParkedThreadRunsTheNextObjectWithTheSameStackSize) {
    constexpr std::size_t kStack = 96 * 1024;
    const pid_t first = runOne(kStack);
    ASSERT_EQ(parked().parkedCount(kStack), 1u);
    EXPECT_EQ(runOne(kStack), first);
}

TEST_F(ParkedThreadsTest, AnotherStackSizeGetsAThreadOfItsOwn) {
    const pid_t small = runOne(112 * 1024);
    const pid_t bigger = runOne(128 * 1024);
    EXPECT_NE(bigger, small);
    EXPECT_EQ(runOne(112 * 1024), small);
}

TEST_F(ParkedThreadsTest, AParkedThreadEndsWhenNoObjectComesAndTheLastToGoEndsTheBurst) {
    auto burstEnded = std::make_shared<std::atomic<bool>>(false);
    hook_ = parked().addBurstEndHook([burstEnded] { *burstEnded = true; });
    parked().setLinger(std::chrono::milliseconds(20));
    constexpr std::size_t kStack = 144 * 1024;
    const pid_t thread = runOne(kStack);
    EXPECT_TRUE(waitUntil([&] { return !threadExists(thread); }));
    EXPECT_EQ(parked().parkedCount(kStack), 0u);
    // Threads parked by earlier tests may still linger with the default; the burst ends when they go too.
    EXPECT_TRUE(waitUntil([&] { return burstEnded->load(); }));
}

// Each object has a thread to itself: a hundred that wait for one another all run at once. Afterwards no
// more than the parking limit stay, and those end once the linger has passed.
TEST_F(ParkedThreadsTest, ManyObjectsAtOnceEachGetAThreadAndTheSurplusEnds) {
    parked().setLinger(std::chrono::milliseconds(200));
    constexpr std::size_t kStack = 160 * 1024;
    constexpr int kObjects = 100;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::set<pid_t> threads;
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < kObjects; ++i) {
        auto probe = std::make_shared<Probe>();
        probe->setStackSize(kStack);
        probe->body = [&] {
            std::unique_lock lock(mutex);
            threads.insert(::gettid());
            ++running;
            changed.notify_all();
            changed.wait_for(lock, kPatience, [&] { return running == kObjects; });
        };
        ASSERT_TRUE(probe->resume());
        probes.push_back(std::move(probe));
    }
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(probes.begin(), probes.end(), [](const auto& probe) { return probe->isEnded(); });
    }));
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(running, kObjects);
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(kObjects));
    }
    EXPECT_LE(parked().parkedCount(kStack), platform::ParkedThreads::kMaxParked);
    EXPECT_TRUE(waitUntil([&] {
        const std::lock_guard lock(mutex);
        return std::none_of(threads.begin(), threads.end(), threadExists);
    }));
}

// A Probe that owns one end of a connection, as a worker owns its client socket.
class SocketOwner : public Probe {
public:
    platform::Socket socket;
};

// Whatever leaves Execute() (out of memory, or anything else thrown), only that object's run ends: what it
// owns closes as it goes, the process goes on, and its thread parks and runs the next object.
TEST_F(ParkedThreadsTest, AnExceptionEndsOnlyItsObjectAndTheThreadRunsTheNext) {
    constexpr std::size_t kStack = 176 * 1024;
    const std::vector<std::function<void()>> failures = {[] { throw std::bad_alloc(); }, [] { throw 42; }};
    for (const auto& failure : failures) {
        Connection connection = connectedPair();
        std::atomic<pid_t> thread{0};
        auto owner = std::make_shared<SocketOwner>();
        owner->socket = std::move(connection.accepted);
        owner->setStackSize(kStack);
        owner->body = [&] {
            thread = ::gettid();
            failure();
        };
        const std::weak_ptr<SocketOwner> watch = owner;
        ASSERT_TRUE(owner->resume());
        ASSERT_TRUE(waitUntil([&] { return owner->isEnded(); }));
        owner.reset();
        EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
        EXPECT_TRUE(closesWithoutData(connection.client));
        ASSERT_TRUE(waitUntil([&] { return parked().parkedCount(kStack) > 0; }));
        EXPECT_EQ(runOne(kStack), thread.load());
    }
}

TEST(ResourceLimits, SoftDescriptorLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(platform::raiseDescriptorLimit());
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &original);
}

TEST(Socket, AcceptGivesTheClientsAddressAndPort) {
    std::uint16_t port = 0;
    platform::Socket listening = listenOnLoopback(port);
    // Another address on loopback, as another machine would be.
    platform::Socket client = platform::Socket::createTcp();
    ASSERT_TRUE(client.bind(platform::makeIPv4Address(0x7F000002, 0)));
    ASSERT_TRUE(client.connect(platform::makeIPv4Address(INADDR_LOOPBACK, port)));
    sockaddr_in peer{};
    platform::Socket accepted = listening.accept(&peer);
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000002u);
    EXPECT_EQ(peer.sin_port, client.localAddress()->sin_port);
}

TEST(Socket, SendingToAVanishedPeerFailsWithoutKillingTheProcess) {
    Connection connection = connectedPair();
    connection.accepted.close();
    const Bytes chunk(64 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !connection.client.sendAll(chunk);
    EXPECT_TRUE(failed);
}

} // namespace
