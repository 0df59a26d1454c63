#include "LoopbackHttpServer.h"
#include "ProcessSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using apptest::ChildProcess;
using apptest::freeLoopbackPort;
using apptest::runProcess;
using apptest::RunResult;

namespace {

const std::string kDuplicate = "This port is already in the list, please chose another one !\n";
const std::string kBlank =
    "If authentification enabled, please chose a username and password (not blank) !\n";
const std::string kBody = "served through orvanel5d\n";

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvanel-app-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        db_ = (dir_ / "cvor.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::vector<std::string> command(std::vector<std::string> args) const {
        args.insert(args.begin(), {ORVANEL5D_PATH, "--db", db_});
        return args;
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = {}) const {
        return runProcess(command(args), input);
    }
    void add(const std::vector<std::string>& args, const std::string& input = {}) const {
        RunResult result = run(args, input);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    // Rows written straight into the file, as another program (or a hand edit) would.
    void storeRows(const std::string& values) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        const std::string sql = "CREATE TABLE IF NOT EXISTS \"cv_ports\" (ports varchar PRIMARY KEY UNIQUE,"
                                "username varchar,password varchar); INSERT INTO cv_ports VALUES" +
                                values;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::string list() const {
        RunResult result = run({"list"});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    std::filesystem::path dir_;
    std::string db_;
};

RunResult curlThrough(int proxyPort, const std::string& url, const std::string& credentials = {}) {
    std::vector<std::string> args = {
        "curl", "-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:" + std::to_string(proxyPort)};
    if (!credentials.empty())
        args.insert(args.end(), {"-U", credentials});
    args.push_back(url);
    return runProcess(args);
}

// Holds a port on all addresses, the way another server would.
class BusyPort {
public:
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { ::close(fd_); }
    std::string text() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.insert(line);
    return result;
}

TEST_F(RunnerTest, AddListServeThroughCurlStopAndRemove) {
    const std::string open = std::to_string(freeLoopbackPort());
    const std::string secure = std::to_string(freeLoopbackPort());
    BusyPort busy;
    add({"add", open});
    add({"add", secure, "--user", "alice"}, "s3cret pass\n");
    add({"add", busy.text()});
    // Written by an older version: legacy digests of "legacy" and "oldpass1".
    const std::string legacy = std::to_string(freeLoopbackPort());
    storeRows("('" + legacy + "', 'e82b40e16b989cf95d6a31dbf13319f3', '90216a3ded9daf24c562063199ebdeef')");
    EXPECT_EQ(list(),
              open + " OPEN\n" + secure + " SECURE\n" + busy.text() + " OPEN\n" + legacy + " SECURE\n");

    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 4)) << serve.out() << serve.err();
    EXPECT_EQ(lines(serve.out()),
              (std::set<std::string>{
                  "Port " + open + ": listening",
                  "Port " + secure + ": listening",
                  "Port " + legacy + ": listening",
                  "Port " + busy.text() + ": failed: could not listen (port in use or not permitted)",
              }));

    RunResult plain = curlThrough(std::stoi(open), http.url());
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, kBody);
    RunResult authenticated = curlThrough(std::stoi(secure), http.url(), "alice:s3cret pass");
    EXPECT_EQ(authenticated.status, 0) << authenticated.err;
    EXPECT_EQ(authenticated.out, kBody);
    RunResult legacyPort = curlThrough(std::stoi(legacy), http.url(), "legacy:oldpass1");
    EXPECT_EQ(legacyPort.status, 0) << legacyPort.err;
    EXPECT_EQ(legacyPort.out, kBody);
    for (const char* wrong : {"alice:s3cret pasX", "alice:s3cret", "bob:s3cret pass"}) {
        RunResult refused = curlThrough(std::stoi(secure), http.url(), wrong);
        EXPECT_NE(refused.status, 0) << wrong;
        EXPECT_EQ(refused.out, "") << wrong;
    }
    RunResult anonymous = curlThrough(std::stoi(secure), http.url());
    EXPECT_NE(anonymous.status, 0);
    EXPECT_EQ(anonymous.out, "");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_NE(serve.out().find("Stopped\n"), std::string::npos);

    RunResult removed = run({"remove", open, secure, legacy});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(list(), busy.text() + " OPEN\n");
}

// Port texts that no window would write, but a file edited by hand can hold.
TEST_F(RunnerTest, ServeFailsWhenNoPortCanListen) {
    BusyPort busy;
    add({"add", busy.text()});
    storeRows("('ports', '', ''), ('70000', '', '')");

    RunResult result = run({"serve"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.out),
              (std::set<std::string>{
                  "Port " + busy.text() + ": failed: could not listen (port in use or not permitted)",
                  "Port ports: failed: not a port number (0 to 65535)",
                  "Port 70000: failed: not a port number (0 to 65535)",
              }));
    EXPECT_EQ(result.err, "No port could listen\n");
}

TEST_F(RunnerTest, SigintStopsServingToo) {
    add({"add", std::to_string(freeLoopbackPort())});
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.err();
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
};

