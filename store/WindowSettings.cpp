/*
 * Loads and stores the window's named values in a table of the same database file as the ports.
 * Loading opens its own connection and gives an empty map when the table is missing or empty;
 * storing is one InWriteTransaction change, so the given settings are saved together or not at
 * all.
 */
#include "store/WindowSettings.h"

#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <memory>

namespace {

bool hasWindowSettingsTable(TSQLiteDatabase& db) {
    return db.HasTable(u"cv_window_settings");
}

} // namespace

WindowSettingValues LoadWindowSettings() {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    WindowSettingValues settings;
    // Without this test, the query on a missing table would fail to compile and throw.
    if (!hasWindowSettingsTable(db))
        return settings;
    std::unique_ptr<TSQLiteTable> table = db.GetTable(WindowSettingStatements::Load);
    // FieldIndexOf throws on an empty result, which remains once every setting is back at its
    // default.
    if (table->Count() == 0)
        return settings;
    const int name = table->FieldIndexOf(u"name");
    const int value = table->FieldIndexOf(u"value");
    for (int row = 0; row < table->Count(); ++row) {
        settings[table->FieldAsString(name)] = table->FieldAsString(value);
        table->Next();
    }
    return settings;
}

void StoreWindowSettings(const WindowSettingValues& settings) {
    InWriteTransaction([&](TSQLiteDatabase& db) {
        const bool anyValue = std::any_of(settings.begin(), settings.end(),
                                          [](const auto& setting) { return !setting.second.empty(); });
        // Only defaults to store and no table: the file stays as an older version wrote it.
        if (!anyValue && !hasWindowSettingsTable(db))
            return;
        db.ExecSQL(WindowSettingStatements::Create);
        // An empty value is never written as a row, so a missing name is the one form a default
        // takes.
        for (const auto& [name, value] : settings) {
            if (value.empty())
                db.ExecSQL(WindowSettingStatements::Delete, {name});
            else
                db.ExecSQL(WindowSettingStatements::Upsert, {name, value});
        }
    });
}
