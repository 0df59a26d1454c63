#pragma once

#include "engine/activity/SessionOutcome.h"
#include "engine/policy/DestinationRules.h"
#include "engine/policy/UdpQuota.h"
#include "engine/runtime/RelayPool.h"
#include "engine/runtime/UdpNameResolver.h"
#include "engine/wire/Socks5Handshake.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
// Datagrams to host names that wait for their lookup, and the bytes they hold; past either a datagram is
// dropped, as UDP allows.
inline constexpr std::size_t kUdpWaitingDatagrams = 32;
inline constexpr std::size_t kUdpWaitingBytes = 64 * 1024;

enum class UdpEnd {
    ControlClosed, // the client closed or broke its TCP connection
    Idle,          // no datagram either way within the idle timeout
    Failed,        // its sockets could not be watched
    Cut,           // Disconnect, or the relay threads stopping
};

struct UdpAssociationSettings {
    std::chrono::milliseconds idleTimeout = kUdpIdleTimeout;
    // The port's IPv6 destinations: datagrams may name IPv6 addresses (ATYP 4), and host names resolve in
    // both families.
    bool ipv6Destinations = false;
    // The port's UDP associations; null: no bound.
    std::shared_ptr<UdpQuota> quota;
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
    // Where host names are looked up (the engine's); null: a datagram to a host name is dropped.
    UdpNameResolver* resolver = nullptr;
    // Told on the relay thread, once, how the association ended.
    std::function<void(UdpEnd)> ended;
};

// The relay for one UDP ASSOCIATE request (RFC 1928, section 7). The client sends to a socket on the local
// address of its own TCP connection, which it can reach for certain; destinations are reached and answer
// through sockets bound to the wildcard address (one per family), so the system picks the route. Only the
// client's address is listened to on the first socket, and on the others only destinations the client has
// sent to. A datagram that cannot be sent at once is dropped, as UDP allows.
//
// Once set up by the worker, it runs on a relay pool thread beside many others, taking datagrams in batches;
// a datagram to a host name that is not in the resolver's cache waits for its lookup, done on the
// resolver's threads.
class UdpAssociation : public RelayPool::Guest {
public:
    // Opens the sockets for the client at the far end of `control` (or settings.client), which announced
    // `announced` as the address it sends from (a zero port: not known yet). Null, with `refusal` saying why,
    // when the port, this client or its network holds its share of associations already (udp_quota) or a
    // socket cannot be had (its errno).
    static std::shared_ptr<UdpAssociation> open(const platform::Socket& control,
                                                const socks5::Destination& announced,
                                                UdpAssociationSettings settings, OutcomeReason& refusal);
    ~UdpAssociation() override;

    // BND.ADDR and BND.PORT for the reply: where the client sends its datagrams.
    const platform::Endpoint& clientSide() const { return clientSide_; }
    // The success reply: ATYP 1 or 4 after the family of clientSide().
    socks5::Reply successReply() const;
    // The socket the client sends to, for Disconnect to shut down while the worker holds it.
    int clientSocket() const { return clientSocket_.fd(); }

    // Hands the association to `pool` with the client's TCP connection and the session's record (may be
    // null), whose traffic it then counts: it relays until either the connection or the association ends,
    // and ends the other with it; Disconnect of the record cuts it (see RelayPool::host). False, with nothing
    // taken and the control connection attached to the record again, when the pool has no thread for it.
    static bool relayOn(const std::shared_ptr<UdpAssociation>& association, RelayPool& pool,
                        platform::Socket& control, std::shared_ptr<LiveConnection>& record);

    // RelayPool::Guest.
    std::uint64_t id() const override { return id_; }
    bool start(RelayPool::Host& host) override;
    void wake() override;
    void cut() noexcept override;

private:
    // Family, address and port of a destination, as one value.
    using PeerKey = std::array<std::uint8_t, 19>;
    static PeerKey keyOf(const platform::Endpoint& peer);
    struct PeerKeyHash {
        std::size_t operator()(const PeerKey& key) const;
    };
    // One of the descriptors it watches.
    struct Watch final : RelayPool::Watched {
        UdpAssociation* owner = nullptr;
        int index = 0; // 0: the TCP connection, 1: the client's socket, 2 and 3: outward, IPv4 and IPv6
        void onEvents(std::uint32_t events) override;
    };
    // A datagram to a host name whose lookup is under way.
    struct Waiting {
        socks5::Destination destination;
        std::vector<std::uint8_t> payload;
    };
    class Outbox;

    UdpAssociation() = default;
    void onEvents(int index, std::uint32_t events);
    void end(UdpEnd why) noexcept;
    bool drainControl();
    void fromClient();
    void fromDestinations(const platform::Socket& socket);
    // Sends the payload on, or queues it in `outbox` to go with the batch (null: at once).
    void route(const socks5::Destination& requested, std::span<const std::uint8_t> payload, Outbox* outbox);
    bool sendOn(const socks5::Destination& requested, const std::vector<platform::Endpoint>& targets,
                std::span<const std::uint8_t> payload, Outbox* outbox);
    // Where a datagram goes; false when it waits for its name (or was dropped because too many wait).
    bool targets(const socks5::Destination& requested, std::span<const std::uint8_t> payload,
                 std::vector<platform::Endpoint>& into);
    void resolved(const std::string& name, const std::vector<platform::IpAddress>& addresses);
    // A datagram went from the client to `target`: it may answer now.
    void sent(const platform::Endpoint& target, std::size_t bytes);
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
    // Set by relayOn, released as it ends (after the sockets close: the port counts it until then).
    std::shared_ptr<LiveConnection> record_;
    platform::Socket control_;
    std::uint64_t id_ = 0;
    RelayPool::Host* host_ = nullptr;
    std::array<Watch, 4> watches_;
    bool ended_ = false;
    std::chrono::steady_clock::time_point lastDatagram_;
    bool destinationShown_ = false;
    std::unordered_set<PeerKey, PeerKeyHash> peers_;
    std::deque<PeerKey> peerOrder_;
    std::deque<Waiting> waiting_;
    std::size_t waitingBytes_ = 0;
    // Names asked of the resolver for the datagrams waiting.
    std::unordered_set<std::string> asked_;
};
