/*
 * Drives the port table through the store's functions and checks much of the outcome with raw SQL
 * on the same file, so a mistake shared by writing and loading still shows. Tests that need a
 * given schema or odd rows lay the file down with rawExec before the store touches it. Failures
 * are compared by the text messageOf returns, so rewording an error means changing these
 * expectations too. DatabasePath selects the file the store opens, and two tests change it to
 * reach the failures at opening.
 */
#include "store/UntSqliteUtils.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using storetest::messageOf;
using storetest::rawExec;
using storetest::rawQuery;
using storetest::RawRow;
using storetest::TempDir;

namespace {

// Compared with the sql column of sqlite_master, where SQLite keeps the statement's text, so even
// a change of spacing in the store's CREATE TABLE fails the first test.
const char* const kCreate = storetest::kCreatePortsTable;
// The two digests differ so that swapped username and password columns would show.
const std::u16string kDigestA = u"0123456789abcdef0123456789abcdef";
const std::u16string kDigestB = u"fedcba9876543210fedcba9876543210";

class PortStoreTest : public storetest::DatabaseFileTest {
protected:
    std::vector<RawRow> storedRows() const {
        return rawQuery(file, "SELECT ports, username, password FROM cv_ports");
    }
};

TEST_F(PortStoreTest, FirstUseCreatesTheFileAndTableAgainAfterDeletion) {
    // The second round fails if the store remembers having created the table, or if the row stored
    // in round one comes back.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(LoadPortProfiles().empty());
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(rawQuery(file, "SELECT sql FROM sqlite_master WHERE name='cv_ports'"),
                  (std::vector<RawRow>{{kCreate}}));
        StorePortProfile({u"1080", u"", u""});
        std::filesystem::remove(file);
    }
}

// InitDatabase never repairs a file it did not create.
struct BrokenFile {
    const char* name;
    void (*make)(const std::filesystem::path&);
};

class BrokenFileTest : public PortStoreTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenFileTest, EveryOperationFailsAndTheFileStaysAsItWas) {
    GetParam().make(file);
    const auto sizeBefore = std::filesystem::file_size(file);
    InitDatabase();

    const std::u16string load = messageOf([] { LoadPortProfiles(); });
    // rfind with position 0 can match only at the start, so 0 means the message has this prefix
    // and npos means it does not.
    EXPECT_EQ(load.rfind(u"Error executing SQL", 0), 0u);
    EXPECT_NE(load.find(u"\"SELECT * FROM cv_ports;\": no such table: cv_ports"), std::u16string::npos);
    EXPECT_EQ(messageOf([] { PortExists(u"1080"); }).rfind(u"Error executing SQL", 0), 0u);
    EXPECT_EQ(messageOf([] { StorePortProfile({u"1080", u"", u""}); }).rfind(u"Error executing SQL", 0), 0u);

