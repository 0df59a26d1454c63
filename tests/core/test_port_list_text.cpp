// The port list as text over real files: written whole, read back, applied in one transaction, refused
// whole with the place of each error, and nothing stored by a dry run or a refused text.
#include "core/list/PortList.h"
#include "core/list/PortListText.h"
#include "core/list/PortListWriter.h"
#include "core/list/StoredPort.h"
#include "digest/CredentialHash.h"
#include "store/UntSqliteUtils.h"
#include "tests/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Hashes as versions before Argon2id stored them; they must come back from the text unchanged.
const std::string kLegacyDigest = "0123456789abcdef0123456789abcdef";
// Stored as the password of user carol on port 1082, and looked for character by character in the
// exported text.
const std::string kPbkdf2 = "$pbkdf2-sha256$i=1000$AAAAAAAAAAA$" + std::string(43, 'A');

// PortListText is given no path: it works on the file DatabasePath names at the time of the call,
// which is how a test can point it at a second file. The helpers fill the list, export it and
// apply a text to it.
class PortListTextTest : public storetest::DatabaseFileTest {
protected:
    // A list with every kind of entry: an open port with every setting changed, client networks and
    // destination rules; a port with its own Argon2id credential and users, one disabled; a port kept from an
    // older version, with an MD5 credential and a PBKDF2 user.
    void storeEveryKindOfEntry() {
        // The port has to be stored before its settings, clients and rules, which are refused for
        // a port not in the list. An ASSERT that fails here leaves only this helper, so callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(list.add(1080, std::nullopt, {}).ok());
        ASSERT_TRUE(list.set("1080", {"listen=127.0.0.1", "ipv6=on", "udp=on", "udp-address=127.0.0.1",
                                      "proxy-protocol=v2", "proxy-from=10.0.0.5,10.1.0.0/16",
                                      "handshake-timeout=5s", "idle-timeout=15m"})
                        .ok());
        ASSERT_TRUE(list.allow("1080", {"192.168.1.0/24", "10.0.0.7", "fd00::/8"}).ok());
        ASSERT_TRUE(list.addDestinationRule(port1080, "deny 10.0.0.0/8").ok());
        ASSERT_TRUE(list.addDestinationRule(port1080, "allow .example.org:443").ok());
        ASSERT_TRUE(list.add(1081, TypedCredential{"owner", "owner-pw"}, {}).ok());
        ASSERT_TRUE(list.addUser(port1081, "alice", "alice-pw").ok());
        // Quotes, a backslash and a letter outside ASCII make the name pass through the escaping
        // of the writer and back through the reader.
        ASSERT_TRUE(list.addUser(port1081, "bob \"the\" b\\ob é", "bob-pw").ok());
        // The only disabled user of the list, so "enabled = false" in an export belongs to this
        // one.
        ASSERT_TRUE(list.enableUser(port1081, "bob \"the\" b\\ob é", false).ok());
        // The old hashes go straight to the store functions, because PortList::add would take them
        // for clear text and hash them again. Copying character by character widens them correctly
        // since they are plain ASCII.
        const std::u16string legacy(kLegacyDigest.begin(), kLegacyDigest.end());
        StorePortProfile({u"1082", legacy, legacy});
        AddPortUser(u"1082", {u"carol", std::u16string(kPbkdf2.begin(), kPbkdf2.end()), true});
    }

    // Uses EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns
    // a value. After a failure the test goes on with whatever text it got.
    std::string exported() {
        std::string text;
        const PortListResult result = PortListText().exportText(text);
        EXPECT_TRUE(result.ok()) << result.message();
        return text;
    }

    // "list.toml" is the name that error places begin with; the content comes from the text
    // argument.
    PortListResult apply(const std::string& text, PortListText::Mode mode = PortListText::Mode::Write) {
        return PortListText().apply(text, "list.toml", mode);
    }

    // The text with `from` replaced by `to` once; a test failure when `from` is not there.
    static std::string edited(std::string text, const std::string& from, const std::string& to) {
        // Only the first match is replaced, so the searched text must first occur at the place
        // meant. A miss returns the text as it was, since replacing at npos would throw.
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    }

