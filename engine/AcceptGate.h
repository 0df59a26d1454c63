#pragma once

#include "engine/ClientAdmission.h"
#include "engine/PortActivity.h"
#include "engine/UdpQuota.h"

#include <netinet/in.h>

#include <memory>

// The one place every accepted client passes before a worker starts: the port's client rules decide whether
// it is served, and its live figures learn of it either way. One per listener, shared with its workers.
class AcceptGate {
public:
    ClientAdmission& admission() { return admission_; }
    PortActivity& activity() { return activity_; }
    const std::shared_ptr<UdpQuota>& udpQuota() const { return udpQuota_; }

    // Right after accept, before a byte is read: the connection's record for its worker, or null when this
    // client is refused (the caller then closes the socket and starts no worker).
    std::shared_ptr<LiveConnection> admit(const sockaddr_in& peer);
    // A worker's client failed the username/password check.
    void credentialsFailed(const LiveConnection& connection);

private:
    ClientAdmission admission_;
    PortActivity activity_;
    std::shared_ptr<UdpQuota> udpQuota_ = std::make_shared<UdpQuota>();
};
