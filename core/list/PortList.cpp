/*
 * Carries out the changes a user asks for on the stored ports and turns the outcome of each into a
 * PortListResult. In the methods that take a typed port name, findStored() resolves it to a stored
 * row, and the listed text of that row is then the key for client rules and settings. Changes that
 * read before they write run in inTransaction(), where a thrown Refusal undoes the work and
 * supplies the message. Users, credentials and destination rules go to helpers that return a
 * problem text, empty for success. PortList keeps no state between calls, so a caller adding in
 * two steps must carry the profile from prepareNew() to addPrepared() itself.
 */
#include "core/list/PortList.h"

#include "core/list/ClientRuleText.h"
#include "core/list/PortDestinations.h"
#include "core/list/PortUserAccounts.h"
#include "core/list/StoredPort.h"
#include "core/log/EscapedText.h"
#include "digest/CredentialHash.h"
#include "platform/IpPrefix.h"
#include "platform/JoinedText.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <functional>

namespace {

const char* const kDuplicate = "This port is already in the list, please chose another one !";
const char* const kBlankCredential =
    "If authentification enabled, please chose a username and password (not blank) !";

// A refusal inside a transaction: rolls it back and becomes the result.
struct Refusal {
    std::string reason;
};

// An empty `problem` stands for success, as the helpers that return a problem text use it. `port`
// is dropped on a refusal, so port() of a refused result is empty.
PortListResult refusedUnless(const std::string& problem, std::u16string port = {}) {
    return problem.empty() ? PortListResult::done({}, std::move(port)) : PortListResult::refused(problem);
}

// Runs `change` in one write transaction; a Refusal it throws rolls back and is the result.
PortListResult inTransaction(const std::function<PortListResult(TSQLiteDatabase&)>& change) {
    PortListResult result;
    try {
        // The Refusal has to leave InWriteTransaction as an exception, because returning a refused
        // result from `change` would end the transaction normally. Only Refusal is caught, so a
        // database error passes on to the caller.
        InWriteTransaction([&](TSQLiteDatabase& db) { result = change(db); });
    } catch (const Refusal& refusal) {
        return PortListResult::refused(refusal.reason);
    }
    return result;
}

// The stored row a name stands for: by its stored or its listed text, else the same number written
// otherwise; a Refusal when none.
PortProfile findStored(const std::vector<PortProfile>& stored, std::string_view port) {
    const std::string typed(port);
    // Text that is not valid UTF-8 becomes an empty name, which the check further down keeps from
    // matching a row.
    const std::u16string wanted = textutf::fromUtf8(typed).value_or(u"");
    const std::optional<std::uint16_t> number = parsePortNumber(typed);
    // The row as it stands (a hand-edited one may hold anything), else the same number written otherwise.
    auto found = std::find_if(stored.begin(), stored.end(), [&](const PortProfile& p) {
        return p.port == wanted || storedPort(p).text == wanted;
    });
    // The second pass runs only when no row matched by text, so an exact text wins over an equal
    // number. `number` holds a value here, so a row whose text gives no port number cannot match
    // it.
    if (found == stored.end() && number) {
        found = std::find_if(stored.begin(), stored.end(), [&](const PortProfile& p) {
            return parsePortNumber(textutf::toUtf8(storedPort(p).text)) == number;
        });
    }
    // Without the test for an empty name, a blank one could pick a hand-edited row whose text is
    // blank too.
    if (!wanted.empty() && found != stored.end())
        return *found;
    // Two different refusals: the typed name is no port number at all, or it is one that has no
    // row.
    if (!number)
        throw Refusal{notAPortNumber(typed)};
    throw Refusal{"Port " + std::to_string(*number) + " is not in the list"};
}

// Reads the rows through `db`, so inside a transaction the lookup sees the same state as the
// writes that follow it. It gives the listed text and not the raw text of the row; remove() needs
// the raw one and calls findStored() itself.
std::u16string listedTextOf(TSQLiteDatabase& db, std::string_view port) {
    return storedPort(findStored(LoadPortProfiles(db), port)).text;
}

std::u16string credentialHash(std::string_view text) {
    const std::string hash = MakeCredentialHash(text);
    return std::u16string(hash.begin(), hash.end()); // the PHC string is ASCII
}

std::string joined(const std::vector<std::u16string>& networks) {
    std::string text;
    for (const std::u16string& network : networks)
        text += (text.empty() ? "" : ", ") + shownClientRule(network);
    return text;
}

// `port` is the name as typed and only goes into the message; `portText` is the key into the
// rules. A port without an entry there has no restriction, hence "every client allowed".
std::string clientsLine(std::string_view port, const std::u16string& portText, const ClientRules& rules) {
    const std::string shown = "Port " + escapedtext::shown(std::string(port));
    const auto found = rules.find(portText);
    if (found == rules.end())
        return shown + ": every client allowed";
    return shown + ": allowed clients: " + joined(found->second);
}

// portEditMessage() is empty for Stored, which makes the result done; a conflict or a port that is
// gone has a message and becomes a refusal.
PortListResult editResult(const std::u16string& port, const PortEditResult& result) {
    return refusedUnless(portEditMessage(port, result), port);
}

} // namespace