    PortList list;
    const PortName port1080{u"1080", "1080"};
    const PortName port1081{u"1081", "1081"};
};

TEST_F(PortListTextTest, ExportThenApplyIsANoOpAndRebuildsTheSameListInAnEmptyFile) {
    ASSERT_NO_FATAL_FAILURE(storeEveryKindOfEntry());
    const std::string text = exported();
    // Passwords appear as hashes only, older forms as they were stored.
    for (const char* clear : {"owner-pw", "alice-pw", "bob-pw", "\"owner\""})
        EXPECT_EQ(text.find(clear), std::string::npos) << clear;
    EXPECT_NE(text.find("\"" + kLegacyDigest + "\""), std::string::npos);
    EXPECT_NE(text.find("\"" + kPbkdf2 + "\""), std::string::npos);

    // Comparing the whole file, not only its rows, also catches a write that stores the same
    // values again.
    const std::string before = bytes();
    const PortListResult again = apply(text);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.message(), "No changes");
    EXPECT_EQ(bytes(), before) << "the file was written";

    storetest::TempDir other;
    // Has to be loaded before DatabasePath changes. The database object lives only inside the
    // lambda, so just the loaded values are kept.
    const std::vector<StoredPort> original = [] {
        TSQLiteDatabase db(DatabasePath);
        return loadStoredPorts(db);
    }();
    // From here on the text is applied to a new file in an empty directory, so whatever the list
    // holds afterwards came from the text alone.
    DatabasePath = other.file("cvor.db");
    const PortListResult built = apply(text);
    ASSERT_TRUE(built.ok()) << built.message();
    EXPECT_EQ(built.message(), "Port 1080: added (OPEN)\n"
                               "Port 1081: added (SECURE, 2 users (1 disabled))\n"
                               "Port 1082: added (SECURE, 1 user)\n"
                               "Applied: 3 ports added, 0 removed, 0 changed");
    EXPECT_EQ(exported(), text);
    TSQLiteDatabase db(DatabasePath);
    const std::vector<StoredPort> rebuilt = loadStoredPorts(db);
    ASSERT_EQ(rebuilt.size(), original.size());
    // The stored ports are compared as well as the two exports: a setting lost by both the writer
    // and the reader would leave the exports equal.
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
        EXPECT_EQ(rebuilt[i].text, original[i].text);
        EXPECT_TRUE(rebuilt[i].settings == original[i].settings) << "port " << i;
    }
    EXPECT_EQ(apply(text).message(), "No changes");
}

