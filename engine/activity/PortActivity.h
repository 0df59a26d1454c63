#pragma once

#include "engine/activity/ListenerEvent.h"
#include "engine/activity/PortFigures.h"
#include "engine/activity/SessionDurations.h"
#include "engine/activity/SessionOutcome.h"
#include "engine/activity/TrafficCounter.h"
#include "engine/wire/Socks5Handshake.h"
#include "platform/Endpoint.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SessionKind : std::uint8_t {
    Connect,      // a TCP connection relayed to its destination
    UdpAssociate, // datagrams relayed for the client; the destination is the first one it sent to
};

// One live connection as a reader sees it at one moment.
struct ConnectionFigures {
    std::uint64_t id = 0; // unique per port, rising in the order of accept
    platform::Endpoint client;
    // As the client asked for it: the IPv4 or IPv6 address or the host name; empty until its request was
    // read.
    std::string destinationHost;
    std::uint16_t destinationPort = 0;
    SessionKind kind = SessionKind::Connect;
    // The port's named user who authenticated it; empty for an open port, the port's own credential or
    // before the check.
    std::string user;
    std::chrono::steady_clock::time_point started;
    std::uint64_t bytesToClient = 0;
    std::uint64_t bytesFromClient = 0;
};

class ActivityRegistry;
class LiveConnection;

// Told of each client of a port as it ends, for the session log. Runs on the thread that ended it (a
// listener, a worker, a relay thread): it must only take note, never wait.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // Once per connection, after both of its sockets were closed.
    virtual void connectionEnded(const LiveConnection& connection) = 0;
    // A client the port's rules turned away right after accept (behind a balancer: after its header).
    // `via`: the balancer it came through, if any.
    virtual void refusedAtAccept(const platform::Endpoint& peer,
                                 const std::optional<platform::Endpoint>& via) = 0;
    // A connection to a port behind a balancer that sent no valid PROXY header, or came from an address no
    // balancer may use; `reason` says which.
    virtual void refusedProxyHeader(const platform::Endpoint& /*sender*/, const std::string& /*reason*/) {}
    // The port's listener: it listens, could not start, stopped accepting on its own, or was stopped.
    virtual void listenerEvent(const ListenerEvent& /*event*/) {}
};

// Makes the observer of each port as its listener starts, for a port whose activity has none yet. A program
// gives it to its engine; without one, ports report to no one.
using SessionObserverFactory = std::function<std::shared_ptr<SessionObserver>(std::uint16_t port)>;

class EventSink;

// One client connection while its worker lives: the worker tells it what happens, readers see it through
// PortActivity::connections(). Registered when created and dropped when the worker releases it.
class LiveConnection {
public:
    // What ends a connection's relay once it left the worker's sockets behind (the relay pool's thread that
    // holds it). It outlives the relays it took.
    class Ender {
    public:
        virtual void end(const LiveConnection& connection) = 0;

    protected:
        ~Ender() = default;
    };

    // Made by PortActivity::open(), which registers it.
    LiveConnection(std::shared_ptr<ActivityRegistry> registry, const platform::Endpoint& peer,
                   const std::optional<platform::Endpoint>& via = std::nullopt);
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // The client: behind a balancer, the one its PROXY header named.
    const platform::Endpoint& peer() const { return peer_; }
    // Unique in the process and never given twice, unlike the port's id: what names the connection to those
    // that may hear of it after it ended.
    std::uint64_t uniqueId() const { return uniqueId_; }
    // The balancer the connection came through; empty for a client that connected itself.
    const std::optional<platform::Endpoint>& via() const { return via_; }

    // Once, when the request has been read; later calls change nothing.
    void setDestination(const socks5::Destination& destination);
    // Once, when a named user of the port passed the username/password check.
    void setUser(const std::string& user);
    // That user; false when none did.
    bool user(std::string& name) const;
    // Once the request says what the session is; CONNECT until then.
    void setKind(SessionKind kind) { kind_.store(kind, std::memory_order_relaxed); }
    SessionKind kind() const { return kind_.load(std::memory_order_relaxed); }
    // How the session was decided, and why; only the first call counts.
    void record(SessionOutcome outcome, OutcomeReason reason = {});
    // Decided as refused by a destination rule: its text, or "default".
    void refuseByRule(std::string_view rule);
    // The rule that refused it; empty for any other outcome.
    std::string refusingRule() const;
    // A datagram kept from its destination by `rule`; the session goes on.
    void dropDatagram(std::string_view rule);
    std::uint64_t datagramsDropped() const { return datagramsDropped_.load(std::memory_order_relaxed); }
    // Counted by the relay as it forwards.
    RelayTraffic& traffic() { return traffic_; }
    const RelayTraffic& traffic() const { return traffic_; }

