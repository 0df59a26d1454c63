#include "engine/runtime/UntSocks5Thread.h"

#include "engine/activity/EventLog.h"
#include "engine/policy/OwnListeners.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/ListenFailure.h"
#include "engine/runtime/ListenerTuning.h"
#include "engine/runtime/UntSocks5WorkThread.h"
#include "platform/ParkedThreads.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// A browser opens dozens of connections at once; with a short queue the kernel drops the surplus SYNs and the
// clients retry only a second later. The kernel caps this at net.core.somaxconn.
constexpr int kListenBacklog = SOMAXCONN;
// Pause after an accept failed for lack of descriptors or memory: long enough not to spin while the
// shortage lasts, short enough that service resumes promptly.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Shortages that pass once other connections end.
bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures that concern only the connection being accepted; accept(2) lists the network errors with them.
bool isConnectionFailure(int error) {
    switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// One address a port listens on. An optional one is left out when the system has no IPv6 at all or no ::1.
struct ListenTarget {
    platform::Endpoint address;
    bool optional = false;
};

std::vector<ListenTarget> listenTargets(const ListenOn& listenOn, bool ipv6, std::uint16_t port) {
    const auto ipv4 = [port](std::uint32_t address) {
        return platform::Endpoint(platform::IpAddress::ipv4(address), port);
    };
    const auto ipv6Endpoint = [port](const in6_addr& address) {
        return platform::Endpoint(platform::IpAddress::ipv6(address), port);
    };
    switch (listenOn.kind) {
    case ListenOn::Kind::AllIPv4:
        break;
    case ListenOn::Kind::ThisMachine:
        if (ipv6)
            return {{ipv4(INADDR_LOOPBACK)}, {ipv6Endpoint(in6addr_loopback), true}};
        return {{ipv4(INADDR_LOOPBACK)}};
    case ListenOn::Kind::Address:
        return {{platform::Endpoint(listenOn.address, port)}};
    case ListenOn::Kind::AllAddresses:
        return {{ipv4(INADDR_ANY)}, {ipv6Endpoint(in6addr_any), true}};
    }
    return {{ipv4(INADDR_ANY)}};
}

bool missingIPv6(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
}

} // namespace

// How long a listener waits for its predecessor to let go of the port.
constexpr std::chrono::seconds kPredecessorWait{5};

struct TSocks5::State {
    explicit State(std::shared_ptr<Engine> engine) : engine(std::move(engine)) {}

    const std::shared_ptr<Engine> engine;
    std::uint16_t port = 0;
    ListenOn listenOn;
    // Where the listener's sockets go, read once as it starts.
    std::vector<ListenTarget> targets;
    mutable std::mutex policyMutex; // guards policy alone
    // What each client is served by, taken once as it is accepted.
    std::shared_ptr<const PortPolicy> policy = defaultPortPolicy();
    std::shared_ptr<TSocks5> predecessor;
    platform::UiInvoker notifier;
    EventHandler onEvent;
    Notification onStarted;
    Notification onFailed;
    std::chrono::milliseconds udpIdleTimeout = kUdpIdleTimeout;
    std::function<void(int)> acceptFailureObserver;
    bool clientsPrepared = false;
    // The receive timeout of the listening sockets, which their clients inherit: how long a spare thread
    // waits in accept() before it retires, as parked threads linger, and no longer than the port's handshake
    // deadline when its sockets opened (a worker whose deadline is shorter cuts it).
    std::chrono::milliseconds acceptWait = kHandshakeDeadline;

    std::shared_ptr<AcceptGate> gate = std::make_shared<AcceptGate>();
    int listenError = 0;

    // stopListen() may run on any thread: the descriptors are shut down under the lock and only the listener
    // closes them, after taking them back under the same lock, so a stop never touches a reused number.
    std::mutex mutex;
    std::condition_variable stopped;
    std::vector<int> listeningFds;
    std::atomic<bool> stopRequested{false};

    // The accepting threads of a port with one socket, all guarded by `mutex`. The listener closes the
    // socket only once no thread is inside accept() on it.
    platform::Socket* sharedListening = nullptr;
    std::size_t inAccept = 0;
    // Set at a stop or when an accept failed for good; no thread enters accept() afterwards.
    bool acceptClosing = false;
    int acceptError = 0;
};

