#include "engine/RelayPool.h"

#include "engine/EventLog.h"
#include "platform/ParkedThreads.h"
#include "platform/ThreadObject.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// Each socket is registered once for both directions, edge-triggered: a session costs no epoll_ctl while it
// relays, only on its way in and out.
constexpr std::uint32_t kInterest = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// Smaller batches let the peers of the sessions served first go on sooner; with a thousand busy sessions 64
// measured a few percent ahead of 256 and 1,024.
constexpr int kEventsPerWait = 64;
// The loop keeps its events on the stack and calls nothing deep.
constexpr std::size_t kLoopStackSize = 128 * 1024;

struct Session;

// One socket of a session, as epoll reports it.
struct Side final : RelayPool::Watched {
    Session* session = nullptr;
    int index = 0; // 0: the client, 1: the destination
    platform::Socket socket;

    void onEvents(std::uint32_t events) override;
};

// The eventfd that brings requests from other threads: reading it re-arms it.
struct WakeUp final : RelayPool::Watched {
    int fd = -1;

    void onEvents(std::uint32_t) override {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto read = ::read(fd, &value, sizeof value);
    }
};

// Bytes moving one way: flow i reads side i and writes the other side.
struct Flow {
    TrafficCounter* counter = nullptr;
    // What the destination could not take yet; a buffer is borrowed only while there is some.
    std::optional<RelayBufferPool::Lease> pending;
    std::size_t pendingBegin = 0;
    std::size_t pendingEnd = 0;
    bool sourceEnded = false;
    bool finished = false; // the end of data was passed on

    std::size_t pendingSize() const { return pendingEnd - pendingBegin; }
};

struct Session {
    // First, so it goes last: the port counts the connection until both sockets are closed.
    std::shared_ptr<LiveConnection> record;
    RelayPool::Loop* loop = nullptr;
    std::uint64_t id = 0; // the record's unique id; 0 without a record, which nothing can disconnect
    std::array<Side, 2> sides;
    std::array<Flow, 2> flows;
    std::size_t slot = 0; // its place in the loop's list
    bool ended = false;
};

} // namespace

class RelayPool::Loop : public std::enable_shared_from_this<Loop>, public RelayPool::Host {
public:
    explicit Loop(RelayPool& pool) : pool_(pool) {}

    bool addGuest(std::shared_ptr<Guest>& guest) {
        const std::lock_guard lock(mutex_);
        if (!running_ && !start())
            return false;
        incomingGuests_.push_back(std::move(guest));
        wake();
        return true;
    }

    // Host, for the guests on this thread.
    bool watch(int fd, std::uint32_t events, Watched& handler) override {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &handler;
        return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) == 0;
    }
    void unwatch(int fd) override {
        if (fd >= 0 && epoll_.valid())
            ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, fd, nullptr);
    }
    void wakeAt(std::chrono::steady_clock::time_point when, Guest& guest) override {
        timers_.push({when, guest.weak_from_this()});
    }
    void finished(Guest& guest) override {
        const auto found = guests_.find(&guest);
        if (found == guests_.end())
            return;
        endedGuests_.push_back(std::move(found->second));
        guests_.erase(found);
        pool_.guests_.fetch_sub(1, std::memory_order_relaxed);
    }
    void post(std::function<void()> task) override {
        const std::lock_guard lock(mutex_);
        if (!running_)
            return;
        posted_.push_back(std::move(task));
        wake();
    }
    std::weak_ptr<Host> handle() override { return std::static_pointer_cast<Host>(shared_from_this()); }

    // False, with the session left to the caller, when a loop that was not running could not get its
    // descriptors, its buffer or its thread.
    bool add(std::unique_ptr<Session>& session) {
        const std::lock_guard lock(mutex_);
        if (!running_ && !start())
            return false;
        incoming_.push_back(std::move(session));
        wake();
        return true;
    }

    void disconnect(std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        if (!running_)
            return;
        toEnd_.push_back(id);
        wake();
    }

    // Ends every session as for a reset and waits for the thread to end.
    void stop() {
        std::unique_lock lock(mutex_);
        if (!running_)
            return;
        stopping_ = true;
        wake();
        ended_.wait(lock, [&] { return !running_; });
    }

    bool running() const {
        const std::lock_guard lock(mutex_);
        return running_;
    }

    void run();
    void serve(Side& side, std::uint32_t events);
    // After a failure inside the loop (out of memory): it is reported, every session ends as if reset, and
    // the next one starts a fresh thread.
    void abandon(std::exception_ptr error);
    static void reportAbandoned(std::size_t sessions, std::exception_ptr error) noexcept;

