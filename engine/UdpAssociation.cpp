#include "engine/UdpAssociation.h"

#include "engine/DestinationAddress.h"
#include "engine/PortActivity.h"
#include "engine/Socks5Datagram.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
using Kind = socks5::Destination::Kind;

// The largest UDP payload, and room in front of it for the header a reply gets.
constexpr std::size_t kLargestDatagram = 65535;
// Datagrams taken from one socket before the others get their turn.
constexpr int kBatch = 64;

// The same address at another port, keeping what the system needs of it (an IPv6 link-local address's
// interface).
platform::Endpoint withPort(const platform::Endpoint& endpoint, std::uint16_t port) {
    if (endpoint.isIPv6()) {
        sockaddr_in6 address = endpoint.asIPv6();
        address.sin6_port = htons(port);
        return address;
    }
    sockaddr_in address = endpoint.asIPv4();
    address.sin_port = htons(port);
    return address;
}

// IPv4-mapped IPv6 addresses come as IPv4, so one client is one value whichever socket saw it.
std::optional<platform::Endpoint> receiveFrom(int fd, std::span<std::uint8_t> into,
                                              std::ptrdiff_t& received) {
    platform::Endpoint from;
    socklen_t length = platform::Endpoint::capacity();
    received = ::recvfrom(fd, into.data(), into.size(), MSG_DONTWAIT, from.data(), &length);
    if (received < 0)
        return std::nullopt;
    auto sender = platform::Endpoint::fromSystem(from.data(), length);
    if (sender)
        sender->unmapIPv4();
    return sender;
}

platform::Socket udpSocket(int family) {
    return platform::Socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
}

// A socket on the local address of `control` at a port the system picks; `bound` is set to where it is.
// The system's own form of the address is used, so an IPv6 link-local address keeps its interface; an IPv4
// client of a dual-stack listener gets an IPv4 socket, as it sends to an IPv4 address.
platform::Socket udpSocketBeside(const platform::Socket& control, platform::Endpoint& bound) {
    std::optional<platform::Endpoint> local = control.localEndpoint();
    if (!local)
        return {};
    local->unmapIPv4();
    platform::Socket socket = udpSocket(local->family());
    if (!socket.valid() || !socket.bind(withPort(*local, 0)))
        return {};
    const auto where = socket.localEndpoint();
    if (!where)
        return {};
    bound = *where;
    return socket;
}

// A socket on every address of the announced address's family, at a port the system picks; `bound` is the
// announced address with that port.
platform::Socket udpSocketAnnounced(const platform::IpAddress& announced, platform::Endpoint& bound) {
    platform::Socket socket = udpSocket(announced.family());
    const platform::IpAddress any =
        announced.isIPv6() ? platform::IpAddress::ipv6(in6addr_any) : platform::IpAddress();
    if (!socket.valid() || !socket.bind(platform::Endpoint(any, 0)))
        return {};
    const auto where = socket.localEndpoint();
    if (!where)
        return {};
    bound = platform::Endpoint(announced, where->port());
    return socket;
}

std::optional<platform::Endpoint> peerOf(const platform::Socket& control) {
    auto endpoint = control.peerEndpoint();
    if (endpoint)
        endpoint->unmapIPv4();
    return endpoint;
}

UdpQuota::ClientKey clientKeyOf(const platform::IpAddress& client) {
    if (client.isIPv6())
        return client.ipv6();
    UdpQuota::ClientKey key{};
    key[10] = 0xFF;
    key[11] = 0xFF;
    const std::uint32_t address = htonl(client.ipv4());
    std::memcpy(key.data() + 12, &address, 4);
    return key;
}

} // namespace

std::size_t UdpAssociation::PeerKeyHash::operator()(const PeerKey& key) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

UdpAssociation::PeerKey UdpAssociation::keyOf(const platform::Endpoint& peer) {
    PeerKey key{};
    const platform::IpAddress address = peer.address();
    key[0] = address.isIPv6() ? 6 : 4;
    if (address.isIPv6()) {
        std::copy(address.ipv6().begin(), address.ipv6().end(), key.begin() + 1);
    } else {
        const std::uint32_t v4 = htonl(address.ipv4());
        std::memcpy(key.data() + 1, &v4, 4);
    }
    key[17] = static_cast<std::uint8_t>(peer.port() >> 8);
    key[18] = static_cast<std::uint8_t>(peer.port() & 0xFF);
    return key;
}

