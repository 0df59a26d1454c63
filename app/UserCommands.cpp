/*
 * Runs one action on a port's user accounts, or lists them when no action is given. The actions
 * that set a secret run a check on the name first, then read the password and hand it to the port
 * list, whose result is printed and becomes the exit status.
 */
#include "app/RunnerCommands.h"

#include "app/PasswordInput.h"
#include "core/list/PortList.h"
#include "core/list/PortUserAccounts.h"
#include "core/log/EscapedText.h"
#include "store/TextUtf.h"

#include <ostream>

namespace {

int listUsers(const PortName& port, std::ostream& out) {
    const std::vector<StoredUser> users = PortList().users(port);
    if (users.empty())
        out << "Port " << port.shown << " has no users\n";
    // Both labels are padded to nine characters, so the names line up in one column.
    for (const StoredUser& user : users)
        // Stored names may be hand-edited: shown escaped, as everything the runner prints.
        out << (user.enabled ? "enabled  " : "disabled ") << escapedtext::shown(textutf::toUtf8(user.name))
            << '\n';
    return 0;
}

} // namespace

int userCommand(const std::string& port, const std::string& action, const std::string& name,
                std::ostream& out, bool openPort) {
    const PortName named{storedPortText(port), port};
    if (action.empty())
        return listUsers(named, out);
    PortList list;
    if (action == "add") {
        // The name is checked before a password is asked for.
        printed(list.checkNewUser(named, name), out);
        return printed(list.addUser(named, name, readPassword()), out);
    }
    if (action == "credential") {
        printed(list.checkCredentialName(named, name), out);
        return printed(list.setCredential(named, name, readPassword()), out);
    }
    if (action == "passwd") {
        printed(list.checkUser(named, name), out);
        return printed(list.changePassword(named, name, readPassword()), out);
    }
    if (action == "remove") {
        const std::string opens = removalOpensPort(named.text, name);
        // A non-empty text is the reason to refuse and opens the error message; --open-port skips
        // the refusal.
        if (!opens.empty() && !openPort)
            throw CommandError(opens + "; disable the user to keep everyone out, or add --open-port to "
                                       "remove the user and open the port");
        return printed(
            list.removeUser(named, name, openPort ? LastUserRemoval::OpensThePort : LastUserRemoval::Refused),
            out);
    }
    // Whatever matched no branch above ends here, and any word but "enable" passes false, so a new
    // action needs its own branch before this line.
    return printed(list.enableUser(named, name, action == "enable"), out);
}
