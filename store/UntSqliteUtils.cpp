/*
 * Keeps ports with their credentials, client networks and settings in the SQLite file at
 * DatabasePath. Functions without a connection parameter make sure the file exists and open a
 * connection of their own, and those that write go through InWriteTransaction. The overloads that
 * take a connection do the actual work and leave the commit to the caller, so several can share
 * one transaction. The tables cv_clients and cv_port_settings may be missing: loading and deleting
 * test for them first, and storing creates them when there is something to store.
 */
#include "store/UntSqliteUtils.h"

#include "store/DatabaseLocation.h"
#include "store/PortDestinations.h"
#include "store/PortUsers.h"
#include "store/TextUtf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

// Read afresh by each operation that opens its own connection, with no lock around it, so it must
// not change while another thread is in one of them.
std::u16string DatabasePath;

namespace {

// The column order matters: PortStatements::Insert names no columns and binds port, username and
// password by position. The key allows one row per port text.
const std::u16string kCreateTable =
    u"CREATE TABLE \"cv_ports\" (ports varchar PRIMARY KEY UNIQUE,username varchar,password varchar);";
const std::u16string kLookUp = u"SELECT ports FROM cv_ports WHERE ports=?;";

// Asked anew each time, since storing a rule can create the table between two calls.
bool hasClientTable(TSQLiteDatabase& db) {
    return db.HasTable(u"cv_clients");
}

bool hasSettingsTable(TSQLiteDatabase& db) {
    return db.HasTable(u"cv_port_settings");
}

// What a port leaves behind besides its row: its client rules, its settings, its users and its
// destination rules.
void deletePortExtras(TSQLiteDatabase& db, const std::u16string& portText) {
    // A DELETE on a missing table does not compile, and the exception would roll back the caller's
    // whole change.
    if (hasClientTable(db))
        db.ExecSQL(ClientStatements::DeletePort, {portText});
    if (hasSettingsTable(db))
        db.ExecSQL(PortSettingStatements::DeletePort, {portText});
    DeletePortUsers(db, portText);
    DeleteDestinationRules(db, portText);
}

// Anything but a directory counts as present: an existing file is used as it is, never repaired.
bool fileExists(const std::u16string& path) {
    struct stat info {};
    // stat follows symbolic links, and its failure for whatever reason counts as absent.
    return ::stat(textutf::toUtf8(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

} // namespace

void InitDatabase() {
    // An empty path would give SQLite a private temporary database: fail as every other database failure.
    RequireDatabasePath();
    if (fileExists(DatabasePath))
        return;
    // This connection closes on return, so it holds no lock when the caller opens its own.
    TSQLiteDatabase db(DatabasePath);
    db.BeginTransaction();
    db.ExecSQL(kCreateTable);
    db.Commit();
}

void InWriteTransaction(const std::function<void(TSQLiteDatabase&)>& change) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    db.BeginTransaction();
    // When change throws, Commit is skipped and the destructor of db rolls back during unwinding.
    // change must write through the connection it is given: a function that opens its own would
    // wait for the lock held here until the timeout and then fail.
    change(db);
    db.Commit();
}

void ExecSQLStatement(const std::u16string& SQL, const SQLParams& params) {
    InWriteTransaction([&](TSQLiteDatabase& db) { db.ExecSQL(SQL, params); });
}

// Sees committed data only, and the answer may be outdated by the time the caller acts on it. A
// check that must hold until a write belongs inside InWriteTransaction.
bool PortExists(const std::u16string& portText) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return db.GetTable(kLookUp, {portText})->Count() > 0;
}

std::vector<PortProfile> LoadPortProfiles() {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return LoadPortProfiles(db);
}

std::vector<PortProfile> LoadPortProfiles(TSQLiteDatabase& db) {
    std::unique_ptr<TSQLiteTable> table = db.GetTable(PortStatements::Load);
    std::vector<PortProfile> profiles;
    // Needed before the lookups below, because FieldIndexOf throws on an empty result.
    if (table->Count() == 0)
        return profiles;
    // Columns are found by name, because SELECT * returns them in the order of the file's own
    // table.
    const int ports = table->FieldIndexOf(u"ports");
    const int username = table->FieldIndexOf(u"username");
    const int password = table->FieldIndexOf(u"password");
    // row only counts; FieldAsString reads at the table's cursor, so without Next every profile
    // would repeat the first row.
    for (int row = 0; row < table->Count(); ++row) {
        profiles.push_back(
            {table->FieldAsString(ports), table->FieldAsString(username), table->FieldAsString(password)});
        table->Next();
    }
    return profiles;
}

void StorePortProfile(const PortProfile& profile) {
    InWriteTransaction([&](TSQLiteDatabase& db) { StorePortProfile(db, profile); });
}

void StorePortProfile(TSQLiteDatabase& db, const PortProfile& profile) {
    // Deleting comes first because the primary key would refuse a second row with this port text;
    // deleting nothing is no error. If the insert fails, the rollback of the caller's transaction
    // brings the old row back.
    db.ExecSQL(PortStatements::Delete, {profile.port});
    db.ExecSQL(PortStatements::Insert, {profile.port, profile.username, profile.password});
    deletePortExtras(db, profile.port);
}

void SetPortCredential(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& username,
                       const std::u16string& password) {
    // The values follow the order of the placeholders, with the port last. When no row matches,
    // nothing changes and no error is raised.
    db.ExecSQL(PortStatements::SetCredential, {username, password, portText});
}

void DeletePortProfile(const std::u16string& portText) {
    InWriteTransaction([&](TSQLiteDatabase& db) { DeletePortProfile(db, portText); });
}

// A port text that is not stored raises no error, and rows left under it in the other tables still
// go.
void DeletePortProfile(TSQLiteDatabase& db, const std::u16string& portText) {
    db.ExecSQL(PortStatements::Delete, {portText});
    deletePortExtras(db, portText);
}

ClientRules LoadClientRules() {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return LoadClientRules(db);
}

ClientRules LoadClientRules(TSQLiteDatabase& db) {
    ClientRules rules;
    if (!hasClientTable(db))
        return rules;
    std::unique_ptr<TSQLiteTable> table = db.GetTable(ClientStatements::Load);
    // The table stays after its last rule is deleted, so it can exist without rows.
    if (table->Count() == 0)
        return rules;
    const int port = table->FieldIndexOf(u"port");
    const int network = table->FieldIndexOf(u"network");
    for (int row = 0; row < table->Count(); ++row) {
        // The first row of a port creates its list and later ones append: two rows for 8080 become
        // one entry with two networks, in rowid order.
        rules[table->FieldAsString(port)].push_back(table->FieldAsString(network));
        table->Next();
    }
    return rules;
}

namespace {

// With replace the port's old rows go first; without it the networks join those already there.
void storeClientNetworks(TSQLiteDatabase& db, const std::u16string& portText,
                         const std::vector<std::u16string>& networks, bool replace) {
    // Nothing to store and no table: the file stays as an older version wrote it.
    if (networks.empty() && !hasClientTable(db))
        return;
    db.ExecSQL(ClientStatements::Create);
    // With an empty list this is the only change, and it leaves the port open to every client.
    if (replace)
        db.ExecSQL(ClientStatements::DeletePort, {portText});
    // INSERT OR IGNORE skips a network the port already has, which then keeps its earlier place in
    // the order.
    for (const std::u16string& network : networks)
        db.ExecSQL(ClientStatements::Insert, {portText, network});
}

} // namespace

void AddClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks) {
    InWriteTransaction([&](TSQLiteDatabase& db) { AddClientNetworks(db, portText, networks); });
}