std::unique_ptr<UdpAssociation> UdpAssociation::open(const platform::Socket& control,
                                                     const socks5::Destination& announced,
                                                     UdpAssociationSettings settings,
                                                     OutcomeReason& refusal) {
    const auto peer = settings.client ? settings.client : peerOf(control);
    if (!peer) {
        refusal = OutcomeReason::ofError(errno);
        return nullptr;
    }
    std::unique_ptr<UdpAssociation> association(new UdpAssociation());
    association->settings_ = std::move(settings);
    if (association->settings_.quota) {
        association->ticket_ = UdpQuota::take(association->settings_.quota, clientKeyOf(peer->address()));
        if (!association->ticket_.valid()) {
            refusal = OutcomeReason::of(ReasonWord::UdpQuota);
            return nullptr;
        }
    }
    // Datagrams are taken from the client's own address only; its announced address is a hint that may be
    // wrong behind a NAT, but a port it names is held to.
    association->client_ = withPort(*peer, announced.port);
    association->clientPortKnown_ = announced.port != 0;

    association->clientSocket_ =
        association->settings_.announcedAddress
            ? udpSocketAnnounced(*association->settings_.announcedAddress, association->clientSide_)
            : udpSocketBeside(control, association->clientSide_);
    association->outbound4_ = udpSocket(AF_INET);
    if (!association->clientSocket_.valid() || !association->outbound4_.valid()) {
        refusal = OutcomeReason::ofError(errno);
        return nullptr;
    }
    association->buffer_.resize(socks5::kMaxSourceHeader + kLargestDatagram);
    refusal = {};
    return association;
}

socks5::Reply UdpAssociation::successReply() const {
    return socks5::Reply(socks5::ReplyCode::Succeeded, destinationOf(clientSide_));
}

UdpEnd UdpAssociation::run(platform::Socket& control) {
    Clock::time_point lastDatagram = Clock::now();
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(settings_.idleTimeout -
                                                                       (Clock::now() - lastDatagram));
        if (left.count() <= 0)
            return UdpEnd::Idle;
        std::array<pollfd, 4> waits{{{control.fd(), POLLIN, 0},
                                     {clientSocket_.fd(), POLLIN, 0},
                                     {outbound4_.fd(), POLLIN, 0},
                                     {outbound6_.fd(), POLLIN, 0}}};
        const nfds_t count = outbound6_.valid() ? 4 : 3;
        const int ready =
            ::poll(waits.data(), count, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return UdpEnd::Failed;
        }
        if (waits[0].revents != 0 && !drainControl(control))
            return UdpEnd::ControlClosed;
        bool relayed = false;
        if (waits[1].revents != 0)
            relayed |= fromClient();
        if (waits[2].revents != 0)
            relayed |= fromDestinations(outbound4_);
        if (count == 4 && waits[3].revents != 0)
            relayed |= fromDestinations(outbound6_);
        if (relayed)
            lastDatagram = Clock::now();
    }
}

