#pragma once

#include "engine/policy/BalancerSettings.h"
#include "engine/policy/DestinationRules.h"
#include "engine/policy/PortCredentials.h"
#include "platform/IpAddress.h"
#include "platform/IpPrefix.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A client has this long, unless its port says otherwise, from the start of its worker to send its greeting,
// username/password request and CONNECT request; an idle or trickling client would otherwise hold a thread
// forever.
inline constexpr std::chrono::seconds kHandshakeDeadline{20};

// The client networks a port admits.
struct AllowedClients {
    std::vector<platform::IpPrefix> networks;
    // Only the listed networks are admitted; false (no list) admits every client.
    bool restricted = false;

    // From stored texts. A text that is no network matches no client but still restricts the port, so a
    // damaged rule never opens the port to everyone.
    static AllowedClients fromTexts(const std::vector<std::string>& texts);
    bool admits(const platform::IpAddress& clientAddress) const;
};

// Per-port limits on what its sessions may use. None yet: a limit a port may be given joins here, so each
// session holds the limits of the moment it was accepted along with the rest of its policy.
struct PortLimits {
    bool operator==(const PortLimits&) const = default;
};

// Everything a port's next session is served by. Made whole, published to the listener with one swap and
// never changed: each accepted client takes the policy of its moment and keeps it to its end, so no session
// is ever served by half of one policy and half of another. What a port learns while it runs (its figures,
// the guessing brake's counts, the passed credentials, the UDP quota) is no policy and stays in its gate.
struct PortPolicy {
    // Who passes the username/password check; credentials that protect nothing for an open port.
    std::shared_ptr<const PortCredentials> credentials = std::make_shared<PortCredentials>();
    AllowedClients allowedClients;
    // IPv6 destinations (host names resolved in both families) and IPv6 clients matching the allowed
    // networks; without it a port that lists networks refuses IPv6 clients.
    bool ipv6 = false;
    // UDP ASSOCIATE is served; off, such a request ends its connection without a reply.
    bool udpAssociate = false;
    // The address UDP ASSOCIATE replies name for clients to send to (one that reaches this machine from
    // them, behind a balancer or a NAT); unset, the address the client's connection reached.
    std::optional<platform::IpAddress> udpAddress;
    // Behind a load balancer: the PROXY header each connection starts with and where it may come from.
    BalancerSettings balancer;
    // Where the port's clients may go.
    DestinationRules destinations;
    PortLimits limits;
    // How long a client has to finish its handshake (greeting, login, request).
    std::chrono::milliseconds handshakeTimeout = kHandshakeDeadline;
    // How long a relayed session may carry nothing either way before it is ended; unset: as long as it likes.
    std::optional<std::chrono::milliseconds> idleTimeout;
};

// Credentials from stored values (the legacy 32-hex digest or the salted form; both empty for none) and the
// port's named users. Stored values are ASCII: one with anything else in it is damaged and becomes a value
// that never matches, while the port stays protected.
std::shared_ptr<const PortCredentials> storedCredentials(const std::u16string& userName,
                                                         const std::u16string& password,
                                                         std::vector<PortUser> users = {});

// The policy of a port whose settings were never changed, one for all who need it before a port's own is
// set: building a policy makes credentials whose cache is keyed by fresh random bytes, too dear for every
// worker.
const std::shared_ptr<const PortPolicy>& defaultPortPolicy();

// A policy's destination rules, kept alive by the policy itself (for a UDP association that outlives its
// worker).
std::shared_ptr<const DestinationRules> destinationsOf(std::shared_ptr<const PortPolicy> policy);
