#pragma once

#include "store/SQLiteTable3.h"

#include <map>
#include <string>

// The desktop window's own settings (not a port's): named values, one per row of cv_window_settings. A
// setting at its default has no row; the table is made by the first setting stored, so files that never had
// one stay as they were.
namespace WindowSettingStatements {
inline const std::u16string Create = u"CREATE TABLE IF NOT EXISTS cv_window_settings (name varchar PRIMARY "
                                     u"KEY NOT NULL, value varchar NOT NULL);";
inline const std::u16string Load = u"SELECT name, value FROM cv_window_settings;";
inline const std::u16string Upsert = u"INSERT OR REPLACE INTO cv_window_settings (name, value) VALUES(?, ?);";
inline const std::u16string Delete = u"DELETE FROM cv_window_settings WHERE name=?;";
} // namespace WindowSettingStatements

using WindowSettingValues = std::map<std::u16string, std::u16string>;

// Every stored window setting by name (InitDatabase first); none without the table.
WindowSettingValues LoadWindowSettings();
// Stores the given settings in one transaction; an empty value removes that setting (back to its default).
// Settings not named stay as they are.
void StoreWindowSettings(const WindowSettingValues& settings);