PortListResult PortListResult::done(std::string message, std::u16string port) {
    PortListResult result;
    result.message_ = std::move(message);
    result.port_ = std::move(port);
    return result;
}

PortListResult PortListResult::refused(std::string reason) {
    PortListResult result;
    result.ok_ = false;
    result.message_ = std::move(reason);
    return result;
}

std::vector<std::u16string> PortList::listedTexts() const {
    std::vector<std::u16string> texts;
    for (const PortProfile& profile : LoadPortProfiles())
        texts.push_back(storedPort(profile).text);
    return texts;
}

// Reads outside a write transaction, so the answer can be out of date when the caller acts on it.
// allow(), disallow() and set() look the port up again inside their own transaction. The Refusal
// is caught here because inTransaction() is not there to do it.
PortListResult PortList::find(std::string_view port) const {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    try {
        return PortListResult::done({}, listedTextOf(db, port));
    } catch (const Refusal& refusal) {
        return PortListResult::refused(refusal.reason);
    }
}

// The number comes as 64 bits so that 70000 or -1 reaches the check as it was given and is
// refused, where a 16-bit parameter would have wrapped it to some other port. The duplicate test
// compares texts with the caller's `listed` and does not look in the database.
PortListResult PortList::checkNewPort(std::int64_t number, const std::vector<std::u16string>& listed) const {
    const std::string text = std::to_string(number);
    const std::u16string portText(text.begin(), text.end());
    if (const PortText read = readPortText(portText); !read.usable())
        return PortListResult::refused(unusablePortReason(portText, read));
    if (std::find(listed.begin(), listed.end(), portText) != listed.end())
        return PortListResult::refused(kDuplicate);
    return PortListResult::done({}, portText);
}

// Blanks are trimmed only to decide whether anything was typed. The length check gets the text as
// typed, and prepareNew() hashes it that way too, so blanks around a username count as part of it.
PortListResult PortList::checkCredential(std::string_view text, std::string_view what) {
    if (trimBlanks<char>(text).empty())
        return PortListResult::refused(kBlankCredential);
    return refusedUnless(credentialLengthProblem(text, what));
}

PortListResult PortList::add(std::int64_t number, const std::optional<TypedCredential>& credential,
                             const std::vector<std::u16string>& listed) {
    PortProfile profile;
    // `profile` is filled by prepareNew() and may be stored only when that returned done.
    if (PortListResult prepared = prepareNew(number, credential, listed, profile); !prepared.ok())
        return prepared;
    return addPrepared(profile);
}