class RefusedCommand : public RunnerTest, public ::testing::WithParamInterface<Refusal> {};

// Every refusal leaves the stored list as it was (1080 open, 1604 secure with legacy digests).
TEST_P(RefusedCommand, SaysWhyAndStoresNothing) {
    storeRows("('1080', '', ''), ('1604', '0123456789abcdef0123456789abcdef', "
              "'fedcba9876543210fedcba9876543210')");
    const std::string before = list();
    ASSERT_EQ(before, "1080 OPEN\n1604 SECURE\n");

    RunResult result = run(GetParam().args, GetParam().input);
    EXPECT_EQ(result.status, GetParam().status);
    if (GetParam().status == 2)
        EXPECT_EQ(result.err.rfind("orvanel5d: " + GetParam().err, 0), 0u) << result.err;
    else
        EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommand,
    ::testing::Values(
        Refusal{"Duplicate", {"add", "1080"}, "", 1, kDuplicate},
        Refusal{"DuplicateWithLeadingZero", {"add", "01604", "--user", "bob"}, "x\n", 1, kDuplicate},
        Refusal{"BlankUsername", {"add", "2000", "--user", " \t"}, "pw\n", 1, kBlank},
        Refusal{"BlankPassword", {"add", "2000", "--user", "bob"}, " \t \n", 1, kBlank},
        Refusal{"NoPasswordAtAll", {"add", "2000", "--user", "bob"}, "", 1, kBlank},
        Refusal{"PortTooLarge", {"add", "65536"}, "", 1, "Not a port number (0 to 65535): 65536\n"},
        Refusal{"NegativePort", {"add", "-1"}, "", 1, "Not a port number (0 to 65535): -1\n"},
        Refusal{"NotANumber", {"add", "http"}, "", 1, "Not a port number (0 to 65535): http\n"},
        Refusal{"LongPassword",
                {"add", "2000", "--user", "bob"},
                std::string(256, 'p') + "\n",
                1,
                "The password is longer than 255 bytes\n"},
        Refusal{"RemoveUnknown", {"remove", "1080", "9999"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"NoCommand", {}, "", 2, "No command given"},
        Refusal{"UnknownCommand", {"start"}, "", 2, "Unknown command: start"},
        Refusal{"AddWithoutPort", {"add"}, "", 2, "add takes exactly one port"},
        Refusal{"UserOutsideAdd", {"list", "--user", "bob"}, "", 2, "--user belongs to the add command"},
        Refusal{"UserWithoutName", {"add", "2000", "--user"}, "", 2, "Option --user needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, DatabaseFailurePrintsTheMessageLineByLine) {
    std::ofstream(db_).close(); // an empty file is used as it is, without a table
    RunResult result = run({"list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error executing SQL.\nError [1]: SQL logic error.\n\"SELECT * FROM cv_ports;\": no such "
              "table: cv_ports\n");
}

TEST_F(RunnerTest, AddStoresTheNewCredentialFormAndTheTypedPortAsItsNumber) {
    add({"add", "00080", "--user", " alice "}, "pw\n");
    EXPECT_EQ(list(), "80 SECURE\n");
    std::ifstream file(db_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is UTF-16: the PHC prefix appears with a zero byte after each character.
    const std::string prefix = "$pbkdf2-sha256$";
    std::string wide;
    for (char c : prefix)
        wide += std::string{c, '\0'};
    EXPECT_NE(bytes.find(wide), std::string::npos);
}

// Reads the terminal's side until `wanted` shows or the child closes it; bounded.
bool readTerminalUntil(int terminal, std::string& seen, const std::string& wanted) {
    const auto deadline = apptest::Clock::now() + apptest::kBound;
    while (wanted.empty() || seen.find(wanted) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - apptest::Clock::now());
        pollfd ready{terminal, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return false;
        char buffer[256];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            return wanted.empty(); // the child has closed its terminal
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

TEST_F(RunnerTest, PasswordTypedAtATerminalIsNotEchoed) {
    const std::vector<std::string> args = command({"add", "1604", "--user", "alice"});
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string seen;
    EXPECT_TRUE(readTerminalUntil(terminal, seen, "Password: ")) << seen;
    EXPECT_EQ(::write(terminal, "hunter22\n", 9), 9);
    EXPECT_TRUE(readTerminalUntil(terminal, seen, "")) << seen;
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find("hunter22"), std::string::npos) << seen;
    EXPECT_EQ(list(), "1604 SECURE\n");
}

TEST_F(RunnerTest, HelpNamesEveryCommand) {
    RunResult result = run({"--help"});
    EXPECT_EQ(result.status, 0);
    for (const char* word : {"list", "add PORT [--user NAME]", "remove PORT...", "serve", "--db FILE"})
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
}

TEST_F(RunnerTest, VersionAndHelpLeaveTheDatabaseAlone) {
    RunResult version = run({"list", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvanel5d (Orvanel5) " ORVANEL_VERSION "\n");
    EXPECT_EQ(runProcess({ORVANEL5D_PATH, "--help"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(db_));
}

} // namespace
