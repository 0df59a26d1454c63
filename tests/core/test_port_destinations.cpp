// A port's destination rules as both programs change them through the core: checked, stored in order in
// cv_destinations, gone with their port, read back for serving; files without the table stay as they were.
#include "core/list/PortDestinations.h"
#include "core/list/StoredPort.h"
#include "store/UntSqliteUtils.h"
#include "tests/store/StoreTestSupport.h"

#include <gtest/gtest.h>

using storetest::rawExec;
using storetest::rawQuery;
using storetest::RawRow;

namespace {

class PortDestinations : public storetest::DatabaseFileTest {
protected:
    // Reads through a write transaction, as the core's own changes do, and returns the rules in
    // the order they are stored.
    std::vector<std::u16string> rulesOf(const std::u16string& port) {
        std::vector<std::u16string> rules;
        InWriteTransaction([&](TSQLiteDatabase& db) { rules = portDestinationRules(db, port); });
        return rules;
    }
    std::vector<StoredPort> stored() {
        InitDatabase();
        TSQLiteDatabase db(DatabasePath);
        return loadStoredPorts(db);
    }
};

TEST_F(PortDestinations, RulesAreAppendedRemovedAndReplacedInOrder) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    EXPECT_EQ(appendDestinationRule(u"1604", "deny 10.0.0.0/8"), "");
    EXPECT_EQ(appendDestinationRule(u"1604", "allow Example.ORG:443"), "");
    EXPECT_EQ(appendDestinationRule(u"1604", "allow 127.0.0.1/32"), "");
    EXPECT_EQ(appendDestinationRule(u"1080", "deny *"), "");
    EXPECT_EQ(rulesOf(u"1604"), (std::vector<std::u16string>{u"deny 10.0.0.0/8", u"allow example.org:443",
                                                             u"allow 127.0.0.1"}));

    // Positions count from 1, so 2 takes out the example.org rule and the one after it moves up.
    EXPECT_EQ(removeDestinationRule(u"1604", 2), "");
    EXPECT_EQ(rulesOf(u"1604"), (std::vector<std::u16string>{u"deny 10.0.0.0/8", u"allow 127.0.0.1"}));
    // A replacement discards the old list and normalises the new rules just as appending does. The
    // other port's list must not change, and an empty list clears a port's rules.
    EXPECT_EQ(replaceDestinationRules(u"1604", {u"allow ::1", u"deny .Example.org"}), "");
    EXPECT_EQ(rulesOf(u"1604"), (std::vector<std::u16string>{u"allow ::1", u"deny .example.org"}));
    EXPECT_EQ(rulesOf(u"1080"), std::vector<std::u16string>{u"deny *"});
    EXPECT_EQ(replaceDestinationRules(u"1080", {}), "");
    EXPECT_TRUE(rulesOf(u"1080").empty());
}

TEST_F(PortDestinations, ARefusedChangeSaysWhyAndStoresNothing) {
    StorePortProfile({u"1604", u"", u""});
    ASSERT_EQ(appendDestinationRule(u"1604", "deny 10.0.0.0/8"), "");
    // The whole file is compared before and after, so a refused change may not leave even an
    // unrelated write behind.
    const std::string before = bytes();
    const struct {
        std::function<std::string()> change;
        const char* says;
    } cases[] = {
        {[] { return appendDestinationRule(u"1604", "deny 10.0.0.1/8"); }, "host bits set"},
        {[] { return appendDestinationRule(u"9999", "deny 10.0.0.0/8"); }, "Port 9999 is not in the list"},
        {[] { return removeDestinationRule(u"1604", 2); },
         "has no destination rule 2 (rules are numbered 1 to 1)"},
        {[] { return removeDestinationRule(u"1604", 0); }, "has no destination rule 0"},
        {[] {
             // The first rule is valid and the second is not: the list is taken whole or not at
             // all, so "allow *" must not replace the rule already there.
             return replaceDestinationRules(u"1604", {u"allow *", u"drop *"});
         },
         "does not start with allow"},
    };
    for (const auto& c : cases) {
        const std::string refusal = c.change();
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    }
    EXPECT_EQ(bytes(), before);
}