// Beyond this many threads waiting in accept(), one that has served its client, or was started while others
// already waited, goes back to the park. Few, whatever the number of clients: the kernel sets a descriptor
// number aside for each thread blocked in accept(), which no session can have while it waits, and one thread
// per core takes clients in as fast as they can be served.
std::size_t maxWaitingInAccept() {
    static const std::size_t most = std::max(2u, std::thread::hardware_concurrency());
    return most;
}

class TSocks5::Acceptor : public platform::ThreadObject {
public:
    explicit Acceptor(std::shared_ptr<TSocks5> listener) : listener_(std::move(listener)) {}

protected:
    void Execute() override;
    void unhandledException(std::exception_ptr error) noexcept override {
        listener_->state_->engine->reportUnhandled("a client connection", error);
    }

private:
    // Kept while the thread serves, also after the listener has ended: the settings and the gate its clients
    // take along are the listener's.
    std::shared_ptr<TSocks5> listener_;
};

void TSocks5::Acceptor::Execute() {
    TSocks5& owner = *listener_;
    State& state = *owner.state_;
    for (;;) {
        platform::Socket* listening = nullptr;
        {
            const std::lock_guard lock(state.mutex);
            if (state.acceptClosing || owner.stopRequested() || !state.sharedListening ||
                state.inAccept >= maxWaitingInAccept())
                return;
            listening = state.sharedListening;
            ++state.inAccept;
        }
        platform::Endpoint peer;
        platform::Socket client = listening->accept(&peer);
        const int error = errno;
        std::size_t othersWaiting = 0;
        bool closing = false;
        {
            const std::lock_guard lock(state.mutex);
            othersWaiting = --state.inAccept;
            closing = state.acceptClosing || owner.stopRequested();
            if (closing && othersWaiting == 0)
                state.stopped.notify_all();
        }
        if (client.valid()) {
            // The kernel gives each client to one waiting thread; one must be left waiting for the next.
            if (othersWaiting == 0 && !closing)
                owner.startAcceptor();
            if (const std::shared_ptr<TSocks5Work> worker = owner.admit(client, peer))
                worker->run();
            continue;
        }
        if (closing)
            return;
        // No client within the accept wait: a spare thread retires, and as it has waited as long as a parked
        // thread lingers, its thread ends.
        if (error == EAGAIN) {
            if (othersWaiting == 0)
                continue;
            endThreadAfterRun();
            return;
        }
        // Out of descriptors, one thread is enough to wait for the shortage to pass: the others leave, each
        // giving back the number its accept() held, rather than all retrying.
        if (isResourceShortage(error) && othersWaiting > 0)
            return;
        if (const std::optional<int> ended = owner.acceptFailed(error)) {
            const std::lock_guard lock(state.mutex);
            if (!state.acceptClosing) {
                state.acceptClosing = true;
                state.acceptError = *ended;
            }
            state.stopped.notify_all();
            return;
        }
    }
}

TSocks5::TSocks5(std::shared_ptr<Engine> engine) : state_(std::make_unique<State>(std::move(engine))) {
}

std::shared_ptr<TSocks5> TSocks5::Create(std::shared_ptr<Engine> engine) {
    return std::shared_ptr<TSocks5>(new TSocks5(std::move(engine)));
}

void TSocks5::setPort(std::uint16_t port) {
    state_->port = port;
}

const std::shared_ptr<Engine>& TSocks5::engine() const {
    return state_->engine;
}

std::uint16_t TSocks5::getPort() const {
    return state_->port;
}

void TSocks5::setListenOn(const ListenOn& listenOn) {
    state_->listenOn = listenOn;
}

const ListenOn& TSocks5::listenOn() const {
    return state_->listenOn;
}

void TSocks5::setPolicy(std::shared_ptr<const PortPolicy> policy) {
    if (!policy)
        policy = defaultPortPolicy();
    // The old policy is let go outside the lock: its last holder frees it.
    const std::lock_guard lock(state_->policyMutex);
    state_->policy.swap(policy);
}

std::shared_ptr<const PortPolicy> TSocks5::policy() const {
    const std::lock_guard lock(state_->policyMutex);
    return state_->policy;
}

void TSocks5::setGate(std::shared_ptr<AcceptGate> gate) {
    state_->gate = std::move(gate);
}

void TSocks5::setPredecessor(std::shared_ptr<TSocks5> predecessor) {
    state_->predecessor = std::move(predecessor);
}

