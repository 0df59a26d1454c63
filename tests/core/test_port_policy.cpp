// A port's policy: what its stored settings become, and that each session is served by one policy whole
// while settings are applied under it.
#include "core/list/PortSettings.h"
#include "digest/MD5Api.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "tests/support/ListenerSupport.h"
#include "tests/support/LoopbackSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace loopback;

namespace {

// Each client thread has addresses of its own, as the UDP quota counts associations per client address:
// 127.0.0.16 and up are admitted by both policies, 127.0.0.48 and up by Open alone.
constexpr std::uint32_t kAdmittedByBoth = 0x7F000010;
constexpr std::uint32_t kAdmittedByOpen = 0x7F000030;
constexpr std::chrono::milliseconds kReplyPatience{5000};

platform::IpAddress ipv4(const char* text) {
    return *platform::IpAddress::parse(text);
}

TEST(BuildPortPolicy, EverySessionSettingReachesThePolicy) {
    PortSettings settings;
    settings.users = {{u"alice", HashCredential(u"a-pass"), true}};
    settings.allowedClients = {u"10.0.0.0/8", u"not a network"};
    settings.destinations = {u"deny 192.0.2.0/24"};
    settings.ipv6Destinations = true;
    settings.udpAssociate = true;
    settings.udpAddress = ipv4("198.51.100.7");
    settings.proxyProtocol = ProxyProtocolMode::V2;
    settings.proxyFrom = "10.0.0.5";
    settings.handshakeTimeout = std::chrono::seconds(3);
    settings.idleTimeout = std::chrono::minutes(10);
    const std::shared_ptr<const PortPolicy> policy = buildPortPolicy(settings);

    EXPECT_TRUE(policy->credentials->isProtected());
    EXPECT_TRUE(policy->credentials->check("alice", "a-pass").passed);
    EXPECT_TRUE(policy->allowedClients.restricted);
    EXPECT_TRUE(policy->allowedClients.admits(ipv4("10.1.2.3")));
    EXPECT_FALSE(policy->allowedClients.admits(ipv4("11.1.2.3")));
    EXPECT_TRUE(policy->ipv6);
    EXPECT_TRUE(policy->udpAssociate);
    EXPECT_EQ(policy->udpAddress, ipv4("198.51.100.7"));
    EXPECT_EQ(policy->balancer.mode, ProxyProtocolMode::V2);
    EXPECT_TRUE(policy->balancer.allows(ipv4("10.0.0.5")));
    EXPECT_FALSE(policy->balancer.allows(ipv4("127.0.0.1")));
    ASSERT_EQ(policy->destinations.rules().size(), 1u);
    EXPECT_EQ(policy->destinations.rules()[0].text(), "deny 192.0.2.0/24");
    EXPECT_EQ(policy->handshakeTimeout, std::chrono::seconds(3));
    EXPECT_EQ(policy->idleTimeout, std::chrono::minutes(10));

    // Users that are all disabled keep the port SECURE, with nobody let in: locking the last one out never
    // opens the port.
    PortSettings locked;
    locked.users = {{u"bob", HashCredential(u"b-pass"), false}};
    const std::shared_ptr<const PortPolicy> lockedPolicy = buildPortPolicy(locked);
    EXPECT_TRUE(lockedPolicy->credentials->isProtected());
    EXPECT_FALSE(lockedPolicy->credentials->check("bob", "b-pass").passed);

    // Nothing set: an open port with every other setting at its default.
    const std::shared_ptr<const PortPolicy> openPolicy = buildPortPolicy(PortSettings{});
    EXPECT_FALSE(openPolicy->credentials->isProtected());
    EXPECT_FALSE(openPolicy->allowedClients.restricted);
    EXPECT_FALSE(openPolicy->udpAssociate);
    EXPECT_FALSE(openPolicy->balancer.on());
    EXPECT_TRUE(openPolicy->destinations.rules().empty());
    EXPECT_EQ(openPolicy->handshakeTimeout, std::chrono::seconds(20));
    EXPECT_FALSE(openPolicy->idleTimeout);
}

// Two policies that differ in four settings at once, each of which a client can tell from the replies:
//   Guarded: user alice only, clients from 127.0.0.16/28 only, loopback destinations allowed, UDP on;
//   Open:    no credentials, every loopback client, loopback destinations denied, UDP off.
PortSettings guardedSettings() {
    PortSettings settings;
    // The legacy digest is checked at once, so the many checks cost no slow hash.
    settings.users = {{u"alice", HashCredential(u"a-pass"), true}};
    settings.allowedClients = {u"127.0.0.16/28"};
    settings.destinations = {u"allow 127.0.0.0/8"};
    settings.udpAssociate = true;
    return settings;
}

PortSettings openSettings() {
    PortSettings settings;
    settings.allowedClients = {u"127.0.0.0/8"};
    settings.destinations = {u"deny 127.0.0.0/8"};
    return settings;
}

// What one step of a session showed: the policy it can only have come from ('G' or 'O'), or '?' for a reply
// neither would give.
using Verdicts = std::string;

// One session from `source` that ends in a CONNECT to the echo server or a UDP ASSOCIATE, told step by step.
Verdicts runSession(std::uint16_t port, std::uint32_t source, bool openOnly, bool udp,
                    std::uint16_t echoPort) {
    Verdicts seen;
    platform::Socket client = connectFrom(source, port);
    if (!client.valid())
        return "?connect";
    client.sendAll(bytes({0x05, 0x02, 0x00, 0x02}));
    const Bytes method = receiveUpTo(client, 2, kReplyPatience);
    if (method.empty())
        return openOnly ? "G" : "?refused";
    if (openOnly)
        seen += 'O'; // admitted
    if (method == bytes({0x05, 0x00})) {
        seen += 'O';
    } else if (method == bytes({0x05, 0x02})) {
        seen += 'G';
        client.sendAll(userPass("alice", "a-pass"));
        const Bytes verdict = receiveUpTo(client, 2, kReplyPatience);
        seen += verdict == bytes({0x01, 0x00}) ? 'G' : verdict == bytes({0x01, 0x01}) ? 'O' : '?';
        if (verdict != bytes({0x01, 0x00}))
            return seen;
    } else {
        return seen + '?';
    }
    if (udp) {
        client.sendAll(bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
        const Bytes reply = receiveUpTo(client, 10, kReplyPatience);
        // Without UDP the request ends the connection without a reply.
        seen += reply.size() == 10 && reply[1] == 0x00 ? 'G' : reply.empty() ? 'O' : '?';
        // Until the association has ended, so the next one from this address finds its place free.
        client.shutdown(SHUT_WR);
        closesWithoutData(client, kReplyPatience);
    } else {
        client.sendAll(connectIPv4(echoPort));
        const Bytes reply = receiveUpTo(client, 10, kReplyPatience);
        // Served, or refused by a rule (not allowed by ruleset).
        seen += reply.size() == 10 && reply[1] == 0x00   ? 'G'
                : reply.size() == 10 && reply[1] == 0x02 ? 'O'
                                                         : '?';
    }
    return seen;
}

bool wholeOfOnePolicy(const Verdicts& seen) {
    return !seen.empty() && seen.find('?') == std::string::npos &&
           seen.find_first_not_of(seen.front()) == std::string::npos;
}

// Settings applied again and again while clients come: each session sees one policy whole, never the new
// allowed clients with the old credentials or the old destination rules.
TEST(PortPolicySwap, EachSessionIsServedByOnePolicyWhileSettingsAreApplied) {
    TcpServer echo{echoSession};
    NotificationLog log;
    std::uint16_t port = 0;
    const PortSettings guarded = guardedSettings();
    const PortSettings open = openSettings();
    const std::shared_ptr<TSocks5> listener =
        startListening(port, log, {}, [&](TSocks5& l) { applySessionSettings(l, guarded); });
    ASSERT_EQ(log.startedPorts(), std::vector{port});

    constexpr int kClients = 6;
    constexpr int kSessionsEach = 40;
    std::atomic<int> clientsLeft{kClients};
    std::thread applier([&] {
        // Bounded by the clients, who end on their own; one swap at least every few sessions.
        for (bool next = false; clientsLeft.load() > 0; next = !next) {
            applySessionSettings(*listener, next ? guarded : open);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::mutex mutex;
    std::map<Verdicts, int> tally;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int s = 0; s < kSessionsEach; ++s) {
                const int kind = c + s;
                const bool openOnly = kind % 2 != 0;
                const std::uint32_t source = (openOnly ? kAdmittedByOpen : kAdmittedByBoth) + c;
                const Verdicts seen = runSession(port, source, openOnly, kind / 2 % 2 != 0, echo.port());
                const std::lock_guard lock(mutex);
                ++tally[seen];
            }
            --clientsLeft;
        });
    }
    for (std::thread& client : clients)
        client.join();
    applier.join();
    listener->stopListen();

    int guardedSessions = 0;
    int openSessions = 0;
    for (const auto& [seen, count] : tally) {
        EXPECT_TRUE(wholeOfOnePolicy(seen)) << count << " session(s) saw " << seen;
        if (wholeOfOnePolicy(seen))
            (seen.front() == 'G' ? guardedSessions : openSessions) += count;
    }
    // Both policies served sessions, so the swaps did come between them.
    EXPECT_GT(guardedSessions, 0);
    EXPECT_GT(openSessions, 0);
}

} // namespace
