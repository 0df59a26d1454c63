#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

// A database failure; carries the message the user is shown.
class ESQLiteException : public std::runtime_error {
public:
    explicit ESQLiteException(const std::u16string& message);
    const std::u16string& message() const { return message_; }

private:
    std::u16string message_;
};

// A database file another user could have planted or changed: refused before it is opened.
class EDatabaseRefused : public ESQLiteException {
public:
    using ESQLiteException::ESQLiteException;
};

// Values bound to the ?-parameters of a statement, in order, as text.
using SQLParams = std::vector<std::u16string>;

// The complete result of one query, held in memory; outlives the connection that made it.
class TSQLiteTable {
public:
    int Count() const;
    int FieldIndexOf(const std::u16string& name) const; // case-insensitive (ASCII)
    std::u16string FieldAsString(int index) const;      // NULL gives the empty text
    void Next();
    bool EndOfTable() const;

private:
    friend class TSQLiteDatabase;
    std::vector<std::u16string> columns_;
    std::vector<std::vector<std::u16string>> rows_;
    std::size_t current_ = 0;
};

// How long a connection waits for another connection's lock (the window and orvanel5d may use one file at
// once) before it fails with "database is locked".
inline constexpr std::chrono::milliseconds kDatabaseBusyTimeout{5000};
// For tests that need a held lock to fail at once; every connection opened afterwards waits this long.
void SetDatabaseBusyTimeout(std::chrono::milliseconds timeout);

// One open connection (UTF-16). Destroying it rolls back an open transaction and closes it.
//
// The file must be one only its user can change: opening refuses, saying why and writing nothing, what
// another user could have planted or changed (store/DatabaseRights.h). A missing file is created readable
// by its user only.
class TSQLiteDatabase {
public:
    explicit TSQLiteDatabase(const std::u16string& FileName);
    ~TSQLiteDatabase();
    TSQLiteDatabase(const TSQLiteDatabase&) = delete;
    TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

    void BeginTransaction();
    void Commit();
    void ExecSQL(const std::u16string& SQL, const SQLParams& params = {});
    std::unique_ptr<TSQLiteTable> GetTable(const std::u16string& SQL, const SQLParams& params = {});
    // Whether the file holds a table of this name: tables added after the first version may be missing.
    bool HasTable(const std::u16string& name);

private:
    sqlite3* db_ = nullptr;
    bool inTransaction_ = false;
};
