#include "engine/UdpAssociation.h"

#include "engine/PortActivity.h"
#include "engine/Socks5Datagram.h"
#include "platform/NameResolver.h"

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

struct SystemAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// IPv4-mapped IPv6 addresses come as IPv4, so one client is one value whichever socket saw it.
std::optional<socks5::Destination> fromSystem(const sockaddr_storage& address) {
    socks5::Destination destination;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        destination.kind = Kind::IPv4;
        std::memcpy(destination.address.data(), &v4.sin_addr, 4);
        destination.port = ntohs(v4.sin_port);
        return destination;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        destination.port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            destination.kind = Kind::IPv4;
            std::memcpy(destination.address.data(), &v6.sin6_addr.s6_addr[12], 4);
        } else {
            destination.kind = Kind::IPv6;
            std::memcpy(destination.address6.data(), &v6.sin6_addr, 16);
        }
        return destination;
    }
    return std::nullopt;
}

SystemAddress toSystem(const socks5::Destination& destination) {
    SystemAddress address;
    if (destination.kind == Kind::IPv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(destination.port);
        std::memcpy(&v6.sin6_addr, destination.address6.data(), 16);
        address.length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(destination.port);
        std::memcpy(&v4.sin_addr, destination.address.data(), 4);
        address.length = sizeof v4;
    }
    return address;
}

std::optional<socks5::Destination> endOf(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return fromSystem(address);
}

bool sameHost(const socks5::Destination& a, const socks5::Destination& b) {
    if (a.kind != b.kind)
        return false;
    return a.kind == Kind::IPv6 ? a.address6 == b.address6 : a.address == b.address;
}

platform::Socket udpSocket(int family) {
    return platform::Socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
}

// A socket on the local address of `control` at a port the system picks; `bound` is set to where it is.
// The system's own form of the address is used, so an IPv6 link-local address keeps its interface.
platform::Socket udpSocketBeside(const platform::Socket& control, socks5::Destination& bound) {
    SystemAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(control.fd(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0)
        return {};
    if (local.storage.ss_family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local.storage);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            // An IPv4 client of a dual-stack listener sends to an IPv4 address.
            socks5::Destination unmapped = *fromSystem(local.storage);
            unmapped.port = 0;
            local = toSystem(unmapped);
        } else {
            v6.sin6_port = 0;
        }
    } else if (local.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(local.storage).sin_port = 0;
    } else {
        return {};
    }
    platform::Socket socket = udpSocket(local.storage.ss_family);
    if (!socket.valid() ||
        ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0)
        return {};
    const auto where = endOf(socket.fd(), ::getsockname);
    if (!where)
        return {};
    bound = *where;
    return socket;
}

UdpQuota::ClientKey clientKeyOf(const socks5::Destination& client) {
    UdpQuota::ClientKey key{};
    if (client.kind == Kind::IPv6)
        return client.address6;
    key[10] = 0xFF;
    key[11] = 0xFF;
    std::copy(client.address.begin(), client.address.end(), key.begin() + 12);
    return key;
}

} // namespace

std::size_t UdpAssociation::PeerKeyHash::operator()(const PeerKey& key) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::unique_ptr<UdpAssociation> UdpAssociation::open(const platform::Socket& control,
                                                     const socks5::Destination& announced,
                                                     UdpAssociationSettings settings, OpenError& error) {
    error = OpenError::Socket;
    const auto peer = endOf(control.fd(), ::getpeername);
    if (!peer)
        return nullptr;
    std::unique_ptr<UdpAssociation> association(new UdpAssociation());
    association->settings_ = std::move(settings);
    if (association->settings_.quota) {
        association->ticket_ = UdpQuota::take(association->settings_.quota, clientKeyOf(*peer));
        if (!association->ticket_.valid()) {
            error = OpenError::Quota;
            return nullptr;
        }
    }
    // Datagrams are taken from the client's own address only; its announced address is a hint that may be
    // wrong behind a NAT, but a port it names is held to.
    association->client_ = *peer;
    association->client_.port = announced.port;
    association->clientPortKnown_ = announced.port != 0;

    association->clientSocket_ = udpSocketBeside(control, association->clientSide_);
    association->outbound4_ = udpSocket(AF_INET);
    if (!association->clientSocket_.valid() || !association->outbound4_.valid())
        return nullptr;
    association->buffer_.resize(socks5::kMaxSourceHeader + kLargestDatagram);
    error = OpenError::None;
    return association;
}

