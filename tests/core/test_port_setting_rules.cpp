// Port settings as both programs take them: one rule for a typed value, for a stored one, and for what a
// listener then does with a value that no longer holds.
#include "core/list/StoredPort.h"
#include "core/serving/ServedPorts.h"
#include "engine/runtime/Engine.h"
#include "store/UntSqliteUtils.h"
#include "tests/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Every setting at its default, on port `port`.
PortSettings settingsOfPort(std::uint16_t port) {
    PortSettings settings;
    settings.port = port;
    return settings;
}

// One row of the table. The test applies the `typed` pairs to a port at its defaults, then tries
// the refused pair if there is one, and compares `values` and `words` last. A refused pair that
// changed something would therefore show in the listings as well.
struct Change {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores only, as GoogleTest requires.
    const char* name;
    std::vector<std::pair<std::string, std::string>> typed; // applied in order, each must be taken
    // An empty refusedName means that the case has no refusal step, and `error` is then not
    // compared.
    std::string refusedName, refusedValue;                  // then this one must be refused
    std::string error;
    // Settings at their defaults are absent, and the order is fixed rather than the order of
    // typing: the case Udp types udp before listen and still expects listen=local before udp=on.
    std::vector<std::string> values; // what `list` shows afterwards
    // Same settings in the same order as `values`, but worded for a reader: idle-timeout=2m
    // becomes "Idle sessions end after: 2 minutes".
    std::vector<std::string> words;  // what the window's tooltip shows afterwards
};

class SettingChange : public ::testing::TestWithParam<Change> {};

// A refused value leaves every setting as it was, whatever was taken before it.
TEST_P(SettingChange, IsTakenOrRefusedInOneLine) {
    const Change& change = GetParam();
    PortSettings settings;
    settings.port = 1080;
    // The pairs build on each other, so a later one may undo an earlier one. BackToTheDefaults
    // types listen=local and then listen=all, and ends with nothing to list.
    for (const auto& [name, value] : change.typed) {
        std::string error;
        // Not fatal, so a pair that is wrongly refused still lets the remaining pairs and the
        // listings be checked, and the message names the pair.
        EXPECT_TRUE(changePortSetting(settings, name, value, error)) << name << '=' << value << ": " << error;
    }
    if (!change.refusedName.empty()) {
        // The whole object is copied, so the comparison below also catches a refusal that disturbs
        // a setting other than the one named.
        const PortSettings before = settings;
        // A fresh string, so the text compared can only have been written by the refused call.
        std::string error;
        EXPECT_FALSE(changePortSetting(settings, change.refusedName, change.refusedValue, error));
        EXPECT_EQ(error, change.error);
        EXPECT_EQ(settings, before);
    }
    // Checked for every case, with or without a refusal: what was taken before a refused value
    // must still be listed after it.
    EXPECT_EQ(changedSettingValues(settings), change.values);
    EXPECT_EQ(changedSettingWords(settings), change.words);
}