private:
    class Thread : public platform::ThreadObject {
    public:
        explicit Thread(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

    protected:
        void Execute() override {
            const std::shared_ptr<Loop> loop = std::move(loop_);
            try {
                loop->run();
            } catch (...) {
                loop->abandon(std::current_exception());
            }
        }

    private:
        std::shared_ptr<Loop> loop_;
    };

    // Under the lock. Everything the loop needs is had here, before it takes a session: a session handed
    // over is relayed, and under a shortage of descriptors the worker keeps it and relays it itself.
    bool start() {
        try {
            running_ = acquire();
            if (running_) {
                auto thread = std::make_shared<Thread>(shared_from_this());
                thread->setStackSize(kLoopStackSize);
                running_ = thread->resume();
            }
        } catch (const std::bad_alloc&) {
            running_ = false;
        }
        if (!running_)
            finishLocked();
        return running_;
    }

    // Under the lock: the epoll set, the eventfd that wakes it, and the scratch buffer.
    bool acquire() {
        epoll_ = platform::Socket(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_.valid())
            return false;
        wakeUp_ = platform::Socket(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wakeUp_.valid())
            return false;
        wakeWatch_.fd = wakeUp_.fd();
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.ptr = static_cast<Watched*>(&wakeWatch_);
        if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wakeUp_.fd(), &wakeEvent) != 0)
            return false;
        scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kScratchSize);
        eventFd_ = wakeUp_.fd();
        return true;
    }

    // Under the lock: one write per batch of requests, however many come before the loop reads them.
    void wake() {
        if (eventFd_ >= 0 && !wakePending_) {
            wakePending_ = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(eventFd_, &one, sizeof one);
        }
    }

    // False when the thread should end: stopped, or idle past the linger with nothing new.
    bool takeRequests(bool idleTimeout);
    bool pump(Session& session, int flowIndex, bool moreRaisesEvents);
    bool flush(Session& session, Flow& flow, Side& to);
    void keepUnsent(Flow& flow, std::span<const std::uint8_t> unsent);
    void dropPending(Flow& flow);
    void startSession(std::unique_ptr<Session> session);
    void endSession(Session& session, bool cut);
    // Ends a session for a failure of the relay itself, not of its connections, and says why.
    void endFailed(Session& session, const std::string& reason);
    void forgetEnded();
    // Under the lock, as the thread's last step: a thread started after it may use the members at once.
    void finishLocked();

    RelayPool& pool_;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    bool stopping_ = false;
    bool wakePending_ = false;
    int eventFd_ = -1;
    std::vector<std::unique_ptr<Session>> incoming_;
    std::vector<std::shared_ptr<Guest>> incomingGuests_;
    std::vector<std::function<void()>> posted_;
    std::vector<std::uint64_t> toEnd_;

    // Set up under the lock before the thread starts and released by it as it ends; the thread's own
    // meanwhile.
    platform::Socket epoll_;
    platform::Socket wakeUp_;
    WakeUp wakeWatch_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<Session*> endedSessions_;
    std::unordered_map<Guest*, std::shared_ptr<Guest>> guests_;
    // Kept until the events in hand, which may name them, are served.
    std::vector<std::shared_ptr<Guest>> endedGuests_;
    // Wake-ups the guests asked for, earliest first; one whose guest has gone is skipped.
    struct Timer {
        std::chrono::steady_clock::time_point when;
        std::weak_ptr<Guest> guest;
        bool operator>(const Timer& other) const { return when > other.when; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;

    void startGuest(std::shared_ptr<Guest> guest);
    void cutGuests();
    // Wakes the guests whose time has come; the wait's timeout until the next one (-1: none).
    int fireTimers();
};

void RelayPool::Loop::run() {
    std::array<epoll_event, kEventsPerWait> events;
    bool idleTimeout = false;
    while (takeRequests(idleTimeout)) {
        const int untilTimer = fireTimers();
        forgetEnded();
        const bool idle = sessions_.empty() && guests_.empty();
        const int timeout =
            idle ? static_cast<int>(platform::ParkedThreads::instance().linger().count()) : untilTimer;
        const int count = ::epoll_wait(epoll_.fd(), events.data(), kEventsPerWait, timeout);
        if (count < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waiting for the relayed sockets");
        idleTimeout = count == 0 && idle;
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            static_cast<Watched*>(event.data.ptr)->onEvents(event.events);
        }
        forgetEnded();
    }
}

void Side::onEvents(std::uint32_t events) {
    // Events already fetched may still name a session ended earlier in the batch.
    if (!session->ended)
        session->loop->serve(*this, events);
}

void RelayPool::Loop::abandon(std::exception_ptr error) {
    // Taken whole, without allocating: memory may be what ran out.
    std::vector<std::unique_ptr<Session>> relaying;
    std::vector<std::unique_ptr<Session>> handedOver;
    {
        const std::lock_guard lock(mutex_);
        relaying.swap(sessions_);
        handedOver.swap(incoming_);
        endedSessions_.clear();
        toEnd_.clear();
        cutGuests();
        finishLocked();
    }
    ended_.notify_all();
    std::size_t cut = 0;
    for (const auto* list : {&relaying, &handedOver}) {
        for (const auto& session : *list) {
            if (session->ended)
                continue;
            ++cut;
            for (Flow& flow : session->flows)
                pool_.pendingBytes_.fetch_sub(flow.pendingSize(), std::memory_order_relaxed);
            pool_.sessions_.fetch_sub(1, std::memory_order_relaxed);
            for (Side& side : session->sides)
                side.socket.shutdown(SHUT_RDWR);
        }
    }
    reportAbandoned(cut, error);
    // Each session closes its sockets and then releases its record as it goes.
    relaying.clear();
    handedOver.clear();
}

void RelayPool::Loop::reportAbandoned(std::size_t sessions, std::exception_ptr error) noexcept {
    try {
        reportUnhandledException(sessions == 0   ? std::string("a relay thread")
                                 : sessions == 1 ? std::string("a relay thread and the session it relayed")
                                                 : "a relay thread and the " + std::to_string(sessions) +
                                                       " sessions it relayed",
                                 error);
    } catch (...) {
        // No memory for the message: the sessions still end.
    }
}

void RelayPool::Loop::finishLocked() {
    scratch_.reset();
    epoll_.close();
    wakeUp_.close();
    eventFd_ = -1;
    wakeWatch_.fd = -1;
    running_ = false;
    stopping_ = false;
    wakePending_ = false;
}

bool RelayPool::Loop::takeRequests(bool idleTimeout) {
    std::vector<std::unique_ptr<Session>> incoming;
    std::vector<std::shared_ptr<Guest>> incomingGuests;
    std::vector<std::function<void()>> posted;
    std::vector<std::uint64_t> toEnd;
    bool stopping = false;
    {
        std::unique_lock lock(mutex_);
        incoming.swap(incoming_);
        incomingGuests.swap(incomingGuests_);
        posted.swap(posted_);
        toEnd.swap(toEnd_);
        stopping = stopping_;
        wakePending_ = false;
        if (!stopping && idleTimeout && incoming.empty() && incomingGuests.empty() && sessions_.empty() &&
            guests_.empty()) {
            finishLocked();
            lock.unlock();
            ended_.notify_all();
            return false;
        }
    }
    for (auto& session : incoming)
        startSession(std::move(session));
    for (auto& guest : incomingGuests)
        startGuest(std::move(guest));
    for (const auto& task : posted)
        task();
    // Ids are never given twice: one whose session ended meanwhile matches nothing.
    for (const std::uint64_t id : toEnd) {
        for (const auto& session : sessions_)
            if (session->id == id)
                endSession(*session, true);
        std::vector<Guest*> named;
        for (const auto& [guest, held] : guests_)
            if (guest->id() == id)
                named.push_back(guest);
        for (Guest* guest : named)
            guest->cut();
    }
    if (stopping) {
        for (const auto& session : sessions_)
            endSession(*session, true);
        cutGuests();
        forgetEnded();
        std::unique_lock lock(mutex_);
        // Requests that came in meanwhile end the same way.
        for (auto& session : incoming_) {
            startSession(std::move(session));
            endSession(*sessions_.back(), true);
        }
        incoming_.clear();
        for (auto& guest : incomingGuests_) {
            pool_.guests_.fetch_sub(1, std::memory_order_relaxed);
            guest->cut();
        }
        incomingGuests_.clear();
        posted_.clear();
        forgetEnded();
        finishLocked();
        lock.unlock();
        ended_.notify_all();
        return false;
    }
    forgetEnded();
    return true;
}

void RelayPool::Loop::startSession(std::unique_ptr<Session> session) {
    Session& s = *session;
    s.loop = this;
    s.slot = sessions_.size();
    sessions_.push_back(std::move(session));
    for (Side& side : s.sides) {
        epoll_event event{};
        event.events = kInterest;
        event.data.ptr = static_cast<Watched*>(&side);
        if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, side.socket.fd(), &event) != 0) {
            const int error = errno;
            endFailed(s, "its sockets could not be watched: " + std::system_category().message(error));
            return;
        }
    }
}

