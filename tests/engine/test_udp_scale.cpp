// UDP associations in numbers: many clients on a few relay threads, the shares of the port, an address and
// an IPv6 /64, and host names looked up off the relay threads with a cache that a rotation of names keeps.

#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "UdpSupport.h"

#include "engine/policy/UdpQuota.h"
#include "engine/runtime/ListenOn.h"
#include "engine/runtime/RelayPool.h"
#include "engine/runtime/UdpAssociation.h"
#include "engine/runtime/UdpNameResolver.h"
#include "platform/ResourceLimits.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using namespace loopback;

namespace {

// Version 5, one method offered, and that method is 0, no authentication.
const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});
const Bytes kAssociate = bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0});

// Serves as the datagram sent and as the answer expected: the relay names the echo server in the
// header of what it returns, so an echoed datagram equals the one that went out.
Bytes toLoopback(std::uint16_t port, const std::string& payload) {
    return concat({bytes({0, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF}), bytes(payload)});
}

// The name's length travels in one byte, so it must not exceed 255. The answer carries the address
// the name resolved to, which is why tests compare it with toLoopback().
Bytes toName(const std::string& name, std::uint16_t port, const std::string& payload) {
    return concat({bytes({0, 0, 0, 3, static_cast<int>(name.size())}), bytes(name),
                   bytes({port >> 8, port & 0xFF}), bytes(payload)});
}

// The parse result is dereferenced unchecked, so the text must be a valid address. IPv4 text comes
// through here too, from keyOf().
platform::IpAddress ipv6(const std::string& text) {
    return *platform::IpAddress::parse(text);
}

// The reply to a UDP ASSOCIATE request sent on `control` (its REP byte, and the relay's port on success).
struct Reply {
    // Stays -1 when no complete reply head arrived, which no reply byte (0 to 255) can be mistaken
    // for.
    int code = -1;
    std::uint16_t relayPort = 0;
};

// Sends the greeting and the request together, then reads the 2-byte method choice, the 4-byte
// reply head and the rest. The caller must keep `control` open, as the association ends with it.
Reply associateOn(platform::Socket& control) {
    Reply reply;
    if (!control.sendAll(concat({kOpenGreeting, kAssociate})) || receiveUpTo(control, 2).size() != 2)
        return reply;
    const Bytes head = receiveUpTo(control, 4);
    if (head.size() != 4)
        return reply;
    reply.code = head[1];
    // Address and port are left: 16 + 2 bytes for type 4, otherwise 4 + 2. Either way the port is
    // the last two bytes, high byte first.
    const Bytes rest = receiveUpTo(control, head[3] == 4 ? 18 : 6);
    if (reply.code == 0 && rest.size() >= 2)
        reply.relayPort = static_cast<std::uint16_t>(rest[rest.size() - 2] << 8 | rest[rest.size() - 1]);
    return reply;
}

// A test calls start() before it connects, because the listener does not exist until then.
class UdpListener : public testing::Test {
protected:
    void start(std::optional<ListenOn> on = std::nullopt) {
        listener = startListening(port, log, {}, [&](TSocks5& udp) {
            if (on)
                udp.setListenOn(*on);
            changePolicy(udp, [](PortPolicy& policy) { policy.udpAssociate = true; });
        });
        ASSERT_EQ(log.startedPorts(), std::vector{port}) << "listen error " << listener->listenError();
    }

    void TearDown() override {
        // Null when a test was skipped before it called start().
        if (listener)
            listener->stopListen();
    }

    std::uint16_t port = 0;
    NotificationLog log;
    std::shared_ptr<TSocks5> listener;
    UdpEchoServer echo;
};