void TSocks5::setNotifier(platform::UiInvoker notifier) {
    state_->notifier = std::move(notifier);
}

void TSocks5::setOnEvent(EventHandler handler) {
    state_->onEvent = std::move(handler);
}

void TSocks5::setOnStarted(Notification handler) {
    state_->onStarted = std::move(handler);
}

void TSocks5::setOnFailed(Notification handler) {
    state_->onFailed = std::move(handler);
}

const std::shared_ptr<AcceptGate>& TSocks5::gate() const {
    return state_->gate;
}

int TSocks5::listenError() const {
    return state_->listenError;
}

void TSocks5::stopListen() {
    const std::lock_guard lock(state_->mutex);
    state_->stopRequested.store(true, std::memory_order_release);
    // On Linux closing a descriptor does not wake a thread blocked in accept() or poll() on it; shutting it
    // down does.
    for (const int fd : state_->listeningFds)
        ::shutdown(fd, SHUT_RDWR);
    state_->stopped.notify_all();
}

void TSocks5::Execute() {
    State& state = *state_;
    // From before the sockets listen until they are closed: no session is relayed into this port.
    // Read once: the hold and the sockets must name the same addresses.
    state.targets = listenTargets(state.listenOn, policy()->ipv6, state.port);
    std::vector<platform::Endpoint> addresses;
    for (const ListenTarget& target : state.targets)
        addresses.push_back(target.address);
    const OwnListeners::Hold held(std::move(addresses));
    std::vector<platform::Socket> sockets;
    // Taken back before the sockets close, also when an exception ends the listener: a later stopListen()
    // must not shut down a number the system has given to another descriptor.
    struct Unpublish {
        State& state;
        ~Unpublish() {
            const std::lock_guard lock(state.mutex);
            state.listeningFds.clear();
        }
    } unpublish{state};
    awaitPredecessor();
    // Made here, before the first client: the workers then read it without a lock.
    PortActivity& activity = state.gate->activity();
    // A gate carried on from an earlier listener keeps its observer; its workers may be reading it.
    if (!activity.observer()) {
        if (std::shared_ptr<SessionObserver> observer = state.engine->makeSessionObserver(state.port))
            activity.setObserver(std::move(observer), state.engine->eventSink());
    }
    if (!openListeningSockets(sockets)) {
        announce({ListenerState::Failed, describeListenFailure(state.port, state.listenError, state.listenOn),
                  state.listenError});
        return;
    }
    announce({ListenerState::Listening, {}, 0});
    // A listener that stops serving on its own must say so: its owner would go on showing the port as
    // served.
    ListenerEvent end{ListenerState::Stopped, {}, 0};
    try {
        const int error = sockets.size() == 1 ? acceptOnThreads(sockets.front()) : acceptLoop(sockets);
        if (!stopRequested())
            end = {ListenerState::Ended, describeListenEnd(state.port, error), error};
    } catch (const std::exception& e) {
        end = {ListenerState::Ended, describeListenEnd(state.port, e.what()), 0};
    } catch (...) {
        end = {ListenerState::Ended, describeListenEnd(state.port, "unknown exception"), 0};
    }
    announce(end);
}

bool TSocks5::openListeningSockets(std::vector<platform::Socket>& sockets) {
    State& state = *state_;
    // Port 0 would make the system pick a port no client was told of.
    if (state.port == 0) {
        state.listenError = EINVAL;
        return false;
    }
    const std::vector<ListenTarget>& targets = state.targets;
    sockets.reserve(targets.size());
    state.clientsPrepared = true;
    const auto linger =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::ParkedThreads::instance().linger());
    state.acceptWait = std::max(std::chrono::milliseconds(1), std::min(linger, policy()->handshakeTimeout));
    for (const ListenTarget& target : targets) {
        platform::Socket listening = platform::Socket::createTcp(target.address.family());
        if (listening.valid()) {
            // Published before it listens, so a stop that comes meanwhile is not lost.
            const std::lock_guard lock(state.mutex);
            state.listeningFds.push_back(listening.fd());
        }
        bool prepared = false;
        if (openListeningSocket(listening, target.address, prepared)) {
            state.clientsPrepared = state.clientsPrepared && prepared;
            sockets.push_back(std::move(listening));
            continue;
        }
        if (target.optional && missingIPv6(errno))
            continue;
        state.listenError = errno;
        return false;
    }
    if (sockets.size() > 1) {
        // One thread waits on all of them; an accept must never block on a socket whose client went.
        for (platform::Socket& listening : sockets) {
            if (!listening.setNonBlocking(true)) {
                state.listenError = errno;
                return false;
            }
        }
    }
    return true;
}