// The timeout rows show how a value is normalised. A bare 120 counts as seconds and is listed as
// 2m, the largest unit that divides it evenly, while 1500ms is no whole number of seconds and
// stays in milliseconds. Values equal to a default, such as 20s for the handshake, disappear from
// the listing. A bad unit and a number out of range give different errors: 2d is no timeout at
// all, 9999999h is one beyond the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingChange,
    ::testing::Values(
        Change{"Defaults", {}, "", "", "", {}, {}},
        Change{"ThisMachine",
               {{"listen", "local"}},
               "",
               "",
               "",
               {"listen=local"},
               {"Listens on: this machine only"}},
        Change{"AnyLoopbackAddress",
               {{"listen", "127.0.0.2"}},
               "",
               "",
               "",
               {"listen=127.0.0.2"},
               {"Listens on: 127.0.0.2"}},
        Change{"IPv6LoopbackInItsShortForm",
               {{"listen", "0:0::1"}, {"ipv6", "on"}},
               "",
               "",
               "",
               {"listen=::1", "ipv6=on"},
               {"Listens on: ::1", "IPv6 destinations: on"}},
        Change{"DualStack",
               {{"listen", "dual"}},
               "",
               "",
               "",
               {"listen=dual"},
               {"Listens on: all IPv4 and IPv6 addresses"}},
        Change{"BackToTheDefaults",
               {{"listen", "local"}, {"ipv6", "on"}, {"listen", "all"}, {"ipv6", "off"}},
               "",
               "",
               "",
               {},
               {}},
        Change{"AnAddressOfNoInterface",
               {{"ipv6", "on"}},
               "listen",
               "192.0.2.1",
               "192.0.2.1 is not an address of this machine",
               {"ipv6=on"},
               {"IPv6 destinations: on"}},
        Change{"TheWildcardIsNoAddressToPick",
               {},
               "listen",
               "0.0.0.0",
               "0.0.0.0 is not an address of this machine",
               {},
               {}},
        Change{"NoPlace",
               {{"listen", "local"}},
               "listen",
               "localhost",
               "\"localhost\" is not a place to listen on: expected all, local, dual or an address of this "
               "machine such as 192.168.1.10",
               {"listen=local"},
               {"Listens on: this machine only"}},
        Change{"CaseMatters",
               {},
               "listen",
               "Local",
               "\"Local\" is not a place to listen on: expected all, "
               "local, dual or an address of this machine such as 192.168.1.10",
               {},
               {}},
        Change{"NeitherOnNorOff", {}, "ipv6", "yes", "\"yes\" is neither on nor off", {}, {}},
        Change{"Udp",
               {{"udp", "on"}, {"listen", "local"}},
               "",
               "",
               "",
               {"listen=local", "udp=on"},
               {"Listens on: this machine only", "UDP: on"}},
        Change{"UdpNeitherOnNorOff",
               {{"udp", "on"}},
               "udp",
               "1",
               "\"1\" is neither on nor off",
               {"udp=on"},
               {"UDP: on"}},
        Change{"BehindABalancer",
               {{"proxy-protocol", "v2"},
                {"proxy-from", "10.0.0.5,10.0.1.0/24"},
                {"udp", "on"},
                {"udp-address", "203.0.113.7"}},
               "",
               "",
               "",
               {"udp=on", "udp-address=203.0.113.7", "proxy-protocol=v2", "proxy-from=10.0.0.5,10.0.1.0/24"},
               {"UDP: on", "UDP replies name: 203.0.113.7", "PROXY protocol: version 2",
                "PROXY headers from: 10.0.0.5, 10.0.1.0/24"}},
        Change{"BalancerSettingsBackToTheirDefaults",
               {{"proxy-protocol", "any"},
                {"proxy-from", "::1"},
                {"udp-address", "::1"},
                {"proxy-protocol", "off"},
                {"proxy-from", "local"},
                {"udp-address", "auto"}},
               "",
               "",
               "",
               {},
               {}},
        Change{"ProxyProtocolOn",
               {{"proxy-protocol", "v1"}},
               "proxy-protocol",
               "on",
               "\"on\" is none of off, v1, v2 or any",
               {"proxy-protocol=v1"},
               {"PROXY protocol: version 1"}},
        Change{"ProxyFromEndsInAComma",
               {},
               "proxy-from",
               "10.0.0.5,",
               "a network is missing after the last comma",
               {},
               {}},
        Change{
            "ProxyFromName",
            {{"proxy-protocol", "v2"}},
            "proxy-from",
            "10.0.0.5,balancer",
            "\"balancer\" is not an IPv4 address: expected an IPv4 address such as 192.168.1.10 or a network "
            "such as 192.168.1.0/24",
            {"proxy-protocol=v2"},
            {"PROXY protocol: version 2"}},
        Change{"UdpAddressName",
               {},
               "udp-address",
               "proxy.example",
               "\"proxy.example\" is not a numeric IPv4 or IPv6 address",
               {},
               {}},
        Change{"Timeouts",
               {{"handshake-timeout", "1500ms"}, {"idle-timeout", "120"}},
               "",
               "",
               "",
               {"handshake-timeout=1500ms", "idle-timeout=2m"},
               {"Handshake time limit: 1500 milliseconds", "Idle sessions end after: 2 minutes"}},
        Change{"TimeoutsBackToTheirDefaults",
               {{"handshake-timeout", "1h"},
                {"idle-timeout", "1s"},
                {"handshake-timeout", "20s"},
                {"idle-timeout", "none"}},
               "",
               "",
               "",
               {},
               {}},
        Change{"HandshakeTimeoutTooShort",
               {{"idle-timeout", "1h"}},
               "handshake-timeout",
               "500ms",
               "\"500ms\" is out of range: from 1s to 1h",
               {"idle-timeout=1h"},
               {"Idle sessions end after: 1 hour"}},
        Change{"IdleTimeoutWithoutANumber",
               {},
               "idle-timeout",
               "m",
               "\"m\" is not a timeout: a whole number with ms, s, m or h (20s), from 1s to 168h, or none",
               {},
               {}},
        Change{"IdleTimeoutInDays",
               {},
               "idle-timeout",
               "2d",
               "\"2d\" is not a timeout: a whole number with ms, s, m or h (20s), from 1s to 168h, or none",
               {},
               {}},
        Change{"IdleTimeoutBeyondAWeek",
               {},
               "idle-timeout",
               "9999999h",
               "\"9999999h\" is out of range: from 1s to 168h, or none",
               {},
               {}},
        Change{
            "NoSuchSetting",
            {},
            "colour",
            "on",
            "\"colour\" is not a port setting (listen, ipv6, udp, udp-address, proxy-protocol, proxy-from, "
            "handshake-timeout or idle-timeout)",
            {},
            {}},
        Change{"EmptyName",
               {},
               "",
               "on",
               "\"\" is not a port setting (listen, ipv6, udp, udp-address, proxy-protocol, proxy-from, "
               "handshake-timeout or idle-timeout)",
               {},
               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test a new database with three ports and no stored settings. The tests rely on the
// order in which load() returns them: index 0 is port 1080, 1 is 1604 and 2 is 2000.
class StoredSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be set first: InitDatabase and StorePortProfile take no path and are called with
        // nothing but this variable to tell them which database is meant.
        DatabasePath = dir.file("cvor.db");
        InitDatabase();
        for (const char16_t* port : {u"1080", u"1604", u"2000"})
            StorePortProfile({port, u"", u""});
    }
    // DatabasePath outlives the fixture, so it is emptied here rather than left naming this test's
    // file when the next test begins.
    void TearDown() override { DatabasePath.clear(); }

    // Opens the database anew on each call, so the tests see what was really written and not an
    // object they still hold in memory.
    std::vector<StoredPort> load() const {
        TSQLiteDatabase db(DatabasePath);
        return loadStoredPorts(db);
    }

    storetest::TempDir dir;
};

