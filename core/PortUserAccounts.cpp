/*
 * Checks and carries out changes to the users of a port, answering with an empty string on success
 * or a sentence naming what stands in the way. Adding a user or changing a password first checks
 * through a short-lived connection, then hashes, then checks again inside the transaction that
 * writes. Enabling and removing have nothing to hash and go straight to that transaction. Both
 * rounds use userChangeProblem(), so they apply the same rules.
 */
#include "core/PortUserAccounts.h"

#include "core/StoredPort.h"
#include "digest/CredentialHash.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"
#include "platform/JoinedText.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace {

// Text that is not UTF-8 becomes empty, so addPortUser() puts a new name through userNameProblem()
// before it is converted.
std::u16string wide(std::string_view utf8) {
    return textutf::fromUtf8(utf8).value_or(u"");
}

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
    // The match is against the text storedPort() makes of each profile, not a raw field, so
    // callers must pass the port in that form.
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
    // Names compare exactly: "Ann" and "ann" are two users.
    const std::u16string wanted = wide(name);
    return std::any_of(port->second.begin(), port->second.end(),
                       [&](const StoredUser& user) { return user.name == wanted; });
}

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
    // The port's own username is stored as a digest or salted hash, so the new name is verified
    // against it and cannot be compared as text.
    if (VerifyCredential(textutf::toUtf8(trimBlanks<char16_t>(profile->username)), name))
        return quoted(name) + " is the username of the port's own credential";
    return {};
}

bool isListed(const std::u16string& portText) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    return profileOf(db, portText).has_value();
}

// The connection lasts only for this call, so none stays open while a password is hashed or the
// write transaction runs.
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
    // The change runs on the connection that was just checked, inside the same transaction, so
    // nothing can come between the two. A problem leaves through the captured string, and then
    // nothing is written.
    InWriteTransaction([&](TSQLiteDatabase& db) {
        problem = userChangeProblem(db, portText, name, expected);
        if (problem.empty())
            change(db);
    });
    return problem;
}

} // namespace

std::string missingUser(const std::u16string& portText, std::string_view name) {
    return readProblem(portText, name, UserExpected::Present);
}

std::string credentialLengthProblem(std::string_view text, std::string_view what) {
    // Bytes count, not characters, as SOCKS5 sends the length of a username or password in a
    // single byte: 128 letters of two bytes each make 256 and are refused.
    if (text.size() > kMaxCredentialBytes)
        return "The " + std::string(what) + " is longer than 255 bytes";
    if (!textutf::fromUtf8(text))
        return "The " + std::string(what) + " is not UTF-8 text";
    return {};
}

std::string userNameProblem(std::string_view name) {
    if (trimBlanks<char>(name).empty())
        return "The username must not be blank";
    if (std::string problem = credentialLengthProblem(name, "username"); !problem.empty())
        return problem;
    // Where char is signed, the bytes of multi-byte characters (0x80 and up) are negative; without
    // the cast they would pass for control characters.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return "The username must not hold control characters";
    return {};
}

// Unlike a username, a password may hold control characters, as long as it is not blank.
std::string passwordProblem(std::string_view password) {
    if (trimBlanks<char>(password).empty())
        return "The password must not be blank";
    return credentialLengthProblem(password, "password");
}

std::vector<StoredUser> portUsers(const std::u16string& portText) {
    StoredPortUsers users = LoadPortUsers();
    const auto found = users.find(portText);
    // A port that is not listed and a port without users look the same here: both give an empty
    // vector.
    return found == users.end() ? std::vector<StoredUser>{} : std::move(found->second);
}

// The order decides which problem is told when there are several: the port, the form of the name,
// a name already in use, then the password. The name's form must come before the lookup, which
// converts it.
std::string addPortUser(const std::u16string& portText, std::string_view name, std::string_view password) {
    if (!isListed(portText))
        return portName(portText) + " is not in the list";
    if (std::string problem = userNameProblem(name); !problem.empty())
        return problem;
    if (std::string problem = readProblem(portText, name, UserExpected::Absent); !problem.empty())
        return problem;
    if (std::string problem = passwordProblem(password); !problem.empty())
        return problem;
    // Hashed before the transaction begins, so the database is not held for the time that takes.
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
    const std::u16string hash = hashed(password);
    // If the user was removed after the first check, this one returns the same "has no user" text
    // and the new hash is dropped.
    return changeIfStillValid(portText, name, UserExpected::Present, [&](TSQLiteDatabase& db) {
        SetPortUserPassword(db, portText, wide(name), hash);
    });
}

// Only the user's presence is checked, so setting the state a user already has counts as success.
std::string enablePortUser(const std::u16string& portText, std::string_view name, bool enabled) {
    return changeIfStillValid(portText, name, UserExpected::Present, [&](TSQLiteDatabase& db) {
        SetPortUserEnabled(db, portText, wide(name), enabled);
    });
}

std::string removePortUser(const std::u16string& portText, std::string_view name) {
    return changeIfStillValid(portText, name, UserExpected::Present,
                              [&](TSQLiteDatabase& db) { RemovePortUser(db, portText, wide(name)); });
}

// Three users of whom one is disabled give "3 users (1 disabled)"; an empty list gives empty text,
// not "0 users".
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
