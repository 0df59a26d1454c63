/*
 * Runs TSQLiteDatabase and TSQLiteTable on real files in a temporary directory and compares rows
 * and exact error texts. The fixture creates the table over a connection that is closed before the
 * test body starts, so each test opens its own. Rows are often planted with rawExec or read back
 * with rawQuery, which work on the file path and not through the test's own connection. Several
 * tests end the connection in an inner scope first, because what its destruction leaves behind is
 * the point.
 */
#include "store/SQLiteTable3.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using storetest::messageOf;
using storetest::rawExec;
using storetest::rawQuery;
using storetest::TempDir;

namespace {

const std::u16string kCreate =
    u"CREATE TABLE \"cv_ports\" (ports varchar PRIMARY KEY UNIQUE,username varchar,password varchar);";

class SQLiteTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSQLiteDatabase db(file);
        // This connection ends with SetUp, so a test that needs the file locked or unlocked starts
        // without one of the fixture's in the way.
        db.ExecSQL(kCreate);
    }
    TempDir dir;
    // Must stay declared after dir, since members are initialised in declaration order and this
    // one calls dir.
    std::u16string file = dir.file("cvor.db");
};

// SQLite fixes the encoding with the first write.
TEST(SQLiteDatabaseOpen, CreatesAUtf16Database) {
    TempDir dir;
    {
        TSQLiteDatabase db(dir.file("new.db"));
        // Without a write the file would hold no encoding yet, and a later connection would report
        // its own default.
        db.ExecSQL(kCreate);
    }
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "new.db"));
    EXPECT_EQ(rawQuery(dir.path() / "new.db", "PRAGMA encoding")[0][0], "UTF-16le");
}

// Running as root, a read-only directory would still be writable; a missing directory and a path under a
// regular file fail the same way an unwritable one does.
TEST(SQLiteDatabaseOpen, FailsWhereNoFileCanBeCreated) {
    TempDir dir;
    // A regular file used as a folder, so "plain/cvor.db" cannot be created whatever rights the
    // user has.
    std::ofstream(dir.path() / "plain") << "x";
    for (const std::u16string& path : {dir.file("missing/cvor.db"), dir.file("plain/cvor.db")}) {
        EXPECT_EQ(messageOf([&] { TSQLiteDatabase db(path); }),
                  u"Failed to open database \"" + path + u"\" : unable to open database file");
    }
}

TEST(SQLiteDatabaseOpen, ExceptionWhatIsTheUtf8FormOfTheMessage) {
    TempDir dir;
    // The missing folder makes the open fail. The name mixes a two-byte character with one that is
    // a surrogate pair in UTF-16 and four bytes in UTF-8, so converting unit by unit would not
    // give the expected text.
    const std::u16string path = dir.file("missing") + u"/caf\u00e9\U0001F600.db";
    try {
        TSQLiteDatabase db(path);
        FAIL() << "opened";
    } catch (const ESQLiteException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open database \"" + (dir.path() / "missing").string() +
                      "/caf\xC3\xA9\xF0\x9F\x98\x80.db\" : unable to open database file");
    }
}

// One statement that must fail and its whole message. The name becomes part of the test's name, so
// it may hold only letters, digits and underscores.
struct FailureCase {
    const char* name;
    std::u16string sql;
    std::u16string message;
};

class ExecSQLFailure : public SQLiteTableTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExecSQLFailure, HasTheExactMessage) {
    // ReturnsARow needs this row to have something to return, and Duplicate collides with its key
    // '1080'.
    rawExec(dir.path() / "cvor.db", "INSERT INTO cv_ports VALUES('1080', '', '')");
    TSQLiteDatabase db(file);
    EXPECT_EQ(messageOf([&] { db.ExecSQL(GetParam().sql); }), GetParam().message);
}

