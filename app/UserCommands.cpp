#include "app/RunnerCommands.h"

#include "app/PasswordInput.h"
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
        out << (user.enabled ? "enabled  " : "disabled ") << textutf::toUtf8(user.name) << '\n';
    return 0;
}

} // namespace

int userCommand(const std::string& port, const std::string& action, const std::string& name,
                std::ostream& out) {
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
        out << "User " << name << " added to port " << port << '\n';
    } else if (action == "passwd") {
        refuseUnless(missingUser(portText, name));
        refuseUnless(changePortUserPassword(portText, name, readPassword()));
        out << "Password of " << name << " on port " << port << " changed\n";
    } else if (action == "remove") {
        refuseUnless(removePortUser(portText, name));
        out << "User " << name << " removed from port " << port << '\n';
    } else {
        const bool enable = action == "enable";
        refuseUnless(enablePortUser(portText, name, enable));
        out << "User " << name << (enable ? " enabled" : " disabled") << " on port " << port << '\n';
    }
    return 0;
}