// 33 addresses holding 8 associations each: every one is served, relays datagrams both ways, and all of
// them together take a few threads, not one each.
TEST_F(UdpListener, ManyClientsFromManyAddressesAreServedOnAFewThreads) {
    // The clients and the listener run in this one process, so both ends of every connection count
    // against the same descriptor limit.
    platform::raiseDescriptorLimit();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4096)
        GTEST_SKIP() << "needs 4,096 descriptors, the limit is " << limit.rlim_cur;
    start();
    openLoopbackDestinations(*listener);
    // Taken after start(), so the threads of the listener itself belong to the baseline and the
    // checks below see what the associations add.
    const std::size_t threadsBefore = threadCount();

    constexpr std::uint32_t kAddresses = 33;
    struct Client {
        platform::Socket control;
        std::unique_ptr<UdpSocket> udp;
        std::uint32_t address = 0;
        std::uint16_t relayPort = 0;
    };
    std::vector<Client> clients;
    for (std::uint32_t a = 0; a < kAddresses; ++a) {
        const std::uint32_t address = 0x7F000100 + 1 + a; // 127.0.1.1 onwards
        for (std::size_t i = 0; i < kUdpAssociationsPerClient; ++i) {
            // The reference is good for this pass only: the next emplace_back may move the clients
            // to new memory.
            Client& client = clients.emplace_back();
            client.address = address;
            client.control = connectFrom(address, port);
            const Reply reply = associateOn(client.control);
            ASSERT_EQ(reply.code, 0) << "association " << i << " of address " << a;
            client.relayPort = reply.relayPort;
        }
    }
    EXPECT_EQ(listener->gate()->udpQuota()->open(), clients.size());
    // With 33 * 8 = 264 associations, a thread for each would go far past this allowance of 16.
    EXPECT_LE(threadCount(), threadsBefore + 16) << clients.size() << " associations";

    // One at a time: a burst from every client at once could overflow the echo server's socket, as UDP may.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        // The relay listens to the client's own address only.
        client.udp = std::make_unique<UdpSocket>(client.address);
        // The text differs per client, so an answer delivered to the wrong one fails the
        // comparison.
        const std::string text = "n" + std::to_string(i);
        ASSERT_TRUE(client.udp->sendTo(toLoopback(echo.port(), text), client.relayPort, 0x7F000001));
        const auto answer = client.udp->receive();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->data, toLoopback(echo.port(), text));
    }
    EXPECT_LE(threadCount(), threadsBefore + 16);

    // Closing the connections ends them all and gives every place back.
    clients.clear();
    // Polled, because the listener notices the closed connections on its own threads, some time
    // after clear() returns.
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->udpQuota()->open() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().clientsNow == 0; }));
}

// Addresses of one /64 share 32 associations; the next /64 is served.
TEST_F(UdpListener, AnIPv6Slash64HoldsOnlyItsShare) {
    if (std::getenv("ORVANEL_PRIVATE_NETWORK") == nullptr)
        GTEST_SKIP() << "needs a private network namespace with 2001:db8::/64 on its loopback interface "
                        "(run through private_network.sh with the right to call unshare -n)";
    const platform::IpAddress server = ipv6("2001:db8::1");
    start(ListenOn::on(server));
    // Holds every control connection until the test ends, so no place is given back while the
    // shares are being counted.
    std::vector<platform::Socket> held;
    const auto associateFrom = [&](const std::string& source) {
        const platform::Endpoint from(ipv6(source), 0);
        platform::Socket control = connectToEndpoint(platform::Endpoint(server, port), &from);
        const Reply reply = associateOn(control);
        held.push_back(std::move(control));
        return reply.code;
    };
    int served = 0;
    // Five addresses with 8 requests each make 40 against a share of 32: ::2 to ::5 fill it and
    // the 8 from ::6 are refused. Counting starts at 2 because ::1 is the server.
    for (int host = 2; host < 2 + 5; ++host) {
        const std::string source = "2001:db8::" + std::to_string(host);
        for (std::size_t i = 0; i < kUdpAssociationsPerClient; ++i) {
            const int code = associateFrom(source);
            if (served < static_cast<int>(kUdpAssociationsPerNetwork)) {
                ASSERT_EQ(code, 0) << source << " #" << i;
                ++served;
            } else {
                EXPECT_EQ(code, 1) << source << " #" << i;
            }
        }
    }
    // The fourth group differs, so this address lies in another /64 and is served while the first
    // one is full. It is the + 1 in the count below.
    EXPECT_EQ(associateFrom("2001:db8:0:1::1"), 0);
    EXPECT_EQ(listener->gate()->udpQuota()->open(), kUdpAssociationsPerNetwork + 1);
    // 5 * 8 - 32 = 8 refusals, the requests of the fifth address.
    EXPECT_EQ(listener->gate()->activity().figures().refusedConnect,
              5 * kUdpAssociationsPerClient - kUdpAssociationsPerNetwork);
}