// The first line of a message tells the stage: "Error executing SQL." for text that does not
// compile or a wrong number of values, "Error executing SQL statement." for a failure while
// running. Blank text and a lone comment compile to no statement at all, so their message has
// neither a code nor the SQL. Lines are parted by a bare carriage return.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecSQLFailure,
    ::testing::Values(
        FailureCase{
            "SyntaxError", u"SELEC 1",
            u"Error executing SQL.\rError [1]: SQL logic error.\r\"SELEC 1\": near \"SELEC\": syntax error"},
        FailureCase{
            "MissingTable", u"DELETE FROM nowhere",
            u"Error executing SQL.\rError [1]: SQL logic error.\r\"DELETE FROM nowhere\": no such table: "
            u"nowhere"},
        FailureCase{"Blank", u"  ", u"Could not prepare SQL statement"},
        FailureCase{"CommentOnly", u"-- nothing", u"Could not prepare SQL statement"},
        FailureCase{"ReturnsARow", u"SELECT * FROM cv_ports",
                    u"Error executing SQL statement.\rError [100]: another row available.\r\"SELECT * FROM "
                    u"cv_ports\": another row available"},
        FailureCase{"Duplicate", u"INSERT INTO cv_ports VALUES('1080', 'a', 'b')",
                    u"Error executing SQL statement.\rError [19]: constraint failed.\r\"INSERT INTO cv_ports "
                    u"VALUES('1080', 'a', 'b')\": UNIQUE constraint failed: cv_ports.ports"},
        FailureCase{
            "TooFewValues", u"DELETE FROM cv_ports WHERE ports=?",
            u"Error executing SQL.\rThe statement takes 1 values, 0 were given.\r\"DELETE FROM cv_ports "
            u"WHERE ports=?\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SQLiteTableTest, OnlyTheFirstOfTwoStatementsRuns) {
    TSQLiteDatabase db(file);
    // SQLite compiles up to the first semicolon; the rest is dropped without an error, so only '1'
    // arrives.
    db.ExecSQL(u"INSERT INTO cv_ports VALUES('1', '', ''); INSERT INTO cv_ports VALUES('2', '', '');");
    EXPECT_EQ(rawQuery(dir.path() / "cvor.db", "SELECT ports FROM cv_ports"),
              (std::vector<storetest::RawRow>{{"1"}}));
}

TEST_F(SQLiteTableTest, SecondBeginFailsAndDestructionRollsBack) {
    {
        TSQLiteDatabase db(file);
        db.BeginTransaction();
        db.ExecSQL(u"INSERT INTO cv_ports VALUES(?, ?, ?)", {u"1080", u"", u""});
        // The refused begin must not end the first transaction. Nothing commits it, so the row has
        // to be gone once the scope closes.
        EXPECT_EQ(messageOf([&] { db.BeginTransaction(); }), u"Transaction already open");
    }
    EXPECT_TRUE(rawQuery(dir.path() / "cvor.db", "SELECT * FROM cv_ports").empty());
}

TEST_F(SQLiteTableTest, FailedCommitStaysOpenAndIsRolledBack) {
    {
        // Declared before the database and so destroyed after it: the reader still holds its lock
        // during the failed commit and the rollback.
        storetest::ReadLock reader(dir.path() / "cvor.db");
        TSQLiteDatabase db(file);
        db.BeginTransaction();
        db.ExecSQL(u"INSERT INTO cv_ports VALUES(?, ?, ?)", {u"1080", u"", u""});
        EXPECT_EQ(messageOf([&] { db.Commit(); }), u"Error executing SQL statement.\rError [5]: database is "
                                                   u"locked.\r\"COMMIT\": database is locked");
        // A commit refused as busy leaves the transaction open in SQLite, so another begin is
        // still an error.
        EXPECT_EQ(messageOf([&] { db.BeginTransaction(); }), u"Transaction already open");
    }
    EXPECT_TRUE(rawQuery(dir.path() / "cvor.db", "SELECT * FROM cv_ports").empty());
}

TEST_F(SQLiteTableTest, TableHoldsEveryRowAndOutlivesItsConnection) {
    rawExec(dir.path() / "cvor.db",
            "INSERT INTO cv_ports VALUES('1080', NULL, ''); INSERT INTO cv_ports VALUES('1604', 'u', 'p');");
    // Lives outside the scope of the connection, so every read below has to come from rows the
    // table already holds.
    std::unique_ptr<TSQLiteTable> table;
    {
        TSQLiteDatabase db(file);
        table = db.GetTable(u"SELECT * FROM cv_ports;");
    }
    ASSERT_EQ(table->Count(), 2);
    // Names match without regard to case, and field numbers start at 0.
    EXPECT_EQ(table->FieldIndexOf(u"PoRtS"), 0);
    EXPECT_EQ(table->FieldIndexOf(u"password"), 2);
    EXPECT_EQ(table->FieldAsString(0), u"1080");
    // The username of this row is NULL, which reads as empty text.
    EXPECT_EQ(table->FieldAsString(1), u"");
    table->Next();
    EXPECT_EQ(table->FieldAsString(1), u"u");
    // With two rows, one Next stands on the last row; only the second moves past it.
    EXPECT_FALSE(table->EndOfTable());
    table->Next();
    EXPECT_TRUE(table->EndOfTable());
    // "port" is only the beginning of "ports": a name must match whole.
    EXPECT_EQ(messageOf([&] { table->FieldIndexOf(u"port"); }), u"Field not found in dataset: port");
}

TEST_F(SQLiteTableTest, EmptyResultKnowsNoField) {
    TSQLiteDatabase db(file);
    auto table = db.GetTable(u"SELECT * FROM cv_ports;");
    EXPECT_EQ(table->Count(), 0);
    // The column exists, yet without rows even its name is unknown, and the message differs from
    // the one for a wrong name.
    EXPECT_EQ(messageOf([&] { table->FieldIndexOf(u"ports"); }), u"Field ports Not found. Empty dataset");
}

TEST_F(SQLiteTableTest, FailureWhileFetchingGivesNoTable) {
    TSQLiteDatabase db(file);
    // The smallest 64-bit integer has no positive counterpart. The statement compiles, and abs()
    // fails only when the row is computed.
    const std::u16string sql = u"SELECT abs(-9223372036854775807 - 1);";
    EXPECT_EQ(messageOf([&] { db.GetTable(sql); }),
              u"Could not retrieve data.\rError [1]: SQL logic error.\r\"" + sql + u"\": integer overflow");
}

TEST_F(SQLiteTableTest, BoundValuesRoundTripAsUtf16Text) {
    const std::u16string value = u"\u00e9\u4e2d\U0001F600\"; DROP TABLE cv_ports; --";
    TSQLiteDatabase db(file);
    db.ExecSQL(u"INSERT INTO cv_ports VALUES(?, ?, ?)", {u"1", value, u""});
    // typeof tells an empty string, stored as text, from NULL, which would read back as the same
    // empty value.
    auto table = db.GetTable(u"SELECT username, typeof(password) FROM cv_ports WHERE ports=?", {u"1"});
    ASSERT_EQ(table->Count(), 1);
    EXPECT_EQ(table->FieldAsString(0), value);
    EXPECT_EQ(table->FieldAsString(1), u"text");
}

} // namespace
