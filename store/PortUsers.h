#pragma once

#include "store/SQLiteTable3.h"

#include <map>
#include <string>
#include <vector>

// The users of a port: one row of cv_port_users each (port text, username as typed, password hash, enabled
// flag). The table is made by the first user stored, so files that never had a user stay as they were; a
// port's users go with the port, in the transaction that deletes it.
namespace PortUserStatements {
inline const std::u16string Create =
    u"CREATE TABLE IF NOT EXISTS cv_port_users (port varchar NOT NULL, username varchar NOT NULL, "
    u"password varchar NOT NULL, enabled integer NOT NULL DEFAULT 1, PRIMARY KEY (port, username));";
inline const std::u16string Load =
    u"SELECT port, username, password, enabled FROM cv_port_users ORDER BY rowid;";
inline const std::u16string Insert =
    u"INSERT INTO cv_port_users (port, username, password, enabled) VALUES(?, ?, ?, ?);";
inline const std::u16string SetPassword = u"UPDATE cv_port_users SET password=? WHERE port=? AND username=?;";
inline const std::u16string SetEnabled = u"UPDATE cv_port_users SET enabled=? WHERE port=? AND username=?;";
inline const std::u16string Delete = u"DELETE FROM cv_port_users WHERE port=? AND username=?;";
inline const std::u16string DeletePort = u"DELETE FROM cv_port_users WHERE port=?;";
} // namespace PortUserStatements

struct StoredUser {
    std::u16string name;     // as typed; compared byte for byte
    std::u16string password; // a stored credential value (CredentialHash.h), never the password
    bool enabled = true;

    bool operator==(const StoredUser&) const = default;
};

// Every port's users in the order they were added, by port text; ports without users are absent.
using StoredPortUsers = std::map<std::u16string, std::vector<StoredUser>>;
StoredPortUsers LoadPortUsers();
// The same through a connection the caller holds open.
StoredPortUsers LoadPortUsers(TSQLiteDatabase& db);

// Each of these changes the file in the caller's transaction. Adding fails (SQLite's constraint error) when
// the port already has a user of that name; the others change nothing when there is none.
void AddPortUser(TSQLiteDatabase& db, const std::u16string& portText, const StoredUser& user);
void SetPortUserPassword(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& name,
                         const std::u16string& password);
void SetPortUserEnabled(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& name,
                        bool enabled);
void RemovePortUser(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& name);
// Adding in a transaction of its own.
void AddPortUser(const std::u16string& portText, const StoredUser& user);

// Deletes a port's users inside the caller's transaction; nothing when the file has no such table.
void DeletePortUsers(TSQLiteDatabase& db, const std::u16string& portText);