PortListResult PortList::prepareNew(std::int64_t number, const std::optional<TypedCredential>& credential,
                                    const std::vector<std::u16string>& listed, PortProfile& profile) const {
    PortListResult accepted = checkNewPort(number, listed);
    if (!accepted.ok())
        return accepted;
    // Set once the number is accepted, so a refused number leaves the caller's profile untouched.
    // A refused credential leaves it with the port and two empty texts; given to addPrepared(),
    // that row would be stored as an open port.
    profile = {accepted.port(), u"", u""};
    if (credential) {
        // A blank username is refused before the password is looked at.
        for (const auto& [text, what] :
             {std::pair{&credential->username, "username"}, std::pair{&credential->password, "password"}}) {
            if (PortListResult problem = checkCredential(*text, what); !problem.ok())
                return problem;
        }
        // Hashing waits until both texts have passed, so no hash is made for a credential that is
        // then refused.
        profile.username = credentialHash(credential->username);
        profile.password = credentialHash(credential->password);
    }
    return accepted;
}

// Checks nothing itself and relies on prepareNew() having accepted the profile.
PortListResult PortList::addPrepared(const PortProfile& profile) {
    StorePortProfile(profile);
    // One non-empty value is enough for SECURE; OPEN means that both are empty.
    const bool secure = !profile.username.empty() || !profile.password.empty();
    return PortListResult::done("Port " + textutf::toUtf8(profile.port) + " added (" +
                                    (secure ? "SECURE" : "OPEN") + ")",
                                profile.port);
}

PortListResult PortList::remove(const std::vector<std::string>& ports, IfMissing ifMissing) {
    // Every port is found before the first is deleted.
    return inTransaction([&](TSQLiteDatabase& db) {
        // All names are resolved against this one reading of the rows, so the answer for one name
        // does not depend on the others.
        const std::vector<PortProfile> stored = LoadPortProfiles(db);
        std::vector<std::u16string> toDelete;
        std::string lines;
        for (const std::string& port : ports) {
            try {
                // Takes the raw text of the row and not the listed one, so that a hand-edited row
                // is deleted under the text it really has.
                toDelete.push_back(findStored(stored, port).port);
            } catch (const Refusal&) {
                // Rethrowing lets the Refusal reach inTransaction(), which ends the whole removal.
                // With Skip the name is passed over without a line, so if none is found the result
                // is done with an empty message.
                if (ifMissing == IfMissing::Refuse)
                    throw;
                continue;
            }
            // The line break goes before each line but the first, which keeps the message free of
            // a final one.
            lines += platform::joinedText(
                {lines.empty() ? "" : "\n", "Port ", escapedtext::shown(port), " removed"});
        }
        for (const std::u16string& portText : toDelete)
            DeletePortProfile(db, portText);
        return PortListResult::done(lines);
    });
}

PortListResult PortList::allow(std::string_view port, const std::vector<std::string>& networks) {
    // Every entry is checked before any is stored; the canonical text makes 10.0.0.1/32 and 10.0.0.1 one
    // rule.
    std::vector<std::u16string> toAdd;
    // Runs before the transaction is opened, so one bad entry refuses the whole call without
    // touching the database.
    for (const std::string& typed : networks) {
        std::string error;
        const std::optional<std::u16string> network = canonicalClientNetwork(typed, error);
        if (!network)
            return PortListResult::refused(error);
        toAdd.push_back(*network);
    }
    // The port is looked up in the transaction that stores its rules: removed meanwhile, it gets none.
    return inTransaction([&](TSQLiteDatabase& db) {
        const std::u16string portText = listedTextOf(db, port);
        AddClientNetworks(db, portText, toAdd);
        // The rules are loaded again after the write, in the same transaction, so the message
        // shows the list with the new entries in it.
        return PortListResult::done(clientsLine(port, portText, LoadClientRules(db)), portText);
    });
}

