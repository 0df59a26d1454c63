#include "LoopbackHttpServer.h"
#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "ProcessSupport.h"
#include "tests/core/LogfmtReader.h"
#include "tests/support/BreakListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <thread>

using apptest::ChildProcess;
using apptest::runProcess;
using apptest::RunResult;
using loopback::reservedPort;

namespace {

const std::string kDuplicate = "This port is already in the list, please chose another one !\n";
const std::string kBlank =
    "If authentification enabled, please chose a username and password (not blank) !\n";
const std::string kBody = "served through orvanel5d\n";

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.empty()); }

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
    std::string fileBytes() const {
        std::ifstream file(db_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    // The number of rows a query gives, through a connection of the test's own.
    int countRows(const std::string& sql) const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        int rows = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            for (rows = 0; sqlite3_step(statement) == SQLITE_ROW;)
                ++rows;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    apptest::TemporaryFolder folder_{"orvanel-app"};
    const std::filesystem::path& dir_ = folder_.path();
    const std::string db_ = (dir_ / "cvor.db").string();
};

// `from` is the local address curl connects from (127.0.0.0/8 is all local).
RunResult curlThrough(int proxyPort, const std::string& url, const std::string& credentials = {},
                      const std::string& from = {}) {
    std::vector<std::string> args = {
        "curl", "-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:" + std::to_string(proxyPort)};
    if (!credentials.empty())
        args.insert(args.end(), {"-U", credentials});
    if (!from.empty())
        args.insert(args.end(), {"--interface", from});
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

// With --log, standard output adds one logfmt line per session and per listener event; nothing of the
// credentials shows.
TEST_F(RunnerTest, ServeWithLogWritesALinePerSession) {
    const std::string open = std::to_string(reservedPort());
    const std::string secure = std::to_string(reservedPort());
    add({"add", open});
    add({"add", secure, "--user", "alice"}, "s3cret pass\n");
    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 2)) << serve.out() << serve.err();
    EXPECT_EQ(curlThrough(std::stoi(open), http.url()).out, kBody);
    EXPECT_NE(curlThrough(std::stoi(secure), http.url(), "alice:wrong pass").status, 0);
    // Two listening lines and two sessions, each written once both of its sockets are closed.
    ASSERT_TRUE(serve.awaitLines("time=", 4)) << serve.out() << serve.err();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    std::multiset<std::string> events;
    std::map<std::string, std::map<std::string, std::string>> sessions; // by outcome
    std::istringstream lines(serve.out());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("alice"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong pass"), std::string::npos) << line;
        if (line.rfind("time=", 0) != 0)
            continue;
        const auto fields = readLogfmt(line);
        ASSERT_TRUE(fields) << line;
        events.insert(fields->at("event") + " " + fields->at("port"));
        if (fields->at("event") == "session")
            sessions[fields->at("outcome")] = *fields;
    }
    EXPECT_EQ(events, (std::multiset<std::string>{"listening " + open, "listening " + secure,
                                                  "session " + open, "session " + secure,
                                                  "listen_stopped " + open, "listen_stopped " + secure}));
    ASSERT_TRUE(sessions.contains("served"));
    EXPECT_EQ(sessions["served"].at("destination"), "127.0.0.1:" + std::to_string(http.port()));
    EXPECT_NE(sessions["served"].at("to_client"), "0");
    ASSERT_TRUE(sessions.contains("refused_password"));
    EXPECT_EQ(sessions["refused_password"].at("destination"), "-");
    // The lines serve always prints are still there.
    EXPECT_NE(serve.out().find("Port " + open + ": listening\n"), std::string::npos);
}

// A relayed session that carries nothing either way for its port's idle timeout is closed; the log and the
// figures name the timeout as what ended it.
TEST_F(RunnerTest, ASilentSessionEndsAtThePortsIdleTimeout) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    add({"set", port, "idle-timeout=1s"});
    loopback::TcpServer echo(loopback::echoSession);
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.out() << serve.err();
    platform::Socket client = loopback::connectTo(static_cast<std::uint16_t>(std::stoi(port)));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopback::connectThrough(client, echo.port()));
    ASSERT_TRUE(client.sendAll(loopback::bytes("still there")));
    ASSERT_EQ(loopback::receiveUpTo(client, 11), loopback::bytes("still there"));
    EXPECT_TRUE(loopback::closesWithoutData(client, std::chrono::seconds(6)));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(1));
    // The listener's line, then the session's.
    ASSERT_TRUE(serve.awaitLines("time=", 2)) << serve.out();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_NE(serve.out().find(" outcome=ended_idle destination=127.0.0.1:" + std::to_string(echo.port())),
              std::string::npos)
        << serve.out();
    EXPECT_NE(serve.out().find(", ended by idle timeout 1, "), std::string::npos) << serve.out();
}