    // Adding a table would grow either file, the empty one from 0 bytes, and the schema query
    // below confirms that none was added.
    EXPECT_EQ(std::filesystem::file_size(file), sizeBefore);
    EXPECT_TRUE(rawQuery(file, "SELECT name FROM sqlite_master WHERE name='cv_ports'").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFileTest,
    ::testing::Values(BrokenFile{"ZeroBytes", [](const std::filesystem::path& f) { std::ofstream{f}; }},
                      BrokenFile{
                          "OtherTable",
                          [](const std::filesystem::path& f) { rawExec(f, "CREATE TABLE other (x)"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortStoreTest, LookUpComparesExactText) {
    // As numbers, '01080' and ' 1081' would equal 1080 and 1081; as text they must not match.
    rawExec(file, std::string(kCreate) + "; INSERT INTO cv_ports VALUES('01080', '', '');"
                                         "INSERT INTO cv_ports VALUES(' 1081', '', '');"
                                         "INSERT INTO cv_ports VALUES('1082', '', '');");
    EXPECT_FALSE(PortExists(u"1080"));
    EXPECT_TRUE(PortExists(u"01080"));
    EXPECT_FALSE(PortExists(u"1081"));
    EXPECT_TRUE(PortExists(u"1082"));
    EXPECT_FALSE(PortExists(u"1083"));
}

TEST_F(PortStoreTest, DuplicateInsertFailsWithTheConstraintErrorAndKeepsOneRow) {
    // Uses the bare insert because StorePortProfile replaces a row with the same port text and
    // would never reach the constraint.
    ExecSQLStatement(PortStatements::Insert, {u"1604", kDigestA, kDigestB});
    EXPECT_EQ(messageOf([] {
                  ExecSQLStatement(PortStatements::Insert, {u"1604", u"", u""});
              }),
              u"Error executing SQL statement.\rError [19]: constraint failed.\r\"" + PortStatements::Insert +
                  u"\": UNIQUE constraint failed: cv_ports.ports");
    EXPECT_EQ(storedRows(), (std::vector<RawRow>{{"1604", "0123456789abcdef0123456789abcdef",
                                                  "fedcba9876543210fedcba9876543210"}}));
}

TEST_F(PortStoreTest, FailureAtCommitLeavesTheTableUnchangedUntilTheLockIsGone) {
    StorePortProfile({u"1604", kDigestA, kDigestB});
    const std::vector<RawRow> before = storedRows();
    // Error 5 is SQLite's busy code. A reader's shared lock lets a writer prepare its changes but
    // not commit them, which is why the message quotes COMMIT and not the insert or delete.
    const std::u16string locked =
        u"Error executing SQL statement.\rError [5]: database is locked.\r\"COMMIT\": database is locked";
    {
        storetest::ReadLock reader(file);
        EXPECT_EQ(messageOf([] { StorePortProfile({u"1604", u"", u""}); }), locked);
        EXPECT_EQ(messageOf([] { ExecSQLStatement(PortStatements::Insert, {u"1080", u"", u""}); }), locked);
        EXPECT_EQ(messageOf([] { DeletePortProfile(u"1604"); }), locked);
    }
    EXPECT_EQ(storedRows(), before);
    // The same store now succeeds, so the failed commits left no transaction open that would block
    // it.
    StorePortProfile({u"1604", u"", u""});
    EXPECT_EQ(storedRows(), (std::vector<RawRow>{{"1604", "", ""}}));
}

TEST_F(PortStoreTest, OnlyTheFirstOfTwoStatementsRuns) {
    InitDatabase();
    // If both statements ran, the table would end up empty; the row '1' shows that the text after
    // the first semicolon was ignored.
    ExecSQLStatement(u"INSERT INTO cv_ports VALUES('1', '', ''); DELETE FROM cv_ports;");
    EXPECT_EQ(storedRows(), (std::vector<RawRow>{{"1", "", ""}}));
}

// Running as root, permissions would not stop the file from being created: a missing directory fails the
// same way, at opening.
TEST_F(PortStoreTest, UncreatableFileFailsAtOpeningAndStoresNothing) {
    // SQLite creates a missing database file but not its directory, so the open itself fails.
    DatabasePath = dir.file("missing/cvor.db");
    EXPECT_EQ(messageOf([] {
                  StorePortProfile({u"1080", u"", u""});
              }),
              u"Failed to open database \"" + DatabasePath + u"\" : unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(PortStoreTest, DeleteMatchesThePortTextOnly) {
    // The port text 'ports' is also the column's name: a delete that took it for the column would
    // compare ports with itself and remove both rows.
    rawExec(file, std::string(kCreate) + "; INSERT INTO cv_ports VALUES('ports', '', '');"
                                         "INSERT INTO cv_ports VALUES('1080', '', '');");
    DeletePortProfile(u"9999");
    EXPECT_EQ(storedRows().size(), 2u);
    DeletePortProfile(u"ports");
    EXPECT_EQ(storedRows(), (std::vector<RawRow>{{"1080", "", ""}}));
}

TEST_F(PortStoreTest, OpenPortIsStoredAndLoadedAsTwoEmptyTexts) {
    StorePortProfile({u"1080", u"", u""});
    // Raw typeof is needed because a NULL also loads as an empty text and would look the same
    // through LoadPortProfiles.
    EXPECT_EQ(rawQuery(file, "SELECT typeof(username), typeof(password) FROM cv_ports"),
              (std::vector<RawRow>{{"text", "text"}}));
    EXPECT_EQ(LoadPortProfiles(), (std::vector<PortProfile>{{u"1080", u"", u""}}));
}

TEST_F(PortStoreTest, StoreReplacesTheRowWithTheSamePortTextAndKeepsTheOrder) {
    StorePortProfile({u"1604", kDigestA, kDigestB});
    StorePortProfile({u"1080", u"", u""});
    const std::u16string current = u"$pbkdf2-sha256$i=1$c2FsdA$aGFzaA";
    StorePortProfile({u"1080", current, current});
    // Sorted by port text, 1080 would come first; the expected order is the one in which the ports
    // were first stored.
    EXPECT_EQ(LoadPortProfiles(),
              (std::vector<PortProfile>{{u"1604", kDigestA, kDigestB}, {u"1080", current, current}}));
}

// A file written by an older version: UTF-8 encoding, legacy digests, an open port, a NULL left by hand.
TEST_F(PortStoreTest, LegacyFileLoadsAsBefore) {
    rawExec(file, std::string(kCreate) +
                      "; INSERT INTO cv_ports VALUES('1604', '0123456789abcdef0123456789abcdef', "
                      "'fedcba9876543210fedcba9876543210');"
                      "INSERT INTO cv_ports VALUES('1080', '', '');"
                      "INSERT INTO cv_ports VALUES('8080', NULL, NULL);");
    EXPECT_EQ(
        LoadPortProfiles(),
        (std::vector<PortProfile>{{u"1604", kDigestA, kDigestB}, {u"1080", u"", u""}, {u"8080", u"", u""}}));
    EXPECT_TRUE(PortExists(u"1604"));
}

// Without a path, SQLite would open a private temporary database and every change would be lost.
TEST_F(PortStoreTest, NoDatabasePathFailsEveryOperation) {
    DatabasePath.clear();
    const std::function<void()> operations[] = {
        [] { LoadPortProfiles(); },
        [] { PortExists(u"1080"); },
        [] {
            StorePortProfile(PortProfile{u"1080", u"", u""});
        },
        [] { DeletePortProfile(u"1080"); },
    };
    for (const auto& operation : operations)
        EXPECT_EQ(messageOf(operation), u"No database file was chosen");
}

} // namespace