// Each kind of error names its line and column; the text is refused whole and the file is left as it was.
TEST_F(PortListTextTest, ATextWithAnErrorChangesNothingAndNamesWhereItIs) {
    struct Case {
        const char* name;
        std::string text;
        std::string error; // the whole first line of the refusal
    };
    // Kept in a variable because its length is part of an expected column in the clear credential
    // case.
    const std::string hash = MakeCredentialHash("pw");
    // Lines and columns count from 1, and an error in a value points at its start, the opening
    // quote included. In "port = 70000" that is column 8. In the credential case the second
    // opening quote comes 42 columns in plus the length of the first hash. An unknown key is
    // placed at the key, and a duplicate at the header of its second table.
    const Case cases[] = {
        {"port out of range", "[[port]]\nport = 70000\n",
         "list.toml:2:8: Port 70000 cannot be used: choose a port from 1 to 65535"},
        {"port as text", "[[port]]\nport = \"1080\"\n",
         "list.toml:2:8: \"port\" must be a whole number from 1 to 65535"},
        {"unknown key", "[[port]]\nport = 1080\nlsiten = \"local\"\n",
         "list.toml:3:1: unknown key \"lsiten\" in a port (port, credential, listen, ipv6, udp, udp-address, "
         "proxy-protocol, proxy-from, handshake-timeout, idle-timeout, clients, destinations, user)"},
        {"unknown top-level key", "ports = []\n", "list.toml:1:1: unknown key \"ports\" (format, port)"},
        {"bad client", "[[port]]\nport = 1080\nclients = [\"10.0.0.0/8\", \"10.0.0.0/33\"]\n",
         "list.toml:3:26: client "},
        {"bad destination rule", "[[port]]\nport = 1080\ndestinations = [\"allow *\", \"permit 10.0.0.1\"]\n",
         "list.toml:3:28: destination rule: \"permit 10.0.0.1\" does not start with allow or deny"},
        {"bad setting value", "[[port]]\nport = 1080\nudp = \"sometimes\"\n",
         "list.toml:3:7: udp: \"sometimes\" is neither on nor off"},
        {"clear user password",
         "[[port]]\nport = 1080\n[[port.user]]\nname = \"alice\"\npassword = \"hunter22\"\n",
         "list.toml:5:12: \"password\" is not a stored hash"},
        {"clear credential",
         "[[port]]\nport = 1080\ncredential = { username = \"" + hash + "\", password = \"hunter22\" }\n",
         "list.toml:3:" + std::to_string(42 + hash.size()) + ": \"password\" is not a stored hash"},
        {"duplicate port", "[[port]]\nport = 1080\n\n[[port]]\nport = 1080\n",
         "list.toml:4:1: port 1080 is listed twice (first on line 1)"},
        {"duplicate user",
         "[[port]]\nport = 1080\n[[port.user]]\nname = \"a\"\npassword = \"" + hash +
             "\"\n[[port.user]]\nname = \"a\"\npassword = \"" + hash + "\"\n",
         "list.toml:6:1: user \"a\" is listed twice on this port"},
        {"user limits",
         "[[port]]\nport = 1080\n[[port.user]]\nname = \"a\"\npassword = \"" + hash +
             "\"\n[port.user.limits]\nsessions = 2\n",
         "list.toml:6:12: per-user limits are not supported by this version"},
        {"control character in a name",
         "[[port]]\nport = 1080\n[[port.user]]\nname = \"a\\u0007\"\npassword = \"" + hash + "\"\n",
         "list.toml:4:8: The username must not hold control characters"},
        {"not TOML", "[[port]\nport = 1080\n", "list.toml:1:"},
        {"another format", "format = 2\n", "list.toml:1:10: \"format\" must be 1"},
    };
    // The texts are applied over a full list, so one that was wrongly let through, even in part,
    // would change the file by removing or altering ports.
    ASSERT_NO_FATAL_FAILURE(storeEveryKindOfEntry());
    const std::string before = bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PortListResult result = apply(c.text);
        ASSERT_FALSE(result.ok());
        // A refusal of a single line has no newline; find then gives npos and substr keeps the
        // whole message.
        const std::string first = result.message().substr(0, result.message().find('\n'));
        // Only as many characters as the case gives are compared, so an entry may end early, as
        // "list.toml:1:" does, and leave the rest of the wording open.
        EXPECT_EQ(first.substr(0, c.error.size()), c.error) << result.message();
        // Searched in the whole message, later lines included, as an error text may end up in a
        // log or on a screen.
        EXPECT_EQ(result.message().find("hunter22"), std::string::npos) << "a clear password was repeated";
        EXPECT_EQ(bytes(), before);
    }
}

TEST_F(PortListTextTest, EveryErrorOfATextIsToldInTheOrderOfItsLines) {
    const PortListResult result = apply("[[port]]\nport = 0\nzzz = 1\naaa = 2\nudp = \"maybe\"\n");
    ASSERT_FALSE(result.ok());
    const std::regex placed(R"(list\.toml:(\d+):\d+: .*)");
    std::vector<int> lines;
    std::istringstream text(result.message());
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        // The whole line must match, so each line of the message has to carry its own place; the
        // first group is the line number collected below.
        ASSERT_TRUE(std::regex_match(line, match, placed)) << line;
        lines.push_back(std::stoi(match[1]));
    }
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5}));
}

