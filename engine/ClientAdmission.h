#pragma once

#include <cstdint>

// Who may open a session on one port: the allowed client networks and the brake on password guessing.
// Shared by a listener and its workers; asked on the listener's thread right after each accept.
class ClientAdmission {
public:
    // True when a client at this IPv4 address (host byte order) may be served now.
    bool admits(std::uint32_t clientAddress);
    // A worker's report that this client failed the username/password check.
    void credentialsFailed(std::uint32_t clientAddress);
};
