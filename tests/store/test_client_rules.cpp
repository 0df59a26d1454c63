// The allowed client networks per port in cv_clients, beside cv_ports in the same file.
#include "store/UntSqliteUtils.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

using storetest::messageOf;
using storetest::rawExec;
using storetest::rawQuery;
using storetest::RawRow;
using storetest::TempDir;

namespace {

// Used both to create the table and as the text expected back from sqlite_master, so a store that
// rewrote the table would show up.
const char* const kCreatePorts = storetest::kCreatePortsTable;

// The fixture points DatabasePath at a new file for each test; the store's calls and the raw
// queries on file therefore see the same data.
class ClientRulesTest : public storetest::DatabaseFileTest {};

TEST_F(ClientRulesTest, RulesKeepTheirOrderStayOnceAndCanBeTakenOff) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    AddClientNetworks(u"1604", {u"192.168.1.0/24", u"127.0.0.1"});
    AddClientNetworks(u"1604", {u"127.0.0.1", u"10.0.0.0/8"});
    AddClientNetworks(u"1080", {u"127.0.0.2"});
    EXPECT_EQ(LoadClientRules(), (ClientRules{{u"1604", {u"192.168.1.0/24", u"127.0.0.1", u"10.0.0.0/8"}},
                                              {u"1080", {u"127.0.0.2"}}}));

    RemoveClientNetworks(u"1604", {u"127.0.0.1", u"172.16.0.0/12"});
    SetClientNetworks(u"1080", {u"127.0.0.3", u"127.0.0.4"});
    EXPECT_EQ(LoadClientRules(), (ClientRules{{u"1604", {u"192.168.1.0/24", u"10.0.0.0/8"}},
                                              {u"1080", {u"127.0.0.3", u"127.0.0.4"}}}));
    // An empty list takes the port out of the loaded rules altogether, rather than leaving it with
    // no networks.
    SetClientNetworks(u"1080", {});
    EXPECT_EQ(LoadClientRules(), (ClientRules{{u"1604", {u"192.168.1.0/24", u"10.0.0.0/8"}}}));
}

TEST_F(ClientRulesTest, RulesGoWithTheirPortInTheSameTransaction) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    AddClientNetworks(u"1604", {u"127.0.0.1"});
    AddClientNetworks(u"1080", {u"127.0.0.2"});
    {
        // The delete fails at its commit: neither the port nor its rules may be gone.
        storetest::ReadLock reader(file);
        // Error 5 is SQLITE_BUSY. That the message names COMMIT shows the deletes themselves had
        // run, so the checks below prove a rollback and not merely a delete that never started.
        EXPECT_EQ(messageOf([] { DeletePortProfile(u"1604"); }),
                  u"Error executing SQL statement.\rError [5]: database is locked.\r\"COMMIT\": database is "
                  u"locked");
    }
    EXPECT_EQ(LoadClientRules(), (ClientRules{{u"1604", {u"127.0.0.1"}}, {u"1080", {u"127.0.0.2"}}}));
    EXPECT_TRUE(PortExists(u"1604"));

    // With the reader gone the same call succeeds, and the rules of 1080 stay.
    DeletePortProfile(u"1604");
    EXPECT_FALSE(PortExists(u"1604"));
    EXPECT_EQ(LoadClientRules(), (ClientRules{{u"1080", {u"127.0.0.2"}}}));
    // A port added again starts without the rules an older program left behind.
    rawExec(file, "INSERT INTO cv_clients VALUES('1604', '127.0.0.9')");
    StorePortProfile({u"1604", u"", u""});
    EXPECT_EQ(LoadClientRules(), (ClientRules{{u"1080", {u"127.0.0.2"}}}));
}

// A file written before the rules existed: cv_ports alone, UTF-8, made by another program.
TEST_F(ClientRulesTest, AFileWithoutTheTableLoadsUnchangedUntilTheFirstRule) {
    rawExec(file, std::string(kCreatePorts) + "; INSERT INTO cv_ports VALUES('1604', '', '');"
                                              "INSERT INTO cv_ports VALUES('1080', '', '');");
    EXPECT_TRUE(LoadClientRules().empty());
    // Deleting a port also deletes its rules, which here has to work without cv_clients and
    // without creating it.
    DeletePortProfile(u"1080");
    // SQLite makes the index itself for the primary key and keeps no SQL text for it, hence the
    // null.
    EXPECT_EQ(schema(), (std::vector<RawRow>{{"cv_ports", kCreatePorts},
                                             {"sqlite_autoindex_cv_ports_1", std::nullopt}}));
    EXPECT_EQ(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));

    AddClientNetworks(u"1604", {u"127.0.0.1"});
    // The first rule adds cv_clients beside the old table, whose definition must stay as the other
    // program wrote it.
    EXPECT_EQ(rawQuery(file, "SELECT sql FROM sqlite_master WHERE name='cv_ports'"),
              (std::vector<RawRow>{{kCreatePorts}}));
    EXPECT_EQ(rawQuery(file, "SELECT port, network FROM cv_clients"),
              (std::vector<RawRow>{{"1604", "127.0.0.1"}}));
    EXPECT_EQ(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));
}

TEST_F(ClientRulesTest, LoadingWithoutAnyRuleLeavesTheFileByteForByte) {
    rawExec(file, std::string(kCreatePorts) + "; INSERT INTO cv_ports VALUES('1604', '', '');");
    // Taken after the raw set-up and before any call to the store, so that whatever the store
    // writes counts as a change.
    const std::string before = bytes();
    EXPECT_TRUE(LoadClientRules().empty());
    // Clearing or removing rules that do not exist must not create cv_clients, since even an empty
    // table would change the file.
    SetClientNetworks(u"1604", {});
    RemoveClientNetworks(u"1604", {u"127.0.0.1"});
    EXPECT_EQ(bytes(), before);
}

} // namespace
