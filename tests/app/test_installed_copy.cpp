// Both programs copied into a folder their user cannot write, as a package installs them in /usr/bin, and
// run as `nobody`: the port list goes to the user's data folder, and the window and the runner share it.
#include "PortReservation.h"
#include "ProcessSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using apptest::ChildProcess;
using apptest::runProcess;
using apptest::RunResult;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class InstalledCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvanel-installed-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::permissions(root_, fs::perms(0755));
        fs::create_directories(bin());
        fs::copy_file(ORVANEL5D_PATH, bin() / "orvanel5d");
#ifdef ORVANEL5_PATH
        fs::copy_file(ORVANEL5_PATH, bin() / "orvanel5");
#endif
        // The user's own folders; the working directory is anyone's, so that a file put there would show.
        for (const fs::path& folder : {home(), runtime(), cwd()}) {
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        }
        fs::permissions(runtime(), fs::perms(0700));
        fs::permissions(cwd(), fs::perms(0777));
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    fs::path bin() const {
        return root_ / "bin";
    }
    fs::path home() const {
        return root_ / "home";
    }
    fs::path runtime() const {
        return root_ / "runtime";
    }
    fs::path cwd() const {
        return root_ / "cwd";
    }
    fs::path dataFile() const {
        return home() / ".local/share/orvanel5/cvor.db";
    }

    // The command run as nobody in cwd(), with a fresh environment naming home() and, when given, a data
    // folder of its own.
    std::vector<std::string> asNobody(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& dataHome = {}) const {
        std::vector<std::string> argv = {"setpriv",
                                         "--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups",
                                         "--",
                                         "env",
                                         "-C",
                                         cwd().string(),
                                         "-i",
                                         "HOME=" + home().string(),
                                         "XDG_RUNTIME_DIR=" + runtime().string(),
                                         "QT_QPA_PLATFORM=offscreen",
                                         "ORVANEL5_TEST_LAUNCH=1"};
        if (!dataHome.empty())
            argv.push_back("XDG_DATA_HOME=" + dataHome);
        argv.push_back((bin() / program).string());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    RunResult runner(const std::vector<std::string>& args, const std::string& dataHome = {}) const {
        return runProcess(asNobody("orvanel5d", args, dataHome));
    }

    fs::path root_;
};

#ifdef ORVANEL5_PATH
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether the window comes to accept clients on the port before it ends or the bound passes.
bool listensWhileRunning(const ChildProcess& window, int port) {
    for (auto deadline = apptest::Clock::now() + apptest::kBound; apptest::Clock::now() < deadline;) {
        if (accepts(port))
            return true;
        if (window.endsWithin(20))
            return false;
    }
    return false;
}
#endif

