// orvanel5d export, apply and hash as administrators run them: the real binary on real files, a running serve
// taking an applied list on SIGHUP, and two runners kept in step from one text, with SOCKS5 logins through
// real sockets on loopback.

#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "ProcessSupport.h"
#include "digest/CredentialHash.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using apptest::ChildProcess;
using apptest::runProcess;
using apptest::RunResult;
using loopback::reservedPort;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and with
// no list stored in it; the first command that stores something creates `db_`.
class ListTextTest : public ::testing::Test {
protected:
    // Checked here and not in a constructor, because ASSERT macros return from a void function; a
    // fatal failure in SetUp also keeps the test body from running without a folder.
    void SetUp() override { ASSERT_FALSE(folder_.empty()); }

    // The list's path is a parameter so that a test can name a list other than `db_`, such as a
    // missing one or a second runner's. `args` is a copy, and {"apply", f} becomes the binary,
    // --db, db, apply, f.
    std::vector<std::string> command(const std::string& db, std::vector<std::string> args) const {
        args.insert(args.begin(), {ORVANEL5D_PATH, "--db", db});
        return args;
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = {}) const {
        return runProcess(command(db_, args), input);
    }
    std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
    void writeFile(const std::string& file, const std::string& text) const {
        std::ofstream out(file, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << file;
    }
    // A file that cannot be opened reads as an empty string, so a comparison of contents alone
    // does not show that the file exists.
    static std::string readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The hash `orvanel5d hash` prints for a password, without its line break.
    std::string hashOf(const std::string& password) const {
        // `hash` reads the password as a line from standard input; the line break ends it and is
        // not hashed with it.
        const RunResult hashed = run({"hash"}, password + "\n");
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        return hashed.out.substr(0, hashed.out.find('\n'));
    }

    apptest::TemporaryFolder folder_{"orvanel-text"};
    // Must stay declared after `folder_`: members are initialized in declaration order, and path()
    // reads the folder.
    const std::string db_ = path("cvor.db");
};

// A SOCKS5 session through `proxyPort` with a username and password that reaches an echo server: one round
// trip after the handshake.
bool logsInThrough(std::uint16_t proxyPort, const std::string& user, const std::string& password,
                   std::uint16_t echoPort) {
    platform::Socket client = loopback::connectTo(proxyPort);
    // The client offers one method, 02 (username and password), so a port that picks another
    // method or answers FF fails here, before any credential is sent.
    if (!client.valid() || !client.sendAll(loopback::bytes({0x05, 0x01, 0x02})) ||
        loopback::receiveUpTo(client, 2) != loopback::bytes({0x05, 0x02}))
        return false;
    // The login reply has a version of its own, 1, followed by a status where 0 means accepted. A
    // wrong password makes the function return false here.
    if (!client.sendAll(loopback::userPass(user, password)) ||
        loopback::receiveUpTo(client, 2) != loopback::bytes({0x01, 0x00}))
        return false;
    if (!client.sendAll(loopback::connectIPv4(echoPort)))
        return false;
    // A reply carrying an IPv4 address takes 4 + 4 + 2 = 10 bytes, and its second byte is the
    // result, 0 for success. The size is compared first so that a short reply is not indexed.
    const loopback::Bytes reply = loopback::receiveUpTo(client, 10);
    if (reply.size() != 10 || reply[1] != 0x00)
        return false;
    const loopback::Bytes ping = loopback::bytes("ping");
    return client.sendAll(ping) && loopback::receiveUpTo(client, ping.size()) == ping;
}

// Connects without any SOCKS5 exchange, so it tells whether something listens there, not whether a
// user could log in.
bool listens(std::uint16_t port) {
    return loopback::connectTo(port).valid();
}

// A port with one user who logs in with `password`.
std::string portWithUser(std::uint16_t port, const std::string& hash) {
    // `hash` goes into the text as it is, so it must be what hashOf returns, not the password. An
    // Argon2id string holds no quote or backslash and needs no TOML escaping. [[port.user]]
    // belongs to the [[port]] above it.
    return "[[port]]\nport = " + std::to_string(port) + "\n\n[[port.user]]\nname = \"alice\"\npassword = \"" +
           hash + "\"\n";
}

TEST_F(ListTextTest, ExportWritesTheSameTextToStandardOutputOrToAFileOnlyItsOwnerReads) {
    ASSERT_EQ(run({"add", "1080"}).status, 0);
    ASSERT_EQ(run({"set", "1080", "udp=on"}).status, 0);
    const RunResult printed = run({"export"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    // The match covers neighbouring lines, so it also fails if a setting left at its default were
    // written between the port and udp.
    EXPECT_NE(printed.out.find("\n[[port]]\nport = 1080\nudp = \"on\"\n"), std::string::npos) << printed.out;

    const std::string file = path("list.toml");
    const RunResult written = run({"export", file});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(readFile(file), printed.out);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from the mode and leaves the permissions: 0600 is read and
    // write for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link is not followed: an export run as root cannot be turned onto another file.
    const std::string target = path("target");
    writeFile(target, "kept");
    std::filesystem::create_symlink(target, path("link.toml"));
    const RunResult throughLink = run({"export", path("link.toml")});
    EXPECT_EQ(throughLink.status, 1);
    EXPECT_NE(throughLink.err.find("Cannot write " + path("link.toml")), std::string::npos)
        << throughLink.err;
    // The old content shows that the target was not even truncated before the export gave up.
    EXPECT_EQ(readFile(target), "kept");

    // No file to export from is refused, and none is left behind.
    const RunResult missing = runProcess(command(path("none.db"), {"export"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
    EXPECT_FALSE(std::filesystem::exists(path("none.db")));
}

TEST_F(ListTextTest, ApplyTellsTheChangesADryRunTellsTheSameAndAnErrorChangesNothing) {
    ASSERT_EQ(run({"add", "1080"}).status, 0);
    const std::string file = path("list.toml");
    // The text is the whole list wanted, not an addition to it: 1080 is stored but not named here,
    // so applying removes it.
    writeFile(file, "[[port]]\nport = 1081\nlisten = \"local\"\n");

    const RunResult dry = run({"apply", file, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "Port 1081: added (OPEN)\nPort 1080: removed\n"
                       "Dry run, nothing stored: 1 port added, 1 removed, 0 changed\n");
    // Still the old list, although the dry run told the same two changes that the real run tells
    // below.
    EXPECT_EQ(run({"list"}).out, "1080 OPEN\n");

    const RunResult applied = run({"apply", file});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "Port 1081: added (OPEN)\nPort 1080: removed\n"
                           "Applied: 1 port added, 1 removed, 0 changed\n");
    EXPECT_EQ(run({"list"}).out, "1081 OPEN listen=local\n");
    // Applying the same text again finds nothing to do, so a repeated apply is harmless to the
    // list.
    EXPECT_EQ(run({"apply", file}).out, "No changes\n");

    // Compared byte for byte after the refusal, which is stricter than comparing what `list`
    // prints.
    const std::string before = readFile(db_);
    // The first block is valid and would drop listen=local from 1081 if it were applied by itself,
    // so the unchanged file shows that one bad block holds back the good one too.
    writeFile(file, "[[port]]\nport = 1081\n[[port]]\nport = 0\nudp = \"sometimes\"\n");
    const RunResult refused = run({"apply", file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // Positions are line:column, both from 1. "port = 0" is the fourth line and its 0 the eighth
    // character; the value of udp starts at the seventh character of the fifth line, at its quote.
    // Both errors are told in one run.
    EXPECT_EQ(refused.err, file + ":4:8: Port 0 cannot be used: choose a port from 1 to 65535\n" + file +
                               ":5:7: udp: \"sometimes\" is neither on nor off\n"
                               "orvanel5d: " +
                               file + " not applied, nothing changed: 2 errors\n");
    EXPECT_EQ(readFile(db_), before);

    // The text may come from standard input, as from a pipe out of a template.
    const RunResult piped = run({"apply", "-"}, "format = 1\n");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "Port 1081: removed\nApplied: 0 ports added, 1 removed, 0 changed\n");
}

TEST_F(ListTextTest, CommandLinesThatCannotRunAreRefusedAsUsage) {
    // None of the .toml files named here exists, yet the status is 2 and not 1: the command line
    // is refused for its form.
    const std::vector<std::vector<std::string>> cases = {
        {"apply"},
        {"apply", "a.toml", "b.toml"},
        {"export", "a.toml", "b.toml"},
        {"export", "--dry-run"},
        {"hash", "secret"},
        {"list", "--dry-run"},
    };
    for (const std::vector<std::string>& args : cases) {
        // Names the failing case by its first and last word, so each case needs at least one word.
        SCOPED_TRACE(args.front() + " " + args.back());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find("(see orvanel5d --help)"), std::string::npos) << result.err;
    }
}

TEST_F(ListTextTest, HashPrintsTheStoredFormOfThePasswordReadAndRefusesABlankOne) {
    const RunResult hashed = run({"hash"}, "s3cret pass\n");
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    ASSERT_EQ(hashed.out.back(), '\n');
    const std::string hash = hashed.out.substr(0, hashed.out.size() - 1);
    // rfind with position 0 matches at the start only, so this is a test for a prefix.
    EXPECT_EQ(hash.rfind("$argon2id$v=19$", 0), 0u) << hash;
    EXPECT_TRUE(VerifyCredential(hash, "s3cret pass"));
    // The inner space is part of the password, but the line break that ended the input is not.
    EXPECT_FALSE(VerifyCredential(hash, "s3cret pass\n"));
    EXPECT_EQ(hashed.err, "");
    EXPECT_FALSE(std::filesystem::exists(db_)) << "hash needs no list";

    const RunResult blank = run({"hash"}, "  \n");
    EXPECT_EQ(blank.status, 1);
    EXPECT_EQ(blank.out, "");
    EXPECT_EQ(blank.err, "orvanel5d: The password must not be blank\n");
}

// A running serve takes an applied list on SIGHUP, as it takes any other change: the port added answers
// SOCKS5 with the user the text names, the port removed stops listening.
TEST_F(ListTextTest, AListAppliedWhileServingIsServedAfterSighup) {
    const std::uint16_t portA = reservedPort();
    const std::uint16_t portB = reservedPort();
    const std::string a = std::to_string(portA);
    const std::string b = std::to_string(portB);
    loopback::TcpServer echo(loopback::echoSession);
    ASSERT_EQ(run({"add", a}).status, 0);
    ChildProcess serve(command(db_, {"serve"}));
    ASSERT_TRUE(serve.awaitLines("Port " + a + ": listening", 1)) << serve.out() << serve.err();

    const std::string file = path("list.toml");
    writeFile(file, portWithUser(portB, hashOf("pw-of-alice")));
    const RunResult applied = run({"apply", file});
    ASSERT_EQ(applied.status, 0) << applied.err;
    // Has to be checked before the signal: the change is already stored, and the running process
    // still serves the list it read earlier.
    EXPECT_FALSE(listens(portB)) << "served before SIGHUP";

    serve.signal(SIGHUP);
    // The signal returns before the list is applied, so both lines are awaited before any
    // connection is tried; otherwise the checks below would race with the runner.
    ASSERT_TRUE(serve.awaitLines("Port " + b + ": listening", 1)) << serve.out() << serve.err();
    ASSERT_TRUE(serve.awaitLines("Port " + a + ": no longer stored, stopped listening", 1)) << serve.out();
    EXPECT_TRUE(logsInThrough(portB, "alice", "pw-of-alice", echo.port()));
    // The same user with a wrong password is turned away, so the success above comes from the
    // credential and not from an open port.
    EXPECT_FALSE(logsInThrough(portB, "alice", "wrong", echo.port()));
    EXPECT_FALSE(listens(portA));
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

// Two runners, each with its own file, applied from one text: their lists export the same, and each serves
// the port with the text's user.
TEST_F(ListTextTest, TwoRunnersAppliedFromOneTextServeTheSameList) {
    const std::uint16_t port = reservedPort();
    loopback::TcpServer echo(loopback::echoSession);
    const std::string file = path("list.toml");
    // The second port is there for its client and destination rules, which the two exports must
    // agree on; no client connects to it.
    writeFile(file, portWithUser(port, hashOf("shared-pw")) +
                        "\n[[port]]\nport = " + std::to_string(reservedPort()) +
                        "\nclients = [\"127.0.0.0/8\"]\ndestinations = [\"deny 10.0.0.0/8\"]\n");
    // Neither list exists yet, so each apply starts from nothing and creates its own file.
    const std::vector<std::string> runners = {path("first.db"), path("second.db")};
    for (const std::string& db : runners) {
        const RunResult applied = runProcess(command(db, {"apply", file}));
        ASSERT_EQ(applied.status, 0) << applied.err;
    }
    const RunResult first = runProcess(command(runners[0], {"export"}));
    const RunResult second = runProcess(command(runners[1], {"export"}));
    ASSERT_EQ(first.status, 0) << first.err;
    // The exported texts are compared, not the database files, whose bytes need not match for
    // equal lists.
    EXPECT_EQ(first.out, second.out);

    // One after the other: both cannot hold the same port on one machine.
    for (const std::string& db : runners) {
        SCOPED_TRACE(db);
        ChildProcess serve(command(db, {"serve"}));
        ASSERT_TRUE(serve.awaitLines("Port " + std::to_string(port) + ": listening", 1))
            << serve.out() << serve.err();
        EXPECT_TRUE(logsInThrough(port, "alice", "shared-pw", echo.port()));
        serve.signal(SIGTERM);
        // Waits for the process to exit, which frees the port before the next runner tries to
        // listen on it.
        EXPECT_EQ(serve.finish(), 0) << serve.err();
    }
}

} // namespace
