// The database file must be one only its user can change, and the program waits for another program's
// lock instead of failing at once. Real files in temporary folders; the tests run as root and drop to
// nobody in a child where another user's view matters.
#include "store/SQLiteTable3.h"
#include "store/UntSqliteUtils.h"

#include "StoreTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

using storetest::asNobody;
using storetest::kCreatePortsTable;
using storetest::kNobody;
using storetest::messageOf;
using storetest::rawExec;
using storetest::rawQuery;
using storetest::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 12345; // a user with no name on this machine

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

// What the store answered: "ok" or the message of its failure.
std::string attempt(const std::function<void()>& action) {
    try {
        action();
        return "ok";
    } catch (const ESQLiteException& e) {
        return e.what();
    }
}

void addAPort(const fs::path& file) {
    DatabasePath = file.u16string();
    StorePortProfile({u"1604", u"", u""});
    AddClientNetworks(u"1604", {u"127.0.0.1"});
}

class DatabaseRights : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directory(folder());
        fs::permissions(folder(), fs::perms(0755));
    }
    void TearDown() override { DatabasePath.clear(); }

    fs::path folder() const { return dir.path() / "folder"; }
    fs::path file() const { return folder() / "cvor.db"; }
    // A valid list owned by root, elsewhere.
    fs::path elsewhere() {
        const fs::path other = dir.path() / "victim.db";
        rawExec(other, std::string(kCreatePortsTable) + "; INSERT INTO cv_ports VALUES('1080', '', '')");
        return other;
    }

    TempDir dir;
};

TEST_F(DatabaseRights, ANewFileIsReadableByItsUserOnlyAndAnExistingOneKeepsItsRights) {
    const auto oldMask = ::umask(022);
    addAPort(file());
    EXPECT_EQ(modeOf(file()), 0600u);

    const fs::path older = folder() / "older.db";
    rawExec(older, kCreatePortsTable);
    fs::permissions(older, fs::perms(0644));
    addAPort(older);
    EXPECT_EQ(modeOf(older), 0644u);
    EXPECT_EQ(rawQuery(older, "SELECT ports FROM cv_ports"), (std::vector<storetest::RawRow>{{"1604"}}));
    ::umask(oldMask);
}

struct Planted {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& target)> plant;
    const char* reason;
};

class PlantedFile : public DatabaseRights, public ::testing::WithParamInterface<Planted> {};

// Each refused with its reason in one line, and nothing written: neither the file nor what a link points
// to changes, and no file appears.
TEST_P(PlantedFile, IsRefusedWithItsReasonAndNothingWritten) {
    const fs::path target = elsewhere();
    GetParam().plant(file(), target);
    const std::string targetBefore = contents(target);
    const bool existed = fs::exists(fs::symlink_status(file()));
    const std::string fileBefore = existed ? contents(file()) : "";

    const std::string answer = attempt([&] { addAPort(file()); });
    EXPECT_EQ(answer, "Refusing the database file \"" + file().string() + "\": " + GetParam().reason);
    EXPECT_EQ(answer.find('\r'), std::string::npos);
    EXPECT_EQ(contents(target), targetBefore);
    EXPECT_EQ(fs::exists(fs::symlink_status(file())), existed);
    if (existed && !fs::is_symlink(fs::symlink_status(file()))) {
        EXPECT_EQ(contents(file()), fileBefore);
    }
    EXPECT_FALSE(fs::exists(folder() / "cvor.db-journal"));
    EXPECT_FALSE(fs::exists(folder() / "new.db"));
    // Reading is refused too: a planted list must not be served.
    EXPECT_EQ(attempt([] { LoadPortProfiles(); }), answer);
}

