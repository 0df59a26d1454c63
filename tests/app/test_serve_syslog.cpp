// serve --syslog: the session log's lines reach syslog with the ident, facility and priority they should.
// The test listens on /dev/log itself, in a private mount namespace (private_devlog.sh), never on the
// host's log.

#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "ProcessSupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using apptest::ChildProcess;
using apptest::runProcess;

// A datagram socket at /dev/log, as syslog listens.
class SyslogListener {
public:
    // A socket file left at the path would make bind fail, so it is removed first. A failure is
    // only recorded in bound_, because gtest's ASSERT macros cannot be used in a constructor; the
    // test asserts bound() before it goes on.
    SyslogListener() {
        ::unlink(kPath);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kPath);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Takes the socket file away again, so the next case starts with no listener at the path.
    ~SyslogListener() {
        ::close(fd_);
        ::unlink(kPath);
    }
    bool bound() const { return bound_; }

    // Messages until one holds `part`, or the patience ran out; all of them, in order.
    bool awaitMessage(const std::string& part) {
        // Messages already kept are searched before the socket is read, so a line that arrived
        // during an earlier wait is still found and the calls may ask for lines in any order.
        for (const auto until = apptest::Clock::now() + loopback::kPatience; apptest::Clock::now() < until;) {
            for (const std::string& message : messages_)
                if (message.find(part) != std::string::npos)
                    return true;
            pollfd ready{fd_, POLLIN, 0};
            // Waits at most 100 ms at a time, so the loop gets back to its deadline even when
            // nothing arrives.
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[8192];
            // One recv takes one whole datagram, so each entry in messages_ is one syslog message.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                messages_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }
    // The message holding `part`, or empty.
    std::string message(const std::string& part) const {
        // Does not read the socket: it finds only what awaitMessage has already collected, and the
        // first match in order of arrival wins.
        for (const std::string& message : messages_)
            if (message.find(part) != std::string::npos)
                return message;
        return {};
    }

private:
    static constexpr const char* kPath = "/dev/log";
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
};

// "<PRI>" at the start of a message as syslog(3) sends it.
std::string priorityOf(int facility, int severity) {
    // The facility constants are already shifted left by three bits, so OR is enough: LOG_DAEMON
    // 24 with LOG_INFO 6 gives "<30>", LOG_LOCAL3 152 with LOG_WARNING 4 gives "<156>".
    return "<" + std::to_string(facility | severity) + ">";
}

// One session refused for a wrong password on a protected port.
void wrongPassword(std::uint16_t port) {
    platform::Socket client = loopback::connectTo(port);
    ASSERT_TRUE(client.valid());
    // The greeting offers username/password (2) as its only method, so the port must either choose
    // it or refuse the client.
    ASSERT_TRUE(client.sendAll(loopback::bytes({0x05, 0x01, 0x02})));
    ASSERT_EQ(loopback::receiveUpTo(client, 2), loopback::bytes({0x05, 0x02}));
    ASSERT_TRUE(client.sendAll(loopback::userPass("alice", "wrong")));
    EXPECT_EQ(loopback::receiveUpTo(client, 2), loopback::bytes({0x01, 0xFF}));
}

TEST(ServeSyslog, SessionLinesGoToSyslogWithTheirPriorityAndFacility) {
    // The listener unlinks and binds /dev/log, which on the host would cut off the real syslog
    // socket, so the test runs only where the variable is set.
    if (!std::getenv("ORVANEL_PRIVATE_DEVLOG"))
        GTEST_SKIP() << "needs a /dev of its own in a private mount namespace (private_devlog.sh)";
    const struct {
        std::vector<std::string> options;
        int facility;
    } cases[] = {
        {{"--syslog"}, LOG_DAEMON},
        {{"--syslog", "--syslog-facility", "local3"}, LOG_LOCAL3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.facility);
        apptest::TemporaryFolder folder("orvanel-syslog");
        ASSERT_FALSE(folder.empty());
        const std::string db = (folder.path() / "cvor.db").string();
        const std::uint16_t open = loopback::reservedPort();
        const std::uint16_t secure = loopback::reservedPort();
        ASSERT_EQ(runProcess({ORVANEL5D_PATH, "--db", db, "add", std::to_string(open)}).status, 0);
        ASSERT_EQ(runProcess({ORVANEL5D_PATH, "--db", db, "add", std::to_string(secure), "--user", "alice"},
                             "right\n")
                      .status,
                  0);
        // Bound before serve starts, so that the line about listening, written early, has a socket
        // to go to.
        SyslogListener syslog;
        ASSERT_TRUE(syslog.bound());
        loopback::TcpServer echo(loopback::echoSession);

        std::vector<std::string> argv = {ORVANEL5D_PATH, "--db", db, "serve"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ChildProcess serve(argv);
        ASSERT_TRUE(serve.awaitLines("Port ", 2)) << serve.out() << serve.err();
        {
            // The block closes the client at its end; a session's line is written once the session
            // is over, and the wait below depends on it.
            platform::Socket client = loopback::connectTo(open);
            ASSERT_TRUE(client.valid() && loopback::connectThrough(client, echo.port()));
        }
        // A failed ASSERT in the helper returns only from the helper, so the failure has to be
        // passed on here to stop the test.
        ASSERT_NO_FATAL_FAILURE(wrongPassword(secure));

        const std::string served = " outcome=served ";
        const std::string refused = " outcome=refused_password ";
        EXPECT_TRUE(syslog.awaitMessage(served));
        EXPECT_TRUE(syslog.awaitMessage(refused));
        const std::string listening = "event=listening port=" + std::to_string(open);
        EXPECT_TRUE(syslog.awaitMessage(listening));
        for (const auto& [part, severity] :
             {std::pair{served, LOG_INFO}, std::pair{refused, LOG_WARNING}, std::pair{listening, LOG_INFO}}) {
            // If a wait above failed, this is empty and both checks below fail as well.
            const std::string message = syslog.message(part);
            // Searching backwards from position 0 can match only at the very start, where the
            // priority belongs.
            EXPECT_EQ(message.rfind(priorityOf(c.facility, severity), 0), 0u) << message;
            EXPECT_NE(message.find(" orvanel5d["), std::string::npos) << message;
        }
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.finish(), 0) << serve.err();
        // The session lines went to syslog only; what serve says of its ports stays on standard output.
        EXPECT_EQ(serve.out().find("event="), std::string::npos) << serve.out();
        EXPECT_NE(serve.out().find("Port " + std::to_string(open) + ": listening\n"), std::string::npos);
    }
}

} // namespace
