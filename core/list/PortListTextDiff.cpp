/*
 * Works out how a stored port list differs from a listed one and changes nothing itself: each
 * difference becomes a line of words and usually a queued function that the caller may run later.
 * Listed ports are taken first, in the text's order, and each is either added or compared part by
 * part with the stored port of the same number; stored ports left unmatched are then removed.
 * PortChanges ties the lines and writes of one port to the shared PortListTextChanges. The queued
 * functions own copies of what they need, because the stored list they were derived from is gone
 * once the comparison returns.
 */
#include "core/list/PortListTextDiff.h"

#include "core/list/ClientRuleText.h"
#include "core/list/PortEdits.h"
#include "core/list/PortUserAccounts.h"
#include "core/list/StoredPort.h"
#include "core/log/EscapedText.h"
#include "digest/CredentialHash.h"
#include "store/PortDestinations.h"
#include "store/PortUsers.h"
#include "store/TextUtf.h"

#include <algorithm>
#include <map>

namespace {

using Texts = std::vector<std::u16string>;

bool holds(const Texts& texts, const std::u16string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The texts not found in others, in their own order: from a, b, c without b, a and c are left.
// Called both ways round, it gives what went and what came.
Texts without(const Texts& texts, const Texts& others) {
    Texts left;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(left),
                 [&](const std::u16string& text) { return !holds(others, text); });
    return left;
}

// The pointer is into the vector passed in, so it holds only while that vector lives unchanged;
// null when no user has the name.
const StoredUser* userNamed(const std::vector<StoredUser>& users, const std::u16string& name) {
    const auto found =
        std::find_if(users.begin(), users.end(), [&](const StoredUser& user) { return user.name == name; });
    return found == users.end() ? nullptr : &*found;
}

std::string shownUser(const std::u16string& name) {
    return "user \"" + escapedtext::shown(textutf::toUtf8(name)) + "\"";
}

// An empty result means the setting is at its default; otherwise it reads like "idle-timeout=15m".
std::string settingValue(const PortSettingField& field, const PortSettings& settings) {
    const std::string value = field.value(settings);
    return value.empty() ? std::string() : std::string(field.name) + "=" + value;
}

std::string secureOrOpen(const PortSettings& settings) {
    std::string words = settings.isProtected() ? "SECURE" : "OPEN";
    if (const std::string users = usersInWords(settings.users); !users.empty())
        words += ", " + users;
    return words;
}

// The changes of one port: its lines, prefixed with the port, and the writes that make them.
class PortChanges {
public:
    // Keeps a reference to the shared changes, which must outlive this object, but its own copy of
    // the port's text. The text is escaped in the prefix since a stored one need not be a number.
    PortChanges(PortListTextChanges& changes, const std::u16string& text)
        : changes_(changes), text_(text),
          prefix_("Port " + escapedtext::shown(textutf::toUtf8(text)) + ": ") {}