// Named users beside the port's own credential, changed while serve runs: SIGHUP brings the change to the
// next clients. Names are shown and logged; passwords are stored only as Argon2id hashes.
TEST_F(RunnerTest, UsersAreAddedChangedAndTakenUpBySighupWhileServing) {
    const std::string port = std::to_string(reservedPort());
    const std::string longName(255, 'n');
    add({"add", port, "--user", "dave"}, "dave pass\n");
    add({"user", port, "add", "alice"}, "alice pass\n");
    add({"user", port, "add", "bob smith"}, "bob pass\n");
    add({"user", port, "add", longName}, "long pass\n");
    add({"user", port, "add", "carol"}, "carol pass\n");
    add({"user", port, "disable", "carol"});
    EXPECT_EQ(run({"user", port}).out,
              "enabled  alice\nenabled  bob smith\nenabled  " + longName + "\ndisabled carol\n");
    EXPECT_EQ(list(), port + " SECURE 4 users (1 disabled)\n");
    // The port's own username cannot be taken by a user: the two could no longer be told apart.
    RunResult taken = run({"user", port, "add", "dave"}, "other\n");
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "orvanel5d: \"dave\" is the username of the port's own credential\n");

    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.out() << serve.err();
    const auto fetches = [&](const std::string& credentials) {
        const RunResult result = curlThrough(std::stoi(port), http.url(), credentials);
        return result.status == 0 && result.out == kBody;
    };
    EXPECT_TRUE(fetches("alice:alice pass"));
    EXPECT_TRUE(fetches("bob smith:bob pass"));
    EXPECT_TRUE(fetches(longName + ":long pass"));
    EXPECT_TRUE(fetches("dave:dave pass"));
    EXPECT_FALSE(fetches("alice:bob pass"));
    EXPECT_FALSE(fetches("carol:carol pass"));

    add({"user", port, "passwd", "alice"}, "new alice pass\n");
    add({"user", port, "remove", "bob smith"});
    add({"user", port, "enable", "carol"});
    serve.signal(SIGHUP);
    ASSERT_TRUE(serve.awaitLines("List applied:", 1)) << serve.out() << serve.err();
    EXPECT_FALSE(fetches("alice:alice pass"));
    EXPECT_TRUE(fetches("alice:new alice pass"));
    EXPECT_FALSE(fetches("bob smith:bob pass"));
    EXPECT_TRUE(fetches("carol:carol pass"));
    EXPECT_TRUE(fetches("dave:dave pass"));
    // 6 sessions before the change, 4 after, the listening line and the list applied. The log gives one
    // address 3 lines a minute for wrong passwords: bob's refusal, the fourth, is summed up at exit.
    ASSERT_TRUE(serve.awaitLines("time=", 12)) << serve.out() << serve.err();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    std::multiset<std::string> served; // the user of each served session, "-" for none
    std::size_t refusalsSummedUp = 0;
    std::istringstream lines(serve.out());
    for (std::string line; std::getline(lines, line);) {
        for (const char* secret :
             {"dave pass", "alice pass", "bob pass", "long pass", "carol pass", "$argon2id"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        const auto fields = readLogfmt(line);
        if (fields && fields->at("event") == "session_more" && fields->at("outcome") == "refused_password")
            refusalsSummedUp += std::stoul(fields->at("count"));
        if (!fields || fields->at("event") != "session")
            continue;
        if (fields->at("outcome") == "served")
            served.insert(fields->contains("user") ? fields->at("user") : "-");
        else
            EXPECT_FALSE(fields->contains("user")) << line;
    }
    EXPECT_EQ(served,
              (std::multiset<std::string>{"alice", "bob smith", longName, "-", "alice", "carol", "-"}));
    EXPECT_EQ(refusalsSummedUp, 1u) << serve.out();

    // Every stored password is an Argon2id hash; no password is anywhere in the file's bytes.
    EXPECT_EQ(countRows("SELECT * FROM cv_port_users WHERE password LIKE '$argon2id$v=19$m=%'"), 3);
    EXPECT_EQ(countRows("SELECT * FROM cv_ports WHERE username LIKE '$argon2id$%' AND password LIKE "
                        "'$argon2id$%'"),
              1);
    const std::string bytes = fileBytes();
    for (const char* password : {"dave pass", "alice pass", "bob pass", "long pass", "carol pass"})
        EXPECT_EQ(bytes.find(password), std::string::npos) << password;
}

// Locking people out never opens a port: with every user disabled the port stays SECURE and refuses clients
// that offer no authentication (05 FF), and its last user goes only when an open port is asked for.
TEST_F(RunnerTest, TheLastUserDisabledOrRemovedLeavesThePortRefusingClientsWithoutAPassword) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    add({"user", port, "add", "alice"}, "alice pass\n");
    add({"user", port, "add", "bob"}, "bob pass\n");
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.out() << serve.err();
    std::size_t applied = 0;
    const auto reload = [&] {
        serve.signal(SIGHUP);
        ASSERT_TRUE(serve.awaitLines("List applied:", ++applied)) << serve.out() << serve.err();
    };
    // The method reply to a client without a password: it offers "no authentication" and GSSAPI, which no
    // port takes, so a protected port answers "no acceptable method".
    const auto replyWithoutPassword = [&] {
        platform::Socket client = loopback::connectTo(static_cast<std::uint16_t>(std::stoi(port)));
        EXPECT_TRUE(client.valid() && client.sendAll(loopback::bytes({5, 2, 0, 1})));
        return loopback::receiveUpTo(client, 2);
    };
    const loopback::Bytes refused = loopback::bytes({5, 0xFF});
    EXPECT_EQ(replyWithoutPassword(), refused);

    add({"user", port, "disable", "alice"});
    RunResult lastDisabled = run({"user", port, "disable", "bob"});
    EXPECT_EQ(lastDisabled.status, 0) << lastDisabled.err;
    EXPECT_EQ(lastDisabled.out,
              "User bob disabled on port " + port + "\nNo user of port " + port +
                  " is enabled and it has no credential of its own: nobody can use it until "
                  "a user is enabled or added\n");
    EXPECT_EQ(list(), port + " SECURE 2 users (2 disabled)\n");
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(replyWithoutPassword(), refused);
    apptest::LoopbackHttpServer http(kBody);
    EXPECT_NE(curlThrough(std::stoi(port), http.url(), "bob:bob pass").status, 0);

    // Removing a user while another remains changes nothing of that; the last one is refused unless asked.
    add({"user", port, "remove", "alice"});
    RunResult last = run({"user", port, "remove", "bob"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err,
              "orvanel5d: Removing \"bob\" would open port " + port +
                  " to everyone: it is the port's last user and the port has no credential of its "
                  "own; disable the user to keep everyone out, or add --open-port to remove the user "
                  "and open the port\n");
    EXPECT_EQ(list(), port + " SECURE 1 user (1 disabled)\n");
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(replyWithoutPassword(), refused);

    RunResult opened = run({"user", port, "remove", "bob", "--open-port"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out,
              "User bob removed from port " + port + "\nPort " + port + " is OPEN now: anyone may use it\n");
    EXPECT_EQ(list(), port + " OPEN\n");
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(replyWithoutPassword(), loopback::bytes({5, 0}));
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// The port's own credential is a way in of its own: its users all go without asking.
TEST_F(RunnerTest, APortWithItsOwnCredentialLosesItsLastUserWithoutAsking) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port, "--user", "dave"}, "dave pass\n");
    add({"user", port, "add", "alice"}, "alice pass\n");
    RunResult removed = run({"user", port, "remove", "alice"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "User alice removed from port " + port + "\n");
    EXPECT_EQ(list(), port + " SECURE\n");
}

// A port whose own credential an older version stored (an MD5 digest) is named by list, beside the list
// scripts read, and its credential is stored again as Argon2id by the command the note gives.
TEST_F(RunnerTest, AnOlderCredentialIsNamedByListAndStoredAgainAsArgon2id) {
    const std::string legacy = std::to_string(reservedPort());
    storeRows("('" + legacy + "', 'e82b40e16b989cf95d6a31dbf13319f3', '90216a3ded9daf24c562063199ebdeef')");
    RunResult listed = run({"list"});
    EXPECT_EQ(listed.out, legacy + " SECURE\n");
    EXPECT_EQ(listed.err, "Port " + legacy +
                              ": Own credential kept as an MD5 digest, a weaker form than Argon2id: store it "
                              "again with orvanel5d user " +
                              legacy + " credential NAME\n");

    RunResult stored = run({"user", legacy, "credential", "legacy"}, "oldpass1\n");
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "Own credential of port " + legacy + " stored as Argon2id\n");
    listed = run({"list"});
    EXPECT_EQ(listed.out, legacy + " SECURE\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(countRows("SELECT * FROM cv_ports WHERE username LIKE '$argon2id$%' AND password LIKE "
                        "'$argon2id$%'"),
              1);

    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.out() << serve.err();
    EXPECT_EQ(curlThrough(std::stoi(legacy), http.url(), "legacy:oldpass1").out, kBody);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// A name edited into the file by hand reaches the terminal escaped, as everything the runner prints.
TEST_F(RunnerTest, StoredNamesAreListedEscaped) {
    add({"add", "1080"});
    add({"user", "1080", "add", "alice"}, "pw\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(
                  db, "UPDATE cv_port_users SET username = 'al' || char(27) || '[2J' || char(8238) || 'ice'",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(run({"user", "1080"}).out, "enabled  al\\x1b[2J\\xe2\\x80\\xaeice\n");
}

TEST_F(RunnerTest, AddListServeThroughCurlStopAndRemove) {
    const std::string open = std::to_string(reservedPort());
    const std::string secure = std::to_string(reservedPort());
    BusyPort busy;
    add({"add", open});
    add({"add", secure, "--user", "alice"}, "s3cret pass\n");
    add({"add", busy.text()});
    // Written by an older version: legacy digests of "legacy" and "oldpass1".
    const std::string legacy = std::to_string(reservedPort());
    storeRows("('" + legacy + "', 'e82b40e16b989cf95d6a31dbf13319f3', '90216a3ded9daf24c562063199ebdeef')");
    EXPECT_EQ(list(),
              open + " OPEN\n" + secure + " SECURE\n" + busy.text() + " OPEN\n" + legacy + " SECURE\n");

    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 4)) << serve.out() << serve.err();
    EXPECT_EQ(serve.out(), "Port " + open + ": listening\nPort " + secure + ": listening\nPort " +
                               busy.text() + " is already in use by another program\nPort " + legacy +
                               ": listening\n");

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

// Port texts that no window would write, but a file edited by hand can hold, and the "0" of an emptied spin
// edit. Each says why, in the order of the list, although the texts are refused before the listener of the
// first port has reported.
TEST_F(RunnerTest, ServeFailsWhenNoPortCanListen) {
    BusyPort busy;
    add({"add", busy.text()});
    storeRows("('ports', '', ''), ('70000', '', ''), ('0', '', '')");

    RunResult result = run({"serve"});
    EXPECT_EQ(result.status, 1);
    const std::string reasons = "Port " + busy.text() +
                                " is already in use by another program\n"
                                "\"ports\" is not a port number (1 to 65535)\n"
                                "Port 70000 cannot be used: choose a port from 1 to 65535\n"
                                "Port 0 cannot be used: choose a port from 1 to 65535\n";
    EXPECT_EQ(result.out, reasons);
    // Each failure is an event for the journal too.
    std::string events;
    std::istringstream lines(reasons);
    for (std::string line; std::getline(lines, line);)
        events += "orvanel5d: " + line + "\n";
    EXPECT_EQ(result.err, events + "orvanel5d: No port could listen\n");
}

