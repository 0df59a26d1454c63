#include "app/RunnerCommands.h"

#include "app/ClientRuleText.h"
#include "app/PasswordInput.h"
#include "core/EscapedText.h"
#include "core/PortUserAccounts.h"
#include "digest/CredentialHash.h"
#include "engine/ListenFailure.h"
#include "platform/IpPrefix.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>

namespace {

const char* const kDuplicate = "This port is already in the list, please chose another one !";
const char* const kBlankCredential =
    "If authentification enabled, please chose a username and password (not blank) !";

// What the file every command works on holds. SQLite takes an empty file as an empty database.
enum class DatabaseFile { Missing, Database, Foreign };

DatabaseFile inspectDatabaseFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? DatabaseFile::Missing : DatabaseFile::Database;
    std::ifstream file(path, std::ios::binary);
    // A folder or a file that cannot be read is left to the database layer, whose message says why.
    if (S_ISDIR(info.st_mode) || !file)
        return DatabaseFile::Database;
    static constexpr char kHeader[] = "SQLite format 3"; // 16 bytes with its terminating zero
    char header[sizeof kHeader] = {};
    file.read(header, sizeof header);
    if (file.gcount() == 0 || std::equal(header, header + sizeof header, kHeader))
        return DatabaseFile::Database;
    return DatabaseFile::Foreign;
}

// The file every command works on, refused in one line when it cannot be one.
void checkDatabaseFile(bool createMissing) {
    const std::string path = textutf::toUtf8(DatabasePath);
    switch (inspectDatabaseFile(path)) {
    case DatabaseFile::Missing:
        if (!createMissing)
            throw ConfigurationError("No such file: " + path + " (the first add creates it)");
        break;
    case DatabaseFile::Foreign:
        throw ConfigurationError(path + " is not a database file");
    case DatabaseFile::Database:
        break;
    }
}

void checkCredential(const std::string& text, const char* what) {
    if (trimBlanks<char>(text).empty())
        throw CommandError(kBlankCredential);
    if (const std::string problem = credentialLengthProblem(text, what); !problem.empty())
        throw CommandError(problem);
}

// The stored profile a port argument names, as `remove` finds it: by its stored or its listed text.
PortProfile findStored(const std::vector<PortProfile>& stored, const std::string& port) {
    const std::u16string wanted = textutf::fromUtf8(port).value_or(u"");
    const std::optional<std::uint16_t> number = parsePortNumber(port);
    // The row as it stands (a hand-edited one may hold anything), else the same number written otherwise.
    auto found = std::find_if(stored.begin(), stored.end(), [&](const PortProfile& p) {
        return p.port == wanted || storedPort(p).text == wanted;
    });
    if (found == stored.end() && number) {
        found = std::find_if(stored.begin(), stored.end(), [&](const PortProfile& p) {
            return parsePortNumber(textutf::toUtf8(storedPort(p).text)) == number;
        });
    }
    if (!wanted.empty() && found != stored.end())
        return *found;
    if (!number)
        throw CommandError(notAPortNumber(port));
    throw CommandError("Port " + std::to_string(*number) + " is not in the list");
}

std::string joined(const std::vector<std::u16string>& networks) {
    std::string text;
    for (const std::u16string& network : networks)
        text += (text.empty() ? "" : ", ") + shownClientRule(network);
    return text;
}

void reportClients(const std::string& port, const std::u16string& portText, const ClientRules& rules,
                   std::ostream& out) {
    const auto found = rules.find(portText);
    if (found == rules.end())
        out << "Port " << escapedtext::shown(port) << ": every client allowed\n";
    else
        out << "Port " << escapedtext::shown(port) << ": allowed clients: " << joined(found->second) << '\n';
}

std::u16string credentialHash(const std::string& text) {
    const std::string hash = MakeCredentialHash(text);
    return std::u16string(hash.begin(), hash.end()); // the PHC string is ASCII
}

} // namespace

