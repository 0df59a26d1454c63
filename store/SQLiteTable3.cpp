/*
 * Wraps SQLite connections and queries in UTF-16. ExecSQL and GetTable each compile a Statement,
 * bind its values, step it and finalize it on leaving; a failure to compile, bind or step is
 * thrown as ESQLiteException with SQLite's own message. GetTable copies the whole result into a
 * TSQLiteTable, whose cursor starts at the first row and moves with Next, so reading a result
 * needs no connection. BeginTransaction and Commit keep a flag that tells the destructor whether a
 * rollback is due.
 */
#include "store/SQLiteTable3.h"

#include "store/DatabaseRights.h"
#include "store/TextUtf.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

namespace {

// Widens each char to one UTF-16 unit, which is right for ASCII only; the callers pass decimal
// numbers.
std::u16string ascii16(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Null stands for the empty text here, because SQLite's name and message functions can return null
// when memory runs out. Reading stops at the first NUL unit.
std::u16string nonNull16(const void* text) {
    return text ? std::u16string(static_cast<const char16_t*>(text)) : std::u16string();
}

// The prefix alone when SQLite reports no error; otherwise three lines: the prefix, the code with its
// description, and the statement with SQLite's message.
std::u16string errorMessage(sqlite3* db, std::u16string_view prefix, const std::u16string& sql) {
    std::u16string message(prefix);
    // The code belongs to the latest call on the connection, so no other SQLite call may come
    // between the failure and this one. A locked file gives 5, and the second line then reads
    // "Error [5]: database is locked".
    const int code = sqlite3_errcode(db);
    if (code == SQLITE_OK)
        return message;
    message += u".\rError [" + ascii16(std::to_string(code)) + u"]: ";
    message += textutf::fromUtf8(sqlite3_errstr(code)).value_or(u"unknown error");
    message += u".\r\"" + sql + u"\": " + nonNull16(sqlite3_errmsg16(db));
    return message;
}

// One compiled statement (the first of the text), values bound, finalized on every path.
class Statement {
public:
    Statement(sqlite3* db, const std::u16string& sql, const SQLParams& params) : db_(db), sql_(sql) {
        sqlite3_stmt* compiled = nullptr;
        // The length is in bytes, not units: "COMMIT" has 6 units and passes 12.
        const int rc = sqlite3_prepare16_v2(db, sql.data(), static_cast<int>(sql.size() * sizeof(char16_t)),
                                            &compiled, nullptr);
        stmt_.reset(compiled);
        if (rc != SQLITE_OK)
            fail(u"Error executing SQL");
        // Empty text, or text holding just a comment, compiles to a null statement with SQLITE_OK,
        // so the message is the prefix alone.
        if (!get())
            fail(u"Could not prepare SQL statement");
        // SQLite would run an unbound parameter as NULL without complaint, so a wrong number of
        // values is refused before anything executes.
        if (sqlite3_bind_parameter_count(get()) != static_cast<int>(params.size()))
            throw ESQLiteException(u"Error executing SQL.\rThe statement takes " +
                                   ascii16(std::to_string(sqlite3_bind_parameter_count(get()))) +
                                   u" values, " + ascii16(std::to_string(params.size())) +
                                   u" were given.\r\"" + sql + u"\"");
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Parameters count from 1, so params[0] goes to index 1. SQLITE_TRANSIENT makes SQLite
            // copy the text, and the explicit byte length keeps embedded NULs. An empty string is
            // bound as empty text, not as NULL.
            if (sqlite3_bind_text16(get(), static_cast<int>(i + 1), params[i].data(),
                                    static_cast<int>(params[i].size() * sizeof(char16_t)),
                                    SQLITE_TRANSIENT) != SQLITE_OK)
                fail(u"Error executing SQL");
        }
    }

    int step() { return sqlite3_step(get()); }
    sqlite3_stmt* get() const { return stmt_.get(); }

    [[noreturn]] void fail(std::u16string_view prefix) const {
        // The message is built before unwinding starts, while the statement is still alive, so the
        // connection's error is still that of the failing call.
        throw ESQLiteException(errorMessage(db_, prefix, sql_));
    }

private:
    sqlite3* db_;
    // A reference to the caller's text, which must outlive the statement.
    const std::u16string& sql_;
    // A member, so that a failure inside the constructor finalizes too.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt_{nullptr, &sqlite3_finalize};
};

// Read once by each new connection; one already open keeps the wait it was given.
std::atomic<int> busyTimeoutMilliseconds{static_cast<int>(kDatabaseBusyTimeout.count())};

} // namespace

void SetDatabaseBusyTimeout(std::chrono::milliseconds timeout) {
    busyTimeoutMilliseconds.store(static_cast<int>(timeout.count()));
}

// what() gets the UTF-8 form, in which unpaired surrogates are replaced, while message() keeps the
// original units.
ESQLiteException::ESQLiteException(const std::u16string& message)
    : std::runtime_error(textutf::toUtf8(message)), message_(message) {
}

int TSQLiteTable::Count() const {
    return static_cast<int>(rows_.size());
}

