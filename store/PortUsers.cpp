/*
 * Stores, changes and loads the users of ports, keyed by port text and username together. Adding
 * creates the table on demand, while loading, updating and deleting first check that it exists.
 * Functions given a connection leave the transaction to the caller; the overloads without one
 * prepare their own access and then call the matching overload.
 */
#include "store/PortUsers.h"

#include "store/UntSqliteUtils.h"

namespace {

bool hasUserTable(TSQLiteDatabase& db) {
    return db.HasTable(u"cv_port_users");
}

// The column's integer affinity stores this text as a number, and 0 reads back as the "0" that
// LoadPortUsers compares with.
std::u16string enabledText(bool enabled) {
    return enabled ? u"1" : u"0";
}

// Changes rows that exist; without the table there are none, and the file stays as it was.
void updateUsers(TSQLiteDatabase& db, const std::u16string& statement, const SQLParams& params) {
    // Without this check the statement would fail on a file that has no such table.
    if (hasUserTable(db))
        db.ExecSQL(statement, params);
}

} // namespace

StoredPortUsers LoadPortUsers() {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return LoadPortUsers(db);
}

StoredPortUsers LoadPortUsers(TSQLiteDatabase& db) {
    StoredPortUsers users;
    if (!hasUserTable(db))
        return users;
    std::unique_ptr<TSQLiteTable> table = db.GetTable(PortUserStatements::Load);
    // Deleting users never drops the table, so it can exist with no rows.
    if (table->Count() == 0)
        return users;
    const int port = table->FieldIndexOf(u"port");
    const int name = table->FieldIndexOf(u"username");
    const int password = table->FieldIndexOf(u"password");
    const int enabled = table->FieldIndexOf(u"enabled");
    for (int row = 0; row < table->Count(); ++row) {
        // Anything but a stored 0 counts as enabled, as the column's default does.
        users[table->FieldAsString(port)].push_back({table->FieldAsString(name),
                                                     table->FieldAsString(password),
                                                     table->FieldAsString(enabled) != u"0"});
        table->Next();
    }
    return users;
}

void AddPortUser(TSQLiteDatabase& db, const std::u16string& portText, const StoredUser& user) {
    db.ExecSQL(PortUserStatements::Create);
    db.ExecSQL(PortUserStatements::Insert, {portText, user.name, user.password, enabledText(user.enabled)});
}

void AddPortUser(const std::u16string& portText, const StoredUser& user) {
    // Table creation and insert share this one transaction.
    InWriteTransaction([&](TSQLiteDatabase& db) { AddPortUser(db, portText, user); });
}

void SetPortUserPassword(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& name,
                         const std::u16string& password) {
    // Values follow the order of the placeholders: the new value first, then the port and name
    // that select the row. All are text, so a swap would compile and match the wrong row or none.
    updateUsers(db, PortUserStatements::SetPassword, {password, portText, name});
}

void SetPortUserEnabled(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& name,
                        bool enabled) {
    updateUsers(db, PortUserStatements::SetEnabled, {enabledText(enabled), portText, name});
}

void RemovePortUser(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& name) {
    updateUsers(db, PortUserStatements::Delete, {portText, name});
}

void DeletePortUsers(TSQLiteDatabase& db, const std::u16string& portText) {
    if (hasUserTable(db))
        db.ExecSQL(PortUserStatements::DeletePort, {portText});
}