std::vector<PortProfile> storedProfiles(bool createMissing) {
    checkDatabaseFile(createMissing);
    return LoadPortProfiles();
}

std::vector<StoredPort> storedPorts() {
    checkDatabaseFile(false);
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return loadStoredPorts(db);
}

std::u16string storedPortText(const std::string& port) {
    return storedPort(findStored(storedProfiles(false), port)).text;
}

int listPorts(std::ostream& out, std::ostream& notes) {
    const std::vector<StoredPort> ports = storedPorts();
    // Scripts read the list from standard output, so the note for an empty one goes beside it.
    if (ports.empty())
        notes << "No port is stored; add one with: orvanel5d add PORT\n";
    for (const StoredPort& port : ports) {
        // Stored texts may be hand-edited: shown escaped, as the session log shows a client's.
        out << escapedtext::quoted(textutf::toUtf8(port.text)) << ' '
            << (port.isProtected() ? "SECURE" : "OPEN");
        for (const std::string& setting : changedSettingValues(port.settings))
            out << ' ' << setting;
        if (!port.settingsProblem.empty())
            out << " unreadable setting " << escapedtext::shown(port.settingsProblem);
        if (!port.settings.allowedClients.empty())
            out << " allowed clients: " << joined(port.settings.allowedClients);
        if (!port.settings.users.empty())
            out << ' ' << usersInWords(port.settings.users);
        if (!port.settings.destinations.empty())
            out << ' ' << port.settings.destinations.size()
                << (port.settings.destinations.size() == 1 ? " destination rule" : " destination rules");
        out << '\n';
        // Beside the list, which scripts read.
        if (const std::string note = olderCredentialNote(port.text, port.settings); !note.empty())
            notes << "Port " << escapedtext::shown(textutf::toUtf8(port.text)) << ": " << note << '\n';
    }
    return 0;
}

int addPort(const std::string& port, const std::optional<std::string>& user, std::ostream& out) {
    const std::optional<std::uint16_t> number = parsePortNumber(port);
    if (!number)
        throw CommandError(notAPortNumber(port));
    // The system would pick a port at random, one no client can be told of.
    if (*number == 0)
        throw CommandError(describeListenFailure(0, EINVAL));
    const std::string text = std::to_string(*number);
    const std::u16string portText(text.begin(), text.end());

    const std::vector<PortProfile> stored = storedProfiles(true);
    if (std::any_of(stored.begin(), stored.end(),
                    [&](const PortProfile& p) { return storedPort(p).text == portText; }))
        throw CommandError(kDuplicate);

    PortProfile profile{portText, u"", u""};
    if (user) {
        // As in the window: a blank username is refused before the password is looked at.
        checkCredential(*user, "username");
        const std::string password = readPassword();
        checkCredential(password, "password");
        profile.username = credentialHash(*user);
        profile.password = credentialHash(password);
    }
    StorePortProfile(profile);
    out << "Port " << text << " added (" << (user ? "SECURE" : "OPEN") << ")\n";
    return 0;
}

int removePorts(const std::vector<std::string>& ports, std::ostream& out) {
    checkDatabaseFile(false);
    // Every port is checked before the first is deleted, so a typo deletes nothing.
    InWriteTransaction([&](TSQLiteDatabase& db) {
        const std::vector<PortProfile> stored = LoadPortProfiles(db);
        std::vector<std::u16string> toDelete;
        for (const std::string& port : ports)
            toDelete.push_back(findStored(stored, port).port);
        for (const std::u16string& portText : toDelete)
            DeletePortProfile(db, portText);
    });
    for (const std::string& port : ports)
        out << "Port " << escapedtext::shown(port) << " removed\n";
    return 0;
}

