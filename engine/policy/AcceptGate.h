#pragma once

#include "engine/activity/PortActivity.h"
#include "engine/policy/BalancerSettings.h"
#include "engine/policy/ClientAdmission.h"
#include "engine/policy/PortPolicy.h"
#include "engine/policy/UdpQuota.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// True when the client connected from the very address it reached, as a program on this machine does; a
// remote client cannot have the server's own address as its source, nor reach it through this program,
// which never relays a session into its own ports (see OwnListeners). The guessing brake spares such
// clients, so that one local program with a stale password cannot lock out every other one.
bool connectsFromThisMachine(const platform::Socket& accepted, const platform::Endpoint& peer);

// The one place every accepted client passes before a worker starts: the client rules of the policy it was
// accepted under decide whether it is served, and the port's live figures learn of it either way. Holds
// what a port learns while it runs (the brake's counts, the figures, the UDP quota), no policy: one per
// listener, shared with its workers and carried on to the port's next listener.
class AcceptGate {
public:
    ClientAdmission& admission() { return admission_; }
    PortActivity& activity() { return activity_; }
    const std::shared_ptr<UdpQuota>& udpQuota() const { return udpQuota_; }

    // Right after accept, before a byte is read: the connection's record for its worker, or null when this
    // client is refused under `policy` (the caller then closes the socket and starts no worker). Without the
    // accepted socket the client counts as another machine's.
    std::shared_ptr<LiveConnection> admit(const PortPolicy& policy, const platform::Endpoint& peer,
                                          const platform::Socket* accepted = nullptr);

    // A port behind a balancer reads each connection's PROXY header before its rules see the client.
    // Right after accept on such a port: whether `sender` may send headers to it under `settings` (the
    // connection's own). A sender refused is counted and told as a PROXY header refusal; the caller closes
    // the socket without a byte.
    bool admitSender(const platform::Endpoint& sender, const BalancerSettings& settings);
    // Once the header is read: the record for the client it names, as admit() gives it, told which
    // balancer it came through. Such a client is never a program on this machine, whatever addresses the
    // header names: only the balancer's own connection is judged by its addresses.
    std::shared_ptr<LiveConnection> admitForwarded(const PortPolicy& policy, const platform::Endpoint& client,
                                                   const platform::Endpoint& sender);
    // A header that names no client (v2 LOCAL, v1 UNKNOWN): the balancer speaks for itself, as its health
    // checks do. proxy-from admitted it already; the allowed clients are for the clients it forwards.
    std::shared_ptr<LiveConnection> admitBalancer(const platform::Endpoint& sender);
    // A connection whose first bytes were no valid header in time.
    void refuseHeader(const platform::Endpoint& sender, const std::string& reason);

private:
    std::shared_ptr<LiveConnection> admitClient(const PortPolicy& policy, const platform::Endpoint& client,
                                                const std::optional<platform::Endpoint>& via,
                                                const std::function<bool()>& fromThisMachine);

    ClientAdmission admission_;
    PortActivity activity_;
    std::shared_ptr<UdpQuota> udpQuota_ = std::make_shared<UdpQuota>();
};