bool TSocks5::openListeningSocket(platform::Socket& listening, const platform::Endpoint& address,
                                  bool& prepared) {
    // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; on Linux it does
    // not let two sockets listen on one port, so a port in use still fails. An IPv6 socket takes IPv6 only,
    // so the IPv4 socket of the same port can be beside it.
    if (!listening.valid() || !listening.setReuseAddress() ||
        (address.isIPv6() && !listening.setIPv6Only(true)) || !listening.bind(address) ||
        !listening.listen(kListenBacklog))
        return false;
    // Accepted sockets inherit these, which spares every worker two system calls; without them the workers
    // set their own.
    prepared = listening.setNoDelay() && listening.setReceiveTimeout(state_->acceptWait);
    return true;
}

void TSocks5::announce(const ListenerEvent& event) {
    state_->gate->activity().listenerEvent(event);
    // A stop was asked for by the owner, who needs no word of it.
    if (event.state == ListenerState::Stopped)
        return;
    const Notification* const alone = event.state == ListenerState::Listening ? &state_->onStarted
                                      : event.state == ListenerState::Failed  ? &state_->onFailed
                                                                              : nullptr;
    const bool any = state_->onEvent || (alone && *alone);
    if (!any)
        return;
    const std::function<void()> call = [&] {
        if (state_->onEvent)
            state_->onEvent(*this, event);
        if (alone && *alone)
            (*alone)(*this);
    };
    if (state_->notifier)
        state_->notifier(call);
    else
        call();
}

void TSocks5::unhandledException(std::exception_ptr error) noexcept {
    try {
        state_->engine->reportUnhandled("the listener of port " + std::to_string(state_->port), error);
    } catch (...) {
        // No memory even for the message.
    }
}

int TSocks5::acceptLoop(platform::Socket& listening) {
    while (!stopRequested()) {
        if (const std::optional<int> ended = acceptOne(listening))
            return *ended;
    }
    return 0;
}

int TSocks5::acceptLoop(std::vector<platform::Socket>& sockets) {
    std::vector<pollfd> entries;
    for (const platform::Socket& listening : sockets)
        entries.push_back({listening.fd(), POLLIN, 0});
    while (!stopRequested()) {
        const int ready = ::poll(entries.data(), entries.size(), -1);
        if (ready < 0) {
            const int error = errno;
            if (stopRequested())
                return 0;
            if (error == EINTR)
                continue;
            if (error != ENOMEM)
                return error;
            backOff();
            continue;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents == 0)
                continue;
            if (const std::optional<int> ended = acceptOne(sockets[i]))
                return *ended;
        }
    }
    return 0;
}

int TSocks5::acceptOnThreads(platform::Socket& listening) {
    State& state = *state_;
    {
        const std::lock_guard lock(state.mutex);
        state.sharedListening = &listening;
    }
    if (!stopRequested() && !startAcceptor()) {
        // Without a thread to spare, the listener accepts and hands each client over itself.
        {
            const std::lock_guard lock(state.mutex);
            state.sharedListening = nullptr;
        }
        return acceptLoop(listening);
    }
    std::unique_lock lock(state.mutex);
    state.stopped.wait(lock, [&] { return stopRequested() || state.acceptClosing; });
    state.acceptClosing = true;
    // Shutting the socket down wakes every thread blocked in accept() on it (a stop did so already).
    ::shutdown(listening.fd(), SHUT_RDWR);
    state.stopped.wait(lock, [&] { return state.inAccept == 0; });
    state.sharedListening = nullptr;
    return stopRequested() ? 0 : state.acceptError;
}

