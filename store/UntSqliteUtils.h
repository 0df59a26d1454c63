#pragma once

#include "store/SQLiteTable3.h"

#include <string>

// Full path of the database file; set once (by the main window or the runner) before any operation.
// Where it lies by default: store/DatabaseLocation.h.
extern std::u16string DatabasePath;

// Creates the file with the cv_ports table when no file exists at DatabasePath. Every operation starts here,
// so an empty DatabasePath fails each of them (RequireDatabasePath).
void InitDatabase();

// Runs one statement that returns no rows, in a transaction and connection of its own.
void ExecSQLStatement(const std::u16string& SQL, const SQLParams& params = {});

// True when a stored row has exactly this port text.
bool PortExists(const std::u16string& portText);

// The statements the program sends; values are bound, never spliced into the text.
namespace PortStatements {
inline const std::u16string Load = u"SELECT * FROM cv_ports;";
inline const std::u16string Insert = u"INSERT INTO cv_ports VALUES(?, ?, ?);";
inline const std::u16string Delete = u"DELETE FROM cv_ports WHERE ports=?";
} // namespace PortStatements

// One stored port profile.
struct PortProfile {
    std::u16string port;
    std::u16string username; // stored credential value, empty for an open port
    std::u16string password;

    bool operator==(const PortProfile&) const = default;
};

// Reads every row of cv_ports in the database's order (InitDatabase first). Texts as stored, NULL as empty.
std::vector<PortProfile> LoadPortProfiles();

// Stores a profile, replacing a stored row with the same port text, in one transaction.
void StorePortProfile(const PortProfile& profile);

// Deletes the row with this port text (one statement, connection and transaction).
void DeletePortProfile(const std::u16string& portText);
