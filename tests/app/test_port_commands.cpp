// The runner's commands run side by side, as two shells or a script and a user would run them: each checks
// what it needs and writes in one transaction, so nothing is left for a port another command removed.
// Threads of one process, each with its own connections to a real file.
#include "app/RunnerCommands.h"
#include "core/list/PortUserAccounts.h"

#include "tests/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

using storetest::DatabaseFileTest;
using storetest::rawQuery;
using storetest::RawRow;

class CommandsSideBySide : public DatabaseFileTest {};

// One thread adds and removes port after port; the other gives each one a client rule, a setting and a
// user (whose password is hashed before the user is written, a wide window for a removal), and
// each removal waits until that change has begun, so that the two overlap. Every port is removed once and
// never comes back, so any rule or setting left is one written for a port already gone.
TEST_F(CommandsSideBySide, AllowAndSetLeaveNothingForARemovedPort) {
    constexpr int kPorts = 40;
    std::atomic<int> current{0};
    std::atomic<int> begun{0};
    std::atomic<bool> done{false};
    // A port that stays, with a user, so the users' table exists whatever the race leaves.
    std::ostringstream setup;
    addPort("1999", std::nullopt, setup);
    ASSERT_EQ(addPortUser(u"1999", "carol", "pw"), "");
    std::atomic<int> changed{0};
    std::thread changer([&] {
        std::ostringstream ignored;
        for (int last = 0; !done.load();) {
            const int port = current.load();
            if (port == last) {
                std::this_thread::yield();
                continue;
            }
            last = port;
            const std::string text = std::to_string(port);
            begun.store(port);
            try {
                allowClients(text, {"127.0.0.1"}, ignored);
                setPortSettings(text, {"udp=on"}, ignored);
                ++changed;
                addPortUser(std::u16string(text.begin(), text.end()), "bob", "pw");
            } catch (const CommandError&) {
                // Not (or no longer) stored: refused, as it should be.
            }
        }
    });
    std::ostringstream ignored;
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int port = 2001; port < 2001 + kPorts && std::chrono::steady_clock::now() < giveUpAt; ++port) {
        const std::string text = std::to_string(port);
        EXPECT_NO_THROW(addPort(text, std::nullopt, ignored));
        current.store(port);
        while (begun.load() != port && std::chrono::steady_clock::now() < giveUpAt)
            std::this_thread::yield();
        EXPECT_NO_THROW(removePorts({text}, ignored));
    }
    done.store(true);
    changer.join();

    EXPECT_GT(changed.load(), 0) << "the two threads never overlapped";
    EXPECT_EQ(rawQuery(file, "SELECT ports FROM cv_ports"), (std::vector<RawRow>{{"1999"}}));
    EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM cv_clients"), (std::vector<RawRow>{{"0"}}));
    EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM cv_port_settings"), (std::vector<RawRow>{{"0"}}));
    EXPECT_EQ(rawQuery(file, "SELECT port, username FROM cv_port_users"),
              (std::vector<RawRow>{{"1999", "carol"}}));
}

} // namespace
