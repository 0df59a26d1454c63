#pragma once

#include "engine/ClientAdmission.h"
#include "engine/PortActivity.h"
#include "platform/Socket.h"

#include <netinet/in.h>

#include <memory>

// True when the client connected from the very address it reached, as a program on this machine does; a
// remote client cannot have the server's own address as its source. The guessing brake spares such
// clients, so that one local program with a stale password cannot lock out every other one.
bool connectsFromThisMachine(const platform::Socket& accepted, const sockaddr_in& peer);

// The one place every accepted client passes before a worker starts: the port's client rules decide whether
// it is served, and its live figures learn of it either way. One per listener, shared with its workers.
class AcceptGate {
public:
    ClientAdmission& admission() { return admission_; }
    PortActivity& activity() { return activity_; }

    // Right after accept, before a byte is read: the connection's record for its worker, or null when this
    // client is refused (the caller then closes the socket and starts no worker). Without the accepted
    // socket the client counts as another machine's.
    std::shared_ptr<LiveConnection> admit(const sockaddr_in& peer,
                                          const platform::Socket* accepted = nullptr);

private:
    ClientAdmission admission_;
    PortActivity activity_;
};
