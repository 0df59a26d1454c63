// A real SOCKS5 client: curl, resolving through the proxy, fetching from a loopback HTTP server.

#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include "digest/CredentialHash.h"

#include <gtest/gtest.h>

#include <random>

using namespace loopback;

namespace {

CommandResult curl(const std::string& arguments) {
    return runCommand("curl --silent --show-error --max-time 20 " + arguments + " 2>/dev/null");
}

std::string randomBody() {
    std::string body(300 * 1024, '\0');
    std::mt19937 random(11);
    for (char& c : body)
        c = static_cast<char>(random());
    return body;
}

class Curl : public testing::Test {
protected:
    void SetUp() override {
        if (curl("--version").exitCode != 0)
            GTEST_SKIP() << "curl is not installed";
    }

    std::string url() const { return "http://localhost:" + std::to_string(http.port()) + "/file"; }

    const std::string body = randomBody();
    TcpServer http{httpSession(body)};
    NotificationLog log;
};

TEST_F(Curl, FetchesThroughAnOpenPort) {
    const std::uint16_t port = reservedPort();
    auto listener = launchListener(port, log);
    ASSERT_TRUE(log.waitForNotifications(1));
    const CommandResult result = curl("--socks5-hostname 127.0.0.1:" + std::to_string(port) + " " + url());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output == body) << result.output.size() << " bytes instead of " << body.size();
    listener->stopListen();
}

TEST_F(Curl, FetchesThroughAProtectedPortWithTheRightPasswordOnly) {
    const std::uint16_t port = reservedPort();
    const std::string dave = MakeCredentialHash("dave");
    const std::string secret = MakeCredentialHash("s3cret pass");
    auto listener = launchListener(
        port, log, {std::u16string(dave.begin(), dave.end()), std::u16string(secret.begin(), secret.end())});
    ASSERT_TRUE(log.waitForNotifications(1));
    const std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(port) + " ";

    const CommandResult accepted = curl(proxy + "-U 'dave:s3cret pass' " + url());
    EXPECT_EQ(accepted.exitCode, 0);
    EXPECT_TRUE(accepted.output == body) << accepted.output.size() << " bytes instead of " << body.size();

    const CommandResult refused = curl(proxy + "-U 'dave:s3cret pasz' " + url());
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.output.empty());

    EXPECT_NE(curl(proxy + url()).exitCode, 0);
    listener->stopListen();
}

// IPv6 destinations through a port that serves them: a literal sent for the proxy to connect, and one curl
// itself turns into an IPv6 request, sent to the port at ::1 (with -6 curl uses IPv6 for the proxy too);
// a port without the setting refuses the second as it always has.
TEST_F(Curl, FetchesFromAnIPv6ServerOnlyWhereThePortServesIPv6) {
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no ::1 on its loopback interface";
    TcpServer http6(httpSession(body), ipv6LoopbackEndpoint(0));
    const std::string url6 = "http://[::1]:" + std::to_string(http6.port()) + "/file";
    const std::uint16_t port = reservedPort();
    auto listener = launchListener(port, log, {}, [](TSocks5& l) {
        changePolicy(l, [](PortPolicy& policy) { policy.ipv6 = true; });
        l.setListenOn({ListenOn::Kind::ThisMachine, {}});
    });
    const std::uint16_t plainPort = reservedPort();
    auto plain =
        launchListener(plainPort, log, {}, [](TSocks5& l) { l.setListenOn(*ListenOn::parse("::1")); });
    ASSERT_TRUE(log.waitForNotifications(2));
    ASSERT_EQ(log.failedPorts(), std::vector<std::uint16_t>{});

    const CommandResult byName = curl("--socks5-hostname 127.0.0.1:" + std::to_string(port) + " " + url6);
    EXPECT_EQ(byName.exitCode, 0);
    EXPECT_TRUE(byName.output == body) << byName.output.size() << " bytes instead of " << body.size();
    const CommandResult byAddress = curl("-6 --socks5 [::1]:" + std::to_string(port) + " " + url6);
    EXPECT_EQ(byAddress.exitCode, 0);
    EXPECT_TRUE(byAddress.output == body) << byAddress.output.size() << " bytes instead of " << body.size();

    EXPECT_NE(curl("-6 --socks5 [::1]:" + std::to_string(plainPort) + " " + url6).exitCode, 0);
    // Counted as the worker ends, which may be just after curl has its answer.
    EXPECT_TRUE(waitUntil([&] { return plain->gate()->activity().figures().refusedConnect == 1u; }));
    listener->stopListen();
    plain->stopListen();
}

