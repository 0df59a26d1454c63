/*
 * Checks and carries out changes to the named users of a port and to the port's own credential.
 * Functions that can refuse return a sentence for the user, and an empty string means there is
 * nothing to object to. A change that needs a password is first checked against the database, then
 * hashed, then checked again inside the transaction that writes it, because the list may have
 * changed in between. The rule shared by adding a user and setting the port's credential is that
 * one name must not serve as both.
 */
#include "core/list/PortUserAccounts.h"

#include "core/list/StoredPort.h"
#include "digest/CredentialHash.h"
#include "platform/JoinedText.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace {

// Text that is not UTF-8 becomes an empty string. Names to be stored have passed userNameProblem()
// first, so for them this fallback does not arise.
std::u16string wide(std::string_view utf8) {
    return textutf::fromUtf8(utf8).value_or(u"");
}

// Callers hash before they open the write transaction, so the database is not held for writing
// during the deliberately slow computation.
std::u16string hashed(std::string_view password) {
    const std::string hash = MakeCredentialHash(password);
    return std::u16string(hash.begin(), hash.end()); // the PHC string is ASCII
}

std::string portName(const std::u16string& portText) {
    return "Port " + textutf::toUtf8(portText);
}

std::string quoted(std::string_view name) {
    return platform::joinedText({"\"", name, "\""});
}

std::optional<PortProfile> profileOf(TSQLiteDatabase& db, const std::u16string& portText) {
    // Matches on the text storedPort() gives and not on the raw profile, so callers must pass the
    // port in that form. The loaded list is a temporary that dies with this function, hence the
    // move.
    for (PortProfile& profile : LoadPortProfiles(db))
        if (storedPort(profile).text == portText)
            return std::move(profile);
    return std::nullopt;
}

bool hasUser(TSQLiteDatabase& db, const std::u16string& portText, std::string_view name) {
    const StoredPortUsers all = LoadPortUsers(db);
    const auto port = all.find(portText);
    if (port == all.end())
        return false;
    const std::u16string wanted = wide(name);
    // Names are compared exactly, so "Anna" and "anna" are two different users.
    return std::any_of(port->second.begin(), port->second.end(),
                       [&](const StoredUser& user) { return user.name == wanted; });
}

// Which state of the user lets a change go ahead: Present for changing or removing one, Absent for
// adding one.
enum class UserExpected { Present, Absent };

// What stands in the way of changing a port's user, read through the caller's connection: the port must be
// listed and the user present, or for a new user absent and not the port's own username (a client sending
// it would be taken for the user, and the port's own credential could no longer be used).
std::string userChangeProblem(TSQLiteDatabase& db, const std::u16string& portText, std::string_view name,
                              UserExpected expected) {
    const std::optional<PortProfile> profile = profileOf(db, portText);
    if (!profile)
        return portName(portText) + " is not in the list";
    const bool present = hasUser(db, portText, name);
    if (expected == UserExpected::Present)
        return present ? std::string() : portName(portText) + " has no user " + quoted(name);
    if (present)
        return portName(portText) + " already has a user " + quoted(name);
    // The port's own username is stored as a hash, so it cannot be compared as text; the new name
    // is verified against it as a login would be.
    if (VerifyCredential(textutf::toUtf8(trimBlanks<char16_t>(profile->username)), name))
        return quoted(name) + " is the username of the port's own credential";
    return {};
}

// Either half counts as a credential, and a value made of blanks counts as none.
bool hasOwnCredential(const PortProfile& profile) {
    return !trimBlanks<char16_t>(profile.username).empty() || !trimBlanks<char16_t>(profile.password).empty();
}

std::vector<StoredUser> usersOf(TSQLiteDatabase& db, const std::u16string& portText) {
    StoredPortUsers all = LoadPortUsers(db);
    const auto found = all.find(portText);
    return found == all.end() ? std::vector<StoredUser>{} : std::move(found->second);
}

// Read through the caller's connection; the user is known to be present.
std::string openingRemovalProblem(TSQLiteDatabase& db, const std::u16string& portText,
                                  std::string_view name) {
    // The user is known to be on the port, so a count of one means it is this user and the name
    // need not be compared. Disabled users are counted too, because a port that still has one
    // remains protected.
    const std::optional<PortProfile> profile = profileOf(db, portText);
    if (!profile || hasOwnCredential(*profile) || usersOf(db, portText).size() != 1)
        return {};
    return "Removing " + quoted(name) + " would open port " + textutf::toUtf8(portText) +
           " to everyone: it is the port's last user and the port has no credential of its own";
}

bool isListed(const std::u16string& portText) {
    // InitDatabase() comes before the connection is opened, here and in the other functions that
    // open their own.
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return profileOf(db, portText).has_value();
}

