#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TSocks5;

// The port profile behind one row of the port list. The row owns it; it refers to the listener that serves
// the port. Listeners keep themselves alive while their thread runs, so the shared reference never dangles.
class TListenObj {
public:
    void setSocks5(std::shared_ptr<TSocks5> socks5) { Socks5 = std::move(socks5); }
    std::shared_ptr<TSocks5> getSocks5() const { return Socks5; }
    void setPort(std::uint16_t port) { Port = port; }
    std::uint16_t getPort() const { return Port; }
    void setAuth(bool value) { auth = value; }
    bool getAuth() const { return auth; }
    // Stored credential values, empty for an open port.
    void setUserName(const std::u16string& value) { username = value; }
    std::u16string getUserName() const { return username; }
    void setPassword(const std::u16string& value) { password = value; }
    std::u16string getPassword() const { return password; }
    // The client networks the port admits as stored ("192.168.1.0/24"); empty admits every client.
    void setAllowedClients(std::vector<std::u16string> networks) { allowedClients = std::move(networks); }
    const std::vector<std::u16string>& getAllowedClients() const { return allowedClients; }

private:
    std::shared_ptr<TSocks5> Socks5;
    std::uint16_t Port = 0;
    bool auth = false;
    std::u16string username;
    std::u16string password;
    std::vector<std::u16string> allowedClients;
};