// Rows as another program or a hand edit may have stored them: a number with a leading zero or blanks is
// served as its port, a number out of range is refused as port 0 is, never cast into the range.
TEST_F(RunnerTest, OddStoredRowsAreServedOrRefusedByTheirNumber) {
    const std::string zeroLed = "0" + std::to_string(reservedPort());
    const std::string blankLed = " " + std::to_string(reservedPort());
    storeRows("('" + zeroLed + "', '', ''), ('120925', '', ''), ('" + blankLed + "', '', '')");
    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 3)) << serve.out() << serve.err();
    EXPECT_EQ(serve.out(), "Port " + zeroLed +
                               ": listening\n"
                               "Port 120925 cannot be used: choose a port from 1 to 65535\n"
                               "Port" +
                               blankLed + ": listening\n");
    for (const std::string& text : {zeroLed, blankLed}) {
        RunResult served = curlThrough(std::stoi(text), http.url());
        EXPECT_EQ(served.out, kBody) << text << ": " << served.err;
    }
    // 120925 would be 55389 if it were cast into 16 bits.
    EXPECT_EQ(serve.out().find("55389"), std::string::npos);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// A listener whose accept fails on its own, not by a stop, is no longer served: the runner says why, on its
// output and as an event, and the other port goes on serving.
TEST_F(RunnerTest, ListenerThatStopsAcceptingOnItsOwnIsReported) {
    const std::uint16_t broken = reservedPort();
    const std::uint16_t kept = reservedPort();
    add({"add", std::to_string(broken)});
    add({"add", std::to_string(kept)});
    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 2)) << serve.out() << serve.err();

    ASSERT_TRUE(breakListeningSocket(serve.pid(), broken));
    const std::string reason =
        "Port " + std::to_string(broken) + " stopped accepting clients: Invalid argument";
    ASSERT_TRUE(serve.awaitLines(reason, 1)) << serve.out() << serve.err();
    EXPECT_EQ(curlThrough(kept, http.url()).out, kBody);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_NE(serve.err().find("orvanel5d: " + reason + "\n"), std::string::npos) << serve.err();
}

TEST_F(RunnerTest, ServeReportsInListOrderAndServesTheGoodPorts) {
    const std::string first = std::to_string(reservedPort());
    const std::string last = std::to_string(reservedPort());
    storeRows("('" + first + "', '', ''), ('0', '', ''), ('http', '', ''), ('" + last + "', '', '')");
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port " + last, 1)) << serve.out() << serve.err();
    EXPECT_EQ(serve.out(), "Port " + first +
                               ": listening\n"
                               "Port 0 cannot be used: choose a port from 1 to 65535\n"
                               "\"http\" is not a port number (1 to 65535)\n"
                               "Port " +
                               last + ": listening\n");
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// --metrics serves the figures over HTTP where it says it listens; a text that is no address ends serve as a
// configuration error, before any port listens.
TEST_F(RunnerTest, ServeWithMetricsAnswersAScrapeWithThePortsFigures) {
    const std::string open = std::to_string(reservedPort());
    add({"add", open});
    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve", "--metrics", "127.0.0.1:0"}));
    ASSERT_TRUE(serve.awaitLines("Metrics: http://127.0.0.1:", 1)) << serve.out() << serve.err();
    EXPECT_EQ(curlThrough(std::stoi(open), http.url()).out, kBody);
    std::smatch url;
    const std::string printed = serve.out();
    ASSERT_TRUE(std::regex_search(printed, url, std::regex("Metrics: (http://\\S+)")));
    // The session counts as it ends, once the relay has seen both sides close: scrapes are repeated until
    // then.
    const std::string served = "orvanel5_sessions_total{port=\"" + open + "\",outcome=\"served\"} 1\n";
    const std::string ended = "orvanel5_session_duration_seconds_count{port=\"" + open + "\"} 1\n";
    std::string scraped;
    for (const auto until = apptest::Clock::now() + apptest::kBound;
         apptest::Clock::now() < until && scraped.find(ended) == std::string::npos;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        scraped = runProcess({"curl", "-sS", "--max-time", "20", url[1].str()}).out;
    EXPECT_NE(scraped.find(served), std::string::npos) << scraped;
    EXPECT_NE(scraped.find(ended), std::string::npos) << scraped;
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    const RunResult refused = run({"serve", "--metrics", "localhost:9180"});
    EXPECT_EQ(refused.status, 78);
    EXPECT_EQ(refused.err,
              "orvanel5d: Metrics address: \"localhost:9180\" is neither PORT nor ADDRESS:PORT with a "
              "numeric address\n");
    EXPECT_EQ(run({"list", "--metrics", "9180"}).status, 2);
}

TEST_F(RunnerTest, SigintStopsServingToo) {
    add({"add", std::to_string(reservedPort())});
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.err();
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

TEST_F(RunnerTest, Sigusr1PrintsEachPortsFiguresAndTheEndPrintsThemOnceMore) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port " + port + ": listening", 1)) << serve.err();

    const std::string figuresLine = "Port " + port + ": clients now ";
    serve.signal(SIGUSR1);
    ASSERT_TRUE(serve.awaitLines(figuresLine, 1)) << serve.out() << serve.err();
    EXPECT_NE(serve.out().find(figuresLine +
                               "0, sessions 0, refused 0 (at accept 0, method 0, password 0, command 0, "
                               "connect 0, rule 0), "
                               "unfinished 0, bytes to clients 0, from clients 0\n"),
              std::string::npos)
        << serve.out();

    RunResult served = curlThrough(std::stoi(port), http.url());
    EXPECT_EQ(served.out, kBody) << served.err;
    serve.signal(SIGUSR1);
    ASSERT_TRUE(serve.awaitLines(figuresLine, 2)) << serve.out() << serve.err();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    // The lines after the second signal: its figures, the ones at the end, then "Stopped".
    std::vector<std::string> figures;
    std::istringstream out(serve.out());
    for (std::string line; std::getline(out, line);) {
        if (line.rfind(figuresLine, 0) == 0)
            figures.push_back(line);
    }
    ASSERT_EQ(figures.size(), 3u) << serve.out();
    const std::regex shape(
        "Port [0-9]+: clients now [01], sessions 1, refused 0 \\(at accept 0, method 0, "
        "password 0, command 0, connect 0, rule 0\\), unfinished 0, bytes to clients ([0-9]+), from clients "
        "([0-9]+)");
    for (std::size_t i = 1; i < figures.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(figures[i], match, shape)) << figures[i];
        EXPECT_GT(std::stoull(match[1]), kBody.size()) << figures[i];
        EXPECT_GT(std::stoull(match[2]), 0u) << figures[i];
    }
    EXPECT_EQ(serve.out().substr(serve.out().size() - 8), "Stopped\n");
}

// The session log's thread and the signal loop both write standard output: asked for figures again and again
// while log lines flow, every line still comes out whole.
TEST_F(RunnerTest, FiguresAskedForWhileTheLogFlowsNeverCutALine) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port " + port + ": listening", 1)) << serve.err();

    // Clients that connect and leave at once: one session line each.
    std::jthread clients([port = std::stoi(port)](std::stop_token stop) {
        for (int i = 0; i < 20000 && !stop.stop_requested(); ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);
        }
    });
    // The log flows before the first ask: on a busy machine the asks could otherwise all be answered before
    // the client thread's first session ends. Before a session line, only the port's own event line comes.
    for (std::size_t lines = 1; lines <= 4 && serve.out().find(" event=session ") == std::string::npos;
         ++lines)
        ASSERT_TRUE(serve.awaitLines("time=", lines)) << serve.err();
    const std::string figuresLine = "Port " + port + ": clients now ";
    constexpr std::size_t kAsks = 30;
    for (std::size_t asked = 1; asked <= kAsks; ++asked) {
        serve.signal(SIGUSR1);
        if (!serve.awaitLines(figuresLine, asked)) {
            ADD_FAILURE() << "no figures for signal " << asked << "\n" << serve.err();
            break;
        }
    }
    clients.request_stop();
    clients.join();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    const std::regex figures(
        "Port " + port +
        ": clients now [0-9]+, sessions [0-9]+, refused [0-9]+ \\(at accept [0-9]+, method "
        "[0-9]+, password [0-9]+, command [0-9]+, connect [0-9]+, rule [0-9]+\\), unfinished [0-9]+, bytes "
        "to "
        "clients "
        "[0-9]+, from clients [0-9]+");
    std::size_t figureLines = 0, sessionLines = 0;
    std::istringstream out(serve.out());
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("time=", 0) == 0) {
            const auto fields = readLogfmt(line);
            ASSERT_TRUE(fields && fields->contains("event")) << line;
            sessionLines += fields->at("event") == "session" ? 1 : 0;
        } else if (std::regex_match(line, figures)) {
            ++figureLines;
        } else {
            EXPECT_TRUE(line == "Port " + port + ": listening" || line == "Stopped") << line;
        }
    }
    EXPECT_EQ(figureLines, kAsks + 1);
    EXPECT_GT(sessionLines, 0u);
    EXPECT_EQ(serve.out().substr(serve.out().size() - 8), "Stopped\n");
}