// Every change is told per port, and a dry run tells the same and stores nothing.
TEST_F(PortListTextTest, ChangesAreToldPerPortAndADryRunTellsTheSameWithoutStoring) {
    ASSERT_NO_FATAL_FAILURE(storeEveryKindOfEntry());
    std::string text = exported();
    // Leaving a setting out of the text means its default, so dropping the line is told as a
    // change back to the default.
    text = edited(text, "udp = \"on\"\n", "");
    text = edited(text, "proxy-protocol = \"v2\"", "proxy-protocol = \"any\"");
    text = edited(text, "\"10.0.0.7\", ", "\"10.0.0.8\", ");
    text = edited(text, "\"allow .example.org:443\"]", "\"allow .example.org:443\", \"allow *\"]");
    text = edited(text, "enabled = false", "enabled = true");
    // Users are matched by name, so a new name is told as one user removed and another added, not
    // as a rename. The client address changed above is told the same way.
    text = edited(text, "name = \"alice\"", "name = \"alicia\"");
    // Port 1082 loses its credential and its user: it is open then, and says so.
    const std::size_t port1082 = text.find("port = 1082");
    ASSERT_NE(port1082, std::string::npos);
    // The cut keeps the [[port]] header in front of "port = 1082" and drops all that followed it,
    // the credential and the user table included. 1082 is the last port of the export, so no other
    // port is lost.
    text = text.substr(0, port1082) + "port = 1082\n\n[[port]]\nport = 1083\n";
    // Shared by the dry run and the real one, which differ only in their last line. That line
    // counts ports, not changes: the eleven lines for 1080, 1081 and 1082 make 3 changed. In the
    // messages the é of the user name is spelled as its two escaped UTF-8 bytes, while quotes and
    // backslash stand as they are.
    const std::string expected = "Port 1080: setting udp at its default (was udp=on)\n"
                                 "Port 1080: setting proxy-protocol=any (was proxy-protocol=v2)\n"
                                 "Port 1080: client 10.0.0.7 removed\n"
                                 "Port 1080: client 10.0.0.8 added\n"
                                 "Port 1080: destination rule \"allow *\" added\n"
                                 "Port 1081: user \"alice\" removed\n"
                                 "Port 1081: user \"alicia\" added\n"
                                 "Port 1081: user \"bob \"the\" b\\ob \\xc3\\xa9\" enabled\n"
                                 "Port 1082: own credential removed\n"
                                 "Port 1082: user \"carol\" removed\n"
                                 "Port 1082: OPEN now: anyone may use it\n"
                                 "Port 1083: added (OPEN)\n";

    const std::string before = bytes();
    const PortListResult dry = apply(text, PortListText::Mode::DryRun);
    ASSERT_TRUE(dry.ok()) << dry.message();
    EXPECT_EQ(dry.message(), expected + "Dry run, nothing stored: 1 port added, 0 removed, 3 changed");
    EXPECT_EQ(bytes(), before);

    // The same text is applied again, this time for real; it finds the same changes only because
    // the dry run stored none of them.
    const PortListResult applied = apply(text);
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(applied.message(), expected + "Applied: 1 port added, 0 removed, 3 changed");
    EXPECT_EQ(apply(text).message(), "No changes");

    // A port left out is removed with everything stored for it.
    const PortListResult removed = apply(text.substr(0, text.find("\n[[port]]\n") + 1));
    // The text was cut before its first [[port]] header, with 1 added to keep the newline ahead of
    // it. What is left names no port, and that empties the list.
    EXPECT_EQ(removed.message(),
              "Port 1080: removed\nPort 1081: removed\nPort 1082: removed\nPort 1083: removed\n"
              "Applied: 0 ports added, 4 removed, 0 changed");
    // Rows left in one of the side tables would be picked up by a port added later under the same
    // number.
    for (const char* table :
         {"cv_ports", "cv_clients", "cv_port_settings", "cv_port_users", "cv_destinations"})
        EXPECT_EQ(storetest::rawQuery(file, std::string("SELECT count(*) FROM ") + table)[0][0], "0")
            << table;
}

// A user named as the port's own username would be taken for it at the login: refused as `user add` refuses
// it.
TEST_F(PortListTextTest, AUserNamedAsThePortsOwnUsernameIsRefusedAtItsLine) {
    const std::string text = "[[port]]\nport = 1080\ncredential = { username = \"" +
                             MakeCredentialHash("owner") + "\", password = \"" + MakeCredentialHash("pw") +
                             "\" }\n\n[[port.user]]\nname = \"owner\"\n"
                             "password = \"" +
                             MakeCredentialHash("pw") + "\"\n";
    const PortListResult result = apply(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "list.toml:5:1: user \"owner\" is the username of the port's own credential");
    EXPECT_TRUE(LoadPortProfiles().empty());
}

