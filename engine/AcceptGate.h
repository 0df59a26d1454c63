#pragma once

#include "engine/BalancerSettings.h"
#include "engine/ClientAdmission.h"
#include "engine/DestinationRules.h"
#include "engine/PortActivity.h"
#include "engine/UdpQuota.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// True when the client connected from the very address it reached, as a program on this machine does; a
// remote client cannot have the server's own address as its source, nor reach it through this program,
// which never relays a session into its own ports (see OwnListeners). The guessing brake spares such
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

    // A port behind a balancer reads each connection's PROXY header before its rules see the client. May
    // change while the listener runs: each accepted connection takes the settings of its moment along.
    void setBalancer(BalancerSettings settings);
    std::shared_ptr<const BalancerSettings> balancer() const;
    // Right after accept on such a port: whether `sender` may send headers to it under `settings` (the
    // connection's own). A sender refused is counted and told as a PROXY header refusal; the caller closes
    // the socket without a byte.
    bool admitSender(const platform::Endpoint& sender, const BalancerSettings& settings);
    bool admitSender(const platform::Endpoint& sender) { return admitSender(sender, *balancer()); }
    // Once the header is read: the record for the client it names, as admit() gives it, told which
    // balancer it came through. Such a client is never a program on this machine, whatever addresses the
    // header names: only the balancer's own connection is judged by its addresses.
    std::shared_ptr<LiveConnection> admitForwarded(const platform::Endpoint& client,
                                                   const platform::Endpoint& sender);
    // A header that names no client (v2 LOCAL, v1 UNKNOWN): the balancer speaks for itself, as its health
    // checks do. proxy-from admitted it already; the allowed clients are for the clients it forwards.
    std::shared_ptr<LiveConnection> admitBalancer(const platform::Endpoint& sender);
    // A connection whose first bytes were no valid header in time.
    void refuseHeader(const platform::Endpoint& sender, const std::string& reason);
    // IPv6 clients may match the port's allowed networks; without it a port that lists networks refuses
    // them. May change while the listener runs.
    void setIPv6Networks(bool enabled) { ipv6Networks_.store(enabled, std::memory_order_relaxed); }
    // Where the port's clients may go. May change while the port listens: the requests read afterwards
    // follow the new rules.
    void setDestinations(std::shared_ptr<const DestinationRules> rules);
    std::shared_ptr<const DestinationRules> destinations() const;

private:
    std::shared_ptr<LiveConnection> admitClient(const platform::Endpoint& client,
                                                const std::optional<platform::Endpoint>& via,
                                                const std::function<bool()>& fromThisMachine);

    ClientAdmission admission_;
    mutable std::mutex balancerMutex_;
    std::shared_ptr<const BalancerSettings> balancer_ = std::make_shared<BalancerSettings>();
    PortActivity activity_;
    std::atomic<bool> ipv6Networks_{false};
    std::shared_ptr<UdpQuota> udpQuota_ = std::make_shared<UdpQuota>();
    mutable std::mutex destinationsMutex_;
    std::shared_ptr<const DestinationRules> destinations_ = std::make_shared<DestinationRules>();
};
