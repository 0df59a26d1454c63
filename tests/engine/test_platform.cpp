#include "LoopbackSupport.h"

#include "platform/NameResolver.h"
#include "platform/ResourceLimits.h"
#include "platform/ThreadObject.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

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
                    ResolveCase{"EmbeddedNul", std::string("localhost\0.example", 18), std::nullopt}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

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
