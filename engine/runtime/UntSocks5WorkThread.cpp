#include "engine/runtime/UntSocks5WorkThread.h"

#include "engine/activity/EventLog.h"
#include "engine/runtime/HashTurns.h"
#include "engine/runtime/RelayPool.h"
#include "engine/runtime/Socks5Relay.h"
#include "engine/wire/DestinationAddress.h"
#include "engine/wire/ProxyHeaderReader.h"
#include "platform/ConnectRace.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Step = socks5::ServerHandshake::Step;

OutcomeReason commandRefusal(std::uint8_t command) {
    switch (command) {
    case static_cast<std::uint8_t>(socks5::Command::Bind):
        return OutcomeReason::of(ReasonWord::Bind);
    case static_cast<std::uint8_t>(socks5::Command::UdpAssociate):
        return OutcomeReason::of(ReasonWord::UdpAssociate);
    default:
        return OutcomeReason::of(ReasonWord::UnknownCommand);
    }
}

// Handshake bytes received but not yet taken. Reads are as large as the room allows, so a pipelining client
// costs one receive; whatever follows the CONNECT request stays here for the destination. Receives block
// with the socket's receive timeout cut to what is left of the deadline, one system call per message
// rather than a wait and a read.
class Inbox {
public:
    // A receive may end up to this part of the deadline (1/20) after it.
    static constexpr int kDeadlineSlack = 20;

    // `timeoutOnSocket`: the receive timeout the socket carries already (zero: none).
    Inbox(std::chrono::milliseconds deadline, std::chrono::microseconds timeoutOnSocket)
        : deadline_(deadline), timeoutOnSocket_(timeoutOnSocket) {}

    std::span<const std::uint8_t> pending() const { return std::span(bytes_).subspan(begin_, end_ - begin_); }
    // Bytes received before the handshake began (behind a PROXY header, shorter than a v1 line).
    void preload(std::span<const std::uint8_t> bytes) {
        end_ = std::min(bytes.size(), bytes_.size());
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end_), bytes_.begin());
        begin_ = 0;
    }
    void keep(std::span<const std::uint8_t> rest) { begin_ = end_ - rest.size(); }

    // Waits for more bytes until the deadline; false when the peer closed, failed or ran out of time.
    bool receive(platform::Socket& socket) {
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(end_), bytes_.begin());
        end_ -= begin_;
        begin_ = 0;
        for (;;) {
            // The deadline runs from the first wait, which comes as the worker starts.
            const Clock::time_point now = Clock::now();
            if (!endsAt_)
                endsAt_ = now + deadline_;
            const auto left = std::chrono::ceil<std::chrono::microseconds>(*endsAt_ - now);
            if (left.count() <= 0)
                return false;
            // A timeout that ends a little past the deadline is left as it is: setting it costs a system call
            // per receive, and the deadline only has to stop clients that stall, not to be kept to the
            // millisecond. One shorter than what is left (the accept wait the socket inherited) is kept too:
            // a client that is silent that long costs another wait, every client a system call.
            if (timeoutOnSocket_.count() == 0 || timeoutOnSocket_ - left > deadline_ / kDeadlineSlack) {
                if (!socket.setReceiveTimeout(left))
                    return false;
                timeoutOnSocket_ = left;
            }
            const std::ptrdiff_t received = socket.receive(std::span(bytes_).subspan(end_));
            if (received > 0) {
                end_ += static_cast<std::size_t>(received);
                return true;
            }
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            closed_ = received == 0 || errno == ECONNRESET;
            return false;
        }
    }
    // The last receive failed as the peer closed or reset the connection, not for the deadline.
    bool closedByPeer() const { return closed_; }

private:
    // Twice the longest handshake message, so an unfinished message always leaves room to read into.
    std::array<std::uint8_t, 1024> bytes_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::chrono::milliseconds deadline_;
    std::optional<Clock::time_point> endsAt_;
    std::chrono::microseconds timeoutOnSocket_;
    bool closed_ = false;
};

} // namespace

void TSocks5Work::setRecvSock(int socket) {
    recvsock = platform::Socket(socket);
}

void TSocks5Work::setRecvSockPrepared(std::chrono::milliseconds receiveTimeout) {
    presetReceiveTimeout = receiveTimeout;
}