    std::chrono::steady_clock::time_point started() const { return started_; }
    // Unfinished until decided.
    SessionOutcome outcome() const { return outcome_.load(std::memory_order_relaxed); }
    OutcomeReason reason() const;
    // The destination as the client asked for it; false until its request was read.
    bool destination(std::string& host, std::uint16_t& port) const;

    // The sockets end() shuts down while the worker holds them (-1: none). The worker takes them back
    // before it closes them, so a shutdown never reaches a number the system gave to another descriptor.
    void attachSockets(int client, int outbound);
    void detachSockets();
    // The relay leaves the worker's sockets: from now on `ender` ends it. A request that comes while it is
    // being handed over reaches neither, so the new owner looks at endedFromOutside() once it holds it.
    void handOver(Ender& ender);
    // Ends the connection at once, from any thread and at any stage: its sockets are shut down (both
    // directions), and the session counts as ended `as` (EndedByUser for Disconnect, EndedByDrain); the first
    // call names it.
    void end(SessionOutcome as);
    // Names how the relay that holds it ends it on its own (EndedIdle), which then closes its sockets itself;
    // the first naming, by this or by end(), counts.
    void markEnded(SessionOutcome as);
    bool endedFromOutside() const { return endedAs() != SessionOutcome::Unfinished; }
    // What end() named it; Unfinished while nothing ended it.
    SessionOutcome endedAs() const { return endedAs_.load(std::memory_order_acquire); }

private:
    friend class ActivityRegistry;

    const std::shared_ptr<ActivityRegistry> registry_;
    const platform::Endpoint peer_;
    const std::optional<platform::Endpoint> via_;
    const std::chrono::steady_clock::time_point started_;
    const std::uint64_t uniqueId_;
    std::uint64_t id_ = 0;
    // Written once by the worker before destinationKnown_ is set; read by others only after it is.
    std::string destinationHost_;
    std::uint16_t destinationPort_ = 0;
    std::atomic<bool> destinationKnown_{false};
    // Written once by the worker before userKnown_ is set; read by others only after it is.
    std::string user_;
    std::atomic<bool> userKnown_{false};
    // Written once by the worker before the outcome RefusedRule is recorded.
    std::string refusingRule_;
    std::atomic<std::uint64_t> datagramsDropped_{0};
    std::atomic<SessionKind> kind_{SessionKind::Connect};
    std::atomic<SessionOutcome> outcome_{SessionOutcome::Unfinished};
    // Written by the call that decided the outcome, before outcome_ is published.
    std::atomic<int> reasonError_{0};
    std::atomic<ReasonWord> reasonWord_{ReasonWord::None};
    RelayTraffic traffic_;
    std::atomic<SessionOutcome> endedAs_{SessionOutcome::Unfinished};
    // Under socketsMutex_: what end() reaches.
    std::mutex socketsMutex_;
    int clientSocket_ = -1;
    int outboundSocket_ = -1;
    Ender* ender_ = nullptr;
    // The registry's list and this record's owner, for Disconnect, under its lock.
    std::weak_ptr<LiveConnection> self_;
    LiveConnection* previous_ = nullptr;
    LiveConnection* next_ = nullptr;
};

// A port's figures and its live connections. The relay path takes no lock: a connection's bytes live in its
// own record and join the port's totals when it ends; readers add the live ones under the registry's lock,
// which workers otherwise take only when they start and end.
class PortActivity {
public:
    PortActivity();

    // A client that passed the gate: its record lives as long as its worker holds it.
    std::shared_ptr<LiveConnection> open(const platform::Endpoint& peer,
                                         const std::optional<platform::Endpoint>& via = std::nullopt);
    // A client turned away right after accept.
    void refusedAtAccept(const platform::Endpoint& peer,
                         const std::optional<platform::Endpoint>& via = std::nullopt);
    // A connection refused for its PROXY header or its sender.
    void refusedProxyHeader(const platform::Endpoint& sender, const std::string& reason);
    // Set before the port's listener runs; told of every client as it ends. What it throws is reported to
    // `events` (null: standard error).
    void setObserver(std::shared_ptr<SessionObserver> observer, std::shared_ptr<EventSink> events = nullptr);
    const std::shared_ptr<SessionObserver>& observer() const;
    // Tells the observer, if any, what became of the port's listener.
    void listenerEvent(const ListenerEvent& event);
    // Ends the live connections with these ids at once, as `as` (see LiveConnection::end); ids of
    // connections that already ended are passed over. Returns how many were found.
    std::size_t disconnect(const std::vector<std::uint64_t>& ids,
                           SessionOutcome as = SessionOutcome::EndedByUser);

    PortFigures figures() const;
    // How long the served sessions that ended lasted.
    SessionDurations::Counts durations() const;
    // In the order of accept.
    std::vector<ConnectionFigures> connections() const;

private:
    std::shared_ptr<ActivityRegistry> registry_;
};
