#pragma once

#include "engine/policy/AcceptGate.h"
#include "engine/policy/PortPolicy.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/Socks5Relay.h"
#include "engine/runtime/UdpAssociation.h"
#include "engine/wire/Socks5Handshake.h"
#include "platform/Socket.h"
#include "platform/ThreadObject.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Built with AddressSanitizer or ThreadSanitizer (GCC says so one way, Clang the other).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizedBuild = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The SOCKS5 worker: serves one accepted client connection from its first byte to its end, then closes both
// sockets. Set the inputs, then resume(); the thread keeps the object alive until it ends.
class TSocks5Work : public platform::ThreadObject {
public:
    // `engine`: what the worker hands its relay to and checks passwords with; kept while it runs.
    explicit TSocks5Work(std::shared_ptr<Engine> engine);

    // A client in its handshake costs its thread's stack and little else. The deepest path, a name looked up
    // through the name service modules (files, then DNS) and a password hashed, touches about 20 KiB; this
    // leaves room for heavier modules (LDAP, say). The sanitizers make every frame several times larger.
    static constexpr std::size_t kStackSize = kSanitizedBuild ? 1024 * 1024 : 128 * 1024;

    // Takes ownership of the accepted client socket.
    void setRecvSock(int socket);
    // The client socket already has TCP_NODELAY and a receive timeout (`receiveTimeout`, at most the
    // handshake deadline), inherited from the listening socket, so the worker need not set them.
    void setRecvSockPrepared(std::chrono::milliseconds receiveTimeout);
    // What the whole session is served by: the port's policy when the client was accepted. Without one, an
    // open port with every setting at its default.
    void setPolicy(std::shared_ptr<const PortPolicy> policy);
    void setHandshakeDeadline(std::chrono::milliseconds deadline);
    void setUdpIdleTimeout(std::chrono::milliseconds timeout);
    // The client socket comes from this balancer: its PROXY header is read first, as the policy's balancer
    // settings say, and the client it names is admitted through the gate (setGate then gets no record).
    void setBalancer(const platform::Endpoint& sender);
    // The listener's gate and this client's record in it; without them the worker reports nothing.
    void setGate(std::shared_ptr<AcceptGate> gate, std::shared_ptr<LiveConnection> connection);

protected:
    void Execute() override;
    void unhandledException(std::exception_ptr error) noexcept override;

private:
    bool admitForwardedClient();
    bool isProtected() const;
    void report(SessionOutcome outcome, OutcomeReason reason = {});
    RelayEnd serve(platform::Socket& outbound, bool& connected);
    CredentialVerdict checkCredentials(std::string_view receivedUserName, std::string_view receivedPassword,
                                       std::chrono::steady_clock::time_point deadline,
                                       OutcomeReason& notChecked) const;
    bool onThisMachine();
    std::optional<std::string> allowedEndpoints(const socks5::Destination& destination,
                                                std::vector<platform::Endpoint>& endpoints);
    // `failure` says why when it returns false.
    bool connectToDestination(const std::vector<platform::Endpoint>& endpoints, platform::Socket& outbound,
                              OutcomeReason& failure);
    RelayEnd refuseDestination(const socks5::Destination& asked);
    bool sendConnectReply(socks5::ReplyCode code, const platform::Socket& outbound);
    RelayEnd associate(const socks5::Destination& announced);
    RelayEnd connectAndRelay(const socks5::Destination& destination, std::span<const std::uint8_t> early,
                             platform::Socket& outbound, bool& connected);

    const std::shared_ptr<Engine> engine;
    platform::Socket recvsock;
    // Set when the socket came prepared (see setRecvSockPrepared()).
    std::optional<std::chrono::milliseconds> presetReceiveTimeout;
    std::shared_ptr<const PortPolicy> policy = defaultPortPolicy();
    std::shared_ptr<AcceptGate> gate;
    // Released when the worker ends; it keeps its port's registry alive on its own.
    std::shared_ptr<LiveConnection> connection;
    std::chrono::milliseconds handshakeDeadline = kHandshakeDeadline;
    std::chrono::milliseconds udpIdleTimeout = kUdpIdleTimeout;
    std::optional<platform::Endpoint> balancer;
    // Known from the PROXY header; otherwise asked of the socket when needed.
    std::optional<bool> clientOnThisMachine;
    // The header named no client: the balancer's own connection, its health check when it closes before a
    // request.
    bool balancerOwnConnection = false;
    // What came behind the PROXY header: the client's first bytes.
    std::vector<std::uint8_t> afterHeader;
};
