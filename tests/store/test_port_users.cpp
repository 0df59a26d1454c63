// A port's users in cv_port_users, beside cv_ports and the other tables in the same file.
#include "store/PortUsers.h"
#include "store/UntSqliteUtils.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

using storetest::messageOf;
using storetest::rawExec;
using storetest::rawQuery;
using storetest::RawRow;

namespace {

class PortUsersTest : public storetest::DatabaseFileTest {};

TEST_F(PortUsersTest, UsersAreAddedChangedAndRemovedPerPort) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    // The same name may exist under two ports, and under one port in two spellings; only the exact
    // pair of port and name is refused a second time.
    AddPortUser(u"1604", {u"alice", u"$argon2id$a", true});
    AddPortUser(u"1604", {u"Alice", u"$argon2id$b", true});
    AddPortUser(u"1080", {u"alice", u"$argon2id$c", false});
    // Names are kept as typed and told apart by their exact text.
    EXPECT_FALSE(messageOf([] { AddPortUser(u"1604", {u"alice", u"$argon2id$d", true}); }).empty());

    // The setters work on the connection handed to the callback, so the change is committed by
    // InWriteTransaction and not by the setter.
    InWriteTransaction(
        [](TSQLiteDatabase& db) { SetPortUserPassword(db, u"1604", u"alice", u"$argon2id$e"); });
    InWriteTransaction([](TSQLiteDatabase& db) { SetPortUserEnabled(db, u"1604", u"Alice", false); });
    InWriteTransaction([](TSQLiteDatabase& db) { SetPortUserEnabled(db, u"1080", u"alice", true); });
    // Changing an unknown user is no error and must not create a row, as the comparison below
    // shows.
    InWriteTransaction([](TSQLiteDatabase& db) { SetPortUserEnabled(db, u"1080", u"nobody", false); });
    EXPECT_EQ(
        LoadPortUsers(),
        (StoredPortUsers{{u"1604", {{u"alice", u"$argon2id$e", true}, {u"Alice", u"$argon2id$b", false}}},
                         {u"1080", {{u"alice", u"$argon2id$c", true}}}}));

    InWriteTransaction([](TSQLiteDatabase& db) { RemovePortUser(db, u"1604", u"alice"); });
    // A match that ignored case would remove Alice here, the one user left under 1604.
    InWriteTransaction([](TSQLiteDatabase& db) { RemovePortUser(db, u"1604", u"ALICE"); });
    EXPECT_EQ(LoadPortUsers(), (StoredPortUsers{{u"1604", {{u"Alice", u"$argon2id$b", false}}},
                                                {u"1080", {{u"alice", u"$argon2id$c", true}}}}));
}

TEST_F(PortUsersTest, UsersGoWithTheirPortInTheSameTransaction) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    AddPortUser(u"1604", {u"alice", u"$argon2id$a", true});
    AddPortUser(u"1080", {u"bob", u"$argon2id$b", true});
    {
        // The delete fails at its commit: neither the port nor its users may be gone.
        storetest::ReadLock reader(file);
        // Any message will do here; the exact text of a locked commit is checked in the port store
        // tests.
        EXPECT_FALSE(messageOf([] { DeletePortProfile(u"1604"); }).empty());
    }
    EXPECT_TRUE(PortExists(u"1604"));
    EXPECT_EQ(LoadPortUsers().count(u"1604"), 1u);

    // The same delete goes through once the reader is gone, and bob under 1080 shows that only the
    // named port loses its users.
    DeletePortProfile(u"1604");
    EXPECT_FALSE(PortExists(u"1604"));
    EXPECT_EQ(LoadPortUsers(), (StoredPortUsers{{u"1080", {{u"bob", u"$argon2id$b", true}}}}));
    // A port stored anew has no users, whatever was left under its text.
    rawExec(file, "INSERT INTO cv_port_users VALUES('1604', 'mallory', '$argon2id$m', 1)");
    // Storing a port that is not in cv_ports must clear the leftover row, or mallory would become
    // a user of the new port.
    StorePortProfile({u"1604", u"", u""});
    EXPECT_EQ(LoadPortUsers(), (StoredPortUsers{{u"1080", {{u"bob", u"$argon2id$b", true}}}}));
}

// A file written before users existed stays byte for byte until the first user is added.
TEST_F(PortUsersTest, AFileWithoutTheTableStaysAsItWasUntilTheFirstUser) {
    rawExec(file, std::string(storetest::kCreatePortsTable) + "; INSERT INTO cv_ports VALUES('1604', '', '');"
                                                              "INSERT INTO cv_ports VALUES('1080', '', '');");
    // Taken after the raw setup and before the first store call, so that any write by the store
    // counts as a difference.
    const std::string before = bytes();
    EXPECT_TRUE(LoadPortUsers().empty());
    // With no user table, the three changes below must neither fail nor create it.
    InWriteTransaction(
        [](TSQLiteDatabase& db) { SetPortUserPassword(db, u"1604", u"alice", u"$argon2id$a"); });
    InWriteTransaction([](TSQLiteDatabase& db) { SetPortUserEnabled(db, u"1604", u"alice", false); });
    InWriteTransaction([](TSQLiteDatabase& db) { RemovePortUser(db, u"1604", u"alice"); });
    // SQLite updates a counter in the file header when a commit changes the file, so equal bytes
    // also rule out a write that left no row behind.
    EXPECT_EQ(bytes(), before);

    // This delete does change the file, so from here the test looks at the schema instead of the
    // bytes: removing a port must not create the user table either.
    DeletePortProfile(u"1080");
    EXPECT_TRUE(rawQuery(file, "SELECT name FROM sqlite_master WHERE name='cv_port_users'").empty());
    AddPortUser(u"1604", {u"alice", u"$argon2id$a", true});
    // The enabled flag is stored as 1 for true, the same form the raw insert of mallory uses
    // above.
    EXPECT_EQ(rawQuery(file, "SELECT port, username, password, enabled FROM cv_port_users"),
              (std::vector<RawRow>{{"1604", "alice", "$argon2id$a", "1"}}));
    // Creating the user table must leave the remaining port row as it was.
    EXPECT_EQ(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));
}

} // namespace
