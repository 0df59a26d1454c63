/*
 * Checks a name and password against the port's users and its own credential, and reports which
 * user passed. A user entry, even a disabled one, takes precedence over the port's own credential
 * under the same name.
 */
#include "engine/PortCredentials.h"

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
        // Copied first, because the entry itself is moved from in the same call that needs its
        // name as the key.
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
    // One stored value is chosen and verified whatever the name was; an unknown or disabled name
    // gets the dummy hash instead of an early return.
    const std::string& stored = userMayPass  ? user->password
                                : ownMayPass ? ownPassword_
                                             : DummyCredentialHash();
    const bool passwordMatches = VerifyCredential(stored, password);
    // A match with the dummy hash alone must not pass.
    if (!passwordMatches || (!userMayPass && !ownMayPass))
        return {};
    return {true, userMayPass ? user->name : std::string()};
}

// Looks at no password: the caller must already know that the pair passes.
CredentialVerdict PortCredentials::passedAs(std::string_view userName) const {
    const PortUser* user = userNamed(userName);
    return {true, user && user->enabled ? user->name : std::string()};
}