// The index is meant for FieldAsString. An empty result throws even when the column exists, so
// callers test Count first. Of two columns with the same name the first is found.
int TSQLiteTable::FieldIndexOf(const std::u16string& name) const {
    if (rows_.empty())
        throw ESQLiteException(u"Field " + name + u" Not found. Empty dataset");
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const std::u16string& column = columns_[i];
        if (column.size() == name.size() &&
            std::equal(column.begin(), column.end(), name.begin(),
                       [&](char16_t a, char16_t b) { return lower(a) == lower(b); }))
            return static_cast<int>(i);
    }
    throw ESQLiteException(u"Field not found in dataset: " + name);
}

// Reads the row under the cursor. Both at() calls throw std::out_of_range, past the last row as
// for a bad index; a negative index turns into a huge one and throws too.
std::u16string TSQLiteTable::FieldAsString(int index) const {
    return rows_.at(current_).at(static_cast<std::size_t>(index));
}

// The cursor stops one past the last row: with two rows, a third call leaves it at 2.
void TSQLiteTable::Next() {
    if (current_ < rows_.size())
        ++current_;
}

bool TSQLiteTable::EndOfTable() const {
    return current_ >= rows_.size();
}

TSQLiteDatabase::TSQLiteDatabase(const std::u16string& FileName) {
    const std::string path = TrustedDatabasePath(textutf::toUtf8(FileName));
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
        // Without a timeout, a lock held by another connection would fail the statement at once.
        sqlite3_busy_timeout(db_, busyTimeoutMilliseconds.load());
        // A new file is UTF-16, as the program has always made it; an existing one keeps its encoding.
        sqlite3_exec(db_, "PRAGMA encoding = 'UTF-16'", nullptr, nullptr, nullptr);
        return;
    }
    // SQLite normally hands out a connection even when opening fails; without one there is nothing
    // to ask for a message.
    if (!db_)
        throw ESQLiteException(u"Failed to open database \"" + FileName + u"\" : unknown error");
    // Copied before the close, because the message text belongs to the connection.
    std::u16string message =
        u"Failed to open database \"" + FileName + u"\" : " + nonNull16(sqlite3_errmsg16(db_));
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw ESQLiteException(message);
}

TSQLiteDatabase::~TSQLiteDatabase() {
    if (inTransaction_) {
        // A failed rollback cannot be reported from here; the failure that led here is the one the caller
        // sees, and closing ends the transaction either way.
        try {
            ExecSQL(u"ROLLBACK");
        } catch (const ESQLiteException&) {
        }
    }
    // sqlite3_close refuses while a statement is unfinalized; statements live only inside ExecSQL
    // and GetTable, so none is left by now.
    sqlite3_close(db_);
}

void TSQLiteDatabase::BeginTransaction() {
    if (inTransaction_)
        throw ESQLiteException(u"Transaction already open");
    // Taking the write lock at the start lets a busy file be waited for; a read turned write could not be.
    ExecSQL(u"BEGIN IMMEDIATE TRANSACTION");
    // Set only once BEGIN has succeeded, since a failed one leaves nothing to roll back.
    inTransaction_ = true;
}

void TSQLiteDatabase::Commit() {
    ExecSQL(u"COMMIT");
    // When COMMIT throws, the flag stays set and the destructor rolls back.
    inTransaction_ = false;
}

// One step runs a rowless statement to its end. A query that yields a row returns SQLITE_ROW and
// so throws; use GetTable for those. Outside BeginTransaction, SQLite commits each statement by
// itself.
void TSQLiteDatabase::ExecSQL(const std::u16string& SQL, const SQLParams& params) {
    Statement statement(db_, SQL, params);
    if (statement.step() != SQLITE_DONE)
        statement.fail(u"Error executing SQL statement");
}

// The comparison is case-sensitive, so the name must be spelled as in its CREATE TABLE.
bool TSQLiteDatabase::HasTable(const std::u16string& name) {
    return GetTable(u"SELECT name FROM sqlite_master WHERE type='table' AND name=?;", {name})->Count() > 0;
}

std::unique_ptr<TSQLiteTable> TSQLiteDatabase::GetTable(const std::u16string& SQL, const SQLParams& params) {
    Statement statement(db_, SQL, params);
    auto table = std::make_unique<TSQLiteTable>();
    const int columns = sqlite3_column_count(statement.get());
    // Names are taken before the first step, so a result without rows still has its columns.
    for (int i = 0; i < columns; ++i)
        table->columns_.push_back(nonNull16(sqlite3_column_name16(statement.get(), i)));
    for (;;) {
        const int rc = statement.step();
        if (rc == SQLITE_DONE)
            break;
        // An error halfway, after some rows were read, discards the partial table; callers get the
        // complete result or an exception.
        if (rc != SQLITE_ROW)
            statement.fail(u"Could not retrieve data");
        std::vector<std::u16string> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            // NULL gives no pointer and the empty text; the length keeps embedded NULs.
            auto text = static_cast<const char16_t*>(sqlite3_column_text16(statement.get(), i));
            // Asked after the text, because fetching the text may convert the value and the count
            // must describe the converted form. It is in bytes: 10 bytes are 5 units.
            const auto units = static_cast<std::size_t>(sqlite3_column_bytes16(statement.get(), i)) / 2;
            row.push_back(text ? std::u16string(text, units) : std::u16string());
        }
        table->rows_.push_back(std::move(row));
    }
    return table;
}