PortListResult PortList::disallow(std::string_view port, const std::vector<std::string>& networks) {
    return inTransaction([&](TSQLiteDatabase& db) {
        const std::u16string portText = listedTextOf(db, port);
        const ClientRules rules = LoadClientRules(db);
        const auto found = rules.find(portText);
        // A port without rules gives an empty list, so that each network named for it is refused
        // below as not listed.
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
            // The canonical text is tried first, then the exact one. If neither is listed, text
            // that does not parse is refused with the parser's reason, and a proper network with
            // the remark that the port does not list it. Either refusal keeps the networks before
            // it from being removed.
            if (network && isListed(std::u16string(canonical.begin(), canonical.end())))
                toRemove.emplace_back(canonical.begin(), canonical.end());
            else if (!exact.empty() && isListed(exact))
                toRemove.push_back(exact);
            else if (!network)
                throw Refusal{error};
            else
                throw Refusal{"Port " + std::string(port) + " does not list " + canonical};
        }
        RemoveClientNetworks(db, portText, toRemove);
        // When the removal leaves the port without an entry in the rules, this line reads "every
        // client allowed": taking off the last network lifts the restriction.
        return PortListResult::done(clientsLine(port, portText, LoadClientRules(db)), portText);
    });
}

PortListResult PortList::set(std::string_view port, const std::vector<std::string>& settings) {
    return inTransaction([&](TSQLiteDatabase& db) {
        const std::vector<StoredPort> stored = loadStoredPorts(db);
        // findStored() works on profiles, so each stored port is wrapped in one that carries its
        // text only; the empty credentials are never looked at.
        std::vector<PortProfile> profiles;
        for (const StoredPort& candidate : stored)
            profiles.push_back({candidate.text, u"", u""});
        const std::u16string portText = storedPort(findStored(profiles, port)).text;
        // The search finds its row because `portText` was taken from this same `stored` list,
        // which holds as long as storedPort() gives a listed text back unchanged. The settings are
        // copied, so a refusal further down discards the changes made so far.
        PortSettings changed = std::find_if(stored.begin(), stored.end(), [&](const StoredPort& p) {
                                   return p.text == portText;
                               })->settings;
        std::vector<std::string> names;
        for (const std::string& setting : settings) {
            // Splits at the first equals sign, so a value may hold more of them. In "listen=local"
            // it is at index 6, which gives the name "listen" and the value "local".
            const std::size_t equals = setting.find('=');
            if (equals == std::string::npos)
                throw Refusal{"\"" + setting + "\" is not NAME=VALUE (such as listen=local)"};
            std::string error;
            if (!changePortSetting(changed, setting.substr(0, equals), setting.substr(equals + 1), error))
                throw Refusal{error};
            names.push_back(setting.substr(0, equals));
        }
        // `changed` holds all settings of the port; `names` tells which of them this call was
        // asked to change.
        storePortSettings(db, portText, changed, names);
        // Lists the settings that differ from their defaults, including those changed by earlier
        // calls, and not just the ones named now.
        const std::vector<std::string> shown = changedSettingValues(changed);
        std::string line = "Port " + escapedtext::shown(std::string(port)) + ": ";
        if (shown.empty())
            line += "every setting at its default";
        for (std::size_t i = 0; i < shown.size(); ++i)
            line += (i == 0 ? "" : " ") + shown[i];
        return PortListResult::done(line, portText);
    });
}

// The three edit methods take the stored text and not a typed name, so there is no findStored()
// lookup. `shown` must be what the dialog opened with, since conflicts are detected against it;
// passing freshly loaded values would hide another program's change.
PortListResult PortList::editSettings(const std::u16string& port, const PortSettings& shown,
                                      const PortSettings& chosen) {
    return editResult(port, storeSettingsEdit(port, shown, chosen));
}

PortListResult PortList::editClients(const std::u16string& port, const std::vector<std::u16string>& shown,
                                     const std::vector<std::u16string>& chosen) {
    return editResult(port, storeClientsEdit(port, shown, chosen));
}

PortListResult PortList::editDestinations(const std::u16string& port,
                                          const std::vector<std::u16string>& shown,
                                          const std::vector<std::u16string>& chosen) {
    return editResult(port, storeDestinationsEdit(port, shown, chosen));
}

std::vector<StoredUser> PortList::users(const PortName& port) const {
    return portUsers(port.text);
}

