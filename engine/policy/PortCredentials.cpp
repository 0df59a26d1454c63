#include "engine/policy/PortCredentials.h"

#include "digest/Argon2idHash.h"
#include "digest/CredentialHash.h"

#include <algorithm>

namespace {

// Every pair that can pass is one per enabled user plus the port's own; a legacy digest lets a few more
// texts match, and the margin keeps those too.
constexpr std::size_t kCacheMargin = 16;

} // namespace

PortCredentials::PortCredentials(std::string ownUserName, std::string ownPassword,
                                 std::vector<PortUser> users)
    : ownUserName_(std::move(ownUserName)), ownPassword_(std::move(ownPassword)),
      enabledUsers_(static_cast<std::size_t>(
          std::count_if(users.begin(), users.end(), [](const PortUser& user) { return user.enabled; }))),
      cache_(enabledUsers_ + kCacheMargin) {
    users_.reserve(users.size());
    for (PortUser& user : users) {
        std::string name = user.name;
        users_.emplace(std::move(name), std::move(user));
    }
}

const PortUser* PortCredentials::userNamed(std::string_view userName) const {
    const auto found = users_.find(std::string(userName));
    return found == users_.end() ? nullptr : &found->second;
}

CredentialVerdict PortCredentials::check(std::string_view userName, std::string_view password) const {
    const bool ownNameMatches = hasOwnCredential() && VerifyCredential(ownUserName_, userName);
    const PortUser* user = userNamed(userName);
    const bool userMayPass = user && user->enabled;
    const bool ownMayPass = !user && ownNameMatches;
    const std::string* stored = userMayPass ? &user->password : ownMayPass ? &ownPassword_ : nullptr;
    // Every check costs one Argon2id check, plus one of the port's own older form when it keeps one: a
    // refused name then takes as long as a known one, whichever form holds the password (an MD5 digest alone
    // would answer a known name hundreds of times faster than the dummy hash answers an unknown one).
    const bool storedIsArgon2id = stored && IsArgon2idHash(*stored);
    const std::string& argon2idValue = storedIsArgon2id ? *stored : DummyCredentialHash();
    const std::string& otherValue = stored && !storedIsArgon2id           ? *stored
                                    : IsOlderCredentialForm(ownPassword_) ? ownPassword_
                                                                          : std::string();
    const bool argon2idMatches = VerifyCredential(argon2idValue, password);
    const bool otherMatches = !otherValue.empty() && VerifyCredential(otherValue, password);
    const bool passwordMatches = storedIsArgon2id ? argon2idMatches : otherMatches;
    if (!stored || !passwordMatches)
        return {};
    return {true, userMayPass ? user->name : std::string()};
}

CredentialVerdict PortCredentials::passedAs(std::string_view userName) const {
    const PortUser* user = userNamed(userName);
    return {true, user && user->enabled ? user->name : std::string()};
}
