// The port list's use-cases as both programs call them, over a real file: what each stores, what it says,
// and that a refusal stores nothing.
#include "core/list/PortList.h"
#include "digest/CredentialHash.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"
#include "tests/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storetest::rawQuery;
using storetest::RawRow;

class PortListTest : public storetest::DatabaseFileTest {
protected:
    void store(const std::u16string& port) { StorePortProfile({port, u"", u""}); }
    std::vector<RawRow> ports() const { return rawQuery(file, "SELECT ports FROM cv_ports ORDER BY rowid"); }

    PortList list;
};

TEST_F(PortListTest, ANewPortIsRefusedOutOfRangeOrListedAndReplacesARowNotListed) {
    struct Case {
        std::int64_t number;
        std::vector<std::u16string> listed;
        std::string refusal; // empty: added
    };
    const Case cases[] = {
        {0, {}, "Port 0 cannot be used: choose a port from 1 to 65535"},
        {70000, {}, "Port 70000 cannot be used: choose a port from 1 to 65535"},
        {1604, {u"1604"}, "This port is already in the list, please chose another one !"},
        // Stored, but not among the rows the caller shows: the new port takes its place.
        {1604, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        StorePortProfile({u"1604", u"legacy", u"legacy"});
        const PortListResult result = list.add(c.number, std::nullopt, c.listed);
        EXPECT_EQ(result.ok(), c.refusal.empty());
        EXPECT_EQ(result.message(), c.refusal.empty() ? "Port 1604 added (OPEN)" : c.refusal);
        const std::vector<PortProfile> stored = LoadPortProfiles();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].username, c.refusal.empty() ? u"" : u"legacy");
    }
}

TEST_F(PortListTest, ACredentialIsCheckedThenStoredHashed) {
    const std::string blank =
        "If authentification enabled, please chose a username and password (not blank) !";
    EXPECT_EQ(list.add(1080, TypedCredential{" ", "pw"}, {}).message(), blank);
    EXPECT_EQ(list.add(1080, TypedCredential{"bob", ""}, {}).message(), blank);
    EXPECT_EQ(list.add(1080, TypedCredential{std::string(256, 'a'), "pw"}, {}).message(),
              "The username is longer than 255 bytes");
    EXPECT_TRUE(LoadPortProfiles().empty());

    const PortListResult added = list.add(1080, TypedCredential{" bob ", "s3cret"}, {});
    ASSERT_TRUE(added.ok()) << added.message();
    EXPECT_EQ(added.message(), "Port 1080 added (SECURE)");
    const std::vector<PortProfile> stored = LoadPortProfiles();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(VerifyCredential(textutf::toUtf8(stored[0].username), " bob "));
    EXPECT_TRUE(VerifyCredential(textutf::toUtf8(stored[0].password), "s3cret"));
}

// Several ports go in one transaction: a name that is no stored port removes none of them, unless the caller
// lists ports another program may have removed meanwhile. A port is found by its stored text, its listed
// text or its number written otherwise.
TEST_F(PortListTest, RemovingSeveralPortsIsOneTransaction) {
    store(u"1604");
    store(u" 1605");
    store(u"1606");
    const PortListResult typo = list.remove({"1604", "1705"}, PortList::IfMissing::Refuse);
    EXPECT_FALSE(typo.ok());
    EXPECT_EQ(typo.message(), "Port 1705 is not in the list");
    EXPECT_EQ(ports(), (std::vector<RawRow>{{"1604"}, {" 1605"}, {"1606"}}));

    const PortListResult skipped = list.remove({"1605", "1705", "01606"}, PortList::IfMissing::Skip);
    ASSERT_TRUE(skipped.ok()) << skipped.message();
    EXPECT_EQ(skipped.message(), "Port 1605 removed\nPort 01606 removed");
    EXPECT_EQ(ports(), (std::vector<RawRow>{{"1604"}}));
}