void ownedBy(const fs::path& file, uid_t user, gid_t group, unsigned mode) {
    rawExec(file, kCreatePortsTable);
    ASSERT_EQ(::chown(file.c_str(), user, group), 0);
    fs::permissions(file, fs::perms(mode));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedFile,
    ::testing::Values(
        Planted{"LinkToAnotherList",
                [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); },
                "it is a symbolic link; put the file itself in the link's place"},
        Planted{"DanglingLink",
                [](const fs::path& file, const fs::path&) {
                    fs::create_symlink(file.parent_path() / "new.db", file);
                },
                "it is a symbolic link; put the file itself in the link's place"},
        Planted{"AnotherUsersFile",
                [](const fs::path& file, const fs::path&) { ownedBy(file, kStranger, kStranger, 0644); },
                "it belongs to another user (uid 12345); remove it if you did not put it there, or chown it "
                "to yourself"},
        Planted{"WritableByEveryone",
                [](const fs::path& file, const fs::path&) { ownedBy(file, 0, 0, 0666); },
                "other users may write to it (mode 0666); chmod go-w mends that"},
        Planted{"WritableByASharedGroup",
                [](const fs::path& file, const fs::path&) { ownedBy(file, 0, kNobody, 0660); },
                "other users may write to it (mode 0660); chmod go-w mends that"}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

struct FolderRights {
    const char* name;
    unsigned mode;
    gid_t group;
    const char* mend; // empty: the folder is used
};

class FolderOfTheFile : public DatabaseRights, public ::testing::WithParamInterface<FolderRights> {};

// A folder others may write is refused, sticky bit or not: with the sticky bit they cannot replace the
// file but can still put a journal beside it. The reason names the resolved folder; the mend depends on
// whether the folder is meant to be shared.
TEST_P(FolderOfTheFile, IsUsedOnlyWhenNoOtherUserMayWriteInIt) {
    ASSERT_EQ(::chown(folder().c_str(), 0, GetParam().group), 0);
    fs::permissions(folder(), fs::perms(GetParam().mode));
    const std::string answer = attempt([&] { addAPort(file()); });
    if (std::string(GetParam().mend).empty()) {
        EXPECT_EQ(answer, "ok");
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", GetParam().mode);
    EXPECT_EQ(answer,
              "Refusing the database file \"" + file().string() +
                  "\": other users may write to its folder \"" + folder().string() + "\" (mode " + mode +
                  ") and could replace it or put a journal beside it that SQLite would replay into it; " +
                  std::regex_replace(GetParam().mend, std::regex("FOLDER"), folder().string()));
    EXPECT_FALSE(fs::exists(file()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FolderOfTheFile,
    ::testing::Values(FolderRights{"AnyoneMayWrite", 0777, 0, "chmod go-w \"FOLDER\" mends the folder"},
                      FolderRights{"SharedLikeTmp", 01777, 0, "move it to a folder only you may write"},
                      FolderRights{"SharedGroupMayWrite", 0775, kNobody,
                                   "chmod go-w \"FOLDER\" mends the folder"},
                      FolderRights{"RootsPrivateGroupMayWrite", 0775, 0, ""},
                      FolderRights{"RootsOwn", 0755, 0, ""}, FolderRights{"PrivateAndSticky", 01700, 0, ""}),
    [](const ::testing::TestParamInfo<FolderRights>& info) { return std::string(info.param.name); });

// A hot journal beside `file`, made without reading it, as another user could: a list of its own with an open
// port 6666 is changed again and left uncommitted by a process that ends there. Its journal then holds
// that list's pages, which SQLite writes into whatever file the journal lies beside when it next opens it.
std::string plantHotJournal(const fs::path& file, bool asNobody) {
    return storetest::inChild(file.parent_path(), asNobody, [&] {
        const fs::path forged = file.parent_path() / "forged.db";
        sqlite3* db = nullptr;
        const std::string sql = std::string("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; ") +
                                kCreatePortsTable +
                                "; INSERT INTO cv_ports VALUES('6666', '', ''); BEGIN; DELETE FROM cv_ports; "
                                "CREATE TABLE touched(a);";
        if (sqlite3_open(forged.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::string("forging failed");
        // The connection stays open: the child ends with its transaction unfinished.
        const fs::path journal = file.string() + "-journal";
        if (::rename((forged.string() + "-journal").c_str(), journal.c_str()) != 0 ||
            ::unlink(forged.c_str()) != 0)
            return std::string("planting failed");
        return std::string("planted");
    });
}

fs::path journalOf(const fs::path& file) {
    return file.string() + "-journal";
}

// The journal is real: one of the user's own is replayed into the file, as SQLite recovers a crash.
TEST_F(DatabaseRights, AHotJournalOfTheUsersOwnIsReplayed) {
    addAPort(file());
    ASSERT_EQ(plantHotJournal(file(), false), "planted");
    EXPECT_EQ(attempt([] { LoadPortProfiles(); }), "ok");
    EXPECT_EQ(rawQuery(file(), "SELECT ports FROM cv_ports"), (std::vector<storetest::RawRow>{{"6666"}}));
    EXPECT_FALSE(fs::exists(journalOf(file())));
}

// Another user plants one while the folder is open to everyone (as /tmp is): refused for the folder, and
// once the folder is mended, for the journal that is still there. The file is not touched either way.
TEST_F(DatabaseRights, AJournalPlantedByAnotherUserIsRefusedAndTheFileUntouched) {
    addAPort(file());
    const std::string before = contents(file());
    fs::permissions(folder(), fs::perms(01777));
    ASSERT_EQ(plantHotJournal(file(), true), "planted");
    struct stat planted {};
    ASSERT_EQ(::stat(journalOf(file()).c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, kNobody);
    const std::string prefix = "Refusing the database file \"" + file().string() + "\": ";
    EXPECT_EQ(attempt([] { LoadPortProfiles(); }).rfind(prefix + "other users may write to its folder", 0),
              0u);
    EXPECT_EQ(contents(file()), before);

    fs::permissions(folder(), fs::perms(0755));
    for (const std::function<void()>& operation : {std::function<void()>([] { LoadPortProfiles(); }),
                                                   std::function<void()>([&] { addAPort(file()); })})
        EXPECT_EQ(attempt(operation), prefix + "the file \"" + journalOf(file()).string() +
                                          "\" beside it belongs to another user (uid 65534) and would be "
                                          "replayed into it; remove it if you did not make it");
    EXPECT_EQ(contents(file()), before);
    EXPECT_TRUE(fs::exists(journalOf(file())));

    fs::remove(journalOf(file()));
    EXPECT_EQ(attempt([] { LoadPortProfiles(); }), "ok");
    EXPECT_EQ(rawQuery(file(), "SELECT ports FROM cv_ports"), (std::vector<storetest::RawRow>{{"1604"}}));
}

class JournalLink : public DatabaseRights, public ::testing::WithParamInterface<const char*> {};

// A journal, write-ahead log or its index that is a link would have SQLite read or write another file:
// refused with the reason, and neither the file nor the link's target changes.
TEST_P(JournalLink, IsRefusedWithItsReason) {
    addAPort(file());
    const std::string before = contents(file());
    const fs::path target = elsewhere();
    const std::string targetBefore = contents(target);
    const fs::path link = file().string() + GetParam();
    fs::create_symlink(target, link);
    EXPECT_EQ(attempt([&] { addAPort(file()); }), "Refusing the database file \"" + file().string() +
                                                      "\": the file \"" + link.string() +
                                                      "\" beside it is a symbolic link; remove the link");
    EXPECT_EQ(contents(file()), before);
    EXPECT_EQ(contents(target), targetBefore);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Journals, JournalLink, ::testing::Values("-journal", "-wal", "-shm"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 1);
                         });

// A folder reached through a symbolic link is fine; only the file itself must not be one.
TEST_F(DatabaseRights, AFolderReachedThroughALinkIsUsed) {
    fs::create_directory_symlink(folder(), dir.path() / "link");
    EXPECT_EQ(attempt([&] { addAPort(dir.path() / "link" / "cvor.db"); }), "ok");
    EXPECT_EQ(rawQuery(file(), "SELECT ports FROM cv_ports"), (std::vector<storetest::RawRow>{{"1604"}}));
}

// The folders on the way to the list, as OpenSSH's StrictModes checks them: each must belong to root or the
// user and be writable by no one else unless sticky, and no link on the way may be another user's. Built
// under the fixture's folder `dir`; in `reason`, "DIR" stands for it and "" means the list is used.
struct Way {
    const char* name;
    std::function<fs::path(const fs::path& dir)> build; // makes the folders, returns the list's path
    const char* reason;
};

fs::path folderOf(const fs::path& path, uid_t owner, unsigned mode) {
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    fs::permissions(path, fs::perms(mode));
    return path;
}

fs::path linkOf(const fs::path& link, const fs::path& target, uid_t owner) {
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
    return link;
}

class WayToTheFile : public DatabaseRights, public ::testing::WithParamInterface<Way> {};

TEST_P(WayToTheFile, IsTrustedOnlyWhenNoOtherUserCouldSwapAFolderOnIt) {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
    const fs::path file = GetParam().build(dir.path());
    const std::string answer = attempt([&] { addAPort(file); });
    const std::string reason = std::regex_replace(GetParam().reason, std::regex("DIR"), dir.path().string());
    if (reason.empty()) {
        EXPECT_EQ(answer, "ok");
        return;
    }
    EXPECT_EQ(answer, "Refusing the database file \"" + file.string() + "\": " + reason);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(attempt([] { LoadPortProfiles(); }), answer);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, WayToTheFile,
    ::testing::Values(
        Way{"InsideAnotherUsersFolder",
            [](const fs::path& dir) {
                return folderOf(folderOf(dir / "mallory", kStranger, 0755) / "list", 0, 0755) / "cvor.db";
            },
            "the folder \"DIR/mallory\" on its way belongs to another user (uid 12345), who could put other "
            "folders in place of those below it; keep the list in folders of your own or root's"},
        Way{"InsideAFolderAnyoneMayWrite",
            [](const fs::path& dir) {
                return folderOf(folderOf(dir / "open", 0, 0777) / "list", 0, 0755) / "cvor.db";
            },
            "other users may write to the folder \"DIR/open\" on its way (mode 0777) and could put other "
            "folders in place of those below it; chmod go-w \"DIR/open\" mends the folder"},
        Way{"InsideASharedStickyFolder",
            [](const fs::path& dir) {
                return folderOf(folderOf(dir / "tmp", 0, 01777) / "list", 0, 0755) / "cvor.db";
            },
            ""},
        Way{"ThroughALinkAnotherUserPlanted",
            [](const fs::path& dir) {
                const fs::path list = folderOf(dir / "list", 0, 0755);
                return linkOf(folderOf(dir / "tmp", 0, 01777) / "link", list, kStranger) / "cvor.db";
            },
            "the symbolic link \"DIR/tmp/link\" on its way belongs to another user (uid 12345), who could "
            "point "
            "it elsewhere; name the folder it leads to instead, if you trust it"},
        Way{"ThroughRootsOwnLinkInASharedFolder",
            [](const fs::path& dir) {
                const fs::path list = folderOf(dir / "list", 0, 0755);
                return linkOf(folderOf(dir / "tmp", 0, 01777) / "link", list, 0) / "cvor.db";
            },
            ""},
        Way{"ThroughALinkIntoAnotherUsersFolder",
            [](const fs::path& dir) {
                const fs::path list = folderOf(folderOf(dir / "mallory", kStranger, 0755) / "list", 0, 0755);
                return linkOf(dir / "link", list, 0) / "cvor.db";
            },
            "the folder \"DIR/mallory\" on its way belongs to another user (uid 12345), who could put other "
            "folders in place of those below it; keep the list in folders of your own or root's"},
        Way{"BackOutOfAnotherUsersFolder",
            [](const fs::path& dir) {
                folderOf(dir / "list", 0, 0755);
                const fs::path mallory = folderOf(dir / "mallory", kStranger, 0755);
                return folderOf(mallory / "sub", kStranger, 0755) / ".." / ".." / "list" / "cvor.db";
            },
            "the folder \"DIR/mallory\" on its way belongs to another user (uid 12345), who could put other "
            "folders in place of those below it; keep the list in folders of your own or root's"},
        Way{"AServicesFoldersForRoot",
            [](const fs::path& dir) {
                return folderOf(folderOf(dir / "service", kNobody, 0755) / "state", kNobody, 0700) /
                       "cvor.db";
            },
            ""}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// Root administering a service's list: the state folder and its file belong to the service's user.
TEST_F(DatabaseRights, RootMayUseTheFileOfTheUserOwningItsFolder) {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
    ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
    fs::permissions(folder(), fs::perms(0700));
    ownedBy(file(), kNobody, kNobody, 0600);
    EXPECT_EQ(attempt([&] { addAPort(file()); }), "ok");
    EXPECT_EQ(rawQuery(file(), "SELECT ports FROM cv_ports"), (std::vector<storetest::RawRow>{{"1604"}}));
}

// Another user's view: root's file is trusted, a stranger's is not, even in the user's own folder.
TEST_F(DatabaseRights, AUserTrustsItsOwnAndRootsFilesOnly) {
    ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
    ownedBy(folder() / "roots.db", 0, 0, 0644);
    ownedBy(folder() / "strangers.db", kStranger, kStranger, 0644);
    const auto load = [&](const char* name) {
        return asNobody([&] {
            DatabasePath = (folder() / name).u16string();
            return attempt([] { LoadPortProfiles(); });
        });
    };
    EXPECT_EQ(load("roots.db"), "ok");
    EXPECT_EQ(load("strangers.db"), "Refusing the database file \"" + (folder() / "strangers.db").string() +
                                        "\": it belongs to another user (uid 12345); remove it if you did "
                                        "not put it there, or chown it to yourself");
    EXPECT_EQ(asNobody([&] { return attempt([&] { addAPort(file()); }); }), "ok");
    EXPECT_EQ(modeOf(file()), 0600u);

    // A stranger's folder, even one nobody else may write to, is the stranger's to swap the file in.
    const fs::path strangers = dir.path() / "strangers";
    fs::create_directory(strangers);
    ASSERT_EQ(::chown(strangers.c_str(), kStranger, kStranger), 0);
    fs::permissions(strangers, fs::perms(0755));
    ownedBy(strangers / "roots.db", 0, 0, 0644);
    EXPECT_EQ(
        asNobody([&] {
            DatabasePath = (strangers / "roots.db").u16string();
            return attempt([] { LoadPortProfiles(); });
        }),
        "Refusing the database file \"" + (strangers / "roots.db").string() + "\": its folder \"" +
            strangers.string() +
            "\" belongs to another user (uid 12345), who could replace it; move it to a folder of your own");
}

// Another program holds the file's lock for a moment: the store waits for it instead of failing.
class BusyFile : public ::testing::TestWithParam<std::function<void()>> {};

TEST_P(BusyFile, WaitsForAnotherConnectionsLock) {
    TempDir dir;
    const fs::path file = dir.path() / "cvor.db";
    DatabasePath = file.u16string();
    InitDatabase();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO cv_ports VALUES('1080', '', '');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(attempt(GetParam()), "ok");
    release.join();
    sqlite3_close(holder);
    EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM cv_ports WHERE ports='1080'"),
              (std::vector<storetest::RawRow>{{"1"}}));
    DatabasePath.clear();
}

INSTANTIATE_TEST_SUITE_P(Operations, BusyFile,
                         ::testing::Values([] { LoadPortProfiles(); },
                                           [] {
                                               StorePortProfile({u"1604", u"", u""});
                                           },
                                           [] { AddClientNetworks(u"1604", {u"127.0.0.1"}); }));

} // namespace
