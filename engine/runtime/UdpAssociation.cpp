#include "engine/runtime/UdpAssociation.h"

#include "engine/activity/PortActivity.h"
#include "engine/wire/DestinationAddress.h"
#include "engine/wire/Socks5Datagram.h"

#include "platform/NameResolver.h"

#include <netinet/in.h>
#include <sys/epoll.h>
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
constexpr std::size_t kSlot = socks5::kMaxSourceHeader + kLargestDatagram;
// Datagrams taken from one socket in one system call, and before the others get their turn (the sockets
// are watched level-triggered, so what is left is reported again).
constexpr unsigned kBatch = 16;
// Bytes of the TCP connection read and dropped per report.
constexpr int kControlReads = 8;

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
std::optional<platform::Endpoint> senderOf(const sockaddr_storage& from, socklen_t length) {
    auto sender = platform::Endpoint::fromSystem(reinterpret_cast<const sockaddr*>(&from), length);
    if (sender)
        sender->unmapIPv4();
    return sender;
}

// What one relay thread receives a batch into: kBatch slots of the largest datagram, each with room in
// front for the header an answer gets. Only the pages datagrams reach are ever touched.
struct ReceiveBatch {
    std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlot);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> pieces{};
    std::array<sockaddr_storage, kBatch> senders{};

    std::uint8_t* slot(unsigned i) { return bytes.get() + std::size_t{i} * kSlot; }

    // Datagrams received, each at `offset` in its slot; 0 when none waits or the socket failed.
    unsigned receive(int fd, std::size_t offset) {
        for (unsigned i = 0; i < kBatch; ++i) {
            pieces[i] = {slot(i) + offset, kSlot - offset};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        int received = -1;
        do
            received = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        while (received < 0 && errno == EINTR);
        return received < 0 ? 0 : static_cast<unsigned>(received);
    }
};