    void line(const std::string& words) { changes_.lines.push_back(prefix_ + words); }
    void write(std::function<void(TSQLiteDatabase&)> write) { changes_.writes.push_back(std::move(write)); }
    const std::u16string& text() const { return text_; }

private:
    PortListTextChanges& changes_;
    std::u16string text_;
    std::string prefix_;
};

// Compares the stored hashes as text, so a new hash counts as a change even if it was made from
// the same password. Either half alone makes a credential: going from a username only to both
// halves is "changed", not "added".
void compareCredential(PortChanges& port, const std::u16string& storedRow, const PortSettings& stored,
                       const PortSettings& listed) {
    if (stored.userName == listed.userName && stored.password == listed.password)
        return;
    const bool had = !stored.userName.empty() || !stored.password.empty();
    const bool has = !listed.userName.empty() || !listed.password.empty();
    port.line(!had ? "own credential added" : has ? "own credential changed" : "own credential removed");
    // Everything is captured by value: storedRow refers to a list local to the comparison, and
    // this runs after that has ended.
    port.write([storedRow, listed](TSQLiteDatabase& db) {
        SetPortCredential(db, storedRow, listed.userName, listed.password);
    });
}

void compareSettings(PortChanges& port, const StoredPort& stored, const PortSettings& listed) {
    std::vector<std::string> names = changedSettingNames(stored.settings, listed);
    for (const PortSettingField& field : portSettingFields()) {
        if (std::find(names.begin(), names.end(), field.name) == names.end())
            continue;
        const std::string now = settingValue(field, listed);
        const std::string was = settingValue(field, stored.settings);
        // Setting idle-timeout from its default to 15m reads "setting idle-timeout=15m (was at its
        // default)"; the way back reads "setting idle-timeout at its default (was
        // idle-timeout=15m)".
        port.line("setting " + (now.empty() ? std::string(field.name) + " at its default" : now) + " (was " +
                  (was.empty() ? "at its default" : was) + ")");
    }
    // A value that could not be read counts as at its default above; every setting is written anew so that
    // none is left behind.
    if (!stored.settingsProblem.empty()) {
        port.line("settings stored anew (one could not be read: " +
                  escapedtext::shown(stored.settingsProblem) + ")");
        // An empty list of names asks for every setting to be stored, as addPort does for a new
        // port. That is why a port with nothing changed has to return below instead of reaching
        // the write with an empty list.
        names.clear();
    } else if (names.empty()) {
        return;
    }
    port.write([text = port.text(), listed, names](TSQLiteDatabase& db) {
        storePortSettings(db, text, listed, names);
    });
}

// Clients are compared as sets: the same networks in another order leave both differences empty,
// so there is neither a line nor a write.
void compareClients(PortChanges& port, const Texts& stored, const Texts& listed) {
    const Texts gone = without(stored, listed);
    const Texts added = without(listed, stored);
    for (const std::u16string& client : gone)
        port.line("client " + shownClientRule(client) + " removed");
    for (const std::u16string& client : added)
        port.line("client " + shownClientRule(client) + " added");
    if (!gone.empty() || !added.empty())
        port.write([text = port.text(), gone, added](TSQLiteDatabase& db) {
            RemoveClientNetworks(db, text, gone);
            AddClientNetworks(db, text, added);
        });
}

void compareDestinations(PortChanges& port, const Texts& stored, const Texts& listed) {
    if (stored == listed)
        return;
    const Texts gone = without(stored, listed);
    const Texts added = without(listed, stored);
    for (const std::u16string& rule : gone)
        port.line("destination rule \"" + escapedtext::shown(textutf::toUtf8(rule)) + "\" removed");
    for (const std::u16string& rule : added)
        port.line("destination rule \"" + escapedtext::shown(textutf::toUtf8(rule)) + "\" added");
    if (gone.empty() && added.empty())
        port.line("destination rules in a new order");
    // The whole list replaces the stored one, as single additions and removals could not express a
    // new order.
    port.write([text = port.text(), listed](TSQLiteDatabase& db) { SetDestinationRules(db, text, listed); });
}

// The name is a user's identity here, so a renamed user is told as one removed and one added. For
// a user on both sides, password and enabled state are compared separately and can give two lines
// and two writes.
void compareUsers(PortChanges& port, const std::vector<StoredUser>& stored,
                  const std::vector<StoredUser>& listed) {
    for (const StoredUser& user : stored) {
        if (userNamed(listed, user.name))
            continue;
        port.line(shownUser(user.name) + " removed");
        port.write(
            [text = port.text(), name = user.name](TSQLiteDatabase& db) { RemovePortUser(db, text, name); });
    }
    for (const StoredUser& user : listed) {
        const StoredUser* was = userNamed(stored, user.name);
        if (!was) {
            port.line(shownUser(user.name) + " added" + (user.enabled ? "" : " (disabled)"));
            port.write([text = port.text(), user](TSQLiteDatabase& db) { AddPortUser(db, text, user); });
            continue;
        }
        if (was->password != user.password) {
            port.line(shownUser(user.name) + " password changed");
            port.write([text = port.text(), user](TSQLiteDatabase& db) {
                SetPortUserPassword(db, text, user.name, user.password);
            });
        }
        if (was->enabled != user.enabled) {
            port.line(shownUser(user.name) + (user.enabled ? " enabled" : " disabled"));
            port.write([text = port.text(), user](TSQLiteDatabase& db) {
                SetPortUserEnabled(db, text, user.name, user.enabled);
            });
        }
    }
}

void addPort(PortListTextChanges& changes, const ListedPort& listed) {
    const PortSettings& settings = listed.settings;
    const std::string number = std::to_string(settings.port);
    // Decimal digits are ASCII, so widening each char to a char16_t gives the same text.
    PortChanges port(changes, std::u16string(number.begin(), number.end()));
    port.line("added (" + secureOrOpen(settings) + ")");
    // A new port has nothing to compare with, so a single write stores all its parts, starting
    // with the profile; the empty list of names stands for every setting.
    port.write([text = port.text(), settings](TSQLiteDatabase& db) {
        StorePortProfile(db, {text, settings.userName, settings.password});
        AddClientNetworks(db, text, settings.allowedClients);
        storePortSettings(db, text, settings, {});
        for (const StoredUser& user : settings.users)
            AddPortUser(db, text, user);
        SetDestinationRules(db, text, settings.destinations);
    });
    ++changes.added;
}

// Deletes by the row's key as stored, not by number, so that a row whose text is no usable port
// number can be removed too.
void removePort(PortListTextChanges& changes, const StoredPort& stored, const std::u16string& storedRow) {
    PortChanges port(changes, stored.text);
    port.line(stored.number.usable() ? "removed" : "removed (not a port number)");
    port.write([storedRow](TSQLiteDatabase& db) { DeletePortProfile(db, storedRow); });
    ++changes.removed;
}

void changePort(PortListTextChanges& changes, const StoredPort& stored, const std::u16string& storedRow,
                const ListedPort& listed) {
    // A port counts once as changed however many lines it gets: a user with a new password who is
    // also disabled adds two lines but one to the count.
    const std::size_t linesBefore = changes.lines.size();
    PortChanges port(changes, stored.text);
    compareCredential(port, storedRow, stored.settings, listed.settings);
    compareSettings(port, stored, listed.settings);
    compareClients(port, stored.settings.allowedClients, listed.settings.allowedClients);
    compareDestinations(port, stored.settings.destinations, listed.settings.destinations);
    compareUsers(port, stored.settings.users, listed.settings.users);
    if (stored.isProtected() && !listed.settings.isProtected())
        port.line("OPEN now: anyone may use it");
    if (changes.lines.size() != linesBefore)
        ++changes.changed;
}

} // namespace