struct UserFetch {
    std::string userPassword; // as curl's -U takes it
    bool fetches;
};

// Named users beside the port's own credential: each name picks its own password, a disabled or removed
// user and another user's password are refused with 01 FF, and the port's own credential still works.
TEST_F(Curl, SeveralUsersOnOnePortEachFetchWithTheirOwnPasswordOnly) {
    const std::uint16_t port = reservedPort();
    const std::string dave = MakeCredentialHash("dave");
    const std::string secret = MakeCredentialHash("s3cret pass");
    const std::string longName(255, 'n');
    const std::vector<PortUser> users = {{"alice", MakeCredentialHash("alice pass"), true},
                                         {"bob", MakeCredentialHash("bob pass"), true},
                                         {"carol", MakeCredentialHash("carol pass"), false},
                                         {longName, MakeCredentialHash("long pass"), true}};
    const std::u16string daveValue(dave.begin(), dave.end());
    const std::u16string secretValue(secret.begin(), secret.end());
    const auto withUsers = [&](std::vector<PortUser> portUsers) {
        return [&, portUsers](PortPolicy& policy) {
            policy.credentials = storedCredentials(daveValue, secretValue, portUsers);
        };
    };
    auto listener = launchListener(port, log, {}, [&](TSocks5& l) { changePolicy(l, withUsers(users)); });
    ASSERT_TRUE(log.waitForNotifications(1));
    const std::string proxy = "--proxy socks5h://127.0.0.1:" + std::to_string(port) + " ";
    const auto fetch = [&](const UserFetch& c) {
        const CommandResult result = runCommand("curl --silent --show-error --max-time 20 " + proxy + "-U '" +
                                                c.userPassword + "' " + url() + " 2>&1");
        if (c.fetches) {
            EXPECT_EQ(result.exitCode, 0)
                << c.userPassword.substr(0, 40) << ": " << result.output.substr(0, 200);
            EXPECT_TRUE(result.output == body) << c.userPassword.substr(0, 40);
        } else {
            EXPECT_NE(result.exitCode, 0) << c.userPassword.substr(0, 40);
            // curl names the sub-negotiation's reply: version 1, status 255.
            EXPECT_NE(result.output.find("(1 255)"), std::string::npos)
                << c.userPassword.substr(0, 40) << ": " << result.output.substr(0, 200);
        }
    };
    const UserFetch cases[] = {
        {"alice:alice pass", true},      {"bob:bob pass", true},      {"dave:s3cret pass", true},
        {longName + ":long pass", true}, {"alice:bob pass", false},   {"bob:alice pass", false},
        {"Alice:alice pass", false},     {"carol:carol pass", false}, {"dave:alice pass", false},
        {"nobody:alice pass", false},
    };
    for (const UserFetch& c : cases)
        fetch(c);

    // Changes reach the listening port: bob is removed, carol enabled, for the clients that come next.
    changePolicy(*listener, withUsers({users[0], {"carol", users[2].password, true}}));
    for (const UserFetch& c : {UserFetch{"bob:bob pass", false}, UserFetch{"carol:carol pass", true},
                               UserFetch{"alice:alice pass", true}, UserFetch{"dave:s3cret pass", true}})
        fetch(c);
    listener->stopListen();
}

} // namespace
