#include "app/RunnerCommands.h"

#include "app/PasswordInput.h"
#include "core/EscapedText.h"
#include "core/PortUserAccounts.h"
#include "store/TextUtf.h"

#include <algorithm>
#include <ostream>

namespace {

void refuseUnless(const std::string& problem) {
    if (!problem.empty())
        throw CommandError(problem);
}

int listUsers(const std::string& port, const std::u16string& portText, std::ostream& out) {
    const std::vector<StoredUser> users = portUsers(portText);
    if (users.empty())
        out << "Port " << port << " has no users\n";
    for (const StoredUser& user : users)
        // Stored names may be hand-edited: shown escaped, as everything the runner prints.
        out << (user.enabled ? "enabled  " : "disabled ") << escapedtext::shown(textutf::toUtf8(user.name))
            << '\n';
    return 0;
}

} // namespace

int userCommand(const std::string& port, const std::string& action, const std::string& name,
                std::ostream& out, bool openPort) {
    const std::u16string portText = storedPortText(port);
    if (action.empty())
        return listUsers(port, portText, out);
    if (action == "add") {
        // The name is checked before a password is asked for.
        refuseUnless(userNameProblem(name));
        const std::vector<StoredUser> users = portUsers(portText);
        const std::u16string wanted = textutf::fromUtf8(name).value_or(u"");
        if (std::any_of(users.begin(), users.end(),
                        [&](const StoredUser& user) { return user.name == wanted; }))
            throw CommandError("Port " + port + " already has a user \"" + name + "\"");
        refuseUnless(addPortUser(portText, name, readPassword()));
        out << "User " << escapedtext::shown(name) << " added to port " << port << '\n';
    } else if (action == "credential") {
        refuseUnless(userNameProblem(name));
        refuseUnless(setPortCredential(portText, name, readPassword()));
        out << "Own credential of port " << port << " stored as Argon2id\n";
    } else if (action == "passwd") {
        refuseUnless(missingUser(portText, name));
        refuseUnless(changePortUserPassword(portText, name, readPassword()));
        out << "Password of " << escapedtext::shown(name) << " on port " << port << " changed\n";
    } else if (action == "remove") {
        const std::string opens = removalOpensPort(portText, name);
        if (!opens.empty() && !openPort)
            throw CommandError(opens + "; disable the user to keep everyone out, or add --open-port to "
                                       "remove the user and open the port");
        refuseUnless(removePortUser(portText, name,
                                    openPort ? LastUserRemoval::OpensThePort : LastUserRemoval::Refused));
        out << "User " << escapedtext::shown(name) << " removed from port " << port << '\n';
        if (!opens.empty())
            out << "Port " << port << " is OPEN now: anyone may use it\n";
    } else {
        const bool enable = action == "enable";
        refuseUnless(enablePortUser(portText, name, enable));
        out << "User " << escapedtext::shown(name) << (enable ? " enabled" : " disabled") << " on port " << port
            << '\n';
        if (const std::string locked = nobodyCanLogIn(portText); !locked.empty())
            out << locked << '\n';
    }
    return 0;
}
