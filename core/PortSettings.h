#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TSocks5;

// Everything a listener needs to serve one port. A member's default means "as a port whose setting was
// never changed": settings to come (where the port listens, IPv6 destinations, UDP) join here with such
// defaults, are read in loadStoredPorts() and reach the listener in applyPortSettings(), so both programs
// get them at once.
struct PortSettings {
    std::uint16_t port = 0;
    // Stored credential values (the legacy 32-hex digest or the salted form); both empty for an open port.
    std::u16string userName;
    std::u16string password;
    // The client networks the port admits, as stored ("192.168.1.0/24"); empty admits every client.
    std::vector<std::u16string> allowedClients;

    bool isProtected() const { return !userName.empty() || !password.empty(); }
    bool operator==(const PortSettings&) const = default;
};

// Hands the settings to a listener that has not been resumed yet.
void applyPortSettings(TSocks5& listener, const PortSettings& settings);