// The answer holds only for the moment of reading. It serves to refuse early, before a password is
// hashed, and changeIfStillValid() makes the decision that counts.
std::string readProblem(const std::u16string& portText, std::string_view name, UserExpected expected) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return userChangeProblem(db, portText, name, expected);
}

// Checks again in the transaction that writes, so a port or user removed meanwhile is refused, not
// written back beside nothing.
std::string changeIfStillValid(const std::u16string& portText, std::string_view name, UserExpected expected,
                               const std::function<void(TSQLiteDatabase&)>& change) {
    std::string problem;
    InWriteTransaction([&](TSQLiteDatabase& db) {
        // The check and the change use the same connection, so the change acts on the state that
        // was just checked. If there is a problem, the change is not called and the transaction
        // ends with nothing written.
        problem = userChangeProblem(db, portText, name, expected);
        if (problem.empty())
            change(db);
    });
    return problem;
}

} // namespace

// Also reports a port that is not in the list, since that is tested before the user is looked up.
std::string missingUser(const std::u16string& portText, std::string_view name) {
    return readProblem(portText, name, UserExpected::Present);
}

std::string credentialLengthProblem(std::string_view text, std::string_view what) {
    // The size is in bytes of UTF-8, not in characters: a name of 128 letters "é" takes 256 bytes
    // and is refused.
    if (text.size() > kMaxCredentialBytes)
        return "The " + std::string(what) + " is longer than 255 bytes";
    if (!textutf::fromUtf8(text))
        return "The " + std::string(what) + " is not UTF-8 text";
    return {};
}

// The length and encoding are checked before the name is widened. Otherwise text that is not UTF-8
// would turn into an empty string and pass the character tests below.
std::string userNameProblem(std::string_view name) {
    if (trimBlanks<char>(name).empty())
        return "The username must not be blank";
    if (std::string problem = credentialLengthProblem(name, "username"); !problem.empty())
        return problem;
    // Names are shown in lists and on terminals: a control character could rewrite the screen, and a
    // bidirectional control could make one name look like another.
    const std::u16string text = wide(name);
    // Tests UTF-16 units one at a time: those below 0x20, such as a tab, and 0x7f to 0x9f.
    // Characters beyond the first 65536 are stored as surrogate pairs, whose units lie outside
    // these ranges, so they pass.
    if (std::any_of(text.begin(), text.end(),
                    [](char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }))
        return "The username must not hold control characters";
    if (std::any_of(text.begin(), text.end(), [](char16_t c) {
            return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
                   (c >= 0x2066 && c <= 0x2069);
        }))
        return "The username must not hold bidirectional controls (they change the order text is shown in)";
    return {};
}

std::string passwordProblem(std::string_view password) {
    // Blanks are trimmed only for this test. The callers hash the password as given, so blanks
    // around it are part of it and must be typed at login as well.
    if (trimBlanks<char>(password).empty())
        return "The password must not be blank";
    return credentialLengthProblem(password, "password");
}

// A port without users and a port that is not listed both give an empty list.
std::vector<StoredUser> portUsers(const std::u16string& portText) {
    StoredPortUsers users = LoadPortUsers();
    const auto found = users.find(portText);
    return found == users.end() ? std::vector<StoredUser>{} : std::move(found->second);
}

std::string addPortUser(const std::u16string& portText, std::string_view name, std::string_view password) {
    // The port comes first so that an unknown port is reported as such, whatever the name. The
    // name's form is settled before it is looked up, and the hash is made only after the tests
    // have passed.
    if (!isListed(portText))
        return portName(portText) + " is not in the list";
    if (std::string problem = userNameProblem(name); !problem.empty())
        return problem;
    if (std::string problem = readProblem(portText, name, UserExpected::Absent); !problem.empty())
        return problem;
    if (std::string problem = passwordProblem(password); !problem.empty())
        return problem;
    // A new user starts enabled and can log in as soon as the port serves the new list.
    const StoredUser user{wide(name), hashed(password), true};
    return changeIfStillValid(portText, name, UserExpected::Absent,
                              [&](TSQLiteDatabase& db) { AddPortUser(db, portText, user); });
}

std::string changePortUserPassword(const std::u16string& portText, std::string_view name,
                                   std::string_view password) {
    if (std::string problem = missingUser(portText, name); !problem.empty())
        return problem;
    if (std::string problem = passwordProblem(password); !problem.empty())
        return problem;
    // Hashed outside the lambda, which runs inside the write transaction.
    const std::u16string hash = hashed(password);
    return changeIfStillValid(portText, name, UserExpected::Present, [&](TSQLiteDatabase& db) {
        SetPortUserPassword(db, portText, wide(name), hash);
    });
}