int allowClients(const std::string& port, const std::vector<std::string>& networks, std::ostream& out) {
    checkDatabaseFile(false);
    // Every entry is checked before any is stored; the canonical text makes 10.0.0.1/32 and 10.0.0.1 one
    // rule.
    std::vector<std::u16string> toAdd;
    for (const std::string& typed : networks) {
        std::string error;
        const std::optional<platform::IpPrefix> network = platform::IpPrefix::parse(typed, &error);
        if (!network)
            throw CommandError(error);
        const std::string text = network->text();
        toAdd.emplace_back(text.begin(), text.end());
    }
    // The port is looked up in the transaction that stores its rules: removed meanwhile, it gets none.
    std::u16string portText;
    ClientRules rules;
    InWriteTransaction([&](TSQLiteDatabase& db) {
        portText = storedPort(findStored(LoadPortProfiles(db), port)).text;
        AddClientNetworks(db, portText, toAdd);
        rules = LoadClientRules(db);
    });
    reportClients(port, portText, rules, out);
    return 0;
}

int setPortSettings(const std::string& port, const std::vector<std::string>& settings, std::ostream& out) {
    checkDatabaseFile(false);
    PortSettings changed;
    InWriteTransaction([&](TSQLiteDatabase& db) {
        const std::vector<StoredPort> stored = loadStoredPorts(db);
        std::vector<PortProfile> profiles;
        for (const StoredPort& candidate : stored)
            profiles.push_back({candidate.text, u"", u""});
        const std::u16string portText = storedPort(findStored(profiles, port)).text;
        changed = std::find_if(stored.begin(), stored.end(), [&](const StoredPort& p) {
                      return p.text == portText;
                  })->settings;
        std::vector<std::string> names;
        for (const std::string& setting : settings) {
            const std::size_t equals = setting.find('=');
            if (equals == std::string::npos)
                throw CommandError("\"" + setting + "\" is not NAME=VALUE (such as listen=local)");
            std::string error;
            if (!changePortSetting(changed, setting.substr(0, equals), setting.substr(equals + 1), error))
                throw CommandError(error);
            names.push_back(setting.substr(0, equals));
        }
        storePortSettings(db, portText, changed, names);
    });
    const std::vector<std::string> shown = changedSettingValues(changed);
    out << "Port " << escapedtext::shown(port) << ": ";
    if (shown.empty())
        out << "every setting at its default";
    for (std::size_t i = 0; i < shown.size(); ++i)
        out << (i == 0 ? "" : " ") << shown[i];
    out << '\n';
    return 0;
}

int disallowClients(const std::string& port, const std::vector<std::string>& networks, std::ostream& out) {
    checkDatabaseFile(false);
    std::u16string portText;
    ClientRules rules;
    InWriteTransaction([&](TSQLiteDatabase& db) {
        portText = storedPort(findStored(LoadPortProfiles(db), port)).text;
        rules = LoadClientRules(db);
        const auto found = rules.find(portText);
        const std::vector<std::u16string> current =
            found == rules.end() ? std::vector<std::u16string>{} : found->second;
        const auto isListed = [&](const std::u16string& text) {
            return std::find(current.begin(), current.end(), text) != current.end();
        };
        std::vector<std::u16string> toRemove;
        for (const std::string& typed : networks) {
            std::string error;
            const std::optional<platform::IpPrefix> network = platform::IpPrefix::parse(typed, &error);
            const std::string canonical = network ? network->text() : std::string();
            // A stored entry is found by its exact text too, or by the quoted form the list shows for one
            // that is not a network, so that it can still be taken off.
            const std::u16string exact =
                unquotedClientRule(typed).value_or(textutf::fromUtf8(typed).value_or(u""));
            if (network && isListed(std::u16string(canonical.begin(), canonical.end())))
                toRemove.emplace_back(canonical.begin(), canonical.end());
            else if (!exact.empty() && isListed(exact))
                toRemove.push_back(exact);
            else if (!network)
                throw CommandError(error);
            else
                throw CommandError("Port " + port + " does not list " + canonical);
        }
        RemoveClientNetworks(db, portText, toRemove);
        rules = LoadClientRules(db);
    });
    reportClients(port, portText, rules, out);
    return 0;
}