ReceiveBatch& receiveBatch() {
    thread_local ReceiveBatch batch;
    return batch;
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

// Datagrams bound for one socket, sent together with one system call once a batch has been read.
class UdpAssociation::Outbox {
public:
    bool empty() const { return count_ == 0; }

    // `counted`: the bytes of it that count as traffic (the data, without a header).
    void add(const platform::Endpoint& to, std::span<const std::uint8_t> bytes, std::size_t counted) {
        const unsigned i = count_++;
        targets_[i] = to;
        counted_[i] = counted;
        pieces_[i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = &pieces_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = targets_[i].data();
        messages_[i].msg_hdr.msg_namelen = targets_[i].size();
    }

    // Sends what it holds on `fd` and calls sent(target, counted) for each datagram that went. One the
    // system refuses (no route to its destination) is skipped; a full socket buffer drops the rest.
    template <typename Sent> void flush(int fd, Sent&& sent) {
        unsigned next = 0;
        while (next < count_) {
            const int went = ::sendmmsg(fd, messages_.data() + next, count_ - next, MSG_DONTWAIT);
            if (went < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                    break;
                ++next;
                continue;
            }
            for (unsigned i = next; i < next + static_cast<unsigned>(went); ++i)
                sent(targets_[i], counted_[i]);
            next += static_cast<unsigned>(went);
        }
        count_ = 0;
    }

private:
    std::array<mmsghdr, kBatch> messages_{};
    std::array<iovec, kBatch> pieces_{};
    std::array<platform::Endpoint, kBatch> targets_{};
    std::array<std::size_t, kBatch> counted_{};
    unsigned count_ = 0;
};

std::shared_ptr<UdpAssociation> UdpAssociation::open(const platform::Socket& control,
                                                     const socks5::Destination& announced,
                                                     UdpAssociationSettings settings,
                                                     OutcomeReason& refusal) {
    const auto peer = settings.client ? settings.client : peerOf(control);
    if (!peer) {
        refusal = OutcomeReason::ofError(errno);
        return nullptr;
    }
    std::shared_ptr<UdpAssociation> association(new UdpAssociation());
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
    for (std::size_t i = 0; i < association->watches_.size(); ++i) {
        association->watches_[i].owner = association.get();
        association->watches_[i].index = static_cast<int>(i);
    }
    refusal = {};
    return association;
}

UdpAssociation::~UdpAssociation() {
    end(UdpEnd::Cut);
}

socks5::Reply UdpAssociation::successReply() const {
    return socks5::Reply(socks5::ReplyCode::Succeeded, destinationOf(clientSide_));
}

bool UdpAssociation::relayOn(const std::shared_ptr<UdpAssociation>& association, RelayPool& pool,
                             platform::Socket& control, std::shared_ptr<LiveConnection>& record) {
    association->control_ = std::move(control);
    association->record_ = std::move(record);
    association->id_ = association->record_ ? association->record_->uniqueId() : 0;
    if (pool.host(association, association->record_))
        return true;
    control = std::move(association->control_);
    record = std::move(association->record_);
    // Disconnect reaches the worker's control connection again.
    if (record)
        record->attachSockets(control.fd(), -1);
    return false;
}

bool UdpAssociation::start(RelayPool::Host& host) {
    host_ = &host;
    const std::array<std::pair<int, std::uint32_t>, 3> watched{{
        {control_.fd(), EPOLLIN | EPOLLRDHUP},
        {clientSocket_.fd(), EPOLLIN},
        {outbound4_.fd(), EPOLLIN},
    }};
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (!host.watch(watched[i].first, watched[i].second, watches_[i])) {
            end(UdpEnd::Failed);
            return false;
        }
    }
    lastDatagram_ = Clock::now();
    host.wakeAt(lastDatagram_ + settings_.idleTimeout, *this);
    return true;
}

void UdpAssociation::wake() {
    if (ended_)
        return;
    const Clock::time_point idleAt = lastDatagram_ + settings_.idleTimeout;
    if (Clock::now() >= idleAt)
        end(UdpEnd::Idle);
    else
        host_->wakeAt(idleAt, *this);
}

void UdpAssociation::cut() noexcept {
    end(UdpEnd::Cut);
}

void UdpAssociation::Watch::onEvents(std::uint32_t events) {
    owner->onEvents(index, events);
}

void UdpAssociation::onEvents(int index, std::uint32_t events) {
    // Events already fetched may still name an association that ended earlier in the batch.
    if (ended_)
        return;
    switch (index) {
    case 0:
        if ((events & (EPOLLERR | EPOLLHUP)) != 0 || !drainControl())
            end(UdpEnd::ControlClosed);
        break;
    case 1:
        fromClient();
        break;
    default:
        fromDestinations(index == 2 ? outbound4_ : outbound6_);
        break;
    }
}

// Closes everything in an order that keeps the port's count right: sockets first, then the record.
void UdpAssociation::end(UdpEnd why) noexcept {
    if (ended_ || (!host_ && !control_.valid() && !record_))
        return;
    ended_ = true;
    if (host_) {
        host_->unwatch(control_.fd());
        host_->unwatch(clientSocket_.fd());
        host_->unwatch(outbound4_.fd());
        host_->unwatch(outbound6_.fd());
    }
    control_.shutdown(SHUT_RDWR);
    control_.close();
    clientSocket_.close();
    outbound4_.close();
    outbound6_.close();
    waiting_.clear();
    ticket_ = UdpQuota::Ticket{};
    record_.reset();
    if (settings_.ended) {
        try {
            settings_.ended(why);
        } catch (...) {
            // Only tests listen.
        }
    }
    if (host_)
        host_->finished(*this);
}

// After the reply the TCP connection only tells that the client is still there; anything it sends on it is
// read and dropped, so it cannot fill a buffer. False once it has closed or broken (or Disconnect shut it).
bool UdpAssociation::drainControl() {
    std::array<std::uint8_t, 512> scratch{};
    for (int i = 0; i < kControlReads; ++i) {
        const std::ptrdiff_t received = control_.receive(scratch, MSG_DONTWAIT);
        if (received == 0)
            return false;
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

void UdpAssociation::fromClient() {
    ReceiveBatch& batch = receiveBatch();
    const unsigned count = batch.receive(clientSocket_.fd(), 0);
    thread_local std::array<Outbox, 2> outboxes;
    for (unsigned i = 0; i < count; ++i) {
        const mmsghdr& message = batch.messages[i];
        const auto sender = senderOf(batch.senders[i], message.msg_hdr.msg_namelen);
        if (!sender || sender->address() != client_.address() ||
            (clientPortKnown_ && sender->port() != client_.port()) || (message.msg_hdr.msg_flags & MSG_TRUNC))
            continue;
        const auto datagram = socks5::parseDatagram(
            std::span<const std::uint8_t>(batch.slot(i), message.msg_len), settings_.ipv6Destinations);
        if (!datagram)
            continue;
        // The first well-formed datagram fixes the client's port, if its request did not.
        if (!clientPortKnown_) {
            client_ = withPort(client_, sender->port());
            clientPortKnown_ = true;
        }
        route(datagram->destination, datagram->payload, outboxes.data());
    }
    for (int family = 0; family < 2; ++family) {
        const platform::Socket& socket = family == 0 ? outbound4_ : outbound6_;
        if (!outboxes[static_cast<std::size_t>(family)].empty())
            outboxes[static_cast<std::size_t>(family)].flush(
                socket.fd(),
                [&](const platform::Endpoint& target, std::size_t bytes) { sent(target, bytes); });
    }
}

void UdpAssociation::route(const socks5::Destination& requested, std::span<const std::uint8_t> payload,
                           Outbox* outboxes) {
    thread_local std::vector<platform::Endpoint> found;
    found.clear();
    if (!targets(requested, payload, found))
        return;
    sendOn(requested, found, payload, outboxes);
}

// Sends to the first of the destination's addresses that takes it: a name's IPv6 address may have no route
// from here while its IPv4 one has. A destination of one address goes with the batch. False when none is
// left or none took it.
bool UdpAssociation::sendOn(const socks5::Destination& requested,
                            const std::vector<platform::Endpoint>& found,
                            std::span<const std::uint8_t> payload, Outbox* outboxes) {
    const DestinationRules& rules =
        settings_.destinations ? *settings_.destinations : DestinationRules::none();
    const std::string name = requested.kind == Kind::DomainName && !rules.rules().empty()
                                 ? destinationName(requested.hostName)
                                 : std::string();
    const auto drop = [&](std::string_view rule) {
        if (record_)
            record_->dropDatagram(rule);
        return false;
    };
    if (const auto refusal = rules.refusesName(name, requested.port))
        return drop(*refusal);
    ClientPlace client(settings_.clientOnThisMachine);
    DestinationRules::Refusal refused;
    for (const platform::Endpoint& target : found) {
        if (const auto refusal = rules.refuses(name, target.address(), requested.port, true, client)) {
            refused = refused ? refused : refusal;
            continue;
        }
        const platform::Socket* const outbound = outboundFor(target);
        if (!outbound)
            continue;
        if (record_ && !destinationShown_) {
            record_->setDestination(requested);
            destinationShown_ = true;
        }
        if (outboxes && found.size() == 1) {
            outboxes[target.isIPv6() ? 1 : 0].add(target, payload, payload.size());
            return true;
        }
        if (::sendto(outbound->fd(), payload.data(), payload.size(), MSG_DONTWAIT, target.data(),
                     target.size()) < 0)
            continue;
        sent(target, payload.size());
        return true;
    }
    return refused ? drop(*refused) : false;
}

void UdpAssociation::sent(const platform::Endpoint& target, std::size_t bytes) {
    remember(target);
    lastDatagram_ = Clock::now();
    if (record_)
        record_->traffic().fromClient.add(bytes);
}

void UdpAssociation::fromDestinations(const platform::Socket& socket) {
    ReceiveBatch& batch = receiveBatch();
    const unsigned count = batch.receive(socket.fd(), socks5::kMaxSourceHeader);
    thread_local Outbox toClient;
    for (unsigned i = 0; i < count; ++i) {
        const mmsghdr& message = batch.messages[i];
        const auto sender = senderOf(batch.senders[i], message.msg_hdr.msg_namelen);
        if (!sender || !knows(*sender) || (message.msg_hdr.msg_flags & MSG_TRUNC))
            continue;
        std::array<std::uint8_t, socks5::kMaxSourceHeader> header{};
        const std::size_t headerLength = socks5::writeDatagramHeader(destinationOf(*sender), header);
        std::uint8_t* const start = batch.slot(i) + socks5::kMaxSourceHeader - headerLength;
        std::copy_n(header.begin(), headerLength, start);
        toClient.add(client_, std::span<const std::uint8_t>(start, headerLength + message.msg_len),
                     message.msg_len);
    }
    if (toClient.empty())
        return;
    toClient.flush(clientSocket_.fd(), [&](const platform::Endpoint&, std::size_t bytes) {
        lastDatagram_ = Clock::now();
        if (record_)
            record_->traffic().toClient.add(bytes);
    });
}

// Where a datagram goes: its address, or its host name's addresses found as a CONNECT request's are. A
// literal or a string that cannot be a host name is answered here without a lookup; a name the resolver
// has not kept waits for its lookup, and false is returned.
bool UdpAssociation::targets(const socks5::Destination& requested, std::span<const std::uint8_t> payload,
                             std::vector<platform::Endpoint>& into) {
    if (requested.kind != Kind::DomainName) {
        into = destinationEndpoints(requested, settings_.ipv6Destinations);
        return true;
    }
    std::string_view bare = requested.hostName;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (platform::IpAddress::parse(bare) || !platform::isHostNameSyntax(requested.hostName)) {
        into = destinationEndpoints(requested, settings_.ipv6Destinations);
        return true;
    }
    if (!settings_.resolver)
        return false;
    if (const auto cached = settings_.resolver->cached(requested.hostName, settings_.ipv6Destinations)) {
        for (const platform::IpAddress& address : *cached)
            into.emplace_back(address, requested.port);
        return true;
    }
    if (waiting_.size() >= kUdpWaitingDatagrams || waitingBytes_ + payload.size() > kUdpWaitingBytes)
        return false;
    if (!asked_.contains(requested.hostName)) {
        // The answer comes on a lookup thread and is handed to this one; by then the association, or the
        // relay thread, may have ended.
        const std::weak_ptr<Guest> self = weak_from_this();
        const std::weak_ptr<RelayPool::Host> thread = host_->handle();
        const std::string name = requested.hostName;
        const auto done = [self, thread, name](const UdpNameResolver::Addresses& addresses) {
            if (const auto host = thread.lock())
                host->post([self, name, addresses] {
                    if (const auto guest = self.lock())
                        static_cast<UdpAssociation&>(*guest).resolved(name, addresses);
                });
        };
        const bool asked = settings_.resolver->resolve(name, settings_.ipv6Destinations, done);
        if (!asked)
            return false;
        asked_.insert(name);
    }
    waiting_.push_back({requested, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    waitingBytes_ += payload.size();
    return false;
}

// On the relay thread: the datagrams that waited for the name go, in the order they came.
void UdpAssociation::resolved(const std::string& name, const std::vector<platform::IpAddress>& addresses) {
    if (ended_)
        return;
    asked_.erase(name);
    std::vector<platform::Endpoint> found;
    for (auto waiting = waiting_.begin(); waiting != waiting_.end();) {
        if (waiting->destination.hostName != name) {
            ++waiting;
            continue;
        }
        found.clear();
        for (const platform::IpAddress& address : addresses)
            found.emplace_back(address, waiting->destination.port);
        sendOn(waiting->destination, found, waiting->payload, nullptr);
        waitingBytes_ -= waiting->payload.size();
        waiting = waiting_.erase(waiting);
    }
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
            (::setsockopt(outbound6_.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 || !host_ ||
             !host_->watch(outbound6_.fd(), EPOLLIN, watches_[3])))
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
