#include "store/DatabaseLocation.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include "StoreTestSupport.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

using storetest::inChild;
using storetest::kNobody;
using storetest::TempDir;

namespace {

namespace fs = std::filesystem;

enum class Program { Known, Shared, Unknown, System };
enum class Data { Fresh, Relative, UnderAFile, None };
enum class Expect { Beside, InData, Failure };

struct Place {
    const char* name;
    Program program;
    bool fileBeside;
    bool asNobody; // the program's folder belongs to root: not writable for the process
    Data data;
    Expect expect;
    const char* reason; // for a failure: a part of the message
};

// Real folders: <root>/program (root's, 0755), <root>/home (the user's), <root>/cwd (anyone's, the working
// directory during the call, which must stay empty).
class DatabaseLocationTest : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override {
        fs::permissions(dir.path(), fs::perms(0755));
        for (const fs::path& folder : {program(), home(), cwd()})
            fs::create_directory(folder);
        fs::permissions(cwd(), fs::perms(0777));
        ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
    }

    fs::path program() const { return dir.path() / "program"; }
    fs::path home() const { return dir.path() / "home"; }
    fs::path cwd() const { return dir.path() / "cwd"; }
    fs::path dataFolder() const { return home() / ".local/share/orvanel5"; }

    // Runs LocateDatabase in a child (as nobody when asked, in cwd()); "path:..." or "failure:...".
    std::string locate(const Place& place) const {
        std::optional<std::u16string> programFolder;
        if (place.program == Program::Known || place.program == Program::Shared)
            programFolder = program().u16string();
        else if (place.program == Program::System)
            programFolder = u"/usr/bin";
        std::optional<std::u16string> data;
        if (place.data == Data::Fresh)
            data = dataFolder().u16string();
        else if (place.data == Data::Relative)
            data = u"share/orvanel5";
        else if (place.data == Data::UnderAFile)
            data = (home() / "file/orvanel5").u16string();

        return inChild(cwd(), place.asNobody, [&] {
            try {
                return "path:" + fs::path(LocateDatabase(programFolder, data)).string();
            } catch (const ESQLiteException& e) {
                return std::string("failure:") + e.what();
            }
        });
    }

    TempDir dir;
};