// All clients but the last must get a place; lastServed tells what the last one gets.
struct QuotaCase {
    const char* name;
    std::vector<std::string> clients; // one association each, in order
    std::size_t perPort;
    bool lastServed;
};

UdpQuota::ClientKey keyOf(const std::string& text) {
    const platform::IpAddress address = ipv6(text);
    if (address.isIPv6())
        return address.ipv6();
    UdpQuota::ClientKey key{};
    key[10] = key[11] = 0xFF;
    // memcpy takes the bytes as they lie in memory, so without htonl a little-endian machine would
    // store the address reversed.
    const std::uint32_t v4 = htonl(address.ipv4());
    std::memcpy(key.data() + 12, &v4, 4);
    return key;
}

// Copies of one address stay together: {a, b} taken twice gives a, a, b, b, so an address fills
// its share before the next one starts.
std::vector<std::string> repeated(const std::vector<std::string>& addresses, std::size_t times) {
    std::vector<std::string> list;
    for (const std::string& address : addresses)
        list.insert(list.end(), times, address);
    return list;
}

std::vector<std::string> numbered(const std::string& prefix, int count, std::size_t times) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i)
        addresses.push_back(prefix + std::to_string(i));
    return repeated(addresses, times);
}

class UdpQuotaShares : public testing::TestWithParam<QuotaCase> {};

TEST_P(UdpQuotaShares, TheLastRequestIsServedOrRefused) {
    const QuotaCase& c = GetParam();
    const auto quota = std::make_shared<UdpQuota>(c.perPort);
    // A ticket gives its place back when it is destroyed, so without this vector each request
    // would meet an empty quota.
    std::vector<UdpQuota::Ticket> held;
    // Stops before the last client, which is judged separately. The list must not be empty, since
    // back() is read below.
    for (std::size_t i = 0; i + 1 < c.clients.size(); ++i) {
        held.push_back(UdpQuota::take(quota, keyOf(c.clients[i])));
        ASSERT_TRUE(held.back().valid()) << c.clients[i] << " #" << i;
    }
    // The ticket is a temporary that ends with this statement, so its place is free again before
    // open() is compared with 0.
    EXPECT_EQ(UdpQuota::take(quota, keyOf(c.clients.back())).valid(), c.lastServed);
    held.clear();
    EXPECT_EQ(quota->open(), 0u);
    EXPECT_TRUE(UdpQuota::take(quota, keyOf(c.clients.back())).valid()) << "every place was given back";
}

std::vector<std::string> plus(std::vector<std::string> list, const std::string& last) {
    list.push_back(last);
    return list;
}