PortListResult PortList::checkNewUser(const PortName& port, std::string_view name) const {
    if (std::string problem = userNameProblem(name); !problem.empty())
        return PortListResult::refused(problem);
    // Names are compared as UTF-16 and exactly, so two that differ only in case count as different
    // users.
    const std::u16string wanted = textutf::fromUtf8(name).value_or(u"");
    const std::vector<StoredUser> known = users(port);
    if (std::any_of(known.begin(), known.end(), [&](const StoredUser& user) { return user.name == wanted; }))
        return PortListResult::refused("Port " + port.shown + " already has a user \"" + std::string(name) +
                                       "\"");
    return PortListResult::done({}, port.text);
}

PortListResult PortList::checkUser(const PortName& port, std::string_view name) const {
    return refusedUnless(missingUser(port.text, name), port.text);
}

PortListResult PortList::addUser(const PortName& port, std::string_view name, std::string_view password) {
    if (std::string problem = addPortUser(port.text, name, password); !problem.empty())
        return PortListResult::refused(problem);
    return PortListResult::done("User " + escapedtext::shown(name) + " added to port " + port.shown,
                                port.text);
}

PortListResult PortList::changePassword(const PortName& port, std::string_view name,
                                        std::string_view password) {
    if (std::string problem = changePortUserPassword(port.text, name, password); !problem.empty())
        return PortListResult::refused(problem);
    return PortListResult::done(
        "Password of " + escapedtext::shown(name) + " on port " + port.shown + " changed", port.text);
}

PortListResult PortList::enableUser(const PortName& port, std::string_view name, bool enabled) {
    if (std::string problem = enablePortUser(port.text, name, enabled); !problem.empty())
        return PortListResult::refused(problem);
    std::string message =
        "User " + escapedtext::shown(name) + (enabled ? " enabled" : " disabled") + " on port " + port.shown;
    // Asked after the change, so it describes the port as it is now. The change stands either way;
    // the warning only adds a second line to a done result.
    if (const std::string locked = nobodyCanLogIn(port.text); !locked.empty())
        message += "\n" + locked;
    return PortListResult::done(message, port.text);
}

PortListResult PortList::removeUser(const PortName& port, std::string_view name, LastUserRemoval lastUser) {
    // Has to be asked before the removal, while the user is still there to be judged. Only whether
    // the text is empty matters here; the wording shown is put together below.
    const std::string opens = removalOpensPort(port.text, name);
    if (std::string problem = removePortUser(port.text, name, lastUser); !problem.empty())
        return PortListResult::refused(problem);
    std::string message = "User " + escapedtext::shown(name) + " removed from port " + port.shown;
    if (!opens.empty())
        message += "\nPort " + port.shown + " is OPEN now: anyone may use it";
    return PortListResult::done(message, port.text);
}

PortListResult PortList::checkCredentialName(const PortName& port, std::string_view name) const {
    return refusedUnless(userNameProblem(name), port.text);
}

PortListResult PortList::setCredential(const PortName& port, std::string_view name,
                                       std::string_view password) {
    if (std::string problem = setPortCredential(port.text, name, password); !problem.empty())
        return PortListResult::refused(problem);
    return PortListResult::done("Own credential of port " + port.shown + " stored as Argon2id", port.text);
}

std::vector<std::u16string> PortList::destinationRules(const PortName& port) const {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return portDestinationRules(db, port.text);
}

PortListResult PortList::addDestinationRule(const PortName& port, std::string_view typed) {
    return refusedUnless(appendDestinationRule(port.text, typed), port.text);
}

PortListResult PortList::removeDestinationRule(const PortName& port, std::size_t position) {
    // The leading :: is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return refusedUnless(::removeDestinationRule(port.text, position), port.text);
}

PortListResult PortList::clearDestinationRules(const PortName& port) {
    // Replacing the rules with an empty list removes them all; a done result carries no message.
    return refusedUnless(replaceDestinationRules(port.text, {}), port.text);
}