// From `source` (anywhere in 127.0.0.0/8): a byte no SOCKS5 client starts with, then the port's close. An
// unfinished session, whose socket the port closes first, so none lingers on the client's side.
bool unfinishedSessionFrom(std::uint32_t source, int port) {
    platform::Socket client = loopback::connectFrom(source, static_cast<std::uint16_t>(port));
    const std::uint8_t socks4 = 4;
    return client.valid() && client.sendAll(std::span(&socks4, 1)) && loopback::closesWithoutData(client);
}

// Asks for the figures until the port has counted `unfinished` sessions with no client left; false when the
// bound passed first.
bool awaitUnfinished(ChildProcess& serve, const std::string& port, std::size_t unfinished) {
    const std::string figuresLine = "Port " + port + ": clients now ";
    const std::string wanted = figuresLine + "0,";
    const std::string count = "unfinished " + std::to_string(unfinished) + ",";
    const auto deadline = apptest::Clock::now() + apptest::kBound;
    for (std::size_t asked = 1; apptest::Clock::now() < deadline; ++asked) {
        serve.signal(SIGUSR1);
        if (!serve.awaitLines(figuresLine, asked))
            return false;
        const std::string& out = serve.out();
        const std::size_t last = out.rfind(figuresLine);
        const std::string line = out.substr(last, out.find('\n', last) - last);
        if (line.rfind(wanted, 0) == 0 && line.find(count) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One address opening connections and dropping them gives a few lines, and the rest is summed up in one line
// written when serve ends, before its last figures.
TEST_F(RunnerTest, ServeWithLogBoundsAFloodFromOneAddressAndSumsItUpAtTheEnd) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port " + port + ": listening", 1)) << serve.err();
    constexpr std::size_t kFlood = 300;
    const std::uint32_t flooder = INADDR_LOOPBACK + 1; // 127.0.0.2
    for (std::size_t i = 0; i < kFlood; ++i)
        ASSERT_TRUE(unfinishedSessionFrom(flooder, std::stoi(port))) << i;
    ASSERT_TRUE(unfinishedSessionFrom(INADDR_LOOPBACK + 2, std::stoi(port)));
    ASSERT_TRUE(awaitUnfinished(serve, port, kFlood + 1)) << serve.out() << serve.err();
    serve.signal(SIGTERM);
    ASSERT_EQ(serve.finish(), 0) << serve.err();

    std::map<std::string, std::size_t> linesByClient;
    std::vector<std::map<std::string, std::string>> summaries;
    std::size_t logLines = 0;
    std::istringstream out(serve.out());
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("time=", 0) != 0)
            continue;
        ++logLines;
        const auto fields = readLogfmt(line);
        ASSERT_TRUE(fields) << line;
        if (fields->at("event") == "session") {
            EXPECT_EQ(fields->at("outcome"), "unfinished") << line;
            ++linesByClient[fields->at("client").substr(0, fields->at("client").find(':'))];
        } else if (fields->at("event") == "session_more") {
            summaries.push_back(*fields);
        }
    }
    EXPECT_EQ(linesByClient, (std::map<std::string, std::size_t>{{"127.0.0.2", 3}, {"127.0.0.3", 1}}));
    ASSERT_EQ(summaries.size(), 1u) << serve.out();
    EXPECT_EQ(summaries[0].at("client"), "127.0.0.2");
    EXPECT_EQ(summaries[0].at("outcome"), "unfinished");
    EXPECT_EQ(summaries[0].at("count"), std::to_string(kFlood - 3));
    EXPECT_EQ(summaries[0].at("msg"),
              "... and " + std::to_string(kFlood - 3) + " more unfinished from 127.0.0.2");
    // Listening, the sessions, the summary, listen_stopped.
    EXPECT_EQ(logLines, 1 + 4 + 1 + 1) << serve.out();
    EXPECT_LT(serve.out().find("event=session_more"), serve.out().rfind("Port " + port + ": clients now "));
    EXPECT_EQ(serve.err(), "");
}