std::vector<std::uint8_t> UdpAssociation::successReply() const {
    // The reply has the shape of a datagram header: VER REP RSV where the header has RSV RSV FRAG.
    std::vector<std::uint8_t> reply(socks5::kMaxSourceHeader);
    reply.resize(socks5::writeDatagramHeader(clientSide_, reply));
    if (reply.size() >= 3) {
        reply[0] = socks5::kVersion;
        reply[1] = static_cast<std::uint8_t>(socks5::ReplyCode::Succeeded);
        reply[2] = socks5::kReserved;
    }
    return reply;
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
// read and dropped, so it cannot fill a buffer. False once it has closed or broken.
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
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received = ::recvfrom(clientSocket_.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0)
            break;
        const auto sender = fromSystem(from);
        if (!sender || !sameHost(*sender, client_) || (clientPortKnown_ && sender->port != client_.port))
            continue;
        const auto datagram = socks5::parseDatagram(
            std::span(buffer_).first(static_cast<std::size_t>(received)), settings_.ipv6Destinations);
        if (!datagram)
            continue;
        // The first well-formed datagram fixes the client's port, if its request did not.
        client_.port = sender->port;
        clientPortKnown_ = true;
        const auto to = target(datagram->destination);
        const platform::Socket* const outbound = to ? outboundFor(*to) : nullptr;
        if (!outbound)
            continue;
        const SystemAddress address = toSystem(*to);
        if (::sendto(outbound->fd(), datagram->payload.data(), datagram->payload.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&address.storage), address.length) < 0)
            continue;
        remember(*to);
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

bool UdpAssociation::fromDestinations(const platform::Socket& socket) {
    bool relayed = false;
    const std::span<std::uint8_t> payloadRoom = std::span(buffer_).subspan(socks5::kMaxSourceHeader);
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received = ::recvfrom(socket.fd(), payloadRoom.data(), payloadRoom.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0)
            break;
        const auto sender = fromSystem(from);
        if (!sender || !knows(*sender))
            continue;
        std::array<std::uint8_t, socks5::kMaxSourceHeader> header{};
        const std::size_t headerLength = socks5::writeDatagramHeader(*sender, header);
        std::uint8_t* const start = payloadRoom.data() - headerLength;
        std::copy_n(header.begin(), headerLength, start);
        const SystemAddress client = toSystem(client_);
        if (::sendto(clientSocket_.fd(), start, headerLength + static_cast<std::size_t>(received),
                     MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client.storage), client.length) < 0)
            continue;
        relayed = true;
        if (settings_.connection)
            settings_.connection->traffic().toClient.add(static_cast<std::uint64_t>(received));
    }
    return relayed;
}

// Where a datagram goes: its address, or its host name resolved as a CONNECT request's is.
std::optional<socks5::Destination> UdpAssociation::target(const socks5::Destination& requested) {
    if (requested.kind != Kind::DomainName)
        return requested;
    const Clock::time_point now = Clock::now();
    std::erase_if(names_, [&](const CachedName& cached) { return cached.expires <= now; });
    std::optional<socks5::Destination> address;
    const auto cached = std::find_if(names_.begin(), names_.end(), [&](const CachedName& entry) {
        return entry.name == requested.hostName;
    });
    if (cached != names_.end()) {
        address = cached->address;
    } else {
        if (const auto resolved = platform::resolveIPv4(requested.hostName)) {
            address.emplace();
            address->kind = Kind::IPv4;
            std::memcpy(address->address.data(), &*resolved, 4);
        }
        if (names_.size() >= kUdpNamesPerAssociation)
            names_.erase(names_.begin());
        names_.push_back({requested.hostName, address, now + kUdpNameLifetime});
    }
    if (address)
        address->port = requested.port;
    return address;
}

const platform::Socket* UdpAssociation::outboundFor(const socks5::Destination& target) {
    if (target.kind != Kind::IPv6)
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

namespace {

std::array<std::uint8_t, 19> keyOf(const socks5::Destination& peer) {
    std::array<std::uint8_t, 19> key{};
    key[0] = static_cast<std::uint8_t>(peer.kind);
    if (peer.kind == Kind::IPv6)
        std::copy(peer.address6.begin(), peer.address6.end(), key.begin() + 1);
    else
        std::copy(peer.address.begin(), peer.address.end(), key.begin() + 1);
    key[17] = static_cast<std::uint8_t>(peer.port >> 8);
    key[18] = static_cast<std::uint8_t>(peer.port & 0xFF);
    return key;
}

} // namespace

void UdpAssociation::remember(const socks5::Destination& peer) {
    const PeerKey key = keyOf(peer);
    if (!peers_.insert(key).second)
        return;
    peerOrder_.push_back(key);
    if (peerOrder_.size() > kUdpPeersPerAssociation) {
        peers_.erase(peerOrder_.front());
        peerOrder_.pop_front();
    }
}

bool UdpAssociation::knows(const socks5::Destination& peer) const {
    return peers_.contains(keyOf(peer));
}
