#pragma once

#include "engine/DestinationRules.h"
#include "engine/SessionOutcome.h"
#include "engine/Socks5Handshake.h"
#include "engine/UdpQuota.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

class LiveConnection;

// An association with no datagram relayed either way for this long ends, and its TCP connection with it.
inline constexpr std::chrono::minutes kUdpIdleTimeout{5};
// Destinations an association remembers as allowed to answer; past this the earliest is forgotten.
inline constexpr std::size_t kUdpPeersPerAssociation = 1024;
// Host names an association keeps resolved (or known not to resolve), and for how long: a client that
// sends to a name many times a second must not pay a lookup for each datagram.
inline constexpr std::size_t kUdpNamesPerAssociation = 16;
inline constexpr std::chrono::seconds kUdpNameLifetime{60};

struct UdpAssociationSettings {
    std::chrono::milliseconds idleTimeout = kUdpIdleTimeout;
    // The port's IPv6 destinations: datagrams may name IPv6 addresses (ATYP 4), and host names resolve in
    // both families.
    bool ipv6Destinations = false;
    // The port's UDP associations; null: no bound.
    std::shared_ptr<UdpQuota> quota;
    // The session's record: traffic and the first destination; may be null.
    LiveConnection* connection = nullptr;
    // The client, when the TCP connection's far end is not the client itself (a balancer's).
    std::optional<platform::Endpoint> client;
    // The address the reply names for the client to send to, when the one its connection reached is not
    // one it can reach (behind a balancer or a NAT); the socket then listens on every address of its family.
    std::optional<platform::IpAddress> announcedAddress;
    // Where datagrams may go; none: the default alone. Each datagram is checked against them for every
    // address it would be sent to, and dropped when none is left.
    std::shared_ptr<const DestinationRules> destinations;
    // The client sits on this machine (see connectsFromThisMachine), which the default lets through.
    bool clientOnThisMachine = false;
};

enum class UdpEnd {
    ControlClosed, // the client closed or broke its TCP connection
    Idle,          // no datagram either way within the idle timeout
    Failed,        // waiting on the sockets failed
};

// The relay for one UDP ASSOCIATE request (RFC 1928, section 7). The client sends to a socket on the local
// address of its own TCP connection, which it can reach for certain; destinations are reached and answer
// through sockets bound to the wildcard address (one per family), so the system picks the route. Only the
// client's address is listened to on the first socket, and on the others only destinations the client has
// sent to. Every buffer is fixed in size; a datagram that cannot be sent at once is dropped, as UDP allows.
class UdpAssociation {
public:
    // Opens the sockets for the client at the far end of `control` (or settings.client), which announced
    // `announced` as the address it sends from (a zero port: not known yet). Null, with `refusal` saying why,
    // when the port or this client holds its share of associations already (udp_quota) or a socket cannot
    // be had (its errno).
    static std::unique_ptr<UdpAssociation> open(const platform::Socket& control,
                                                const socks5::Destination& announced,
                                                UdpAssociationSettings settings, OutcomeReason& refusal);

    // BND.ADDR and BND.PORT for the reply: where the client sends its datagrams.
    const platform::Endpoint& clientSide() const { return clientSide_; }
    // The success reply: ATYP 1 or 4 after the family of clientSide().
    socks5::Reply successReply() const;
    // The socket the client sends to, for Disconnect to shut down; valid while the object lives.
    int clientSocket() const { return clientSocket_.fd(); }

    // Relays until the TCP connection ends or the association falls idle; the sockets close with the object.
    UdpEnd run(platform::Socket& control);

private:
    // Family, address and port of a destination, as one value.
    using PeerKey = std::array<std::uint8_t, 19>;
    static PeerKey keyOf(const platform::Endpoint& peer);
    struct PeerKeyHash {
        std::size_t operator()(const PeerKey& key) const;
    };
    struct CachedName {
        std::string name;
        std::vector<platform::Endpoint> addresses; // in the resolver's order; empty: did not resolve
        std::chrono::steady_clock::time_point expires;
    };

    UdpAssociation() = default;
    bool drainControl(platform::Socket& control);
    bool fromClient();
    bool fromDestinations(const platform::Socket& socket);
    bool sendOn(const socks5::Destination& requested, std::span<const std::uint8_t> payload);
    const std::vector<platform::Endpoint>& targets(const socks5::Destination& requested);
    const platform::Socket* outboundFor(const platform::Endpoint& target);
    void remember(const platform::Endpoint& peer);
    bool knows(const platform::Endpoint& peer) const;

    UdpAssociationSettings settings_;
    UdpQuota::Ticket ticket_;
    // Where the client's TCP connection comes from; its port is the one the client sends datagrams from.
    platform::Endpoint client_;
    bool clientPortKnown_ = false;
    platform::Endpoint clientSide_;
    platform::Socket clientSocket_;
    platform::Socket outbound4_;
    platform::Socket outbound6_;
    bool destinationShown_ = false;
    std::unordered_set<PeerKey, PeerKeyHash> peers_;
    std::deque<PeerKey> peerOrder_;
    std::vector<CachedName> names_;
    std::vector<platform::Endpoint> literal_; // the one address of a datagram that names no host
    std::vector<std::uint8_t> buffer_;
};