// Values are read back as stored, without asking whether an address is still this machine's; a value that
// cannot be read is kept out of the settings and refuses the port; names of later versions are left alone.
TEST_F(StoredSettings, AreReadBackAndABadValueRefusesItsPort) {
    // The same address is refused when typed, as the case AnAddressOfNoInterface shows. Here it
    // goes in as raw text and must load without complaint, and the unknown name `later` must
    // neither appear in the settings nor refuse the port.
    StorePortSettings(u"1080", {{u"listen", u"192.0.2.1"}, {u"ipv6", u"on"}, {u"later", u"whatever"}});
    StorePortSettings(u"1604", {{u"listen", u"everywhere"}, {u"ipv6", u"on"}});

    const std::vector<StoredPort> ports = load();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(changedSettingValues(ports[0].settings),
              (std::vector<std::string>{"listen=192.0.2.1", "ipv6=on"}));
    EXPECT_EQ(ports[0].unusableReason(), "");

    // The unreadable listen value leaves that one setting at its default, while ipv6 from the same
    // port is still taken: one bad row does not discard the others.
    EXPECT_EQ(ports[1].settings.listenOn, ListenOn{});
    EXPECT_TRUE(ports[1].settings.ipv6Destinations);
    // The reason is a prefix with the port, the setting's name and the stored value, followed by
    // the very words a typed value would get, as in the case NoPlace.
    EXPECT_EQ(
        ports[1].unusableReason(),
        "Port 1604 cannot be used: its stored setting listen=\"everywhere\": \"everywhere\" is not a place "
        "to listen on: expected all, local, dual or an address of this machine such as 192.168.1.10");

    // A port with no settings rows loads as plain defaults plus its own port number, and that is
    // no problem to report.
    EXPECT_EQ(ports[2].settings, settingsOfPort(2000));
    EXPECT_EQ(ports[2].unusableReason(), "");
}

