// A real UDP client: PySocks sends datagrams and a DNS query through a port to servers of its own on
// loopback (tests/engine/pysocks_udp.py).

#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include <gtest/gtest.h>

using namespace loopback;

namespace {

// Debian's PySocks is for the system's interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Standard error is folded into the output, so a Python traceback shows up in the failure
// messages.
CommandResult run(const std::string& arguments) {
    return runCommand(std::string(kPython) + " " + arguments + " 2>&1");
}

class PySocksUdp : public testing::Test {
protected:
    void SetUp() override {
        // Tries both imports in the same interpreter the tests use. A skip in SetUp keeps the test
        // body from running.
        if (run("-c 'import socks, dns.message'").exitCode != 0)
            GTEST_SKIP() << "PySocks or dnspython is not installed (scripts/install-deps.sh installs them)";
    }

    // Port, policy and callbacks are all set before resume(), so the start is already reported to
    // the log. The wait returns on success or failure alike; startedPorts() then tells which it
    // was.
    std::shared_ptr<TSocks5> start(bool udp) {
        port = reservedPort();
        auto listener = TSocks5::Create(loopback::testEngine());
        listener->setPort(port);
        changePolicy(*listener, [udp](PortPolicy& policy) { policy.udpAssociate = udp; });
        listener->setNotifier(log.notifier());
        listener->setOnStarted(log.recorder(true));
        listener->setOnFailed(log.recorder(false));
        EXPECT_TRUE(listener->resume());
        EXPECT_TRUE(log.waitForNotifications(1));
        EXPECT_EQ(log.startedPorts(), std::vector{port}) << "the port was taken meanwhile";
        return listener;
    }

    std::string script() const { return std::string(ORVANEL_SOURCE_DIR) + "/tests/engine/pysocks_udp.py"; }

    std::uint16_t port = 0;
    NotificationLog log;
};

TEST_F(PySocksUdp, DatagramsAndADnsQueryGoThroughAPortWithUdpOn) {
    auto listener = start(true);
    const CommandResult result = run(script() + " " + std::to_string(port));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("FAILED"), std::string::npos) << result.output;
    // The script can exit before the listener has noticed the client leaving, so the figures are
    // read only once no client is left.
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().clientsNow == 0; }));
    const PortFigures figures = listener->gate()->activity().figures();
    EXPECT_EQ(figures.sessionsServed, 1u);
    // More than 1024 bytes must be counted each way, so a handshake alone would not pass.
    EXPECT_GT(figures.bytesFromClients, 1024u);
    EXPECT_GT(figures.bytesToClients, 1024u);
    listener->stopListen();
}

TEST_F(PySocksUdp, APortWithUdpOffTurnsTheClientAway) {
    auto listener = start(false);
    // The extra argument makes the script expect a refusal, so exit code 0 means here that the
    // client was turned away.
    const CommandResult result = run(script() + " " + std::to_string(port) + " refused");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(listener->gate()->activity().figures().sessionsServed, 0u);
    listener->stopListen();
}

} // namespace