// A stored row the text cannot hold as it is stops the export, naming the port, rather than being left out.
TEST_F(PortListTextTest, ExportRefusesARowItCannotWriteBackTheSame) {
    struct Case {
        const char* name;
        PortProfile profile;
        const char* sql;
        std::string reason;
    };
    // These rows are stored directly or by SQL, past the checks that PortList makes. An empty sql
    // means that the profile alone is enough for the case.
    const Case cases[] = {
        {"not a port", {u"http", u"", u""}, "", "\"http\" is not a port number"},
        {"clear credential",
         {u"1080", u"owner", u"secret"},
         "",
         "Port 1080 keeps its own credential in no known hash form"},
        {"unreadable setting",
         {u"1080", u"", u""},
         "CREATE TABLE cv_port_settings (port varchar, name varchar, value varchar);"
         "INSERT INTO cv_port_settings VALUES('1080', 'udp', 'sometimes')",
         "Port 1080 cannot be used: its stored setting udp=\"sometimes\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file; a bad row left by the case before would stop the export
        // first and give its reason instead.
        std::filesystem::remove(file);
        StorePortProfile(c.profile);
        if (*c.sql)
            storetest::rawExec(file, c.sql);
        std::string text;
        const PortListResult result = PortListText().exportText(text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.message().substr(0, c.reason.size()), c.reason) << result.message();
        // A refused export hands back no text at all, so a caller cannot save part of a list as if
        // it were whole.
        EXPECT_EQ(text, "");
    }
}

// The example in deploy/ is refused while it holds placeholders for passwords, and applies once hashes stand
// in their place.
TEST_F(PortListTextTest, TheDeployedExampleAppliesOnceItsPasswordsAreHashes) {
    // Opened as binary so that the text reaches the reader with the line ends the file has.
    std::ifstream in(std::string(ORVANEL_SOURCE_DIR) + "/deploy/list.toml", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // A file that cannot be opened also reads as empty, so this stops the test with a clear cause.
    ASSERT_FALSE(text.empty());
    const PortListResult refused = apply(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("\"password\" is not a stored hash"), std::string::npos)
        << refused.message();
    const std::string placeholder = "PASTE THE OUTPUT OF: orvanel5d hash";
    // Each pass replaces one placeholder and searches again from the start; the loop ends because
    // a hash does not contain the placeholder.
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), MakeCredentialHash("pw"));
    const PortListResult applied = apply(text);
    ASSERT_TRUE(applied.ok()) << applied.message();
    // Compares the last line only. With no newline in the message, npos + 1 wraps to 0 and the
    // whole message is taken.
    EXPECT_EQ(applied.message().substr(applied.message().rfind('\n') + 1),
              "Applied: 2 ports added, 0 removed, 0 changed");
}

// The opening comments document every setting a port has, so that a setting added later is documented too.
TEST(PortListWriter, DocumentsEverySetting) {
    // With no ports to write, the text holds no port entries, so a match below can only come from
    // the opening comments.
    const std::string text = PortListWriter().write({});
    for (const PortSettingField& field : portSettingFields()) {
        // The space after the name keeps a longer name from standing in for a shorter one: the
        // line for udp-address does not count as the line for udp.
        std::string line = "\n#   " + std::string(field.name) + " ";
        EXPECT_NE(text.find(line), std::string::npos) << field.name;
    }
    EXPECT_EQ(text.find("as orvanel5d set takes it"), std::string::npos) << "a setting without its own words";
}

TEST(PortListWriter, QuotesAnyTextAsATomlBasicString) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a \"b\" c\\d", "\"a \\\"b\\\" c\\\\d\""},
        {"line\nbreak\ttab\x7f", "\"line\\u000Abreak\\u0009tab\\u007F\""},
        {"é", "\"é\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tomlString(c.text), c.quoted);
}

} // namespace