// Only the named settings are written, so changing one leaves a value that could not be read where it is
// (the port stays refused); naming it puts it right. Every setting back at its default leaves no row.
TEST_F(StoredSettings, OnlyTheNamedSettingsAreWritten) {
    // StorePortSettings takes raw names and values, which is how an unreadable value can get into
    // the table. storePortSettings below takes a PortSettings, which cannot hold one.
    StorePortSettings(u"1604", {{u"listen", u"everywhere"}});
    PortSettings settings = load()[1].settings;
    std::string error;
    ASSERT_TRUE(changePortSetting(settings, "ipv6", "on", error));
    // The list limits the write to ipv6. In `settings` listen stands at its default, because the
    // bad value was kept out on loading. A full write would therefore remove the stored
    // "everywhere", and the port would start to listen on a place nobody chose.
    storePortSettings(u"1604", settings, {"ipv6"});
    EXPECT_NE(load()[1].settingsProblem, "");
    EXPECT_TRUE(load()[1].settings.ipv6Destinations);

    // Continues with the same object, in which ipv6 is still on. The full write that follows
    // therefore stores both settings and replaces the unreadable listen value.
    ASSERT_TRUE(changePortSetting(settings, "listen", "local", error));
    storePortSettings(u"1604", settings);
    EXPECT_EQ(load()[1].settingsProblem, "");
    EXPECT_EQ(changedSettingValues(load()[1].settings),
              (std::vector<std::string>{"listen=local", "ipv6=on"}));

    // Read with a raw query, because load() gives the same settings for a port without rows as for
    // one whose rows hold the defaults.
    storePortSettings(u"1604", PortSettings{});
    EXPECT_TRUE(storetest::rawQuery(dir.path() / "cvor.db", "SELECT * FROM cv_port_settings").empty());
}

// Runs the rows through ServedPorts and returns what the callback was told, in the order of the
// calls. The callback locks because it may run on a thread other than this one.
std::vector<std::string> firstReasons(const std::vector<StoredPort>& rows) {
    std::mutex lock;
    std::vector<std::string> reasons;
    ServedPorts served(std::make_shared<Engine>(), rows, nullptr, [&](ServedPort& port) {
        const std::lock_guard guard(lock);
        reasons.push_back(port.state() == ListenerState::Listening ? "listening" : port.reason());
    });
    served.start();
    // Comes before stop(), so that each port has reached its outcome and reported it before the
    // end is asked for.
    served.awaitFirstOutcomes();
    served.stop();
    // `reasons` is returned without taking the lock, so the ports are waited for first.
    served.awaitEnd(std::chrono::seconds(30));
    return reasons;
}

// At Launch a stored address that is no longer this machine's fails its port in words; a port whose
// settings cannot be read fails without listening at all.
TEST(ServedPortSettings, WhatNoLongerHoldsFailsThePortWithItsReason) {
    // Neither port is ever bound, so any numbers serve.
    std::vector<StoredPort> rows(2);
    // The address is put straight into listenOn, because changePortSetting would refuse one that
    // this machine does not have. That gives the state of a stored address whose interface has
    // since gone.
    rows[0] = storedPort({u"65000", u"", u""});
    rows[0].settings.listenOn = ListenOn::on(*platform::IpAddress::parse("192.0.2.1"));
    // The problem is written by hand in the form that loading produces: name, quoted value, then
    // the reason. No database is needed for this test.
    rows[1] = storedPort({u"65001", u"", u""});
    rows[1].settingsProblem = "ipv6=\"yes\": \"yes\" is neither on nor off";
    // Comparing whole vectors also proves that each port reported exactly once and in the order of
    // the rows.
    EXPECT_EQ(
        firstReasons(rows),
        (std::vector<std::string>{
            "Port 65000 could not listen on 192.0.2.1: that address is not on this machine",
            "Port 65001 cannot be used: its stored setting ipv6=\"yes\": \"yes\" is neither on nor off"}));
}

} // namespace
