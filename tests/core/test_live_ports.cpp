// Serving a list read again while it serves: which ports start, stop or change, what sessions under way
// keep, what a dialog's edit writes over a file another program changed meanwhile, and when the file counts
// as changed. Real listeners on loopback and real SQLite files.

#include "core/list/PortEdits.h"
#include "core/list/StoredListWatch.h"
#include "core/serving/LivePorts.h"
#include "engine/runtime/Engine.h"
#include "store/UntSqliteUtils.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/LoopbackSupport.h"
#include "tests/support/PortReservation.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using loopback::reservedPort;

namespace {

StoredPort openPort(std::uint16_t number) {
    const std::string digits = std::to_string(number);
    return storedPort({std::u16string(digits.begin(), digits.end()), u"", u""});
}

// A greeting for "no authentication" and its reply; true when the port answered it.
bool greeted(platform::Socket& client) {
    const loopback::Bytes greeting = loopback::bytes({5, 1, 0});
    return client.sendAll(greeting) && loopback::receiveUpTo(client, 2) == loopback::bytes({5, 0});
}

// The reply to UDP ASSOCIATE on a greeted connection: 10 bytes when served, none when refused.
std::size_t udpAssociateReply(platform::Socket& client) {
    const loopback::Bytes request = loopback::bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    if (!client.sendAll(request))
        return 0;
    return loopback::receiveUpTo(client, 10).size();
}

struct Live {
    Live() : ports(std::make_shared<Engine>(), nullptr, [](ServedPort&) {}) {}
    // Serves the one port and waits for it to listen.
    bool serve(const StoredPort& port) {
        ports.apply({port});
        return ports.awaitFirstOutcomes() == 1;
    }
    ~Live() {
        ports.stop();
        ports.awaitEnd(std::chrono::seconds(5));
    }
    std::shared_ptr<ServedPort> port(std::size_t i) const { return ports.ports().at(i); }
    bool awaitListening(std::size_t i) const {
        return loopback::waitUntil([&] { return port(i)->state() == ListenerState::Listening; });
    }

    LivePorts ports;
};

} // namespace

TEST(PortListDiff, NamesEachPortAddedRemovedOrChanged) {
    StoredPort a = openPort(1601), b = openPort(1602), c = openPort(1603);
    StoredPort bUdp = b;
    bUdp.settings.udpAssociate = true;
    StoredPort aDamaged = a;
    aDamaged.settingsProblem = "udp=\"x\": \"x\" is neither on nor off";

    const PortListDiff diff = diffPortLists({a, b}, {bUdp, c});
    ASSERT_EQ(diff.added.size(), 1u);
    EXPECT_EQ(diff.added[0].text, u"1603");
    EXPECT_EQ(diff.removed, std::vector<std::u16string>{u"1601"});
    ASSERT_EQ(diff.changed.size(), 1u);
    EXPECT_TRUE(diff.changed[0].settings.udpAssociate);
    EXPECT_TRUE(diffPortLists({a, b}, {b, a}).empty()) << "order alone is no change";
    EXPECT_EQ(diffPortLists({a}, {aDamaged}).changed.size(), 1u);

    EXPECT_EQ(unusableListReason({a, b}), "");
    EXPECT_EQ(unusableListReason({a, aDamaged}),
              "Port 1601 cannot be used: its stored setting udp=\"x\": \"x\" is neither on nor off");
    EXPECT_EQ(unusableListReason({storedPort({u"http", u"", u""})}),
              "\"http\" is not a port number (1 to 65535)");
}

// A changed setting reaches the clients accepted after it; a client accepted before keeps what it started
// with, and the listener (and its figures) stay.
TEST(LivePorts, NewSettingsReachNewSessionsOnly) {
    const std::uint16_t number = reservedPort();
    Live live;
    StoredPort port = openPort(number);
    ASSERT_TRUE(live.serve(port));
    const std::shared_ptr<AcceptGate> gate = live.port(0)->gate();

    platform::Socket before = loopback::connectTo(number);
    ASSERT_TRUE(greeted(before));
    ASSERT_TRUE(loopback::waitUntil([&] { return gate->activity().figures().clientsNow == 1; }));
    port.settings.udpAssociate = true;
    const ListChanges changes = live.ports.apply({port});
    EXPECT_EQ(changes.applied, std::vector<std::u16string>{port.text});
    EXPECT_TRUE(changes.restarted.empty() && changes.started.empty() && changes.stopped.empty());
    EXPECT_EQ(live.port(0)->gate(), gate);

    platform::Socket after = loopback::connectTo(number);
    ASSERT_TRUE(greeted(after));
    EXPECT_EQ(udpAssociateReply(after), 10u);
    EXPECT_EQ(udpAssociateReply(before), 0u);
    EXPECT_TRUE(live.ports.apply({port}).empty());
}