TEST_F(InstalledCopyTest, RunnerKeepsTheListInTheDataFolderAndDbWins) {
    RunResult added = runner({"add", "1604"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(fs::is_regular_file(dataFile()));
    EXPECT_EQ(runner({"list"}).out, "1604 OPEN\n");

    const std::string other = (home() / "other.db").string();
    ASSERT_EQ(runner({"--db", other, "add", "1080"}).status, 0);
    EXPECT_EQ(runner({"--db", other, "list"}).out, "1080 OPEN\n");
    EXPECT_EQ(runner({"list"}).out, "1604 OPEN\n");

    EXPECT_FALSE(fs::exists(bin() / "cvor.db"));
    EXPECT_TRUE(fs::is_empty(cwd()));
}

// A portable copy: a list already beside the program is used even where the user cannot write.
TEST_F(InstalledCopyTest, AFileBesideTheProgramWins) {
    ASSERT_EQ(runProcess({(bin() / "orvanel5d").string(), "add", "2080"}).status,
              0); // root: bin/ is writable
    // A new file is its creator's only; a copy handed to other users is made readable, and stays so.
    fs::permissions(bin() / "cvor.db", fs::perms(0644));
    EXPECT_EQ(runner({"list"}).out, "2080 OPEN\n");
    EXPECT_FALSE(fs::exists(home() / ".local"));
}

TEST_F(InstalledCopyTest, NoUsablePlaceFailsAndWritesNothing) {
    const fs::path locked = root_ / "locked";
    fs::create_directory(locked); // root's: nobody cannot make the data folder in it
    const RunResult result = runner({"list"}, (locked / "share").string());
    EXPECT_EQ(result.status, 1);
    // Contained rather than equal: the line may gain the program's name in front.
    const std::string reason = "No place for the database file \"cvor.db\": the program's folder \"" +
                               bin().string() + "\" cannot be written, and the user data folder \"" +
                               (locked / "share/orvanel5").string() +
                               "\" cannot be created: Permission denied\n";
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(locked));
    EXPECT_TRUE(fs::is_empty(cwd()));
    EXPECT_FALSE(fs::exists(bin() / "cvor.db"));
}

// A folder whose name is not UTF-8 cannot be named in the program's texts: the runner refuses to guess
// rather than use another list, even where it could write.
TEST_F(InstalledCopyTest, ProgramFolderThatIsNotUtf8FailsAndWritesNothing) {
    const fs::path folder = root_ / "bin\xff";
    fs::create_directory(folder);
    fs::copy_file(bin() / "orvanel5d", folder / "orvanel5d");
    const RunResult result =
        runProcess({"env", "-C", cwd().string(), (folder / "orvanel5d").string(), "list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("No place for the database file \"cvor.db\": the program's folder is unknown"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(folder / "cvor.db"));
    EXPECT_TRUE(fs::is_empty(cwd()));
}

#ifdef ORVANEL5_PATH
// The window, run by the same user, serves the port that the runner stored: they found the same file.
TEST_F(InstalledCopyTest, WindowFindsTheRunnersFile) {
    const int port = loopback::reservedPort();
    ASSERT_EQ(runner({"add", std::to_string(port)}).status, 0);

    ChildProcess window(asNobody("orvanel5", {}));
    const bool listening = listensWhileRunning(window, port);
    EXPECT_TRUE(listening);
    window.signal(SIGTERM);
    EXPECT_EQ(window.finish(), 0) << window.err();
    EXPECT_FALSE(fs::exists(bin() / "cvor.db"));
    EXPECT_TRUE(fs::is_empty(cwd()));
}

// Given --db, as the runner is, the window serves the ports of that file and makes no list of its own in the
// data folder; a --db without a file name ends it with 2 before Qt starts.
TEST_F(InstalledCopyTest, WindowServesTheFileGivenWithDb) {
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
    const std::string chosen = (shared / "cvor.db").string();
    const int port = loopback::reservedPort();
    ASSERT_EQ(runner({"--db", chosen, "add", std::to_string(port)}).status, 0);

    ChildProcess window(asNobody("orvanel5", {"--db", chosen}));
    const bool listening = listensWhileRunning(window, port);
    EXPECT_TRUE(listening) << window.err();
    window.signal(SIGTERM);
    EXPECT_EQ(window.finish(), 0) << window.err();
    EXPECT_FALSE(fs::exists(dataFile()));
    EXPECT_TRUE(fs::is_empty(cwd()));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--db"}, {"--db="}}) {
        const RunResult refused = runProcess(asNobody("orvanel5", args));
        EXPECT_EQ(refused.status, 2) << args.back();
        EXPECT_EQ(refused.err.rfind("orvanel5: ", 0), 0u) << refused.err;
    }
}

// Without a display the window says what is missing and ends with 1, before Qt could abort; a platform named
// by the user is still Qt's to open.
TEST_F(InstalledCopyTest, WindowWithoutADisplayExplainsAndEndsWithOne) {
    const std::string program = (bin() / "orvanel5").string();
    const RunResult bare = runProcess(
        {"env", "-i", "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + runtime().string(), program});
    EXPECT_EQ(bare.status, 1) << bare.err;
    EXPECT_NE(bare.err.find("no display"), std::string::npos) << bare.err;
    EXPECT_NE(bare.err.find("orvanel5d serve"), std::string::npos) << bare.err;

    const RunResult help = runProcess({"env", "-i", "HOME=" + home().string(), program, "--version"});
    EXPECT_EQ(help.status, 0) << help.err;
}
#endif

} // namespace