PortListTextChanges PortListTextDiff::compare(TSQLiteDatabase& db,
                                              const std::vector<ListedPort>& listed) const {
    PortListTextChanges changes;
    // Read in the same order: a stored port and its row as stored (the key its rows are kept under).
    const std::vector<PortProfile> rows = LoadPortProfiles(db);
    const std::vector<StoredPort> stored = loadStoredPorts(db);
    std::map<std::uint16_t, std::size_t> byNumber;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Rows without a usable number stay out of the map, so nothing can match them and they end
        // up removed. If two rows share a number, emplace keeps the first and the second is
        // removed likewise.
        if (stored[i].number.usable())
            byNumber.emplace(stored[i].number.port, i);
    }
    std::vector<bool> kept(stored.size(), false);
    for (const ListedPort& port : listed) {
        const auto found = byNumber.find(port.settings.port);
        const StoredPort* was = found == byNumber.end() ? nullptr : &stored[found->second];
        // A user named as the port's own username would take its place at the login: refused, as adding one
        // is. Only what the text changes is checked, each check costing a hash.
        const bool credentialChanged = !was || was->settings.userName != port.settings.userName;
        // The username is stored as a hash, so each name has to be verified against it rather than
        // compared as text; without a username there is nothing to clash with. The index u serves
        // both settings.users and port.users, which must run in step for the error to point at the
        // right place.
        for (std::size_t u = 0; u < port.settings.users.size() && !port.settings.userName.empty(); ++u) {
            const StoredUser& user = port.settings.users[u];
            if ((credentialChanged || !userNamed(was->settings.users, user.name)) &&
                VerifyCredential(textutf::toUtf8(port.settings.userName), textutf::toUtf8(user.name)))
                changes.errors.push_back(
                    placedError(source_, port.users[u],
                                shownUser(user.name) + " is the username of the port's own credential"));
        }
        // An error above does not stop the comparison, so one run gathers the clashes of all
        // ports. Writes are still queued then, and the caller must look at errors before running
        // them.
        if (!was) {
            addPort(changes, port);
            continue;
        }
        kept[found->second] = true;
        // The row's own key goes along with the parsed port because the credential is stored under
        // it.
        changePort(changes, *was, rows[found->second].port, port);
    }
    // Removals come last, in the stored order, once every listed port has had its chance to claim
    // a row.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!kept[i])
            removePort(changes, stored[i], rows[i].port);
    }
    return changes;
}
