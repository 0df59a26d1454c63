#pragma once

#include "store/SQLiteTable3.h"

#include <map>
#include <string>
#include <vector>

// Where a port's clients may go: its destination rules in order, one row of cv_destinations each (port
// text, position from 1, rule text as "deny 10.0.0.0/8", checked by the caller). The table is made by the
// first rule stored, so files that never had one stay as they were; a port's rules go with the port, in the
// transaction that deletes it.
namespace DestinationStatements {
inline const std::u16string Create =
    u"CREATE TABLE IF NOT EXISTS cv_destinations (port varchar NOT NULL, position integer NOT NULL, "
    u"rule varchar NOT NULL, PRIMARY KEY (port, position));";
inline const std::u16string Load = u"SELECT port, rule FROM cv_destinations ORDER BY port, position;";
inline const std::u16string Insert = u"INSERT INTO cv_destinations (port, position, rule) VALUES(?, ?, ?);";
inline const std::u16string DeletePort = u"DELETE FROM cv_destinations WHERE port=?;";
} // namespace DestinationStatements

// Every port's rules in order, by port text; ports without rules are absent.
using StoredDestinations = std::map<std::u16string, std::vector<std::u16string>>;
StoredDestinations LoadDestinationRules(TSQLiteDatabase& db);

// Replaces a port's rules inside the caller's transaction; an empty list leaves a file without the table
// as it was.
void SetDestinationRules(TSQLiteDatabase& db, const std::u16string& portText,
                         const std::vector<std::u16string>& rules);
// Deletes a port's rules inside the caller's transaction; nothing when the file has no such table.
void DeleteDestinationRules(TSQLiteDatabase& db, const std::u16string& portText);
