#pragma once

#include <optional>
#include <string>

// Where cvor.db lives. Beside the program when a file is already there (a portable copy, files of older
// versions) or when the program's folder can be written by its user alone; otherwise in the user's data
// folder, so that an installed copy (in /usr/bin) keeps its list where the user can write. Never the working
// directory, and nowhere at all when the program's own folder cannot be found.

// The folder under the user's data folder; the window gives Qt the same application name, so that
// QStandardPaths::AppDataLocation and UserDataFolder() name one folder.
inline constexpr char kApplicationFolder[] = "orvanel5";

// The folder holding the running executable; nullopt when /proc/self/exe cannot be read or is not UTF-8.
std::optional<std::u16string> ProgramFolder();

// The user's data folder for this program without Qt, as QStandardPaths::AppDataLocation gives it:
// $XDG_DATA_HOME, else $HOME/.local/share, then kApplicationFolder. nullopt when it is not UTF-8.
std::optional<std::u16string> UserDataFolder();

// The full path of cvor.db for these two places (see above), creating the data folder when it is the one
// chosen. Throws ESQLiteException, saying why, when neither place can be used or when the program's folder
// is unknown (a list kept there could not be found); nothing is created then.
std::u16string LocateDatabase(const std::optional<std::u16string>& programFolder,
                              const std::optional<std::u16string>& dataFolder);

// Sets DatabasePath to LocateDatabase(ProgramFolder(), dataFolder). When no place can be used, DatabasePath
// is left empty and the reason is kept, for every store operation to fail with.
void SetDefaultDatabasePath(const std::optional<std::u16string>& dataFolder);

// Throws ESQLiteException when DatabasePath is empty: with the kept reason, or saying that none was set.
void RequireDatabasePath();