TEST_F(PortDestinations, RulesGoWithTheirPortInTheSameTransaction) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    ASSERT_EQ(appendDestinationRule(u"1604", "deny 10.0.0.0/8"), "");
    ASSERT_EQ(appendDestinationRule(u"1080", "deny *"), "");
    {
        // The delete fails at its commit: neither the port nor its rules may be gone.
        storetest::ReadLock reader(file);
        EXPECT_FALSE(storetest::messageOf([] { DeletePortProfile(u"1604"); }).empty());
    }
    EXPECT_EQ(rulesOf(u"1604"), std::vector<std::u16string>{u"deny 10.0.0.0/8"});
    DeletePortProfile(u"1604");
    EXPECT_EQ(rawQuery(file, "SELECT port, position, rule FROM cv_destinations"),
              (std::vector<RawRow>{{"1080", "1", "deny *"}}));
    // A port stored anew starts without rules, whatever was left under its text.
    rawExec(file, "INSERT INTO cv_destinations VALUES('1604', 1, 'deny *')");
    StorePortProfile({u"1604", u"", u""});
    EXPECT_TRUE(rulesOf(u"1604").empty());
}

// The file is built by hand with the ports table alone. Reading rules, replacing none with none
// and loading the ports must all cope with the missing table and leave every byte alone; the first
// appended rule creates it.
TEST_F(PortDestinations, AFileWithoutTheTableStaysAsItWasUntilTheFirstRule) {
    rawExec(file,
            std::string(storetest::kCreatePortsTable) + "; INSERT INTO cv_ports VALUES('1604', '', '');");
    const std::string before = bytes();
    EXPECT_TRUE(rulesOf(u"1604").empty());
    EXPECT_EQ(replaceDestinationRules(u"1604", {}), "");
    EXPECT_EQ(stored().front().settings.destinations, std::vector<std::u16string>{});
    EXPECT_EQ(bytes(), before);
    ASSERT_EQ(appendDestinationRule(u"1604", "allow 127.0.0.1"), "");
    EXPECT_EQ(rawQuery(file, "SELECT port, position, rule FROM cv_destinations"),
              (std::vector<RawRow>{{"1604", "1", "allow 127.0.0.1"}}));
}

// A stored rule this version cannot read (a hand edit) refuses its port at start rather than serving it
// with a rule missing.
TEST_F(PortDestinations, AStoredRuleThatCannotBeReadRefusesItsPort) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    ASSERT_EQ(appendDestinationRule(u"1604", "deny 10.0.0.0/8"), "");
    // Inserted directly because the core would refuse the prefix: an IPv4 address has 32 bits, so
    // /33 is out of range.
    rawExec(file, "INSERT INTO cv_destinations VALUES('1080', 1, 'deny 10.0.0.0/33')");
    const std::vector<StoredPort> ports = stored();
    // The bad rule does not drop its port from the list or affect the other one. The port is still
    // loaded, with a reason that quotes the rule so it can be found.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].settings.destinations, std::vector<std::u16string>{u"deny 10.0.0.0/8"});
    EXPECT_EQ(ports[0].unusableReason(), "");
    EXPECT_NE(ports[1].unusableReason().find("\"deny 10.0.0.0/33\""), std::string::npos)
        << ports[1].unusableReason();
}

TEST(DestinationWords, TheTooltipSummarisesTheRules) {
    EXPECT_EQ(destinationsInWords({}), "");
    EXPECT_EQ(destinationsInWords({u"deny 10.0.0.0/8", u"allow *"}),
              "Destinations: deny 10.0.0.0/8, allow *");
    // Four rules are spelled out and the rest are counted: the private network list has five, so
    // the text ends in "and 1 more".
    EXPECT_EQ(destinationsInWords(privateNetworkRules()),
              "Destinations: deny 10.0.0.0/8, deny 172.16.0.0/12, deny 192.168.0.0/16, deny 100.64.0.0/10 "
              "and 1 more");
}

} // namespace