void TSocks5Work::setPolicy(std::shared_ptr<const PortPolicy> portPolicy) {
    policy = portPolicy ? std::move(portPolicy) : defaultPortPolicy();
}

void TSocks5Work::setHandshakeDeadline(std::chrono::milliseconds deadline) {
    handshakeDeadline = deadline;
}

void TSocks5Work::setUdpIdleTimeout(std::chrono::milliseconds timeout) {
    udpIdleTimeout = timeout;
}

void TSocks5Work::setBalancer(const platform::Endpoint& sender) {
    balancer = sender;
}

void TSocks5Work::setGate(std::shared_ptr<AcceptGate> acceptGate, std::shared_ptr<LiveConnection> record) {
    gate = std::move(acceptGate);
    connection = std::move(record);
}

bool TSocks5Work::isProtected() const {
    return policy->credentials && policy->credentials->isProtected();
}

TSocks5Work::TSocks5Work(std::shared_ptr<Engine> engine) : engine(std::move(engine)) {
}

void TSocks5Work::unhandledException(std::exception_ptr error) noexcept {
    engine->reportUnhandled("a client connection", error);
}

void TSocks5Work::Execute() {
    if (!presetReceiveTimeout)
        recvsock.setNoDelay();
    // A connection with no valid header, or from a client the port refuses, closes without a byte.
    if (balancer && !admitForwardedClient())
        return;
    if (connection)
        connection->attachSockets(recvsock.fd(), -1);
    platform::Socket outbound;
    bool connected = false;
    const RelayEnd end = serve(outbound, connected);
    // Handed off, the sockets and the record are the relay pool's now.
    if (end == RelayEnd::HandedOff)
        return;
    // Once both directions have ended, both sides have sent their FIN and a shutdown would change nothing.
    if (end == RelayEnd::Cut) {
        recvsock.shutdown(SHUT_RDWR);
        if (connected)
            outbound.shutdown(SHUT_RDWR);
    }
    if (connection)
        connection->detachSockets();
    recvsock.close();
    outbound.close();
    // The port's figures count this client as connected until here.
    connection.reset();
}

bool TSocks5Work::admitForwardedClient() {
    if (!gate || !policy->balancer.on())
        return false;
    const BalancerSettings& settings = policy->balancer;
    ProxyHeaderRead read = readProxyHeader(recvsock, settings.mode, settings.headerDeadline);
    if (!read.header) {
        gate->refuseHeader(*balancer, read.reason);
        return false;
    }
    const ProxyHeader& header = *read.header;
    if (header.local) {
        balancerOwnConnection = true;
        clientOnThisMachine = connectsFromThisMachine(recvsock, *balancer);
        connection = gate->admitBalancer(*balancer);
    } else {
        platform::Endpoint client = header.source;
        client.unmapIPv4();
        // Whatever addresses the header names, they are the balancer's word and not what this machine saw.
        clientOnThisMachine = false;
        connection = gate->admitForwarded(*policy, client, *balancer);
    }
    if (!connection)
        return false;
    afterHeader = std::move(read.rest);
    return true;
}

void TSocks5Work::report(SessionOutcome outcome, OutcomeReason reason) {
    if (connection)
        connection->record(outcome, reason);
}