// After the reply the TCP connection only tells that the client is still there; anything it sends on it is
// read and dropped, so it cannot fill a buffer. False once it has closed or broken (or Disconnect shut it).
bool UdpAssociation::drainControl(platform::Socket& control) {
    std::array<std::uint8_t, 512> scratch{};
    for (int i = 0; i < kBatch; ++i) {
        const std::ptrdiff_t received = control.receive(scratch, MSG_DONTWAIT);
        if (received == 0)
            return false;
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

bool UdpAssociation::fromClient() {
    bool relayed = false;
    for (int i = 0; i < kBatch; ++i) {
        std::ptrdiff_t received = 0;
        const auto sender = receiveFrom(clientSocket_.fd(), buffer_, received);
        if (received < 0)
            break;
        if (!sender || sender->address() != client_.address() ||
            (clientPortKnown_ && sender->port() != client_.port()))
            continue;
        const auto datagram = socks5::parseDatagram(
            std::span(buffer_).first(static_cast<std::size_t>(received)), settings_.ipv6Destinations);
        if (!datagram)
            continue;
        // The first well-formed datagram fixes the client's port, if its request did not.
        if (!clientPortKnown_) {
            client_ = withPort(client_, sender->port());
            clientPortKnown_ = true;
        }
        if (!sendOn(datagram->destination, datagram->payload))
            continue;
        relayed = true;
        if (LiveConnection* const connection = settings_.connection) {
            connection->traffic().fromClient.add(datagram->payload.size());
            if (!destinationShown_) {
                connection->setDestination(datagram->destination);
                destinationShown_ = true;
            }
        }
    }
    return relayed;
}

// Sends to the first of the destination's addresses that takes it: a name's IPv6 address may have no route
// from here while its IPv4 one has. False when none does.
bool UdpAssociation::sendOn(const socks5::Destination& requested, std::span<const std::uint8_t> payload) {
    const DestinationRules& rules =
        settings_.destinations ? *settings_.destinations : DestinationRules::none();
    const std::string name = requested.kind == Kind::DomainName && !rules.rules().empty()
                                 ? destinationName(requested.hostName)
                                 : std::string();
    const auto drop = [&](std::string_view rule) {
        if (settings_.connection)
            settings_.connection->dropDatagram(rule);
        return false;
    };
    if (const auto refusal = rules.refusesName(name, requested.port))
        return drop(*refusal);
    ClientPlace client(settings_.clientOnThisMachine);
    DestinationRules::Refusal refused;
    for (const platform::Endpoint& target : targets(requested)) {
        if (const auto refusal = rules.refuses(name, target.address(), requested.port, true, client)) {
            refused = refused ? refused : refusal;
            continue;
        }
        const platform::Socket* const outbound = outboundFor(target);
        if (!outbound)
            continue;
        if (::sendto(outbound->fd(), payload.data(), payload.size(), MSG_DONTWAIT, target.data(),
                     target.size()) < 0)
            continue;
        remember(target);
        return true;
    }
    return refused ? drop(*refused) : false;
}

bool UdpAssociation::fromDestinations(const platform::Socket& socket) {
    bool relayed = false;
    const std::span<std::uint8_t> payloadRoom = std::span(buffer_).subspan(socks5::kMaxSourceHeader);
    for (int i = 0; i < kBatch; ++i) {
        std::ptrdiff_t received = 0;
        const auto sender = receiveFrom(socket.fd(), payloadRoom, received);
        if (received < 0)
            break;
        if (!sender || !knows(*sender))
            continue;
        std::array<std::uint8_t, socks5::kMaxSourceHeader> header{};
        const std::size_t headerLength = socks5::writeDatagramHeader(destinationOf(*sender), header);
        std::uint8_t* const start = payloadRoom.data() - headerLength;
        std::copy_n(header.begin(), headerLength, start);
        if (::sendto(clientSocket_.fd(), start, headerLength + static_cast<std::size_t>(received),
                     MSG_DONTWAIT, client_.data(), client_.size()) < 0)
            continue;
        relayed = true;
        if (settings_.connection)
            settings_.connection->traffic().toClient.add(static_cast<std::uint64_t>(received));
    }
    return relayed;
}

// Where a datagram goes: its address, or its host name's addresses found as a CONNECT request's are, kept a
// while so a client that sends to a name many times a second pays one lookup.
const std::vector<platform::Endpoint>& UdpAssociation::targets(const socks5::Destination& requested) {
    if (requested.kind != Kind::DomainName) {
        literal_ = destinationEndpoints(requested, settings_.ipv6Destinations);
        return literal_;
    }
    const Clock::time_point now = Clock::now();
    std::erase_if(names_, [&](const CachedName& cached) { return cached.expires <= now; });
    const auto cached = std::find_if(names_.begin(), names_.end(), [&](const CachedName& entry) {
        return entry.name == requested.hostName;
    });
    if (cached != names_.end()) {
        // Cached without the port, which each datagram names afresh.
        literal_.clear();
        for (const platform::Endpoint& address : cached->addresses)
            literal_.push_back(withPort(address, requested.port));
        return literal_;
    }
    if (names_.size() >= kUdpNamesPerAssociation)
        names_.erase(names_.begin());
    names_.push_back({requested.hostName, destinationEndpoints(requested, settings_.ipv6Destinations),
                      now + kUdpNameLifetime});
    return names_.back().addresses;
}

const platform::Socket* UdpAssociation::outboundFor(const platform::Endpoint& target) {
    if (!target.isIPv6())
        return &outbound4_;
    if (!settings_.ipv6Destinations)
        return nullptr;
    // Made on first use: most associations never send to IPv6.
    if (!outbound6_.valid()) {
        outbound6_ = udpSocket(AF_INET6);
        const int on = 1;
        if (outbound6_.valid() &&
            ::setsockopt(outbound6_.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            outbound6_.close();
    }
    return outbound6_.valid() ? &outbound6_ : nullptr;
}

void UdpAssociation::remember(const platform::Endpoint& peer) {
    const PeerKey key = keyOf(peer);
    if (!peers_.insert(key).second)
        return;
    peerOrder_.push_back(key);
    if (peerOrder_.size() > kUdpPeersPerAssociation) {
        peers_.erase(peerOrder_.front());
        peerOrder_.pop_front();
    }
}

bool UdpAssociation::knows(const platform::Endpoint& peer) const {
    return peers_.contains(keyOf(peer));
}
