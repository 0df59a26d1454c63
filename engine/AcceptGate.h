#pragma once

#include "engine/ClientAdmission.h"
#include "engine/PortActivity.h"
#include "engine/UdpQuota.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <memory>

// True when the client connected from the very address it reached, as a program on this machine does; a
// remote client cannot have the server's own address as its source. The guessing brake spares such
// clients, so that one local program with a stale password cannot lock out every other one.
bool connectsFromThisMachine(const platform::Socket& accepted, const platform::Endpoint& peer);

// The one place every accepted client passes before a worker starts: the port's client rules decide whether
// it is served, and its live figures learn of it either way. One per listener, shared with its workers.
class AcceptGate {
public:
    ClientAdmission& admission() { return admission_; }
    PortActivity& activity() { return activity_; }
    const std::shared_ptr<UdpQuota>& udpQuota() const { return udpQuota_; }

    // Right after accept, before a byte is read: the connection's record for its worker, or null when this
    // client is refused (the caller then closes the socket and starts no worker). Without the accepted
    // socket the client counts as another machine's.
    std::shared_ptr<LiveConnection> admit(const platform::Endpoint& peer,
                                          const platform::Socket* accepted = nullptr);
    // IPv6 clients may match the port's allowed networks; without it a port that lists networks refuses
    // them. Set before the listener runs.
    void setIPv6Networks(bool enabled) { ipv6Networks_ = enabled; }

private:
    ClientAdmission admission_;
    PortActivity activity_;
    bool ipv6Networks_ = false;
    std::shared_ptr<UdpQuota> udpQuota_ = std::make_shared<UdpQuota>();
};