// Allowed clients go through the same checks and words in both programs; the port is looked up where the
// change is written.
TEST_F(PortListTest, AllowedClientsAreCheckedWholeAndToldAsTheyStand) {
    store(u"1604");
    EXPECT_EQ(list.allow("1604", {"10.0.0.0/8", "not a network"}).ok(), false);
    EXPECT_EQ(rawQuery(file, "SELECT name FROM sqlite_master WHERE name='cv_clients'"),
              std::vector<RawRow>{});

    EXPECT_EQ(list.allow("1604", {"10.0.0.1/32", "192.168.1.0/24"}).message(),
              "Port 1604: allowed clients: 10.0.0.1, 192.168.1.0/24");
    EXPECT_EQ(list.allow("1704", {"10.0.0.1"}).message(), "Port 1704 is not in the list");
    const PortListResult notListed = list.disallow("1604", {"10.0.0.2"});
    EXPECT_FALSE(notListed.ok());
    EXPECT_EQ(notListed.message(), "Port 1604 does not list 10.0.0.2");
    EXPECT_EQ(list.disallow("1604", {"10.0.0.1", "192.168.1.0/24"}).message(),
              "Port 1604: every client allowed");
}

TEST_F(PortListTest, UsersAndDestinationsAreChangedThroughTheirChecks) {
    store(u"1604");
    const PortName port{u"1604", "01604"};
    EXPECT_EQ(list.addUser(port, "carol", "pw").message(), "User carol added to port 01604");
    EXPECT_EQ(list.checkNewUser(port, "carol").message(), "Port 01604 already has a user \"carol\"");
    EXPECT_EQ(list.checkUser(port, "dave").message(), "Port 1604 has no user \"dave\"");
    // The last user disabled keeps the port SECURE, and the message says nobody can use it now.
    EXPECT_EQ(
        list.enableUser(port, "carol", false).message(),
        "User carol disabled on port 01604\nNo user of port 1604 is enabled and it has no credential of "
        "its own: nobody can use it until a user is enabled or added");
    ASSERT_EQ(list.users(port).size(), 1u);
    EXPECT_FALSE(list.users(port)[0].enabled);
    // Removing the last user would open the port: refused unless asked for in so many words.
    const PortListResult kept = list.removeUser(port, "carol");
    EXPECT_FALSE(kept.ok());
    EXPECT_EQ(kept.message(),
              "Removing \"carol\" would open port 1604 to everyone: it is the port's last user "
              "and the port has no credential of its own");
    ASSERT_EQ(list.users(port).size(), 1u);
    EXPECT_EQ(list.removeUser(port, "carol", LastUserRemoval::OpensThePort).message(),
              "User carol removed from port 01604\nPort 01604 is OPEN now: anyone may use it");
    EXPECT_TRUE(list.users(port).empty());

    EXPECT_TRUE(list.addDestinationRule(port, "deny 10.0.0.0/8").ok());
    EXPECT_FALSE(list.addDestinationRule(port, "deny nowhere:99999").ok());
    EXPECT_EQ(list.destinationRules(port), std::vector<std::u16string>{u"deny 10.0.0.0/8"});
    EXPECT_TRUE(list.clearDestinationRules(port).ok());
    EXPECT_TRUE(list.destinationRules(port).empty());
}

// A dialog's edit over a port removed while it was open says so and stores nothing.
TEST_F(PortListTest, AnEditOfAPortRemovedMeanwhileIsRefusedWithTheWindowsWords) {
    store(u"1604");
    ASSERT_TRUE(list.remove({"1604"}, PortList::IfMissing::Refuse).ok());
    const PortListResult edit = list.editClients(u"1604", {}, {u"10.0.0.1"});
    EXPECT_FALSE(edit.ok());
    EXPECT_EQ(edit.message(), "Port 1604 was removed while the dialog was open; nothing was saved.");
}

} // namespace