TEST_P(DatabaseLocationTest, ChoosesTheFirstUsablePlace) {
    const Place& place = GetParam();
    if (place.fileBeside)
        std::ofstream(program() / "cvor.db").close();
    if (place.program == Program::Shared)
        fs::permissions(program(), fs::perms(01777));
    if (place.data == Data::UnderAFile)
        std::ofstream(home() / "file").close();

    const std::string answer = locate(place);
    switch (place.expect) {
    case Expect::Beside:
        EXPECT_EQ(answer, "path:" + (program() / "cvor.db").string());
        break;
    case Expect::InData:
        EXPECT_EQ(answer, "path:" + (dataFolder() / "cvor.db").string());
        break;
    case Expect::Failure:
        EXPECT_EQ(answer.rfind("failure:No place for the database file \"cvor.db\": ", 0), 0u) << answer;
        EXPECT_NE(answer.find(place.reason), std::string::npos) << answer;
        break;
    }
    // The data folder is made only when it is chosen, private to the user; the file itself is left to the
    // first operation, and nothing ever lands in the working directory.
    EXPECT_EQ(fs::is_directory(dataFolder()), place.expect == Expect::InData);
    if (place.expect == Expect::InData) {
        struct stat info {};
        ASSERT_EQ(::stat(dataFolder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, place.asNobody ? kNobody : 0u);
        EXPECT_FALSE(fs::exists(dataFolder() / "cvor.db"));
    }
    if (place.data != Data::Fresh) {
        EXPECT_FALSE(fs::exists(home() / ".local"));
    }
    EXPECT_TRUE(fs::is_empty(cwd()));
    EXPECT_EQ(fs::exists(program() / "cvor.db"), place.fileBeside);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DatabaseLocationTest,
    ::testing::Values(
        Place{"FileBesideWins", Program::Known, true, false, Data::Fresh, Expect::Beside, ""},
        Place{"FileBesideWinsInAReadOnlyFolder", Program::Known, true, true, Data::Fresh, Expect::Beside, ""},
        Place{"WritableProgramFolder", Program::Known, false, false, Data::Fresh, Expect::Beside, ""},
        Place{"ReadOnlyProgramFolderFallsBackToData", Program::Known, false, true, Data::Fresh,
              Expect::InData, ""},
        // A list made there could be replaced, or get a journal planted beside it, by another user; one
        // already there is found, and refused when it is opened.
        Place{"SharedProgramFolderFallsBackToData", Program::Shared, false, false, Data::Fresh,
              Expect::InData, ""},
        Place{"FileInASharedProgramFolderIsFound", Program::Shared, true, false, Data::Fresh, Expect::Beside,
              ""},
        Place{"SharedProgramFolderAndNoDataFolder", Program::Shared, false, false, Data::None,
              Expect::Failure, "other users may write to the program's folder"},
        Place{"SystemFolderEvenForRoot", Program::System, false, false, Data::Fresh, Expect::InData, ""},
        Place{"UnknownProgramFolder", Program::Unknown, false, false, Data::Fresh, Expect::Failure,
              "the program's folder is unknown (/proc/self/exe cannot be read or is not UTF-8 text)"},
        Place{"ReadOnlyAndNoDataFolder", Program::Known, false, true, Data::None, Expect::Failure,
              "cannot be written, and no user data folder is known"},
        Place{"ReadOnlyAndRelativeDataFolder", Program::Known, false, true, Data::Relative, Expect::Failure,
              "cannot be written, and the user data folder \"share/orvanel5\" is not an absolute path"},
        Place{"DataFolderCannotBeMade", Program::Known, false, true, Data::UnderAFile, Expect::Failure,
              "/home/file/orvanel5\" cannot be created: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramFolder, IsTheFolderOfTheRunningExecutable) {
    EXPECT_EQ(ProgramFolder(), fs::read_symlink("/proc/self/exe").parent_path().u16string());
}

// Without /proc, as in some containers and chroots, the program's folder is unknown: every operation fails
// with the reason instead of using the working directory or another list.
TEST(ProgramFolder, NoProcFailsEveryOperation) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path unused = dir.path() / "data/orvanel5";
    const std::string answer = inChild(dir.path(), false, [&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return std::string("no mount namespace");
        if (ProgramFolder())
            return std::string("program folder found");
        SetDefaultDatabasePath(unused.u16string());
        try {
            LoadPortProfiles();
            return std::string("loaded");
        } catch (const ESQLiteException& e) {
            return "[" + textutf::toUtf8(DatabasePath) + "] " + e.what();
        }
    });
    if (answer == "no mount namespace")
        GTEST_SKIP() << "this system gives the test no mount namespace of its own";
    EXPECT_EQ(answer, "[] No place for the database file \"cvor.db\": the program's folder is unknown "
                      "(/proc/self/exe cannot be read or is not UTF-8 text)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The runner's own reading of the XDG convention; the window's test checks that Qt agrees. A relative
// result is refused by LocateDatabase.
TEST(UserDataFolder, FollowsXdgDataHomeThenHome) {
    struct Env {
        const char* xdg; // nullptr: unset
        const char* home;
        std::optional<std::u16string> expected;
    };
    const Env cases[] = {
        {"/data/xdg", "/home/u", u"/data/xdg/orvanel5"},
        {nullptr, "/home/u", u"/home/u/.local/share/orvanel5"},
        {"", "/home/u", u"/home/u/.local/share/orvanel5"},
        {"relative/share", "/home/u", u"relative/share/orvanel5"},
        {nullptr, "/home/u//", u"/home/u/.local/share/orvanel5"},
        {nullptr, nullptr, u"//.local/share/orvanel5"},
        {nullptr, "relative", u"relative/.local/share/orvanel5"},
    };
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const Env& env : cases) {
        env.xdg ? ::setenv("XDG_DATA_HOME", env.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
        env.home ? ::setenv("HOME", env.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(UserDataFolder(), env.expected)
            << (env.xdg ? env.xdg : "(unset)") << " " << (env.home ? env.home : "(unset)");
    }
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