// With 4,096 places the port's bound decides nothing: the longest list takes 40 * 8 = 320 before
// its last request. In the final row 4 * 8 = 32 places use up a bound of 32, so a new address is
// refused although its own share is untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpQuotaShares,
    testing::Values(
        QuotaCase{"AnAddressHoldsEight", plus(repeated({"192.0.2.1"}, 8), "192.0.2.1"), 4096, false},
        QuotaCase{"ThirtyTwoAddressesLeaveRoomForTheNext", plus(numbered("192.0.2.", 32, 8), "192.0.2.33"),
                  4096, true},
        QuotaCase{"IPv4AddressesShareNoNetwork", plus(numbered("198.51.100.", 40, 8), "203.0.113.1"), 4096,
                  true},
        QuotaCase{"A64HoldsThirtyTwo", plus(numbered("2001:db8::", 4, 8), "2001:db8::ffff"), 4096, false},
        QuotaCase{"TheNext64IsServed", plus(numbered("2001:db8::", 4, 8), "2001:db8:0:1::1"), 4096, true},
        QuotaCase{"ThePortsBoundHolds", plus(numbered("192.0.2.", 4, 8), "203.0.113.1"), 32, false}),
    [](const testing::TestParamInfo<QuotaCase>& info) { return info.param.name; });

TEST(UdpQuotaBound, TheDefaultStaysWithinTheDescriptorLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::size_t bound = UdpQuota::defaultPerPort();
    EXPECT_LE(bound, kUdpAssociationsPerPort);
    if (limit.rlim_cur != RLIM_INFINITY) {
        // A low descriptor limit may still leave room for one client's full share, hence the max.
        // An unlimited one has nothing to divide, so just the fixed bound above applies.
        EXPECT_LE(bound,
                  std::max<std::size_t>(limit.rlim_cur / kUdpDescriptorShare, kUdpAssociationsPerClient));
    }
}

// A lookup that names every host 127.0.0.1, counts its calls, and holds those for "slow.example" until let
// go.
class CountingLookup {
public:
    // The function captures `this`, so the CountingLookup must outlive the resolver that calls it;
    // the tests declare it first for that reason.
    UdpNameResolver::Lookup function() {
        return [this](const std::string& name, bool) {
            // Counted before any waiting, so a lookup that is being held is already in the total.
            calls.fetch_add(1);
            if (name == "slow.example") {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [&] { return open_; });
            }
            return UdpNameResolver::Addresses{platform::IpAddress::ipv4(INADDR_LOOPBACK)};
        };
    }
    void release() {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so a lookup between testing open_ and going to sleep cannot miss
        // the wake-up. It stays true, and later slow lookups pass straight through.
        open_ = true;
        released_.notify_all();
    }

    std::atomic<int> calls{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

// The answer of one resolve() call.
UdpNameResolver::Addresses resolveNow(UdpNameResolver& resolver, const std::string& name) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<UdpNameResolver::Addresses> answer;
    EXPECT_TRUE(resolver.resolve(name, false, [&](const UdpNameResolver::Addresses& addresses) {
        const std::lock_guard lock(mutex);
        answer = addresses;
        // Notified with the mutex held: the waiting function cannot return and destroy these
        // locals until the callback has let go of it.
        answered.notify_all();
    }));
    // Locked after resolve() has returned, so a callback run inside that call could still take the
    // mutex. The predicate then finds an answer that came before the wait.
    std::unique_lock lock(mutex);
    answered.wait_for(lock, kPatience, [&] { return answer.has_value(); });
    return answer.value_or(UdpNameResolver::Addresses{});
}

// Looked up when not cached, as a client sends them in turn.
int lookupsForRotation(UdpNameResolver& resolver, int names, int rounds) {
    int lookups = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int n = 0; n < names; ++n) {
            const std::string name = "host" + std::to_string(n) + ".example";
            // The count returned is the number of cache misses. If nothing is evicted or expires,
            // only the first round misses and the result equals `names`.
            if (!resolver.cached(name, false)) {
                resolveNow(resolver, name);
                ++lookups;
            }
        }
    }
    return lookups;
}

TEST(UdpNameCache, ARotationWithinTheBoundCostsOneLookupPerName) {
    CountingLookup lookup;
    UdpNameResolver resolver(lookup.function(), 2, 32);
    // 17 names fit the bound of 32, so 85 uses over five rounds cost 17 lookups.
    EXPECT_EQ(lookupsForRotation(resolver, 17, 5), 17);
    EXPECT_EQ(lookup.calls.load(), 17);
}

