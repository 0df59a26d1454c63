#include "core/PortUserAccounts.h"

#include "core/StoredPort.h"
#include "digest/CredentialHash.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <optional>

namespace {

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
    return "\"" + std::string(name) + "\"";
}

std::optional<PortProfile> profileOf(const std::u16string& portText) {
    for (PortProfile& profile : LoadPortProfiles())
        if (storedPort(profile).text == portText)
            return std::move(profile);
    return std::nullopt;
}

std::optional<StoredUser> userOf(const std::u16string& portText, std::string_view name) {
    const std::vector<StoredUser> users = portUsers(portText);
    const std::u16string wanted = wide(name);
    const auto found =
        std::find_if(users.begin(), users.end(), [&](const StoredUser& user) { return user.name == wanted; });
    return found == users.end() ? std::nullopt : std::optional<StoredUser>(*found);
}

} // namespace

std::string missingUser(const std::u16string& portText, std::string_view name) {
    if (!profileOf(portText))
        return portName(portText) + " is not in the list";
    if (!userOf(portText, name))
        return portName(portText) + " has no user " + quoted(name);
    return {};
}

std::string credentialLengthProblem(std::string_view text, std::string_view what) {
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
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return "The username must not hold control characters";
    return {};
}

std::string passwordProblem(std::string_view password) {
    if (trimBlanks<char>(password).empty())
        return "The password must not be blank";
    return credentialLengthProblem(password, "password");
}

std::vector<StoredUser> portUsers(const std::u16string& portText) {
    StoredPortUsers users = LoadPortUsers();
    const auto found = users.find(portText);
    return found == users.end() ? std::vector<StoredUser>{} : std::move(found->second);
}

std::string addPortUser(const std::u16string& portText, std::string_view name, std::string_view password) {
    const std::optional<PortProfile> profile = profileOf(portText);
    if (!profile)
        return portName(portText) + " is not in the list";
    if (std::string problem = userNameProblem(name); !problem.empty())
        return problem;
    if (userOf(portText, name))
        return portName(portText) + " already has a user " + quoted(name);
    // A client sending this name would be taken for the user; the port's own credential could no longer be
    // used by it.
    if (VerifyCredential(textutf::toUtf8(trimBlanks<char16_t>(profile->username)), name))
        return quoted(name) + " is the username of the port's own credential";
    if (std::string problem = passwordProblem(password); !problem.empty())
        return problem;
    AddPortUser(portText, {wide(name), hashed(password), true});
    return {};
}

std::string changePortUserPassword(const std::u16string& portText, std::string_view name,
                                   std::string_view password) {
    if (std::string problem = missingUser(portText, name); !problem.empty())
        return problem;
    if (std::string problem = passwordProblem(password); !problem.empty())
        return problem;
    SetPortUserPassword(portText, wide(name), hashed(password));
    return {};
}

std::string enablePortUser(const std::u16string& portText, std::string_view name, bool enabled) {
    if (std::string problem = missingUser(portText, name); !problem.empty())
        return problem;
    SetPortUserEnabled(portText, wide(name), enabled);
    return {};
}

std::string removePortUser(const std::u16string& portText, std::string_view name) {
    if (std::string problem = missingUser(portText, name); !problem.empty())
        return problem;
    RemovePortUser(portText, wide(name));
    return {};
}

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