bool TSocks5::startAcceptor() {
    try {
        const auto acceptor =
            std::make_shared<Acceptor>(std::static_pointer_cast<TSocks5>(shared_from_this()));
        acceptor->setStackSize(TSocks5Work::kStackSize);
        return acceptor->resume();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// One accept and what follows from it: nullopt to go on, or the errno that ends the listener (0 after a
// stop).
std::optional<int> TSocks5::acceptOne(platform::Socket& listening) {
    platform::Endpoint peer;
    platform::Socket client = listening.accept(&peer);
    if (!client.valid())
        return acceptFailed(errno);
    if (const std::shared_ptr<TSocks5Work> worker = admit(client, peer); worker && !worker->resume())
        reportTurnedAway("no thread could be started");
    return std::nullopt;
}

std::optional<int> TSocks5::acceptFailed(int error) {
    if (stopRequested())
        return 0;
    // The receive timeout the listening socket passes on to its clients also bounds each accept: no client
    // came in that time. On a non-blocking socket the client that woke the wait may have gone already.
    if (error == EAGAIN)
        return std::nullopt;
    if (!isResourceShortage(error) && !isConnectionFailure(error))
        return error;
    if (state_->acceptFailureObserver)
        state_->acceptFailureObserver(error);
    if (isResourceShortage(error))
        backOff();
    return std::nullopt;
}

std::shared_ptr<TSocks5Work> TSocks5::admit(platform::Socket& client, const platform::Endpoint& peer) {
    // A refused client's socket closes on return, before a byte is read or sent; so does the socket of a
    // client whose record could not be made for lack of memory.
    try {
        AcceptGate& gate = *state_->gate;
        // The one policy this client is served by, from its admission to its end.
        std::shared_ptr<const PortPolicy> policy = this->policy();
        // Behind a balancer the client is known only from the header, which its worker reads.
        if (policy->balancer.on()) {
            if (gate.admitSender(peer, policy->balancer))
                return makeWorker(std::move(client), std::move(policy), nullptr, peer);
        } else if (auto connection = gate.admit(*policy, peer, &client)) {
            return makeWorker(std::move(client), std::move(policy), std::move(connection));
        }
    } catch (const std::bad_alloc&) {
        reportTurnedAway("out of memory");
    }
    return nullptr;
}

void TSocks5::reportTurnedAway(const char* why) {
    state_->engine->report(EventSink::Level::Warning,
                           "Port " + std::to_string(state_->port) + " turned a client away: " + why);
}

void TSocks5::awaitPredecessor() {
    if (!state_->predecessor)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kPredecessorWait;
    std::unique_lock lock(state_->mutex);
    while (!state_->predecessor->isEnded() && !stopRequested() && std::chrono::steady_clock::now() < deadline)
        state_->stopped.wait_for(lock, std::chrono::milliseconds(5));
    lock.unlock();
    // Not kept: a chain of restarts would keep every earlier listener.
    state_->predecessor.reset();
}

bool TSocks5::stopRequested() const {
    return state_->stopRequested.load(std::memory_order_acquire);
}

void TSocks5::backOff() {
    std::unique_lock lock(state_->mutex);
    state_->stopped.wait_for(lock, kAcceptBackoff, [this] { return stopRequested(); });
}

std::shared_ptr<TSocks5Work> TSocks5::makeWorker(platform::Socket client,
                                                 std::shared_ptr<const PortPolicy> policy,
                                                 std::shared_ptr<LiveConnection> connection,
                                                 std::optional<platform::Endpoint> balancer) {
    // Without memory for the worker, this one client is turned away; its socket closes on return.
    try {
        const auto worker = std::make_shared<TSocks5Work>(state_->engine);
        worker->setHandshakeDeadline(policy->handshakeTimeout);
        worker->setPolicy(std::move(policy));
        worker->setGate(state_->gate, std::move(connection));
        worker->setUdpIdleTimeout(state_->udpIdleTimeout);
        if (balancer)
            worker->setBalancer(*balancer);
        worker->setStackSize(TSocks5Work::kStackSize);
        worker->setRecvSock(client.release());
        if (state_->clientsPrepared)
            worker->setRecvSockPrepared(state_->acceptWait);
        return worker;
    } catch (const std::bad_alloc&) {
        reportTurnedAway("out of memory");
        return nullptr;
    }
}

void ListenerTuning::setUdpIdleTimeout(TSocks5& listener, std::chrono::milliseconds timeout) {
    listener.state_->udpIdleTimeout = timeout;
}

void ListenerTuning::setAcceptFailureObserver(TSocks5& listener, std::function<void(int error)> observer) {
    listener.state_->acceptFailureObserver = std::move(observer);
}

std::size_t ListenerTuning::threadsInAccept(TSocks5& listener) {
    const std::lock_guard lock(listener.state_->mutex);
    return listener.state_->inAccept;
}
