#pragma once

#include "core/list/PortEdits.h"
#include "core/list/PortSettings.h"
#include "core/list/PortUserAccounts.h"
#include "store/PortUsers.h"
#include "store/UntSqliteUtils.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a change of the port list came to: done, with what to tell the user (possibly nothing), or refused,
// with why in the words both programs show. Nothing is stored when it is refused. A database that fails
// is not a refusal: it throws ESQLiteException, as every store call does.
class PortListResult {
public:
    static PortListResult done(std::string message = {}, std::u16string port = {});
    static PortListResult refused(std::string reason);

    bool ok() const { return ok_; }
    // The success text or the refusal; one line or several, without a final line break.
    const std::string& message() const { return message_; }
    // The stored text of the port it worked on, when it found one.
    const std::u16string& port() const { return port_; }

private:
    bool ok_ = true;
    std::string message_;
    std::u16string port_;
};

// A port as the user named it: the stored text it stands for, and how messages name it (as typed).
struct PortName {
    std::u16string text;
    std::string shown;
};

// A credential as typed, for a port added with one.
struct TypedCredential {
    std::string username;
    std::string password;
};

// The use-cases of the stored port list, one for both programs: the runner's commands parse, call this and
// print; the window's actions ask, call this and show. Each works on the file at DatabasePath and checks
// everything before it writes, in one write transaction, so that nothing is left for a port another program
// removed meanwhile. A port is named as the user names it: its stored text, its listed text, or its number
// written otherwise.
class PortList {
public:
    // The listed texts of the stored ports, in the file's order.
    std::vector<std::u16string> listedTexts() const;
    // The port a name stands for; refused when none is stored ("Port 8080 is not in the list").
    PortListResult find(std::string_view port) const;

    // Why `number` cannot be a new port beside `listed` (the texts the user sees), or done: 0 (the system
    // would pick a port no client can be told of) and past 65535 are no port.
    PortListResult checkNewPort(std::int64_t number, const std::vector<std::u16string>& listed) const;
    // Why a typed username or password cannot be the new port's credential, or done.
    static PortListResult checkCredential(std::string_view text, std::string_view what);
    // Stores a new port beside `listed`, open or with a credential (hashed, never stored as typed); a stored
    // row of the same text that `listed` did not have is replaced.
    PortListResult add(std::int64_t number, const std::optional<TypedCredential>& credential,
                       const std::vector<std::u16string>& listed);
    // add() in two steps, for a caller that shows the row before it is stored: the row checked as add()
    // checks it, its credential hashed, then stored.
    PortListResult prepareNew(std::int64_t number, const std::optional<TypedCredential>& credential,
                              const std::vector<std::u16string>& listed, PortProfile& profile) const;
    PortListResult addPrepared(const PortProfile& profile);

    enum class IfMissing {
        Refuse, // one name that is no stored port removes nothing (a typo)
        Skip,   // a port removed meanwhile is no reason to keep the others
    };
    // Removes the named ports and everything stored for them, in one transaction.
    PortListResult remove(const std::vector<std::string>& ports, IfMissing ifMissing);

    // Adds networks to, or takes them off, a port's allowed clients; every network is checked first. Done
    // with the list as it now stands.
    PortListResult allow(std::string_view port, const std::vector<std::string>& networks);
    PortListResult disallow(std::string_view port, const std::vector<std::string>& networks);
    // Changes settings given as NAME=VALUE ("listen=local"); done with the port's changed settings.
    PortListResult set(std::string_view port, const std::vector<std::string>& settings);

    // A dialog's edits, made only over what it showed (see PortEdits.h); refused with the message to show.
    PortListResult editSettings(const std::u16string& port, const PortSettings& shown,
                                const PortSettings& chosen);
    PortListResult editClients(const std::u16string& port, const std::vector<std::u16string>& shown,
                               const std::vector<std::u16string>& chosen);
    PortListResult editDestinations(const std::u16string& port, const std::vector<std::u16string>& shown,
                                    const std::vector<std::u16string>& chosen);

    // A port's named users (see PortUserAccounts.h).
    std::vector<StoredUser> users(const PortName& port) const;
    // Whether `name` can be a new user of the port, before a password is asked for.
    PortListResult checkNewUser(const PortName& port, std::string_view name) const;
    // Whether the port has that user, before a password is asked for.
    PortListResult checkUser(const PortName& port, std::string_view name) const;
    PortListResult addUser(const PortName& port, std::string_view name, std::string_view password);
    PortListResult changePassword(const PortName& port, std::string_view name, std::string_view password);
    // Disabling the last enabled user keeps the port SECURE; the message then says that nobody can log in.
    PortListResult enableUser(const PortName& port, std::string_view name, bool enabled);
    // Removing the last user of a port without a credential of its own opens the port: refused (saying so)
    // unless `lastUser` asks for it.
    PortListResult removeUser(const PortName& port, std::string_view name,
                              LastUserRemoval lastUser = LastUserRemoval::Refused);
    // Whether `name` can be the port's own username, before a password is asked for.
    PortListResult checkCredentialName(const PortName& port, std::string_view name) const;
    // Stores the port's own username and password anew as Argon2id (see setPortCredential).
    PortListResult setCredential(const PortName& port, std::string_view name, std::string_view password);

    // A port's destination rules in order.
    std::vector<std::u16string> destinationRules(const PortName& port) const;
    // Appends a typed rule ("allow 10.0.0.1", "deny .example.org:25").
    PortListResult addDestinationRule(const PortName& port, std::string_view typed);
    // Removes rule `position`, counted from 1 as the list is shown.
    PortListResult removeDestinationRule(const PortName& port, std::size_t position);
    PortListResult clearDestinationRules(const PortName& port);
};