// Where the port listens changed: a new listener takes over at once, on the new address, with the port's
// figures and sessions carried on. Removed, the port stops listening while its session goes on until it
// is ended.
TEST(LivePorts, ANewListenAddressRestartsAndARemovedPortLetsItsSessionsGoOn) {
    const std::uint16_t number = reservedPort();
    const std::uint16_t other = reservedPort();
    loopback::TcpServer echo(loopback::echoSession);
    Live live;
    StoredPort port = openPort(number);
    ASSERT_TRUE(live.serve(port));
    platform::Socket session = loopback::connectTo(number);
    ASSERT_TRUE(loopback::connectThrough(session, echo.port()));
    EXPECT_TRUE(loopback::connectFrom(0x7F000001, number).valid());
    EXPECT_TRUE(loopback::connectToEndpoint(loopback::loopbackEndpoint(0x7F000002, number)).valid());

    port.settings.listenOn = *ListenOn::parse("local");
    const ListChanges changes = live.ports.apply({port, openPort(other)});
    EXPECT_EQ(changes.restarted, std::vector<std::u16string>{port.text});
    EXPECT_EQ(changes.started.size(), 1u);
    ASSERT_TRUE(live.awaitListening(0));
    ASSERT_TRUE(live.awaitListening(1));
    EXPECT_FALSE(loopback::connectToEndpoint(loopback::loopbackEndpoint(0x7F000002, number)).valid());
    platform::Socket second = loopback::connectTo(number);
    ASSERT_TRUE(loopback::connectThrough(second, echo.port()));
    // Both sessions under one gate, the one from before the restart included.
    EXPECT_EQ(live.port(0)->figures()->clientsNow, 2u);

    EXPECT_EQ(live.ports.apply({openPort(other)}).stopped, std::vector<std::u16string>{port.text});
    EXPECT_FALSE(loopback::connectTo(number).valid());
    const loopback::Bytes ping = loopback::bytes("ping");
    ASSERT_TRUE(session.sendAll(ping));
    EXPECT_EQ(loopback::receiveUpTo(session, ping.size()), ping);
    EXPECT_EQ(live.ports.sessionsNow(), 2u);
    EXPECT_EQ(live.ports.endSessions(), 2u);
    EXPECT_TRUE(loopback::closesWithoutData(session));
    EXPECT_TRUE(loopback::waitUntil([&] { return live.ports.sessionsNow() == 0; }));
}

// A port another program held fails; read again once it is free, the same list gets it listening.
TEST(LivePorts, APortThatFailedIsTriedAgainWhenTheListIsReadAgain) {
    platform::Socket held = platform::Socket::createTcp();
    const sockaddr_in any = platform::makeIPv4Address(INADDR_ANY, 0);
    ASSERT_EQ(::bind(held.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(held.fd(), 1), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(held.fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::uint16_t number = ntohs(bound.sin_port);

    Live live;
    live.ports.apply({openPort(number)});
    EXPECT_EQ(live.ports.awaitFirstOutcomes(), 0u);
    EXPECT_EQ(live.port(0)->state(), ListenerState::Failed);
    held.close();
    const ListChanges changes = live.ports.apply({openPort(number)});
    EXPECT_EQ(changes.retried, std::vector<std::u16string>{openPort(number).text});
    EXPECT_TRUE(live.awaitListening(0));
    EXPECT_TRUE(live.ports.apply({openPort(number)}).empty()) << "a listening port is left alone";
}

// Settings swapped over and over while clients keep arriving: every client gets one whole set of settings
// (run under ThreadSanitizer too).
TEST(LivePorts, SettingsSwappedWhileClientsArrive) {
    const std::uint16_t number = reservedPort();
    Live live;
    StoredPort port = openPort(number);
    ASSERT_TRUE(live.serve(port));
    std::atomic<bool> done{false};
    std::thread clients([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            platform::Socket client = loopback::connectTo(number);
            if (client.valid() && greeted(client))
                udpAssociateReply(client);
        }
    });
    for (int i = 0; i < 100; ++i) {
        port.settings.udpAssociate = i % 2 == 0;
        port.settings.ipv6Destinations = i % 3 == 0;
        port.settings.allowedClients =
            i % 4 == 0 ? std::vector<std::u16string>{u"127.0.0.0/8"} : std::vector<std::u16string>{};
        port.settings.proxyFrom = i % 5 == 0 ? "10.0.0.0/8" : "";
        live.ports.apply({port});
    }
    done = true;
    clients.join();
    EXPECT_EQ(live.port(0)->state(), ListenerState::Listening);
}

class PortEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        DatabasePath = dir_.file("cvor.db");
        InitDatabase();
        StorePortProfile({u"1604", u"", u""});
    }
    PortSettings stored() {
        TSQLiteDatabase db(DatabasePath);
        return loadStoredPorts(db).at(0).settings;
    }

    storetest::TempDir dir_;
};