void AddClientNetworks(TSQLiteDatabase& db, const std::u16string& portText,
                       const std::vector<std::u16string>& networks) {
    storeClientNetworks(db, portText, networks, false);
}

void RemoveClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks) {
    InWriteTransaction([&](TSQLiteDatabase& db) { RemoveClientNetworks(db, portText, networks); });
}

// Networks are compared as text, so one spelled differently from the stored row stays, without an
// error. Removing the last one opens the port to every client.
void RemoveClientNetworks(TSQLiteDatabase& db, const std::u16string& portText,
                          const std::vector<std::u16string>& networks) {
    if (!hasClientTable(db))
        return;
    for (const std::u16string& network : networks)
        db.ExecSQL(ClientStatements::Delete, {portText, network});
}

void SetClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks) {
    InWriteTransaction([&](TSQLiteDatabase& db) { storeClientNetworks(db, portText, networks, true); });
}

StoredPortSettings LoadPortSettings() {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return LoadPortSettings(db);
}

StoredPortSettings LoadPortSettings(TSQLiteDatabase& db) {
    StoredPortSettings settings;
    if (!hasSettingsTable(db))
        return settings;
    std::unique_ptr<TSQLiteTable> table = db.GetTable(PortSettingStatements::Load);
    if (table->Count() == 0)
        return settings;
    const int port = table->FieldIndexOf(u"port");
    const int name = table->FieldIndexOf(u"name");
    const int value = table->FieldIndexOf(u"value");
    for (int row = 0; row < table->Count(); ++row) {
        // Port and name together are the key, so no row overwrites another here; a port enters the
        // outer map with its first setting.
        settings[table->FieldAsString(port)][table->FieldAsString(name)] = table->FieldAsString(value);
        table->Next();
    }
    return settings;
}

void StorePortSettings(const std::u16string& portText, const PortSettingValues& settings) {
    InWriteTransaction([&](TSQLiteDatabase& db) { StorePortSettings(db, portText, settings); });
}

void StorePortSettings(TSQLiteDatabase& db, const std::u16string& portText,
                       const PortSettingValues& settings) {
    // False for an empty map too, so storing no settings creates no table.
    const bool anyValue = std::any_of(settings.begin(), settings.end(),
                                      [](const auto& setting) { return !setting.second.empty(); });
    // Only defaults to store and no table: the file stays as an older version wrote it.
    if (!anyValue && !hasSettingsTable(db))
        return;
    db.ExecSQL(PortSettingStatements::Create);
    // With "listen" = "local" and a second name set to the empty text, the first is written and
    // the second loses its row. Deleting a row that does not exist is no error.
    for (const auto& [name, value] : settings) {
        if (value.empty())
            db.ExecSQL(PortSettingStatements::Delete, {portText, name});
        else
            db.ExecSQL(PortSettingStatements::Upsert, {portText, name, value});
    }
}
