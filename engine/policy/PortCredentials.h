#pragma once

#include "engine/policy/CredentialCache.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A named user of a port as the engine checks it: the name as a client sends it (UTF-8 bytes) and the
// stored value of its password (CredentialHash.h).
struct PortUser {
    std::string name;
    std::string password;
    bool enabled = true;
};

// The outcome of a username/password check.
struct CredentialVerdict {
    bool passed = false;
    // The named user who passed; empty when the port's own credential did, or nothing passed.
    std::string user;
};

// Who may pass a protected port's username/password check: the port's own credential (stored values of a
// username and a password, either stored form) and its named users. Made whole and never changed: a change
// of users makes a new one, so each keeps the passed pairs of its own credentials only.
class PortCredentials {
public:
    PortCredentials() = default;
    PortCredentials(std::string ownUserName, std::string ownPassword, std::vector<PortUser> users = {});

    // Protected when it has its own credential or any user: with every user disabled nobody passes, and a
    // client offering no authentication is refused all the same.
    bool isProtected() const { return hasOwnCredential() || !users_.empty(); }
    bool hasOwnCredential() const { return !ownUserName_.empty() || !ownPassword_.empty(); }

    // The slow check. The name picks the user by its exact bytes; a name that is no enabled user is
    // checked against a dummy hash, so it costs what a wrong password does. With its own credential the port
    // also checks every name against its stored username, for the same reason, and a password kept in an
    // older form costs one Argon2id check on top, so that every refusal takes the same time.
    CredentialVerdict check(std::string_view userName, std::string_view password) const;
    // The verdict for a pair remembered as passed: which user it named.
    CredentialVerdict passedAs(std::string_view userName) const;

    // Pairs that passed under these credentials; sized for their users.
    CredentialCache& cache() const { return cache_; }

private:
    const PortUser* userNamed(std::string_view userName) const;

    std::string ownUserName_;
    std::string ownPassword_;
    std::unordered_map<std::string, PortUser> users_;
    std::size_t enabledUsers_ = 0;
    mutable CredentialCache cache_;
};