// Least recently used goes first: past the bound each name of a wider rotation is looked up again, while a
// name used all along stays.
TEST(UdpNameCache, TheBoundHoldsAndTheLeastRecentlyUsedGoesFirst) {
    CountingLookup lookup;
    UdpNameResolver resolver(lookup.function(), 2, 8);
    resolveNow(resolver, "kept.example");
    for (int n = 0; n < 20; ++n) {
        // More than a check: asking for the name marks it as used, so it outlives the hosts, which
        // are not asked for again while the loop runs.
        ASSERT_TRUE(resolver.cached("kept.example", false));
        resolveNow(resolver, "host" + std::to_string(n) + ".example");
    }
    EXPECT_TRUE(resolver.cached("kept.example", false));
    EXPECT_FALSE(resolver.cached("host0.example", false));
    EXPECT_TRUE(resolver.cached("host19.example", false));
    // One lookup for kept.example and 20 for the hosts; the cached() calls start none.
    EXPECT_EQ(lookup.calls.load(), 21);
}

TEST(UdpNameCache, AnAnswerIsKeptOnlyForItsLifetime) {
    CountingLookup lookup;
    // Answers last 100 ms here, short enough to wait out.
    UdpNameResolver resolver(lookup.function(), 1, 8, std::chrono::milliseconds(100));
    resolveNow(resolver, "host.example");
    EXPECT_TRUE(resolver.cached("host.example", false));
    EXPECT_TRUE(waitUntil([&] { return !resolver.cached("host.example", false); }));
}

// One association relayed by a pool thread of its own, its host names looked up by `resolver`.
struct PooledAssociation {
    // A failure leaves `association` null, whether opening or handing over to the pool failed, so
    // users must test it before relying on relayPort. The resolver is kept by pointer and has to
    // outlive the association.
    PooledAssociation(UdpNameResolver& resolver) : control(connectedPair()) {
        UdpAssociationSettings settings;
        settings.clientOnThisMachine = true;
        settings.resolver = &resolver;
        OutcomeReason refusal;
        association = UdpAssociation::open(control.accepted, {}, std::move(settings), refusal);
        if (!association)
            return;
        const socks5::Reply reply = association->successReply();
        // Bytes 8 and 9 hold the port when the reply carries an IPv4 address: 4 bytes of head and
        // 4 of address come first.
        relayPort = static_cast<std::uint16_t>(reply.bytes()[8] << 8 | reply.bytes()[9]);
        std::shared_ptr<LiveConnection> noRecord;
        if (!UdpAssociation::relayOn(association, pool, control.accepted, noRecord))
            association.reset();
    }

    // Declared first and so destroyed last, after this struct has dropped its own hold on the
    // association and the connection.
    RelayPool pool{1};
    Connection control;
    std::shared_ptr<UdpAssociation> association;
    std::uint16_t relayPort = 0;
};

// An association on a pool thread that sends to an echo server, its names looked up by a counting lookup.
class UdpAssociationNames : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use
    // relay.relayPort unchecked.
    void SetUp() override { ASSERT_TRUE(relay.association); }

    // Destruction runs from the bottom up: the relay goes before the resolver it points to, and
    // the resolver before the lookup it calls. Keep this order.
    UdpEchoServer echo;
    CountingLookup lookup;
    UdpNameResolver resolver{lookup.function()};
    PooledAssociation relay{resolver};
};

