/*
 * Follows a port from its stored text to a running listener. storedPort turns a row into a
 * caption, a number and settings; ServedPorts takes such rows, reports those it cannot serve as
 * failed and listens on the others. The tests call start and then awaitFirstOutcomes, which
 * returns how many ports are listening, before they look at results or connect.
 */
#include "core/list/StoredPort.h"
#include "core/serving/ServedPorts.h"
#include "engine/runtime/Engine.h"

#include "platform/Socket.h"
#include "tests/support/PortReservation.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <array>

#include <condition_variable>
#include <mutex>

namespace {

// One stored text and what must come of it. The port is 0 unless the kind is Port, and the reason
// is empty for a port that can be served.
struct OddRow {
    std::u16string stored;
    std::u16string caption;
    PortText::Kind kind;
    std::uint16_t port;
    std::string reason;
};

class OddStoredRow : public ::testing::TestWithParam<OddRow> {};

// Each row as the store gives it, through the same rule both programs use: its caption, its number and,
// when it cannot be served, the words that say why.
TEST_P(OddStoredRow, ReadsByOneRule) {
    const OddRow& row = GetParam();
    const StoredPort stored = storedPort({row.stored, u"", u""});
    EXPECT_EQ(stored.text, row.caption);
    EXPECT_EQ(stored.number.kind, row.kind);
    EXPECT_EQ(stored.settings.port, row.port);
    // The reason is built from the caption, not from the raw stored text.
    EXPECT_EQ(unusablePortReason(stored.text, stored.number), row.reason);
}

// The rows sit at the edges of the rule. A leading zero stays in the caption but not in the
// number, and a leading space is dropped. 65535 is the last port and 65536 the first beyond it.
// The row of nines is too big for 64 bits and must still be out of range, not wrap round to some
// valid port. "-5" is a number out of range, while "-" alone and "80 80" are no numbers.
INSTANTIATE_TEST_SUITE_P(
    Rows, OddStoredRow,
    ::testing::Values(
        OddRow{u"032871", u"032871", PortText::Kind::Port, 32871, ""},
        OddRow{u" 8080", u"8080", PortText::Kind::Port, 8080, ""},
        OddRow{u"65535", u"65535", PortText::Kind::Port, 65535, ""},
        OddRow{u"120925", u"120925", PortText::Kind::OutOfRange, 0,
               "Port 120925 cannot be used: choose a port from 1 to 65535"},
        OddRow{u"65536", u"65536", PortText::Kind::OutOfRange, 0,
               "Port 65536 cannot be used: choose a port from 1 to 65535"},
        OddRow{u"99999999999999999999", u"99999999999999999999", PortText::Kind::OutOfRange, 0,
               "Port 99999999999999999999 cannot be used: choose a port from 1 to 65535"},
        OddRow{u"0", u"0", PortText::Kind::OutOfRange, 0,
               "Port 0 cannot be used: choose a port from 1 to 65535"},
        OddRow{u"-5", u"-5", PortText::Kind::OutOfRange, 0,
               "Port -5 cannot be used: choose a port from 1 to 65535"},
        OddRow{u"http", u"http", PortText::Kind::NotANumber, 0, "\"http\" is not a port number (1 to 65535)"},
        OddRow{u"80 80", u"80 80", PortText::Kind::NotANumber, 0,
               "\"80 80\" is not a port number (1 to 65535)"},
        OddRow{u"-", u"-", PortText::Kind::NotANumber, 0, "\"-\" is not a port number (1 to 65535)"}));

// Ports that cannot be served report in list order, through the notifier, each once, and count as not
// listening.
TEST(ServedPorts, UnusableRowsFailInListOrder) {
    std::vector<StoredPort> rows;
    // The text that is no number stands between two that are out of range, so reports grouped by
    // kind would come in the wrong order.
    for (const char16_t* text : {u"0", u"http", u"120925"})
        rows.push_back(storedPort({text, u"", u""}));
    // The callbacks hold these by reference, so they are declared before served and outlive it.
    std::mutex lock;
    int notified = 0;
    std::vector<std::string> reasons;
    ServedPorts served(
        std::make_shared<Engine>(), rows,
        [&](const std::function<void()>& report) {
            // The report runs inside the lock, so the callback below can append to reasons without
            // a lock of its own.
            const std::lock_guard guard(lock);
            ++notified;
            report();
        },
        [&](ServedPort& port) {
            EXPECT_EQ(port.state(), ListenerState::Failed);
            reasons.push_back(port.reason());
        });
    served.start();
    EXPECT_EQ(served.awaitFirstOutcomes(), 0u);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"Port 0 cannot be used: choose a port from 1 to 65535",
                                        "\"http\" is not a port number (1 to 65535)",
                                        "Port 120925 cannot be used: choose a port from 1 to 65535"}));
    for (const auto& port : served.ports()) {
        EXPECT_TRUE(port->isEnded());
        // A port that never listened has no figures to give.
        EXPECT_FALSE(port->figures());
    }
}

// The UDP setting reaches the listener: a port with it answers UDP ASSOCIATE, a port without it ends the
// request's connection with nothing sent.
TEST(ServedPorts, UdpSettingReachesTheListener) {
    for (const bool udp : {true, false}) {
        const std::uint16_t number = loopback::reservedPort();
        const std::string digits = std::to_string(number);
        const std::u16string text(digits.begin(), digits.end());
        StoredPort row = storedPort({text, u"", u""});
        row.settings.udpAssociate = udp;
        ServedPorts served(std::make_shared<Engine>(), {row}, nullptr, [](ServedPort&) {});
        served.start();
        // One port listening means that the connect below has something to reach.
        ASSERT_EQ(served.awaitFirstOutcomes(), 1u);

        platform::Socket client = platform::Socket::createTcp();
        ASSERT_TRUE(client.connect(platform::makeIPv4Address(INADDR_LOOPBACK, number)));
        const std::array<std::uint8_t, 13> request{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        ASSERT_TRUE(client.sendAll(request));
        std::array<std::uint8_t, 12> reply{};
        std::size_t received = 0;
        // TCP may deliver the reply in pieces, so it reads on until all 12 bytes are there, the
        // port closes, or nothing comes for ten seconds. Without UDP it is the close that ends the
        // loop.
        while (received < reply.size() && platform::pollOne(client.fd(), POLLIN, 10000) > 0) {
            const auto n = client.receive(std::span(reply).subspan(received));
            if (n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
        if (udp) {
            ASSERT_EQ(received, 12u);
            // The two-byte method reply comes first, so REP is at index 3 and the relay's address
            // at 6 to 9.
            EXPECT_EQ(reply[3], 0x00) << "REP";
            EXPECT_EQ((std::array<std::uint8_t, 4>{reply[6], reply[7], reply[8], reply[9]}),
                      (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
        } else {
            EXPECT_EQ(received, 2u) << "only the method reply";
        }
        // Each round ends its port, with up to five seconds to do so, before the next one starts.
        served.stop();
        served.awaitEnd(std::chrono::seconds(5));
    }
}

} // namespace