RelayEnd TSocks5Work::serve(platform::Socket& outbound, bool& connected) {
    const auto deadline = std::chrono::steady_clock::now() + handshakeDeadline;
    socks5::ServerHandshake handshake(isProtected(), policy->ipv6);
    handshake.setUdpAssociate(policy->udpAssociate);
    // The header's read left the socket's timeout at whatever remained of its own deadline.
    const auto presetTimeout = presetReceiveTimeout && !balancer
                                   ? std::chrono::microseconds(*presetReceiveTimeout)
                                   : std::chrono::microseconds::zero();
    Inbox inbox(handshakeDeadline, presetTimeout);
    inbox.preload(afterHeader);
    for (;;) {
        auto pending = inbox.pending();
        Step step = handshake.advance(pending);
        inbox.keep(pending);
        if (step == Step::VerifyCredentials) {
            OutcomeReason notChecked;
            const CredentialVerdict verdict =
                checkCredentials(handshake.userName(), handshake.password(), deadline, notChecked);
            // A password that was never checked is not answered as a wrong one: the client would tell its
            // user so. The connection closes without a verdict, and the log says why.
            if (!notChecked.empty()) {
                report(SessionOutcome::Unfinished, notChecked);
                return RelayEnd::Cut;
            }
            const bool passed = verdict.passed;
            if (!passed)
                report(SessionOutcome::RefusedCredentials);
            else if (connection && !verdict.user.empty())
                connection->setUser(verdict.user);
            step = handshake.credentialsChecked(passed);
        }
        switch (step) {
        case Step::NeedMore:
            if (!inbox.receive(recvsock)) {
                // Balancers open connections of their own only to check a server: closed by the balancer
                // before a request (after nothing, or after a greeting answered), it was one.
                if (balancerOwnConnection && inbox.closedByPeer())
                    report(SessionOutcome::HealthCheck);
                return RelayEnd::Cut;
            }
            break;
        case Step::Reply:
            if (!recvsock.sendAll(handshake.reply()))
                return RelayEnd::Cut;
            break;
        case Step::ReplyAndClose:
            recvsock.sendAll(handshake.reply());
            if (handshake.methodRefused())
                report(SessionOutcome::RefusedMethod);
            return RelayEnd::Cut;
        case Step::Connect:
            if (handshake.destination().kind == socks5::Destination::Kind::Unsupported)
                return refuseDestination(handshake.refusedDestination());
            return connectAndRelay(handshake.destination(), inbox.pending(), outbound, connected);
        case Step::UdpAssociate:
            return associate(handshake.destination());
        case Step::VerifyCredentials:
        case Step::Close:
            if (handshake.methodRefused())
                report(SessionOutcome::RefusedMethod);
            if (const auto command = handshake.refusedCommand())
                report(SessionOutcome::RefusedCommand, commandRefusal(*command));
            return RelayEnd::Cut;
        }
    }
}

CredentialVerdict TSocks5Work::checkCredentials(std::string_view receivedUserName,
                                                std::string_view receivedPassword,
                                                std::chrono::steady_clock::time_point deadline,
                                                OutcomeReason& notChecked) const {
    // The brake is asked again here, not only at accept: a connection opened before a lock must not keep
    // guessing. Programs on this machine are spared (see connectsFromThisMachine), which costs a system
    // call, so it is asked only when the brake has a say.
    const platform::IpAddress clientAddress =
        connection ? connection->peer().address() : platform::IpAddress();
    std::optional<bool> fromThisMachine = clientOnThisMachine;
    const auto braked = [&] {
        if (!gate || !connection)
            return false;
        if (!fromThisMachine)
            fromThisMachine = connectsFromThisMachine(recvsock, connection->peer());
        return !*fromThisMachine;
    };
    if (gate && gate->admission().lockedOut(clientAddress) && braked())
        return {};
    const PortCredentials& credentials = *policy->credentials;
    CredentialCache& cache = credentials.cache();
    const auto tag = cache.tagOf(receivedUserName, receivedPassword);
    const auto cached = [&] { return tag && cache.contains(*tag); };
    HashTurns& hashTurns = engine->hashTurns();
    const auto passedAsCached = [&] {
        hashTurns.loggedIn(clientAddress);
        return credentials.passedAs(receivedUserName);
    };
    if (cached())
        return passedAsCached();
    std::optional<GuessTurn> turn;
    if (braked()) {
        // Locked out: refused without hashing. No turn within the handshake's time: not checked at all.
        turn = gate->admission().startCheck(clientAddress, handshakeDeadline);
        if (!turn) {
            if (!gate->admission().lockedOut(clientAddress))
                notChecked = OutcomeReason::of(ReasonWord::CheckDeadline);
            return {};
        }
        // Another check from this client may have passed the same pair while this one waited.
        if (cached())
            return passedAsCached();
    }
    // A client that gets no turn for the slow hash is not answered, and its guess was never checked, so the
    // brake does not count it (the unfinished turn frees itself).
    const HashTurns::Taken hashTurn = hashTurns.take(clientAddress, deadline);
    if (!hashTurn.turn) {
        notChecked =
            OutcomeReason::of(hashTurn.why == HashTurns::NoTurn::QueueFull ? ReasonWord::CheckQueueFull
                                                                           : ReasonWord::CheckDeadline);
        return {};
    }
    const CredentialVerdict verdict = credentials.check(receivedUserName, receivedPassword);
    if (verdict.passed) {
        hashTurns.loggedIn(clientAddress);
        if (tag)
            cache.remember(*tag);
    }
    if (turn)
        turn->finish(verdict.passed);
    return verdict;
}

