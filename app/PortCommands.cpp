#include "app/RunnerCommands.h"

#include "app/PasswordInput.h"
#include "core/list/ClientRuleText.h"
#include "core/list/PortList.h"
#include "core/list/PortUserAccounts.h"
#include "core/log/EscapedText.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>

namespace {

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

std::string joined(const std::vector<std::u16string>& networks) {
    std::string text;
    for (const std::u16string& network : networks)
        text += (text.empty() ? "" : ", ") + shownClientRule(network);
    return text;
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
    checkDatabaseFile(false);
    const PortListResult found = PortList().find(port);
    if (!found.ok())
        throw CommandError(found.message());
    return found.port();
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
    PortList list;
    // The number is refused before the file is looked at; the duplicate once it is.
    printed(list.checkNewPort(*number, {}), out);
    checkDatabaseFile(true);
    const std::vector<std::u16string> listed = list.listedTexts();
    printed(list.checkNewPort(*number, listed), out);
    std::optional<TypedCredential> credential;
    if (user) {
        // As in the window: a blank username is refused before the password is looked at.
        printed(PortList::checkCredential(*user, "username"), out);
        credential = TypedCredential{*user, readPassword()};
    }
    return printed(list.add(*number, credential, listed), out);
}

int removePorts(const std::vector<std::string>& ports, std::ostream& out) {
    checkDatabaseFile(false);
    // Every port is checked before the first is deleted, so a typo deletes nothing.
    return printed(PortList().remove(ports, PortList::IfMissing::Refuse), out);
}

int allowClients(const std::string& port, const std::vector<std::string>& networks, std::ostream& out) {
    checkDatabaseFile(false);
    return printed(PortList().allow(port, networks), out);
}

int setPortSettings(const std::string& port, const std::vector<std::string>& settings, std::ostream& out) {
    checkDatabaseFile(false);
    return printed(PortList().set(port, settings), out);
}

int disallowClients(const std::string& port, const std::vector<std::string>& networks, std::ostream& out) {
    checkDatabaseFile(false);
    return printed(PortList().disallow(port, networks), out);
}

int printed(const PortListResult& result, std::ostream& out) {
    if (!result.ok())
        throw CommandError(result.message());
    if (!result.message().empty())
        out << result.message() << '\n';
    return 0;
}
