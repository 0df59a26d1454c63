#include "app/RunnerCommands.h"

#include "app/PasswordInput.h"
#include "app/PortText.h"
#include "digest/CredentialHash.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <ostream>

namespace {

const char* const kDuplicate = "This port is already in the list, please chose another one !";
const char* const kBlankCredential =
    "If authentification enabled, please chose a username and password (not blank) !";
// RFC 1929 carries each of them in at most 255 bytes; a longer one could never be sent by a client.
constexpr std::size_t kMaxCredentialBytes = 255;

std::vector<ListedPort> listedPorts() {
    std::vector<ListedPort> listed;
    for (const PortProfile& stored : LoadPortProfiles())
        listed.push_back(listedPort(stored));
    return listed;
}

void checkCredential(const std::string& text, const char* what) {
    if (trimBlanks<char>(text).empty())
        throw CommandError(kBlankCredential);
    if (text.size() > kMaxCredentialBytes)
        throw CommandError(std::string("The ") + what + " is longer than 255 bytes");
    if (!textutf::fromUtf8(text))
        throw CommandError(std::string("The ") + what + " is not UTF-8 text");
}

std::u16string credentialHash(const std::string& text) {
    const std::string hash = MakeCredentialHash(text);
    return std::u16string(hash.begin(), hash.end()); // the PHC string is ASCII
}

} // namespace

int listPorts(std::ostream& out) {
    for (const ListedPort& port : listedPorts())
        out << textutf::toUtf8(port.port) << ' ' << (port.isProtected ? "SECURE" : "OPEN") << '\n';
    return 0;
}

int addPort(const std::string& port, const std::optional<std::string>& user, std::ostream& out) {
    const std::optional<std::uint16_t> number = parsePortNumber(port);
    if (!number)
        throw CommandError("Not a port number (0 to 65535): " + port);
    const std::string text = std::to_string(*number);
    const std::u16string portText(text.begin(), text.end());

    const std::vector<ListedPort> listed = listedPorts();
    if (std::any_of(listed.begin(), listed.end(), [&](const ListedPort& p) { return p.port == portText; }))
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
    const std::vector<PortProfile> stored = LoadPortProfiles();
    // Every port is checked before the first is deleted, so a typo deletes nothing.
    std::vector<std::u16string> toDelete;
    for (const std::string& port : ports) {
        const std::u16string wanted = textutf::fromUtf8(port).value_or(u"");
        auto found = std::find_if(stored.begin(), stored.end(), [&](const PortProfile& p) {
            return p.port == wanted || listedPort(p).port == wanted;
        });
        if (wanted.empty() || found == stored.end())
            throw CommandError("Port " + port + " is not in the list");
        toDelete.push_back(found->port);
    }
    for (std::size_t i = 0; i < toDelete.size(); ++i) {
        DeletePortProfile(toDelete[i]);
        out << "Port " << ports[i] << " removed\n";
    }
    return 0;
}