bool TSocks5Work::onThisMachine() {
    if (!clientOnThisMachine) {
        const auto peer = connection ? std::optional(connection->peer()) : recvsock.peerEndpoint();
        clientOnThisMachine = peer && connectsFromThisMachine(recvsock, *peer);
    }
    return *clientOnThisMachine;
}

// The addresses of the destination that may be dialled, in the order to try. A name that a rule refuses as
// sent is not even looked up; otherwise every address found is checked, so a name that resolves to
// loopback is refused as the address itself would be. The refusing rule's text is given when none is left
// because of a rule (the first address's).
std::optional<std::string> TSocks5Work::allowedEndpoints(const socks5::Destination& destination,
                                                         std::vector<platform::Endpoint>& endpoints) {
    const DestinationRules& rules = policy->destinations;
    // Only name rules read the name.
    const std::string name =
        destination.kind == socks5::Destination::Kind::DomainName && !rules.rules().empty()
            ? destinationName(destination.hostName)
            : std::string();
    if (const auto refusal = rules.refusesName(name, destination.port))
        return std::string(*refusal);
    endpoints = destinationEndpoints(destination, policy->ipv6);
    ClientPlace client([this] { return onThisMachine(); });
    DestinationRules::Refusal first;
    std::erase_if(endpoints, [&](const platform::Endpoint& endpoint) {
        const auto refusal = rules.refuses(name, endpoint.address(), destination.port, false, client);
        if (refusal && !first)
            first = refusal;
        return refusal.has_value();
    });
    if (!endpoints.empty() || !first)
        return std::nullopt;
    return std::string(*first);
}

// The port's IPv6 setting only says which addresses may be tried: without it an IPv4 address or a name's
// first IPv4 address, so there is one at most.
bool TSocks5Work::connectToDestination(const std::vector<platform::Endpoint>& endpoints,
                                       platform::Socket& outbound, OutcomeReason& failure) {
    bool connected = false;
    if (endpoints.empty()) {
        failure = OutcomeReason::of(ReasonWord::NotResolved);
        return false;
    }
    if (endpoints.size() > 1) {
        outbound = platform::connectFirst(endpoints);
        connected = outbound.valid();
    } else {
        outbound = platform::Socket::createTcp(endpoints.front().family());
        if (outbound.valid()) {
            outbound.setNoDelay();
            connected = outbound.connect(endpoints.front());
        }
    }
    if (!connected)
        failure = OutcomeReason::ofError(errno);
    return connected;
}

// A destination the port does not serve: answered as a failed connect, which is how it ended before the
// reason was told apart.
RelayEnd TSocks5Work::refuseDestination(const socks5::Destination& asked) {
    if (connection)
        connection->setDestination(asked);
    sendConnectReply(socks5::ReplyCode::GeneralFailure, platform::Socket());
    report(SessionOutcome::RefusedConnect,
           OutcomeReason::of(asked.kind == socks5::Destination::Kind::IPv6 ? ReasonWord::Ipv6Off
                                                                           : ReasonWord::AddressType));
    return RelayEnd::Cut;
}

// The reply names the outbound socket's local address in its own family; a failure names an IPv4 address
// only, zeros when there is none.
bool TSocks5Work::sendConnectReply(socks5::ReplyCode code, const platform::Socket& outbound) {
    const bool connected = code == socks5::ReplyCode::Succeeded;
    socks5::Destination bound = socks5::noAddress();
    const auto local = outbound.valid() ? outbound.localEndpoint() : std::nullopt;
    if (local && (connected || !local->isIPv6()))
        bound = destinationOf(*local);
    return recvsock.sendAll(socks5::Reply(code, bound).bytes());
}