// Names in rotation through an association: each is looked up once; literals and strings that cannot be
// host names are never looked up.
TEST_F(UdpAssociationNames, ARotationOfNamesCostsOneLookupEach) {
    UdpSocket client;
    constexpr int kNames = 20;
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < kNames; ++n) {
            // Round and number make every text unique, so a late or repeated answer cannot pass
            // for the current one.
            const std::string text = std::to_string(round) + "/" + std::to_string(n);
            ASSERT_TRUE(client.sendTo(toName("n" + std::to_string(n) + ".example", echo.port(), text),
                                      relay.relayPort));
            const auto answer = client.receive();
            ASSERT_TRUE(answer) << text;
            EXPECT_EQ(answer->data, toLoopback(echo.port(), text));
        }
    }
    EXPECT_EQ(lookup.calls.load(), kNames);

    // An address written as a host name is used as it stands, so the lookup count does not move.
    ASSERT_TRUE(client.sendTo(toName("127.0.0.1", echo.port(), "literal"), relay.relayPort));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, toLoopback(echo.port(), "literal"));
    // None of these may be answered. Since "after" is sent behind them and must be the next answer
    // to arrive, it shows that they were dropped and that the relay still works.
    for (const char* never : {"[::1]", "[127.0.0.1]", "bad name", "a..b", "::1"})
        ASSERT_TRUE(client.sendTo(toName(never, echo.port(), "never"), relay.relayPort));
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "after"), relay.relayPort));
    EXPECT_EQ(client.receive()->data, toLoopback(echo.port(), "after"));
    EXPECT_EQ(lookup.calls.load(), kNames);
    EXPECT_EQ(resolver.lookups(), static_cast<std::size_t>(kNames));
}

// A slow lookup holds up neither the relay thread nor other datagrams; the datagrams waiting for it go
// once it answers, up to the bound, and the rest are dropped.
TEST_F(UdpAssociationNames, DatagramsWaitForTheirLookupOffTheRelayThread) {
    UdpSocket client;
    constexpr std::size_t kSent = kUdpWaitingDatagrams + 8;
    for (std::size_t i = 0; i < kSent; ++i)
        ASSERT_TRUE(
            client.sendTo(toName("slow.example", echo.port(), "w" + std::to_string(i)), relay.relayPort));
    // Needs no lookup, so its answer must come while slow.example is still held. It is sent behind
    // the waiting datagrams and before release(), which shows that the relay got past them.
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "meanwhile"), relay.relayPort));
    const auto meanwhile = client.receive();
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->data, toLoopback(echo.port(), "meanwhile"));

    lookup.release();
    std::vector<Bytes> answers;
    // Reads until a second passes in silence instead of stopping at the expected number, so
    // surplus answers would show in the count.
    while (const auto answer = client.receive(std::chrono::milliseconds(1000)))
        answers.push_back(answer->data);
    ASSERT_EQ(answers.size(), kUdpWaitingDatagrams);
    // The first datagrams to arrive are the ones kept, and they leave in order, so answer i
    // carries "w" and i; the last eight sent are lost.
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], toLoopback(echo.port(), "w" + std::to_string(i)));
    // All the datagrams waiting for one name share a single lookup.
    EXPECT_EQ(lookup.calls.load(), 1);
}

} // namespace

namespace {

// The pool stopping (as the program ends) cuts its associations: each closes its TCP connection.
TEST(UdpAssociationOnThePool, StoppingThePoolEndsItsAssociations) {
    CountingLookup lookup;
    UdpNameResolver resolver(lookup.function());
    auto relay = std::make_unique<PooledAssociation>(resolver);
    ASSERT_TRUE(relay->association);
    // The pool thread must have taken the association on before the pool stops, or there would be
    // nothing for the stop to cut.
    ASSERT_TRUE(waitUntil([&] { return relay->pool.guestCount() == 1; }));
    // Moved out so that this end survives the relay's destruction and can see the other end close.
    platform::Socket client = std::move(relay->control.client);
    // Watches the association without keeping it alive. With the strong reference dropped next,
    // expired() depends on the pool letting go of it.
    const std::weak_ptr<UdpAssociation> association = relay->association;
    relay->association.reset();
    relay.reset();
    EXPECT_TRUE(closesWithoutData(client));
    EXPECT_TRUE(association.expired());
}

} // namespace
