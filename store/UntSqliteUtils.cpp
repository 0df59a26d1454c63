#include "store/UntSqliteUtils.h"

#include "store/DatabaseLocation.h"
#include "store/TextUtf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

std::u16string DatabasePath;

namespace {

const std::u16string kCreateTable =
    u"CREATE TABLE \"cv_ports\" (ports varchar PRIMARY KEY UNIQUE,username varchar,password varchar);";
const std::u16string kLookUp = u"SELECT ports FROM cv_ports WHERE ports=?;";

bool hasClientTable(TSQLiteDatabase& db) {
    return db.GetTable(u"SELECT name FROM sqlite_master WHERE type='table' AND name='cv_clients';")->Count() >
           0;
}

// Anything but a directory counts as present: an existing file is used as it is, never repaired.
bool fileExists(const std::u16string& path) {
    struct stat info {};
    return ::stat(textutf::toUtf8(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

} // namespace

void InitDatabase() {
    // An empty path would give SQLite a private temporary database: fail as every other database failure.
    RequireDatabasePath();
    if (fileExists(DatabasePath))
        return;
    TSQLiteDatabase db(DatabasePath);
    db.BeginTransaction();
    db.ExecSQL(kCreateTable);
    db.Commit();
}

void ExecSQLStatement(const std::u16string& SQL, const SQLParams& params) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    db.BeginTransaction();
    db.ExecSQL(SQL, params);
    db.Commit();
}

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
    if (table->Count() == 0)
        return profiles;
    const int ports = table->FieldIndexOf(u"ports");
    const int username = table->FieldIndexOf(u"username");
    const int password = table->FieldIndexOf(u"password");
    for (int row = 0; row < table->Count(); ++row) {
        profiles.push_back(
            {table->FieldAsString(ports), table->FieldAsString(username), table->FieldAsString(password)});
        table->Next();
    }
    return profiles;
}

void StorePortProfile(const PortProfile& profile) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    db.BeginTransaction();
    db.ExecSQL(PortStatements::Delete, {profile.port});
    db.ExecSQL(PortStatements::Insert, {profile.port, profile.username, profile.password});
    if (hasClientTable(db))
        db.ExecSQL(ClientStatements::DeletePort, {profile.port});
    db.Commit();
}

void DeletePortProfile(const std::u16string& portText) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    db.BeginTransaction();
    db.ExecSQL(PortStatements::Delete, {portText});
    if (hasClientTable(db))
        db.ExecSQL(ClientStatements::DeletePort, {portText});
    db.Commit();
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
    if (table->Count() == 0)
        return rules;
    const int port = table->FieldIndexOf(u"port");
    const int network = table->FieldIndexOf(u"network");
    for (int row = 0; row < table->Count(); ++row) {
        rules[table->FieldAsString(port)].push_back(table->FieldAsString(network));
        table->Next();
    }
    return rules;
}

namespace {

void storeClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks,
                         bool replace) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    // Nothing to store and no table: the file stays as an older version wrote it.
    if (networks.empty() && !hasClientTable(db))
        return;
    db.BeginTransaction();
    db.ExecSQL(ClientStatements::Create);
    if (replace)
        db.ExecSQL(ClientStatements::DeletePort, {portText});
    for (const std::u16string& network : networks)
        db.ExecSQL(ClientStatements::Insert, {portText, network});
    db.Commit();
}

} // namespace

void AddClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks) {
    storeClientNetworks(portText, networks, false);
}

void RemoveClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    if (!hasClientTable(db))
        return;
    db.BeginTransaction();
    for (const std::u16string& network : networks)
        db.ExecSQL(ClientStatements::Delete, {portText, network});
    db.Commit();
}

void SetClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks) {
    storeClientNetworks(portText, networks, true);
}