void RelayPool::Loop::startGuest(std::shared_ptr<Guest> guest) {
    Guest& started = *guest;
    guests_.emplace(&started, std::move(guest));
    started.start(*this);
}

// Each guest closes what it holds, and goes with the map (taken whole: this may run short of memory).
void RelayPool::Loop::cutGuests() {
    const std::unordered_map<Guest*, std::shared_ptr<Guest>> all = std::move(guests_);
    guests_.clear();
    timers_ = {};
    for (const auto& [guest, held] : all) {
        pool_.guests_.fetch_sub(1, std::memory_order_relaxed);
        guest->cut();
    }
}

int RelayPool::Loop::fireTimers() {
    while (!timers_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        const Timer& next = timers_.top();
        if (next.when > now) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next.when - now);
            return static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        const std::shared_ptr<Guest> guest = next.guest.lock();
        timers_.pop();
        if (guest && guests_.contains(guest.get()))
            guest->wake();
    }
    return -1;
}

void RelayPool::Loop::serve(Side& side, std::uint32_t events) {
    Session& session = *side.session;
    Flow& reading = session.flows[static_cast<std::size_t>(side.index)];
    Flow& writing = session.flows[static_cast<std::size_t>(1 - side.index)];
    // An error or a reset on either socket ends both directions.
    if ((events & EPOLLERR) != 0) {
        endSession(session, true);
        return;
    }
    // A hang-up on a socket we still send to, after its data ended, is a reset.
    if ((events & EPOLLHUP) != 0 && reading.sourceEnded && !writing.finished) {
        endSession(session, true);
        return;
    }
    // Once the peer's end of data is in, no event will follow what is queued before it.
    const bool moreRaisesEvents = (events & (EPOLLHUP | EPOLLRDHUP)) == 0;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0 && !reading.finished &&
        !pump(session, side.index, moreRaisesEvents)) {
        endSession(session, true);
        return;
    }
    // Room to write matters only to bytes held back for this socket; its peer's data has events of its own,
    // except what queued up while the flow was held back, which nothing reports again.
    if ((events & EPOLLOUT) != 0 && writing.pendingSize() != 0 && !pump(session, 1 - side.index, false)) {
        endSession(session, true);
        return;
    }
    if (session.flows[0].finished && session.flows[1].finished)
        endSession(session, false);
}

