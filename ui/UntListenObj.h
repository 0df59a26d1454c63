#pragma once

#include "core/ServedPorts.h"
#include "core/StoredPort.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The port profile behind one row of the port list: the stored port with its settings and the served port
// that Launch made of it. The row owns it.
class TListenObj {
public:
    TListenObj() = default;
    explicit TListenObj(StoredPort stored) : stored_(std::move(stored)) {}

    const StoredPort& storedPort() const { return stored_; }
    void setSocks5(std::shared_ptr<ServedPort> socks5) { Socks5 = std::move(socks5); }
    std::shared_ptr<ServedPort> getSocks5() const { return Socks5; }
    std::uint16_t getPort() const { return stored_.settings.port; }
    bool getAuth() const { return stored_.isProtected(); }
    // Stored credential values, empty for an open port.
    std::u16string getUserName() const { return stored_.settings.userName; }
    std::u16string getPassword() const { return stored_.settings.password; }
    // The client networks the port admits as stored ("192.168.1.0/24"); empty admits every client.
    void setAllowedClients(std::vector<std::u16string> networks) {
        stored_.settings.allowedClients = std::move(networks);
    }
    const std::vector<std::u16string>& getAllowedClients() const { return stored_.settings.allowedClients; }
    // The port's settings as just stored, every one of them: a stored value that could not be read is gone.
    void setPortSettings(PortSettings settings) {
        stored_.settings = std::move(settings);
        stored_.settingsProblem.clear();
    }
    const PortSettings& getPortSettings() const { return stored_.settings; }
    // The port's destination rules as just stored.
    void setDestinations(std::vector<std::u16string> rules) {
        stored_.settings.destinations = std::move(rules);
    }
    // The port's named users as just stored.
    void setUsers(std::vector<StoredUser> users) { stored_.settings.users = std::move(users); }

private:
    std::shared_ptr<ServedPort> Socks5;
    StoredPort stored_;
};