// The dialog showed `shown`; someone stored `meanwhile`; the user saved `chosen`.
TEST_F(PortEditTest, OnlyWhatTheUserChangedIsWrittenAndNeverOverAChangeMadeMeanwhile) {
    PortSettings shown = stored();
    PortSettings meanwhile = shown;
    meanwhile.udpAssociate = true;
    storePortSettings(u"1604", meanwhile, {"udp"});

    PortSettings chosen = shown;
    chosen.ipv6Destinations = true;
    EXPECT_EQ(changedSettingNames(shown, chosen), std::vector<std::string>{"ipv6"});
    EXPECT_EQ(storeSettingsEdit(u"1604", shown, chosen).kind, PortEditResult::Kind::Stored);
    EXPECT_TRUE(stored().udpAssociate) << "the change made meanwhile stays";
    EXPECT_TRUE(stored().ipv6Destinations);

    // The user turned UDP on too, as it is now: no conflict.
    shown = chosen;
    shown.udpAssociate = false;
    chosen = shown;
    chosen.udpAssociate = true;
    EXPECT_EQ(storeSettingsEdit(u"1604", shown, chosen).kind, PortEditResult::Kind::Stored);

    // Changed meanwhile to another value than the user's: nothing is written, and the message says which.
    storePortSettings(u"1604", meanwhile = stored(), {});
    PortSettings listenLocal = stored();
    listenLocal.listenOn = *ListenOn::parse("local");
    storePortSettings(u"1604", listenLocal, {"listen"});
    PortSettings dual = meanwhile;
    dual.listenOn = *ListenOn::parse("dual");
    dual.udpAssociate = false;
    const PortEditResult conflict = storeSettingsEdit(u"1604", meanwhile, dual);
    EXPECT_EQ(conflict.kind, PortEditResult::Kind::Conflict);
    EXPECT_EQ(conflict.changedMeanwhile, std::vector<std::string>{"listen"});
    EXPECT_EQ(stored().listenOn, listenLocal.listenOn);
    EXPECT_TRUE(stored().udpAssociate) << "nothing of the edit was written";
    EXPECT_EQ(portEditMessage(u"1604", conflict),
              "The stored listen of port 1604 changed while the dialog was open, so nothing was saved. Open "
              "it again to see the stored values.");

    DeletePortProfile(u"1604");
    EXPECT_EQ(storeSettingsEdit(u"1604", meanwhile, dual).kind, PortEditResult::Kind::PortGone);
}

TEST_F(PortEditTest, ClientListsAreWrittenOnlyOverTheListShown) {
    EXPECT_EQ(storeClientsEdit(u"1604", {}, {u"127.0.0.1"}).kind, PortEditResult::Kind::Stored);
    EXPECT_EQ(stored().allowedClients, std::vector<std::u16string>{u"127.0.0.1"});
    // Another program added a network meanwhile.
    AddClientNetworks(u"1604", {u"10.0.0.0/8"});
    EXPECT_EQ(storeClientsEdit(u"1604", {u"127.0.0.1"}, {}).kind, PortEditResult::Kind::Conflict);
    EXPECT_EQ(stored().allowedClients, (std::vector<std::u16string>{u"127.0.0.1", u"10.0.0.0/8"}));
    EXPECT_EQ(storeClientsEdit(u"1604", {u"127.0.0.1", u"10.0.0.0/8"}, {u"192.168.1.0/24"}).kind,
              PortEditResult::Kind::Stored);
    EXPECT_EQ(stored().allowedClients, std::vector<std::u16string>{u"192.168.1.0/24"});
}

// A commit by another connection, a replaced file and changed rights each count once; nothing else does.
TEST(StoredListWatch, NoticesCommitsReplacementsAndRightsOnce) {
    storetest::TempDir dir;
    DatabasePath = dir.file("cvor.db");
    InitDatabase();
    StorePortProfile({u"1604", u"", u""});
    StoredListWatch watch(DatabasePath);
    EXPECT_FALSE(watch.changed());

    StorePortProfile({u"1605", u"", u""});
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());

    const std::string path = (dir.path() / "cvor.db").string();
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_TRUE(watch.changed());
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());

    std::filesystem::rename(path, path + ".old");
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed()) << "a missing file stays missing";
    std::filesystem::rename(path + ".old", path);
    EXPECT_TRUE(watch.changed());
}