// Standard output on a pipe nobody reads any more, full of log lines: SIGTERM still ends serve at once, and
// standard error says how many lines were dropped.
TEST_F(RunnerTest, ServeEndsOnSigtermWhenNobodyReadsItsOutput) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port " + port + ": listening", 1)) << serve.err();
    // From here on the test reads nothing. One line per address: far more than the pipe holds.
    const int capacity = ::fcntl(serve.outputPipe(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::size_t clients = static_cast<std::size_t>(capacity) / 50;
    for (std::uint32_t i = 0; i < clients; ++i)
        ASSERT_TRUE(unfinishedSessionFrom((127u << 24) + (1u << 16) + i + 1, std::stoi(port))) << i;
    ASSERT_TRUE(loopback::waitUntil(
        [&] {
            int unread = 0;
            return ::ioctl(serve.outputPipe(), FIONREAD, &unread) == 0 && unread >= capacity / 2;
        },
        std::chrono::seconds(30)));

    serve.signal(SIGTERM);
    // The output waits at most a second at the end; the rest of the bound is the sanitizers' and the
    // machine's share.
    EXPECT_TRUE(serve.endsWithin(5000)) << "still running 5 s after SIGTERM";
    ASSERT_EQ(serve.finish(), 0) << serve.err();
    const std::regex dropped("orvanel5d: [1-9][0-9]* lines of output dropped at exit: not written within "
                             "1000 ms\n");
    EXPECT_TRUE(std::regex_search(serve.err(), dropped)) << serve.err();
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
};

class RefusedCommand : public RunnerTest, public ::testing::WithParamInterface<Refusal> {};

// Every refusal leaves the stored list as it was (1080 open, 1604 secure with legacy digests), and the file
// byte for byte.
TEST_P(RefusedCommand, SaysWhyAndStoresNothing) {
    storeRows("('1080', '', ''), ('1604', '0123456789abcdef0123456789abcdef', "
              "'fedcba9876543210fedcba9876543210')");
    const std::string before = list();
    ASSERT_EQ(before, "1080 OPEN\n1604 SECURE\n");
    const std::string fileBefore = fileBytes();

    RunResult result = run(GetParam().args, GetParam().input);
    EXPECT_EQ(result.status, GetParam().status);
    // A usage error adds where to find help.
    if (GetParam().status == 2)
        EXPECT_EQ(result.err.rfind("orvanel5d: " + GetParam().err, 0), 0u) << result.err;
    else
        EXPECT_EQ(result.err, "orvanel5d: " + GetParam().err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list(), before);
    EXPECT_EQ(fileBytes(), fileBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommand,
    ::testing::Values(
        Refusal{"Duplicate", {"add", "1080"}, "", 1, kDuplicate},
        Refusal{"DuplicateWithLeadingZero", {"add", "01604", "--user", "bob"}, "x\n", 1, kDuplicate},
        Refusal{"BlankUsername", {"add", "2000", "--user", " \t"}, "pw\n", 1, kBlank},
        Refusal{"BlankPassword", {"add", "2000", "--user", "bob"}, " \t \n", 1, kBlank},
        Refusal{"NoPasswordAtAll", {"add", "2000", "--user", "bob"}, "", 1, kBlank},
        Refusal{"PortTooLarge", {"add", "65536"}, "", 1, "\"65536\" is not a port number (1 to 65535)\n"},
        Refusal{"NegativePort", {"add", "-1"}, "", 1, "\"-1\" is not a port number (1 to 65535)\n"},
        Refusal{"NotANumber", {"add", "http"}, "", 1, "\"http\" is not a port number (1 to 65535)\n"},
        Refusal{"PortZero", {"add", "0"}, "", 1, "Port 0 cannot be used: choose a port from 1 to 65535\n"},
        Refusal{"PortZeroWithUser",
                {"add", "00", "--user", "bob"},
                "pw\n",
                1,
                "Port 0 cannot be used: choose a port from 1 to 65535\n"},
        Refusal{"LongPassword",
                {"add", "2000", "--user", "bob"},
                std::string(256, 'p') + "\n",
                1,
                "The password is longer than 255 bytes\n"},
        Refusal{"RemoveUnknown", {"remove", "1080", "9999"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"RemoveUnknownWithLeadingZero", {"remove", "09999"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"RemoveNotANumber",
                {"remove", "1080", "abc"},
                "",
                1,
                "\"abc\" is not a port number (1 to 65535)\n"},
        Refusal{"AllowHostBitsAfterAGoodEntry",
                {"allow", "1080", "127.0.0.1", "192.168.1.7/24"},
                "",
                1,
                "192.168.1.7/24 has host bits set; did you mean 192.168.1.0/24?\n"},
        Refusal{"AllowPrefixOver32",
                {"allow", "1080", "10.0.0.0/33"},
                "",
                1,
                "\"10.0.0.0/33\" has a prefix over 32: expected /0 to /32 after the address\n"},
        Refusal{
            "AllowMalformed",
            {"allow", "1604", "127.0.0"},
            "",
            1,
            "\"127.0.0\" is not an IPv4 address: expected an IPv4 address such as 192.168.1.10 or a network "
            "such as 192.168.1.0/24\n"},
        Refusal{"AllowUnknownPort", {"allow", "9999", "127.0.0.1"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"DisallowUnlisted",
                {"disallow", "1080", "127.0.0.1/32"},
                "",
                1,
                "Port 1080 does not list 127.0.0.1\n"},
        Refusal{"SetNoPlace",
                {"set", "1080", "listen=nowhere"},
                "",
                1,
                "\"nowhere\" is not a place to listen on: expected all, local, dual or an address of this "
                "machine such as 192.168.1.10\n"},
        Refusal{"SetAnAddressOfNoInterface",
                {"set", "1080", "listen=192.0.2.1"},
                "",
                1,
                "192.0.2.1 is not an address of this machine\n"},
        Refusal{"SetAGoodValueThenABadOne",
                {"set", "01604", "ipv6=on", "listen=local", "ipv6=yes"},
                "",
                1,
                "\"yes\" is neither on nor off\n"},
        Refusal{"SetNoSuchSetting",
                {"set", "1080", "colour=on"},
                "",
                1,
                "\"colour\" is not a port setting (listen, ipv6, udp, udp-address, proxy-protocol, "
                "proxy-from, handshake-timeout or idle-timeout)\n"},
        Refusal{
            "SetUdpNeitherOnNorOff", {"set", "1080", "udp=yes"}, "", 1, "\"yes\" is neither on nor off\n"},
        Refusal{"SetWithoutValue",
                {"set", "1080", "listen"},
                "",
                1,
                "\"listen\" is not NAME=VALUE (such as listen=local)\n"},
        Refusal{"SetUnknownPort", {"set", "9999", "ipv6=on"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"SetNothing", {"set", "1080"}, "", 2, "set takes a port and at least one NAME=VALUE"},
        Refusal{
            "AllowWithoutNetwork", {"allow", "1080"}, "", 2, "allow takes a port and at least one network"},
        Refusal{"NoCommand", {}, "", 2, "No command given"},
        Refusal{"UnknownCommand", {"start"}, "", 2, "Unknown command: start"},
        Refusal{"AddWithoutPort", {"add"}, "", 2, "add takes exactly one port"},
        Refusal{"UserOutsideAdd", {"list", "--user", "bob"}, "", 2, "--user belongs to the add command"},
        Refusal{"UserWithoutName", {"add", "2000", "--user"}, "", 2, "Option --user needs a value"},
        Refusal{"LogFileOutsideServe", {"list", "--log-file", "x.log"}, "", 2,
                "--log-file belongs to the serve command"},
        Refusal{"SyslogFacilityWithoutSyslog", {"serve", "--syslog-facility", "local0"}, "", 2,
                "--syslog-facility belongs to --syslog"},
        Refusal{"SyslogFacilityUnknown", {"serve", "--syslog", "--syslog-facility", "kern"}, "", 2,
                "--syslog-facility takes daemon, user or local0 to local7, not \"kern\""},
        // Before any port listens: a restart would not find the folder either.
        Refusal{"LogFileInAMissingFolder", {"serve", "--log-file", "/nonexistent-orvanel5/serve.log"}, "", 78,
                "Log file /nonexistent-orvanel5/serve.log: No such file or directory\n"},
        Refusal{"DestHostBits",
                {"dest", "1080", "deny", "10.0.0.1/8"},
                "",
                1,
                "10.0.0.1/8 has host bits set; did you mean 10.0.0.0/8?\n"},
        Refusal{"DestNoSuchName",
                {"dest", "1080", "allow", "exa$mple.org"},
                "",
                1,
                "\"exa$mple.org\" is not a host name: '$' is not allowed; names hold letters, digits, hyphens, "
                "underscores and dots; expected a name such as example.org or a suffix such as .example.org\n"},
        Refusal{"DestUnknownPort", {"dest", "9999", "deny", "*"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"DestRemoveWithoutRules",
                {"dest", "1080", "remove", "1"},
                "",
                1,
                "Port 1080 has no destination rule 1 (it has none)\n"},
        Refusal{"DestRemoveNotANumber",
                {"dest", "1080", "remove", "first"},
                "",
                1,
                "\"first\" is not a rule number: expected the number `dest PORT` shows, from 1\n"},
        Refusal{"DestUnknownAction",
                {"dest", "1080", "block", "10.0.0.0/8"},
                "",
                2,
                "dest takes a port, then nothing, allow TARGET, deny TARGET, remove N or clear"},
        Refusal{"UsersOfUnknownPort", {"user", "9999"}, "", 1, "Port 9999 is not in the list\n"},
        Refusal{"UserAddToUnknownPort",
                {"user", "9999", "add", "bob"},
                "pw\n",
                1,
                "Port 9999 is not in the list\n"},
        Refusal{"UserNameOf256Bytes",
                {"user", "1604", "add", std::string(256, 'n')},
                "pw\n",
                1,
                "The username is longer than 255 bytes\n"},
        Refusal{"UserNameOf128TwoByteCharacters",
                {"user", "1604", "add",
                 [] {
                     std::string name;
                     for (int i = 0; i < 128; ++i)
                         name += "\xc3\xa9";
                     return name;
                 }()},
                "pw\n",
                1,
                "The username is longer than 255 bytes\n"},
        Refusal{
            "UserNameBlank", {"user", "1604", "add", " \t"}, "pw\n", 1, "The username must not be blank\n"},
        Refusal{"UserNameNotUtf8",
                {"user", "1604", "add", "b\xffob"},
                "pw\n",
                1,
                "The username is not UTF-8 text\n"},
        Refusal{"UserNameWithControlCharacter",
                {"user", "1604", "add", "bo\tb"},
                "pw\n",
                1,
                "The username must not hold control characters\n"},
        Refusal{"UserPasswordBlank",
                {"user", "1604", "add", "bob"},
                " \n",
                1,
                "The password must not be blank\n"},
        Refusal{"UserPasswordOf256Bytes",
                {"user", "1604", "add", "bob"},
                std::string(256, 'p') + "\n",
                1,
                "The password is longer than 255 bytes\n"},
        Refusal{"UserPasswdOfNobody",
                {"user", "1604", "passwd", "bob"},
                "pw\n",
                1,
                "Port 1604 has no user \"bob\"\n"},
        Refusal{
            "UserRemoveNobody", {"user", "1080", "remove", "bob"}, "", 1, "Port 1080 has no user \"bob\"\n"},
        Refusal{"UserDisableNobody",
                {"user", "1080", "disable", "bob"},
                "",
                1,
                "Port 1080 has no user \"bob\"\n"},
        Refusal{"UserNameWithATerminalEscape",
                {"user", "1080", "add", "a\x1b[2Jb"},
                "",
                1,
                "The username must not hold control characters\n"},
        Refusal{"UserNameWithAC1Control",
                {"user", "1080", "add", "a\xc2\x9b" "2Jb"},
                "",
                1,
                "The username must not hold control characters\n"},
        Refusal{"UserNameWithABidiOverride",
                {"user", "1080", "add", "admin\xe2\x80\xae"},
                "",
                1,
                "The username must not hold bidirectional controls (they change the order text is shown in)\n"},
        Refusal{"OpenPortOnAnotherAction",
                {"user", "1080", "disable", "bob", "--open-port"},
                "",
                2,
                "--open-port belongs to user PORT remove NAME"},
        Refusal{"UserUnknownAction",
                {"user", "1080", "rename", "bob"},
                "",
                2,
                "user takes a port, or a port, one of add, passwd, remove, enable, disable, credential and a name"},
        Refusal{"UserWithoutPort",
                {"user"},
                "",
                2,
                "user takes a port, or a port, one of add, passwd, remove, enable, disable, credential and a name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, RemoveFindsTheNumberHoweverItIsWritten) {
    storeRows("('1080', '', ''), ('ports', '', '')");
    RunResult removed = run({"remove", "01080", "ports"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Port 01080 removed\nPort ports removed\n");
    EXPECT_EQ(list(), "");
}

TEST_F(RunnerTest, DatabaseFailurePrintsTheMessageLineByLine) {
    std::ofstream(db_).close(); // an empty file is used as it is, without a table
    RunResult result = run({"list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.err,
        "orvanel5d: Error executing SQL.\norvanel5d: Error [1]: SQL logic error.\norvanel5d: \"SELECT * "
        "FROM cv_ports;\": no such table: cv_ports\n");
}

struct FileCase {
    const char* name;
    const char* contents; // null: no file at all
    std::string err;      // "%" stands for the file's path
};

class DatabaseFile : public RunnerTest, public ::testing::WithParamInterface<FileCase> {};

// Whatever the command, a missing file or one that is not a database is reported in one line and the file is
// left as it was; only add creates a missing file. serve ends with the status of a configuration error.
TEST_P(DatabaseFile, IsReportedInOneLineAndLeftAsItWas) {
    if (GetParam().contents)
        std::ofstream(db_, std::ios::binary) << GetParam().contents;
    std::string err = GetParam().err;
    err.replace(err.find('%'), 1, db_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"remove", "1080"},
          std::vector<std::string>{"serve"}}) {
        RunResult result = run(args);
        // serve's own status tells a service manager that restarting will not help.
        EXPECT_EQ(result.status, args[0] == "serve" ? 78 : 1) << args[0];
        EXPECT_EQ(result.err, err) << args[0];
        EXPECT_EQ(result.out, "") << args[0];
    }
    if (GetParam().contents) {
        RunResult added = run({"add", "1080"});
        EXPECT_EQ(added.status, 1);
        EXPECT_EQ(added.err, err);
        std::ifstream file(db_, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), GetParam().contents);
    } else {
        EXPECT_FALSE(std::filesystem::exists(db_));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseFile,
    ::testing::Values(FileCase{"Missing", nullptr, "orvanel5d: No such file: % (the first add creates it)\n"},
                      FileCase{"Text", "ports = 1080\n", "orvanel5d: % is not a database file\n"},
                      FileCase{"ShortBinary", "\x01\x02", "orvanel5d: % is not a database file\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file others could have changed is refused by every command; serve says a restart cannot mend it.
TEST_F(RunnerTest, AFileOthersMayWriteIsRefusedAndServeIsAConfigurationError) {
    add({"add", "1080"});
    ASSERT_EQ(::chmod(db_.c_str(), 0666), 0);
    const std::string err = "orvanel5d: Refusing the database file \"" + db_ + "\": ";
    RunResult served = run({"serve"});
    EXPECT_EQ(served.status, 78);
    EXPECT_EQ(served.err.rfind(err, 0), 0u) << served.err;
    RunResult listed = run({"list"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err.rfind(err, 0), 0u) << listed.err;
}

TEST_F(RunnerTest, ServeWithNoPortStoredIsAConfigurationError) {
    add({"add", "1080"});
    ASSERT_EQ(run({"remove", "1080"}).status, 0);
    RunResult result = run({"serve"});
    EXPECT_EQ(result.status, 78);
    EXPECT_EQ(result.err, "orvanel5d: No port is stored; add one with: orvanel5d add PORT\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(RunnerTest, ListOfAnEmptyFileSaysSoBesideTheList) {
    add({"add", "1080"});
    ASSERT_EQ(run({"remove", "1080"}).status, 0);
    RunResult result = run({"list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "No port is stored; add one with: orvanel5d add PORT\n");
}

// serve stalls at start-up while it opens the database, here a FIFO no one writes yet: SIGUSR1 sent then
// must not end it. It goes on once the FIFO gives it something (not a database, so it stops as it should).
TEST_F(RunnerTest, Sigusr1DuringStartUpDoesNotEndServe) {
    ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0);
    ChildProcess serve(command({"serve"}));
    // Opening the writing end without waiting succeeds only once serve has opened the reading end.
    int writer = -1;
    for (const auto deadline = apptest::Clock::now() + apptest::kBound;
         writer < 0 && apptest::Clock::now() < deadline && serve.running();) {
        writer = ::open(db_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << serve.err();
    for (int i = 0; i < 20; ++i)
        serve.signal(SIGUSR1);
    EXPECT_FALSE(serve.endsWithin(200)) << "ended by SIGUSR1";
    const std::string garbage = "not a database\n";
    EXPECT_EQ(::write(writer, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(writer);
    EXPECT_EQ(serve.finish(), 78) << serve.err();
    EXPECT_EQ(serve.err(), "orvanel5d: " + db_ + " is not a database file\n");
}

// OpenSSL's configuration names a random generator that does not exist, so no salt can be drawn.
TEST_F(RunnerTest, AnUnexpectedFailureIsOneLineAndStatusOne) {
    const std::string config = (dir_ / "openssl.cnf").string();
    std::ofstream(config) << "openssl_conf = openssl_init\n[openssl_init]\nrandom = random_section\n"
                             "[random_section]\nrandom = NO-SUCH-GENERATOR\n";
    std::vector<std::string> args = command({"add", "2000", "--user", "bob"});
    args.insert(args.begin(), {"env", "OPENSSL_CONF=" + config});
    RunResult result = runProcess(args, "pw\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "orvanel5d: no random bytes for a credential salt\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list(), "");
}

TEST_F(RunnerTest, AddStoresTheNewCredentialFormAndTheTypedPortAsItsNumber) {
    add({"add", "00080", "--user", " alice "}, "pw\n");
    EXPECT_EQ(list(), "80 SECURE\n");
    std::ifstream file(db_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is UTF-16: the PHC prefix appears with a zero byte after each character.
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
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

// A file written before client rules existed serves as it did; rules then let only the listed addresses in,
// and go with their port.
TEST_F(RunnerTest, OldFileServesThenAllowedClientsAloneAreServed) {
    const std::string open = std::to_string(reservedPort());
    const std::string legacy = std::to_string(reservedPort());
    storeRows("('" + open + "', '', ''), ('" + legacy +
              "', 'e82b40e16b989cf95d6a31dbf13319f3', '90216a3ded9daf24c562063199ebdeef')");
    // Clients from 127.0.0.2 and 127.0.0.3 stand for other machines, to which the page's loopback is opened.
    for (const std::string& port : {open, legacy})
        add({"dest", port, "allow", "127.0.0.1"});
    apptest::LoopbackHttpServer http(kBody);
    const auto serveAndCheck = [&](const std::function<void()>& checks) {
        ChildProcess serve(command({"serve"}));
        ASSERT_TRUE(serve.awaitLines("Port ", 2)) << serve.out() << serve.err();
        checks();
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.finish(), 0) << serve.err();
    };

    serveAndCheck([&] {
        EXPECT_EQ(curlThrough(std::stoi(open), http.url(), {}, "127.0.0.3").out, kBody);
        EXPECT_EQ(curlThrough(std::stoi(legacy), http.url(), "legacy:oldpass1").out, kBody);
    });
    EXPECT_EQ(countRows("SELECT name FROM sqlite_master WHERE name='cv_clients'"), 0);

    RunResult allowed = run({"allow", open, "127.0.0.2", "127.0.0.1/32", "127.0.0.2"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "Port " + open + ": allowed clients: 127.0.0.2, 127.0.0.1\n");
    EXPECT_EQ(list(), open + " OPEN allowed clients: 127.0.0.2, 127.0.0.1 1 destination rule\n" + legacy +
                          " SECURE 1 destination rule\n");

    serveAndCheck([&] {
        for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
            RunResult served = curlThrough(std::stoi(open), http.url(), {}, from);
            EXPECT_EQ(served.status, 0) << from << ": " << served.err;
            EXPECT_EQ(served.out, kBody) << from;
        }
        RunResult refused = curlThrough(std::stoi(open), http.url(), {}, "127.0.0.3");
        EXPECT_NE(refused.status, 0);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(curlThrough(std::stoi(legacy), http.url(), "legacy:oldpass1", "127.0.0.3").out, kBody);
    });

    RunResult disallowed = run({"disallow", open, "127.0.0.1"});
    EXPECT_EQ(disallowed.status, 0) << disallowed.err;
    EXPECT_EQ(disallowed.out, "Port " + open + ": allowed clients: 127.0.0.2\n");
    EXPECT_EQ(run({"remove", open}).status, 0);
    EXPECT_EQ(countRows("SELECT port FROM cv_clients"), 0);
    EXPECT_EQ(list(), legacy + " SECURE 1 destination rule\n");
}

// Each setting is shown as it is typed back, in `list` as in the answer to `set`; settings back at their
// defaults leave no row, and a file that never had a setting is not touched by setting defaults.
TEST_F(RunnerTest, SetShowsTheSettingsThatDifferFromTheirDefaults) {
    storeRows("('1080', '', ''), ('1604', '', '')");
    const std::string untouched = fileBytes();
    RunResult defaults = run({"set", "1080", "listen=all", "ipv6=off", "udp=off"});
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_EQ(defaults.out, "Port 1080: every setting at its default\n");
    EXPECT_EQ(fileBytes(), untouched);
    EXPECT_EQ(countRows("SELECT name FROM sqlite_master WHERE name='cv_port_settings'"), 0);

    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string list;
    } steps[] = {
        {{"set", "1080", "listen=local"}, "Port 1080: listen=local\n", "1080 OPEN listen=local\n1604 OPEN\n"},
        {{"set", "1604", "ipv6=on", "listen=127.0.0.2"},
         "Port 1604: listen=127.0.0.2 ipv6=on\n",
         "1080 OPEN listen=local\n1604 OPEN listen=127.0.0.2 ipv6=on\n"},
        {{"set", "1604", "listen=::1"},
         "Port 1604: listen=::1 ipv6=on\n",
         "1080 OPEN listen=local\n1604 OPEN listen=::1 ipv6=on\n"},
        {{"set", "1080", "udp=on"},
         "Port 1080: listen=local udp=on\n",
         "1080 OPEN listen=local udp=on\n1604 OPEN listen=::1 ipv6=on\n"},
        {{"set", "1080", "listen=dual", "listen=all", "udp=off"},
         "Port 1080: every setting at its default\n",
         "1080 OPEN\n1604 OPEN listen=::1 ipv6=on\n"},
        {{"set", "1604", "udp=on"},
         "Port 1604: listen=::1 ipv6=on udp=on\n",
         "1080 OPEN\n1604 OPEN listen=::1 ipv6=on udp=on\n"},
        {{"set", "1604", "udp=off"},
         "Port 1604: listen=::1 ipv6=on\n",
         "1080 OPEN\n1604 OPEN listen=::1 ipv6=on\n"},
    };
    for (const auto& step : steps) {
        RunResult result = run(step.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(list(), step.list);
    }
    EXPECT_EQ(countRows("SELECT * FROM cv_port_settings"), 2);
    ASSERT_EQ(run({"allow", "1604", "::1"}).status, 0);
    EXPECT_EQ(list(), "1080 OPEN\n1604 OPEN listen=::1 ipv6=on allowed clients: ::1\n");
    ASSERT_EQ(run({"remove", "1604"}).status, 0);
    EXPECT_EQ(countRows("SELECT * FROM cv_port_settings"), 0);
}

// A port set to this machine only is served on 127.0.0.1 and not reached through 127.0.0.2, which an
// unchanged port serves; a stored value this version cannot read fails its port in words.
TEST_F(RunnerTest, ThisMachineOnlyIsServedOnLoopbackAlone) {
    const std::string local = std::to_string(reservedPort());
    const std::string everywhere = std::to_string(reservedPort());
    const std::string damaged = std::to_string(reservedPort());
    storeRows("('" + local + "', '', ''), ('" + everywhere + "', '', ''), ('" + damaged + "', '', '')");
    RunResult set = run({"set", local, "listen=local"});
    ASSERT_EQ(set.status, 0) << set.err;
    // Reached at 127.0.0.2, a port sees its client come from 127.0.0.1: another machine to it.
    add({"dest", everywhere, "allow", "127.0.0.1"});
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        const std::string sql = "INSERT INTO cv_port_settings VALUES('" + damaged + "', 'listen', 'nowhere')";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    apptest::LoopbackHttpServer http(kBody);
    const auto through = [&](const std::string& proxy) {
        return runProcess({"curl", "-sS", "--max-time", "30", "--socks5-hostname", proxy, http.url()});
    };

    ChildProcess serve(command({"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 3)) << serve.out() << serve.err();
    EXPECT_NE(
        serve.out().find("Port " + damaged + " cannot be used: its stored setting listen=\"nowhere\": "),
        std::string::npos)
        << serve.out();
    EXPECT_EQ(through("127.0.0.1:" + local).out, kBody);
    RunResult refused = through("127.0.0.2:" + local);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(through("127.0.0.2:" + everywhere).out, kBody);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// Destination rules through the runner: listed, appended, removed and cleared; a default port keeps this
// machine's loopback from a client of another address (curl from 127.0.0.2 gets the ruleset's reply)
// while one on this machine loads the page; "allow 127.0.0.1" opens it, applied on SIGHUP.
TEST_F(RunnerTest, DestinationRulesKeepLoopbackFromOtherMachinesUntilOpened) {
    const std::string port = std::to_string(reservedPort());
    add({"add", port});
    RunResult listed = run({"dest", port});
    EXPECT_EQ(listed.out, "Port " + port +
                              ": no destination rules (the default: other machines cannot reach this "
                              "machine's own services)\n");
    EXPECT_EQ(countRows("SELECT name FROM sqlite_master WHERE name='cv_destinations'"), 0);
    EXPECT_EQ(run({"dest", port, "deny", "10.0.0.0/8"}).out, "1  deny 10.0.0.0/8\n");
    EXPECT_EQ(run({"dest", port, "allow", "Example.org:443"}).out,
              "1  deny 10.0.0.0/8\n2  allow example.org:443\n");
    EXPECT_EQ(run({"dest", port, "deny", "[fc00::]/7"}).out,
              "1  deny 10.0.0.0/8\n2  allow example.org:443\n3  deny fc00::/7\n");
    EXPECT_EQ(run({"dest", port, "remove", "2"}).out, "1  deny 10.0.0.0/8\n2  deny fc00::/7\n");
    EXPECT_EQ(list(), port + " OPEN 2 destination rules\n");
    EXPECT_EQ(run({"dest", port, "clear"}).out, listed.out);

    apptest::LoopbackHttpServer http(kBody);
    ChildProcess serve(command({"serve", "--log"}));
    ASSERT_TRUE(serve.awaitLines("Port ", 1)) << serve.out() << serve.err();
    EXPECT_EQ(curlThrough(std::stoi(port), http.url()).out, kBody);
    RunResult refused = curlThrough(std::stoi(port), http.url(), {}, "127.0.0.2");
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    // curl names the reply code: 2, "connection not allowed by ruleset".
    EXPECT_NE(refused.err.find("Can't complete SOCKS5 connection to 127.0.0.1. (2)"), std::string::npos)
        << refused.err;
    // The listener's line, then one per session.
    ASSERT_TRUE(serve.awaitLines("time=", 3)) << serve.out();
    EXPECT_NE(serve.out().find("outcome=refused_rule destination=127.0.0.1:" + std::to_string(http.port()) +
                               " rule=default"),
              std::string::npos)
        << serve.out();

    EXPECT_EQ(run({"dest", port, "allow", "127.0.0.1"}).out, "1  allow 127.0.0.1\n");
    serve.signal(SIGHUP);
    ASSERT_TRUE(serve.awaitLines("List applied", 1)) << serve.out() << serve.err();
    EXPECT_EQ(curlThrough(std::stoi(port), http.url(), {}, "127.0.0.2").out, kBody);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_NE(serve.out().find("connect 0, rule 1)"), std::string::npos) << serve.out();

    ASSERT_EQ(run({"remove", port}).status, 0);
    EXPECT_EQ(countRows("SELECT * FROM cv_destinations"), 0);
}

struct DamagedRule {
    const char* name;
    std::string stored; // as the file holds it, UTF-8; may hold NUL bytes
    std::string shown;  // what list prints for it, and what disallow takes
};

class DamagedClientRule : public RunnerTest, public ::testing::WithParamInterface<DamagedRule> {};

// A stored rule that is not a network matches no client; list says so instead of showing it as a good one,
// and disallow takes it off by what list shows. The good rule beside it is shown and kept as it is.
TEST_P(DamagedClientRule, IsShownQuotedAndCanBeTakenOff) {
    add({"add", "1080"});
    add({"allow", "1080", "10.0.0.0/8"});
    const auto storeDamaged = [&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO cv_clients (port, network) VALUES('1080', ?)", -1,
                                     &insert, nullptr),
                  SQLITE_OK);
        const std::string& stored = GetParam().stored;
        sqlite3_bind_text(insert, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    };

    const std::string note = " (not a network: matches no client)";
    // Typed as shown, with or without the note.
    for (const std::string& typed : {GetParam().shown, GetParam().shown + note}) {
        storeDamaged();
        EXPECT_EQ(list(), "1080 OPEN allowed clients: 10.0.0.0/8, " + GetParam().shown + note + "\n");
        RunResult taken = run({"disallow", "1080", typed});
        EXPECT_EQ(taken.status, 0) << typed << ": " << taken.err;
        EXPECT_EQ(taken.out, "Port 1080: allowed clients: 10.0.0.0/8\n") << typed;
        EXPECT_EQ(countRows("SELECT network FROM cv_clients"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedClientRule,
    ::testing::Values(DamagedRule{"TrailingNul", std::string("127.0.0.2\0", 10), "\"127.0.0.2\\x00\""},
                      DamagedRule{"HostBitsSet", "10.0.0.1/8", "\"10.0.0.1/8\""},
                      DamagedRule{"Blanks", " 127.0.0.2 ", "\" 127.0.0.2 \""},
                      DamagedRule{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      DamagedRule{"ControlAndNonAscii", "127.0.0.2\n\u00e9\u202e",
                                  "\"127.0.0.2\\x0a\\xe9\\u202e\""},
                      DamagedRule{"LooksQuoted", "\"127.0.0.2\"", "\"\\\"127.0.0.2\\\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing but printable ASCII and line ends: no byte that a terminal would act on or that is not UTF-8.
bool printableLines(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\n' || (byte >= 0x20 && byte < 0x7F);
    });
}

// Hand-edited stored texts and typed arguments carrying terminal controls and bytes that are not UTF-8 are
// printed escaped, as the session log escapes them, by list, by serve and in error messages.
TEST_F(RunnerTest, ValuesFromTheFileAndTheCommandLineArePrintedEscaped) {
    storeRows("('1080', '', ''), (CAST(X'31301B5D303B7469746C6507' AS TEXT), '', '')");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE cv_port_settings (port varchar NOT NULL, name varchar NOT NULL, "
                           "value varchar NOT NULL, PRIMARY KEY (port, name)); INSERT INTO cv_port_settings "
                           "VALUES('1080', 'listen', CAST(X'1B5B33316D7265641B5B306DFF0D0A' AS TEXT))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    const std::string listed = list();
    // The byte that is not UTF-8 comes out of the UTF-16 store as U+FFFD, shown as its three bytes.
    EXPECT_TRUE(printableLines(listed)) << listed;
    EXPECT_EQ(listed.rfind(
                  "1080 OPEN unreadable setting listen=\"\\x1b[31mred\\x1b[0m\\xef\\xbf\\xbd\\r\\n\": ", 0),
              0u)
        << listed;
    // A stored port text loses its trailing control characters as blanks, as both programs read it.
    EXPECT_NE(listed.find("\n\"10\\x1b]0;title\" OPEN\n"), std::string::npos) << listed;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"remove", "\x1b[2J\xff"},
                                                 {"set", "1080", "\x1b[2J=\xfe"},
                                                 {"allow", "1080", "\x1b]0;x\x07"}}) {
        const RunResult refused = run(args);
        EXPECT_NE(refused.status, 0);
        EXPECT_TRUE(printableLines(refused.err)) << refused.err;
        EXPECT_NE(refused.err.find("\\x1b"), std::string::npos) << refused.err;
    }

    // serve reports the port it cannot read in words, escaped too; the other one listens.
    const std::string port = std::to_string(reservedPort());
    storeRows("('" + port + "', '', '')");
    ChildProcess serve(command({"serve"}));
    // Lines come in the list's order: the listening port's is the last.
    ASSERT_TRUE(serve.awaitLines("Port " + port + ": listening", 1)) << serve.out() << serve.err();
    serve.signal(SIGTERM);
    ASSERT_TRUE(serve.finish().has_value());
    EXPECT_TRUE(printableLines(serve.out())) << serve.out();
    EXPECT_NE(serve.out().find("Port " + port + ": listening\n"), std::string::npos) << serve.out();
    EXPECT_NE(serve.out().find("\\x1b[31mred"), std::string::npos) << serve.out();
    EXPECT_NE(serve.out().find("\"10\\x1b]0;title\" is not a port number"), std::string::npos) << serve.out();
}

TEST_F(RunnerTest, HelpNamesEveryCommand) {
    RunResult result = run({"--help"});
    EXPECT_EQ(result.status, 0);
    for (const char* word :
         {"list", "add PORT [--user NAME]", "remove PORT...", "allow PORT NETWORK...",
          "disallow PORT NETWORK...", "set PORT NAME=VALUE...", "serve", "--db FILE", "listen=dual",
          "ipv6=on|off", "udp=on|off", "78 when serve", "export [FILE]", "apply FILE [--dry-run]", "hash"})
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