// Once answered, the association goes to the relay pool with the TCP connection: it runs on a pool thread
// until the client's connection ends, it falls idle or Disconnect ends it; either way the connection closes.
RelayEnd TSocks5Work::associate(const socks5::Destination& announced) {
    if (connection)
        connection->setKind(SessionKind::UdpAssociate);
    // An address type the request could not be read by leaves nothing to hold the client to.
    if (announced.kind == socks5::Destination::Kind::Unsupported) {
        recvsock.sendAll(socks5::Reply(socks5::ReplyCode::GeneralFailure, socks5::noAddress()).bytes());
        report(SessionOutcome::RefusedConnect, OutcomeReason::of(ReasonWord::AddressType));
        return RelayEnd::Cut;
    }
    UdpAssociationSettings settings;
    settings.idleTimeout = udpIdleTimeout;
    settings.ipv6Destinations = policy->ipv6;
    settings.quota = gate ? gate->udpQuota() : nullptr;
    if (balancer && connection)
        settings.client = connection->peer();
    settings.announcedAddress = policy->udpAddress;
    settings.destinations = destinationsOf(policy);
    settings.clientOnThisMachine = onThisMachine();
    settings.resolver = &engine->names();
    OutcomeReason refusal;
    const auto association = UdpAssociation::open(recvsock, announced, std::move(settings), refusal);
    if (!association) {
        recvsock.sendAll(socks5::Reply(socks5::ReplyCode::GeneralFailure, socks5::noAddress()).bytes());
        report(SessionOutcome::RefusedConnect, refusal);
        return RelayEnd::Cut;
    }
    // Disconnect shuts both down while the worker holds them. Taken back before the UDP socket closes.
    if (connection)
        connection->attachSockets(recvsock.fd(), association->clientSocket());
    const bool replied = recvsock.sendAll(association->successReply().bytes());
    if (connection)
        connection->attachSockets(recvsock.fd(), -1);
    if (!replied)
        return RelayEnd::Cut;
    report(SessionOutcome::Served);
    if (UdpAssociation::relayOn(association, engine->relays(), recvsock, connection))
        return RelayEnd::HandedOff;
    return RelayEnd::Cut;
}

RelayEnd TSocks5Work::connectAndRelay(const socks5::Destination& destination,
                                      std::span<const std::uint8_t> early, platform::Socket& outbound,
                                      bool& connected) {
    if (connection)
        connection->setDestination(destination);
    std::vector<platform::Endpoint> endpoints;
    if (const auto refusal = allowedEndpoints(destination, endpoints)) {
        sendConnectReply(socks5::ReplyCode::NotAllowedByRuleset, outbound);
        if (connection)
            connection->refuseByRule(*refusal);
        return RelayEnd::Cut;
    }
    OutcomeReason failure;
    connected = connectToDestination(endpoints, outbound, failure);
    // From here Disconnect cuts the session short on both sockets.
    if (connection && outbound.valid())
        connection->attachSockets(recvsock.fd(), outbound.fd());
    const bool replied = sendConnectReply(
        connected ? socks5::ReplyCode::Succeeded : socks5::ReplyCode::GeneralFailure, outbound);
    if (!connected)
        report(SessionOutcome::RefusedConnect, failure);
    if (!replied || !connected)
        return RelayEnd::Cut;
    report(SessionOutcome::Served);
    RelayTraffic* const traffic = connection ? &connection->traffic() : nullptr;
    // Bytes the client sent behind its request, without waiting for the reply.
    if (!early.empty()) {
        if (traffic)
            traffic->fromClient.add(early.size());
        if (!outbound.sendAll(early))
            return RelayEnd::Cut;
    }
    // The worker's thread goes back to accepting or to the park; the pool relays many connections on each of
    // its few threads.
    if (engine->relays().adopt(recvsock, outbound, connection, policy->idleTimeout))
        return RelayEnd::HandedOff;
    const RelayEnd end = relayConnection(recvsock, outbound, engine->buffers(), traffic, policy->idleTimeout);
    if (end != RelayEnd::IdleTimeout)
        return end;
    if (connection)
        connection->markEnded(SessionOutcome::EndedIdle);
    return RelayEnd::Cut;
}
