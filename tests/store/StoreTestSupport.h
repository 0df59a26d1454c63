#pragma once

#include "store/SQLiteTable3.h"
#include "store/UntSqliteUtils.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace storetest {

// cv_ports as the program has always created it.
inline const char* const kCreatePortsTable =
    "CREATE TABLE \"cv_ports\" (ports varchar PRIMARY KEY UNIQUE,username varchar,password varchar)";

// The message of the ESQLiteException the action throws; a test failure when it throws none.
inline std::u16string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ESQLiteException& e) {
        return e.message();
    }
    ADD_FAILURE() << "no ESQLiteException";
    return {};
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvanel-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::u16string file(const std::string& name) const { return (path_ / name).u16string(); }

private:
    std::filesystem::path path_;
};

// Rows of a query run through a connection of the test's own, beside the code under test.
// NULL values come back as nullopt.
using RawRow = std::vector<std::optional<std::string>>;

inline std::vector<RawRow> rawQuery(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<RawRow> rows;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        RawRow row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

inline void rawExec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A test on cvor.db in a fresh folder of its own, which the store uses while the test runs.
class DatabaseFileTest : public ::testing::Test {
protected:
    void SetUp() override { DatabasePath = dir.file("cvor.db"); }
    void TearDown() override { DatabasePath.clear(); }

    std::vector<RawRow> schema() const {
        return rawQuery(file, "SELECT name, sql FROM sqlite_master ORDER BY name");
    }
    // The whole file, to show that something left it byte for byte as it was.
    std::string bytes() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir dir;
    std::filesystem::path file = dir.path() / "cvor.db";
};

// Another process's reader: a second connection inside a read transaction holds a shared lock, so a
// writer can insert but cannot commit until it is released. While it lives, connections give up at once
// instead of waiting out the busy timeout, so that the failure shows without a wait.
class ReadLock {
public:
    explicit ReadLock(const std::filesystem::path& file) {
        SetDatabaseBusyTimeout(std::chrono::milliseconds(0));
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~ReadLock() {
        release();
        SetDatabaseBusyTimeout(kDatabaseBusyTimeout);
    }
    void release() {
        if (!db_)
            return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

inline constexpr uid_t kNobody = 65534;

// Runs work in a child process in the folder cwd, as nobody when asked, and returns what it answered.
inline std::string inChild(const std::filesystem::path& cwd, bool asNobody,
                           const std::function<std::string()>& work) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string answer = "set-up failed";
        if (::chdir(cwd.c_str()) == 0 &&
            (!asNobody || (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)))
            answer = work();
        [[maybe_unused]] const auto written = ::write(channel[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// Runs work in a child process as nobody and returns what it answered.
inline std::string asNobody(const std::function<std::string()>& work) {
    return inChild(std::filesystem::current_path(), true, work);
}

} // namespace storetest
