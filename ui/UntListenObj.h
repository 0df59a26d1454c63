#pragma once

#include "core/list/StoredPort.h"
#include "core/serving/ServedPorts.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The port profile behind one row of the port list: the stored port with its settings and, while it starts
// or listens, the served port Launch made of it (the server's live list keeps it).
class TListenObj {
public:
    TListenObj() = default;
    explicit TListenObj(StoredPort stored) : stored_(std::move(stored)) {}

    const StoredPort& storedPort() const { return stored_; }
    // The port as the file holds it now.
    void setStoredPort(StoredPort stored) { stored_ = std::move(stored); }
    void setSocks5(std::shared_ptr<ServedPort> socks5) { Socks5 = std::move(socks5); }
    std::shared_ptr<ServedPort> getSocks5() const { return Socks5; }
    std::uint16_t getPort() const { return stored_.settings.port; }
    bool getAuth() const { return stored_.isProtected(); }
    // Stored credential values, empty for an open port.
    std::u16string getUserName() const { return stored_.settings.userName; }
    std::u16string getPassword() const { return stored_.settings.password; }
    // The client networks the port admits as stored ("192.168.1.0/24"); empty admits every client.
    const std::vector<std::u16string>& getAllowedClients() const { return stored_.settings.allowedClients; }
    const PortSettings& getPortSettings() const { return stored_.settings; }

private:
    std::shared_ptr<ServedPort> Socks5;
    StoredPort stored_;
};
