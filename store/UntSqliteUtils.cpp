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
    db.Commit();
}

void DeletePortProfile(const std::u16string& portText) {
    ExecSQLStatement(PortStatements::Delete, {portText});
}