// There is nothing to hash, so the one check inside the transaction is enough.
std::string enablePortUser(const std::u16string& portText, std::string_view name, bool enabled) {
    return changeIfStillValid(portText, name, UserExpected::Present, [&](TSQLiteDatabase& db) {
        SetPortUserEnabled(db, portText, wide(name), enabled);
    });
}

// Lets a caller ask before removing. A user or port that does not exist gives an empty answer, as
// there is no removal that could open anything; removePortUser() reports that case and repeats
// this test itself.
std::string removalOpensPort(const std::u16string& portText, std::string_view name) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    if (!userChangeProblem(db, portText, name, UserExpected::Present).empty())
        return {};
    return openingRemovalProblem(db, portText, name);
}

std::string removePortUser(const std::u16string& portText, std::string_view name, LastUserRemoval lastUser) {
    std::string problem;
    // Counting the users and removing one happen in the same transaction. On a port with users A
    // and B and no credential of its own, removing A succeeds; removing B then finds a count of
    // one and is refused under LastUserRemoval::Refused.
    InWriteTransaction([&](TSQLiteDatabase& db) {
        problem = userChangeProblem(db, portText, name, UserExpected::Present);
        if (problem.empty() && lastUser == LastUserRemoval::Refused)
            problem = openingRemovalProblem(db, portText, name);
        if (problem.empty())
            RemovePortUser(db, portText, wide(name));
    });
    return problem;
}

std::string nobodyCanLogIn(const std::u16string& portText) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    const std::optional<PortProfile> profile = profileOf(db, portText);
    const std::vector<StoredUser> users = usersOf(db, portText);
    // No warning for a port that is unknown, has its own credential, has no users at all and so is
    // open, or has at least one enabled user. With two users, the warning appears only when both
    // are disabled.
    if (!profile || hasOwnCredential(*profile) || users.empty() ||
        std::any_of(users.begin(), users.end(), [](const StoredUser& user) { return user.enabled; }))
        return {};
    return "No user of port " + textutf::toUtf8(portText) +
           " is enabled and it has no credential of its own: nobody can use it until a user is enabled or "
           "added";
}

std::string setPortCredential(const std::u16string& portText, std::string_view name,
                              std::string_view password) {
    if (std::string problem = userNameProblem(name); !problem.empty())
        return problem;
    if (std::string problem = passwordProblem(password); !problem.empty())
        return problem;
    // The username is hashed like the password, so it cannot be read back from the database later.
    // The two hashes are made before the transaction begins.
    const std::u16string nameHash = hashed(name);
    const std::u16string passwordHash = hashed(password);
    std::string problem;
    InWriteTransaction([&](TSQLiteDatabase& db) {
        // Looked up inside the transaction, so a port removed while the hashes were being made is
        // refused. The write then uses the port as the profile holds it, not the text passed in.
        const std::optional<PortProfile> profile = profileOf(db, portText);
        if (!profile)
            problem = portName(portText) + " is not in the list";
        else if (hasUser(db, portText, name))
            problem = portName(portText) + " has a user " + quoted(name) + ": choose another name";
        else
            SetPortCredential(db, profile->port, nameHash, passwordHash);
    });
    return problem;
}

std::string olderCredentialNote(const std::u16string& portText, const PortSettings& settings) {
    const auto formOf = [](const std::u16string& stored) -> std::string {
        const std::string value = textutf::toUtf8(stored);
        // The digest is tested first so that it gets its own name; what IsOlderCredentialForm()
        // accepts after that is reported as PBKDF2.
        if (IsLegacyDigest(value))
            return "an MD5 digest";
        return IsOlderCredentialForm(value) ? "PBKDF2" : "";
    };
    // The password decides, and the username is looked at only when the password's form is current
    // or there is none. If the password is PBKDF2 and the username an MD5 digest, the note names
    // PBKDF2.
    std::string form = formOf(settings.password);
    if (form.empty())
        form = formOf(settings.userName);
    if (form.empty())
        return {};
    const std::string port = textutf::toUtf8(portText);
    return "Own credential kept as " + form +
           ", a weaker form than Argon2id: store it again with orvanel5d user " + port + " credential NAME";
}

// Three users of whom one is disabled give "3 users (1 disabled)", a single enabled one gives "1
// user", and a port without users gives empty text instead of "0 users".
std::string usersInWords(const std::vector<StoredUser>& users) {
    if (users.empty())
        return {};
    const auto disabled =
        std::count_if(users.begin(), users.end(), [](const StoredUser& user) { return !user.enabled; });
    std::string words = std::to_string(users.size()) + (users.size() == 1 ? " user" : " users");
    if (disabled > 0)
        words += " (" + std::to_string(disabled) + " disabled)";
    return words;
}