// Moves what it can from the flow's source to its destination; false when either socket failed. Edge-
// triggered, it stops only where epoll reports again: the destination full (room to write is an event), or
// the source drained (new data is an event). With `moreRaisesEvents`, a read that did not fill the buffer
// took everything queued and whatever arrives after it is reported, which saves the read that would only
// say "nothing more"; without it, reading goes on until the source says so.
bool RelayPool::Loop::pump(Session& session, int flowIndex, bool moreRaisesEvents) {
    Flow& flow = session.flows[static_cast<std::size_t>(flowIndex)];
    Side& from = session.sides[static_cast<std::size_t>(flowIndex)];
    Side& to = session.sides[static_cast<std::size_t>(1 - flowIndex)];
    const std::span<std::uint8_t> scratch(scratch_.get(), kScratchSize);
    for (;;) {
        if (flow.pendingSize() != 0) {
            if (!flush(session, flow, to))
                return false;
            // The destination is full: its source waits until it drains.
            if (flow.pendingSize() != 0)
                return true;
        }
        if (flow.sourceEnded) {
            if (!flow.finished) {
                to.socket.shutdown(SHUT_WR);
                flow.finished = true;
            }
            return true;
        }
        const std::ptrdiff_t received =
            ::recv(from.socket.fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (received == 0) {
            flow.sourceEnded = true;
            continue;
        }
        const auto length = static_cast<std::size_t>(received);
        // Counted before it is handed on, so a figure read after the peer has the bytes includes them.
        if (flow.counter)
            flow.counter->add(length);
        std::ptrdiff_t sent = ::send(to.socket.fd(), scratch.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            sent = 0;
        }
        if (static_cast<std::size_t>(sent) < length) {
            keepUnsent(flow, scratch.subspan(static_cast<std::size_t>(sent),
                                             length - static_cast<std::size_t>(sent)));
            return true;
        }
        if (moreRaisesEvents && length < scratch.size())
            return true;
    }
}

bool RelayPool::Loop::flush(Session&, Flow& flow, Side& to) {
    const std::span<std::uint8_t> bytes =
        flow.pending->bytes().subspan(flow.pendingBegin, flow.pendingSize());
    const std::ptrdiff_t sent =
        ::send(to.socket.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    flow.pendingBegin += static_cast<std::size_t>(sent);
    pool_.pendingBytes_.fetch_sub(static_cast<std::size_t>(sent), std::memory_order_relaxed);
    if (flow.pendingSize() == 0)
        dropPending(flow);
    return true;
}

void RelayPool::Loop::keepUnsent(Flow& flow, std::span<const std::uint8_t> unsent) {
    // Only reached with nothing pending, and a read never exceeds the buffer: the bound holds.
    if (!flow.pending)
        flow.pending.emplace(pool_.buffers_.borrow());
    std::copy(unsent.begin(), unsent.end(), flow.pending->bytes().begin());
    flow.pendingBegin = 0;
    flow.pendingEnd = unsent.size();
    pool_.pendingBytes_.fetch_add(unsent.size(), std::memory_order_relaxed);
}

void RelayPool::Loop::dropPending(Flow& flow) {
    pool_.pendingBytes_.fetch_sub(flow.pendingSize(), std::memory_order_relaxed);
    flow.pending.reset();
    flow.pendingBegin = flow.pendingEnd = 0;
}

void RelayPool::Loop::endSession(Session& session, bool cut) {
    if (session.ended)
        return;
    session.ended = true;
    for (Side& side : session.sides) {
        // Once both directions have ended, both sides have sent their FIN and a shutdown would change
        // nothing.
        if (cut)
            side.socket.shutdown(SHUT_RDWR);
        // Closing alone would leave the registration while another process holds a copy of the descriptor
        // (one forked by the program before exec), and epoll would go on naming a freed session.
        if (side.socket.valid() && epoll_.valid())
            ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, side.socket.fd(), nullptr);
        side.socket.close();
    }
    for (Flow& flow : session.flows)
        if (flow.pending)
            dropPending(flow);
    // The port counts the connection as live until here.
    session.record.reset();
    endedSessions_.push_back(&session);
    pool_.sessions_.fetch_sub(1, std::memory_order_relaxed);
}

void RelayPool::Loop::endFailed(Session& session, const std::string& reason) {
    std::string message = "The relay pool cut a session";
    if (session.record)
        message += " from " + session.record->peer().text();
    reportEvent(EventSink::Level::Warning, message + ": " + reason);
    endSession(session, true);
}

// After a batch of events, when no event of it can name an ended session any more.
void RelayPool::Loop::forgetEnded() {
    for (Session* ended : endedSessions_) {
        const std::size_t slot = ended->slot;
        if (slot + 1 != sessions_.size()) {
            sessions_[slot] = std::move(sessions_.back());
            sessions_[slot]->slot = slot;
        }
        sessions_.pop_back();
    }
    endedSessions_.clear();
    endedGuests_.clear();
}

std::size_t RelayPool::defaultThreadCount() {
    return std::max<std::size_t>(1, std::size_t{std::thread::hardware_concurrency()} * kThreadsPerCore);
}

RelayPool::RelayPool(std::size_t threads, RelayBufferPool& buffers) : buffers_(buffers) {
    threads = std::max<std::size_t>(threads, 1);
    loops_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        loops_.push_back(std::make_shared<Loop>(*this));
}

RelayPool::~RelayPool() {
    for (const auto& loop : loops_)
        loop->stop();
}

RelayPool& RelayPool::shared() {
    static RelayPool* const pool = new RelayPool;
    return *pool;
}

bool RelayPool::adopt(platform::Socket& client, platform::Socket& outbound,
                      std::shared_ptr<LiveConnection>& record) {
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        session->sides[static_cast<std::size_t>(i)].session = session.get();
        session->sides[static_cast<std::size_t>(i)].index = i;
    }
    if (record) {
        session->flows[0].counter = &record->traffic().fromClient;
        session->flows[1].counter = &record->traffic().toClient;
    }
    session->sides[0].socket = std::move(client);
    session->sides[1].socket = std::move(outbound);
    session->record = std::move(record);
    if (session->record)
        session->id = session->record->uniqueId();
    Session& taken = *session;
    sessions_.fetch_add(1, std::memory_order_relaxed);
    // A loop that is running has all it needs; one that is not may fail to start while another runs.
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < loops_.size(); ++i)
        if (loops_[(first + i) % loops_.size()]->add(session))
            return true;
    sessions_.fetch_sub(1, std::memory_order_relaxed);
    client = std::move(taken.sides[0].socket);
    outbound = std::move(taken.sides[1].socket);
    record = std::move(taken.record);
    return false;
}

bool RelayPool::host(std::shared_ptr<Guest> guest) {
    guests_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < loops_.size(); ++i)
        if (loops_[(first + i) % loops_.size()]->addGuest(guest))
            return true;
    guests_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void RelayPool::disconnect(std::uint64_t id) {
    for (const auto& loop : loops_)
        loop->disconnect(id);
}

std::size_t RelayPool::runningThreads() const {
    return static_cast<std::size_t>(
        std::count_if(loops_.begin(), loops_.end(), [](const auto& loop) { return loop->running(); }));
}
