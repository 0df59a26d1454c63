#pragma once

#include "store/SQLiteTable3.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// Full path of the database file; set once (by the main window or the runner) before any operation.
// Where it lies by default: store/DatabaseLocation.h.
extern std::u16string DatabasePath;

// Creates the file with the cv_ports table when no file exists at DatabasePath. Every operation starts here,
// so an empty DatabasePath fails each of them (RequireDatabasePath).
void InitDatabase();

// Runs one statement that returns no rows, in a transaction and connection of its own.
void ExecSQLStatement(const std::u16string& SQL, const SQLParams& params = {});

// Runs `change` in one write transaction on a connection of its own (InitDatabase first). The write lock is
// taken at the start (BEGIN IMMEDIATE), so what `change` reads, such as that a port is stored, still holds
// when its writes are committed, whatever another program does meanwhile. Committed when `change`
// returns, rolled back when it throws. The functions below that take a connection write through the
// caller's transaction.
void InWriteTransaction(const std::function<void(TSQLiteDatabase&)>& change);

// True when a stored row has exactly this port text.
bool PortExists(const std::u16string& portText);

// The statements the program sends; values are bound, never spliced into the text.
namespace PortStatements {
inline const std::u16string Load = u"SELECT * FROM cv_ports;";
inline const std::u16string Insert = u"INSERT INTO cv_ports VALUES(?, ?, ?);";
inline const std::u16string Delete = u"DELETE FROM cv_ports WHERE ports=?";
inline const std::u16string SetCredential = u"UPDATE cv_ports SET username=?, password=? WHERE ports=?";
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
// The same through a connection the caller holds open.
std::vector<PortProfile> LoadPortProfiles(TSQLiteDatabase& db);

// Stores a new profile, replacing a stored row with the same port text, in one transaction. Client rules
// left under that port text (by a program that did not know them) go: a new port admits every client.
void StorePortProfile(const PortProfile& profile);
// The same through the caller's write transaction.
void StorePortProfile(TSQLiteDatabase& db, const PortProfile& profile);

// Replaces the stored credential values of the row with this port text (as stored), through the caller's
// write transaction; the port's other rows stay.
void SetPortCredential(TSQLiteDatabase& db, const std::u16string& portText, const std::u16string& username,
                       const std::u16string& password);

// Deletes the row with this port text and its client rules (one connection and transaction).
void DeletePortProfile(const std::u16string& portText);
void DeletePortProfile(TSQLiteDatabase& db, const std::u16string& portText);

// Client rules: the networks (texts such as "192.168.1.0/24", checked by the caller) allowed on a port,
// one per row of cv_clients under the port text. The table is made by the first rule stored, so files that
// never had a rule stay as they were. A port without rows admits every client.
namespace ClientStatements {
inline const std::u16string Create =
    u"CREATE TABLE IF NOT EXISTS cv_clients (port varchar NOT NULL, network varchar NOT NULL, "
    u"PRIMARY KEY (port, network));";
inline const std::u16string Load = u"SELECT port, network FROM cv_clients ORDER BY rowid;";
inline const std::u16string Insert = u"INSERT OR IGNORE INTO cv_clients (port, network) VALUES(?, ?);";
inline const std::u16string Delete = u"DELETE FROM cv_clients WHERE port=? AND network=?;";
inline const std::u16string DeletePort = u"DELETE FROM cv_clients WHERE port=?;";
} // namespace ClientStatements

// Every port's networks in the order they were added, by port text; ports without rules are absent.
using ClientRules = std::map<std::u16string, std::vector<std::u16string>>;
ClientRules LoadClientRules();
// The same through a connection the caller holds open.
ClientRules LoadClientRules(TSQLiteDatabase& db);

// Adds networks to a port's list (one already listed stays once), in one transaction.
void AddClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks);
void AddClientNetworks(TSQLiteDatabase& db, const std::u16string& portText,
                       const std::vector<std::u16string>& networks);
// Takes networks off a port's list, in one transaction.
void RemoveClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks);
void RemoveClientNetworks(TSQLiteDatabase& db, const std::u16string& portText,
                          const std::vector<std::u16string>& networks);
// Replaces a port's list, in one transaction; an empty list admits every client again.
void SetClientNetworks(const std::u16string& portText, const std::vector<std::u16string>& networks);

// Port settings: named values per port text, one per row of cv_port_settings ("listen" = "local", ...).
// A setting at its default has no row, so a port whose settings were never changed has none; the table is
// made by the first setting stored, so files that never had one stay as they were.
namespace PortSettingStatements {
inline const std::u16string Create =
    u"CREATE TABLE IF NOT EXISTS cv_port_settings (port varchar NOT NULL, name varchar NOT NULL, "
    u"value varchar NOT NULL, PRIMARY KEY (port, name));";
inline const std::u16string Load = u"SELECT port, name, value FROM cv_port_settings ORDER BY rowid;";
inline const std::u16string Upsert =
    u"INSERT OR REPLACE INTO cv_port_settings (port, name, value) VALUES(?, ?, ?);";
inline const std::u16string Delete = u"DELETE FROM cv_port_settings WHERE port=? AND name=?;";
inline const std::u16string DeletePort = u"DELETE FROM cv_port_settings WHERE port=?;";
} // namespace PortSettingStatements

// One port's stored settings by name; a name that is absent is at its default.
using PortSettingValues = std::map<std::u16string, std::u16string>;
// Every port's stored settings by port text; ports with all settings at their defaults are absent.
using StoredPortSettings = std::map<std::u16string, PortSettingValues>;
StoredPortSettings LoadPortSettings();
// The same through a connection the caller holds open.
StoredPortSettings LoadPortSettings(TSQLiteDatabase& db);
// Stores the given settings of one port in one transaction; an empty value removes that setting (back to
// its default). Settings not named stay as they are.
void StorePortSettings(const std::u16string& portText, const PortSettingValues& settings);
void StorePortSettings(TSQLiteDatabase& db, const std::u16string& portText,
                       const PortSettingValues& settings);
