#pragma once

#include "engine/activity/ListenerEvent.h"
#include "engine/policy/AcceptGate.h"
#include "engine/policy/PortPolicy.h"
#include "engine/runtime/ListenOn.h"
#include "platform/Socket.h"
#include "platform/ThreadObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Engine;
class TSocks5Work;

// The port listener: one thread per listening port. Create it with TSocks5::Create(), call the setters and
// setPolicy(), then resume(). It binds 0.0.0.0:port (or where setListenOn() says, on one or two sockets) with
// the system's largest backlog, sends exactly one Listening or Failed event through the notifier (the owner's
// thread runs it while the listener waits), then serves clients until stopListen(); accepting that ends
// otherwise sends the Ended event. The port's session observer hears of every event, Stopped included.
// On one socket, idle threads wait in accept() themselves and each serves the client it took as its
// TSocks5Work; the last one waiting starts the next before it serves. On two, the listener waits on both and
// starts one TSocks5Work per client.
class TSocks5 : public platform::ThreadObject {
public:
    using Notification = std::function<void(TSocks5&)>;
    using EventHandler = std::function<void(TSocks5&, const ListenerEvent&)>;

    // `engine`: what the port's workers hand their relays to, and where the listener reports; kept while the
    // listener or any of its workers runs.
    static std::shared_ptr<TSocks5> Create(std::shared_ptr<Engine> engine);

    void setPort(std::uint16_t port);
    std::uint16_t getPort() const;
    // What the port's next clients are served by. May change while the port listens: each client takes the
    // policy of the moment it is accepted, whole, and keeps it for its session. A port without one serves
    // as an open port with every setting at its default.
    void setPolicy(std::shared_ptr<const PortPolicy> policy);
    std::shared_ptr<const PortPolicy> policy() const;

    // Where the port listens; every IPv4 address unless set. "This machine only" takes ::1 as well when the
    // policy at resume() has IPv6 on.
    void setListenOn(const ListenOn& listenOn);
    const ListenOn& listenOn() const;

    // Serve with this gate (another listener's, whose figures, brake and live connections this one carries
    // on) instead of a new one. Before resume().
    void setGate(std::shared_ptr<AcceptGate> gate);
    // A listener of the same port that was stopped for this one: this one binds only once it has ended (at
    // most a few seconds), so the two never hold the address at once. Before resume().
    void setPredecessor(std::shared_ptr<TSocks5> predecessor);

    // How notifications reach the owner's thread. Without one, they run on the listener's own thread.
    void setNotifier(platform::UiInvoker notifier);
    // Listening or Failed, once; then Ended when the accept loop ends for any other reason than stopListen().
    void setOnEvent(EventHandler handler);
    // The started and the failed notification alone, beside the handler above.
    void setOnStarted(Notification handler);
    void setOnFailed(Notification handler);

    // What the port serves with.
    const std::shared_ptr<Engine>& engine() const;

    // The port's live figures and brake, shared with its workers.
    const std::shared_ptr<AcceptGate>& gate() const;
    // The errno of the step that failed, for the failed notification (see describeListenFailure); 0 before.
    int listenError() const;

    // Closes the listening socket and ends the accept loop. Safe from any thread, at any time, any number
    // of times, also before the socket exists (the stop is then remembered) and after the listener ended.
    // Running workers are not touched.
    void stopListen();

protected:
    void Execute() override;
    void unhandledException(std::exception_ptr error) noexcept override;

private:
    friend class ListenerTuning;

    explicit TSocks5(std::shared_ptr<Engine> engine);
    // A thread that waits in accept() on the port's one socket and serves what it takes.
    class Acceptor;
    // To the port's observer, then to the owner's handlers.
    void announce(const ListenerEvent& event);
    bool openListeningSockets(std::vector<platform::Socket>& sockets);
    bool openListeningSocket(platform::Socket& listening, const platform::Endpoint& address, bool& prepared);
    // Each returns the errno that ended it, 0 after a stop.
    int acceptLoop(platform::Socket& listening);
    int acceptLoop(std::vector<platform::Socket>& sockets);
    std::optional<int> acceptOne(platform::Socket& listening);
    // What an accept that gave no client means: nullopt to go on, or the errno that ends the port.
    std::optional<int> acceptFailed(int error);
    // Serves the port's one socket with accepting threads; the errno that ended it, 0 after a stop.
    int acceptOnThreads(platform::Socket& listening);
    bool startAcceptor();
    bool stopRequested() const;
    void backOff();
    // The worker for a client just accepted, or null when the port's rules refuse it (its socket then
    // closes on return, before a byte is read or sent) or it cannot be had.
    std::shared_ptr<TSocks5Work> admit(platform::Socket& client, const platform::Endpoint& peer);
    // A warning that this port turned a client away, and why.
    void reportTurnedAway(const char* why);
    // `policy`: the one the client was accepted under. `balancer`: one whose PROXY header the worker reads
    // first (then `connection` is null).
    std::shared_ptr<TSocks5Work> makeWorker(platform::Socket client, std::shared_ptr<const PortPolicy> policy,
                                            std::shared_ptr<LiveConnection> connection,
                                            std::optional<platform::Endpoint> balancer = std::nullopt);
    void awaitPredecessor();

    struct State;
    std::unique_ptr<State> state_;
};
