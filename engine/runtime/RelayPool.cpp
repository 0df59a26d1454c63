#include "engine/runtime/RelayPool.h"

#include "engine/activity/EventLog.h"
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
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

// Each socket is registered edge-triggered for data and its end; room to write is watched only while a flow
// waits for it, so a socket that takes everything at once raises no event for it, and a session that never
// meets a full peer costs no epoll_ctl while it relays.
constexpr std::uint32_t kInterest = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Smaller batches let the peers of the sessions served first go on sooner; with a thousand busy sessions 64
// measured a few percent ahead of 256 and 1,024.
constexpr int kEventsPerWait = 64;
// The loop keeps its events on the stack and calls nothing deep.
constexpr std::size_t kLoopStackSize = 128 * 1024;
// Timed sessions are looked at every quarter of the shortest idle timeout among them, so one ends at most a
// quarter late; at least this often, so a long timeout is not late by minutes, and at most this often.
constexpr std::chrono::milliseconds kLongestSweep{1000};
constexpr std::chrono::milliseconds kShortestSweep{10};
constexpr std::size_t kUntimed = static_cast<std::size_t>(-1);

struct Session;

// One socket of a session, as epoll reports it.
struct Side final : RelayPool::Watched {
    Session* session = nullptr;
    int index = 0; // 0: the client, 1: the destination
    platform::Socket socket;
    bool watchingRoom = false; // EPOLLOUT is in its interest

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
    // What the destination could not take of an ordinary read, in memory of its size.
    std::unique_ptr<std::uint8_t[]> pending;
    std::size_t pendingBegin = 0;
    std::size_t pendingEnd = 0;
    // The next read leaves the bytes with the source until the destination took them.
    bool careful = false;
    // The destination was full: the source is read again once it has room.
    bool blocked = false;
    bool sourceEnded = false;
    bool finished = false; // the end of data was passed on

    std::size_t pendingSize() const { return pendingEnd - pendingBegin; }
};

// How far the worker that hands a session over has come with registering its sockets.
enum class Registration {
    Underway,       // the worker may still add a socket: the loop closes nothing of the session
    Done,           // both sockets are watched
    Failed,         // a socket could not be watched; `watchError` says why
    EndedMeanwhile, // the loop ended the session while the worker was still at it
};

struct Session {
    // First, so it goes last: the port counts the connection until both sockets are closed.
    std::shared_ptr<LiveConnection> record;
    RelayPool::Loop* loop = nullptr;
    Session* nextHandedOver = nullptr; // in the loop's list of sessions handed over and not yet taken
    std::atomic<Registration> registration{Registration::Underway};
    int watchError = 0;
    std::uint64_t id = 0; // the record's unique id; 0 without a record, which nothing can disconnect
    std::array<Side, 2> sides;
    std::array<Flow, 2> flows;
    std::size_t slot = 0; // its place in the loop's list
    bool ended = false;
    // The port's idle timeout (zero: none), and when the session was last active by its loop's clock.
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::steady_clock::time_point lastActive;
    std::size_t timedSlot = kUntimed; // its place in the loop's list of timed sessions
};

} // namespace

// A pool thread. It is the Ender of the records of the sessions and guests it holds: a Disconnect comes to it
// alone, and it finds the session by id.
class RelayPool::Loop : public std::enable_shared_from_this<Loop>,
                        public RelayPool::Host,
                        public LiveConnection::Ender {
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
        guestsById_.erase(guest.id());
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
    // descriptors, its buffer or its thread. The caller registers the sockets with the loop's epoll set
    // itself, and the loop learns of the session with its first event: a running loop is not woken for it.
    bool add(std::unique_ptr<Session>& session) {
        handing_.fetch_add(1);
        if (open_.load()) {
            const bool needsLook = handOver(session.release());
            handing_.fetch_sub(1);
            if (needsLook) {
                const std::lock_guard lock(mutex_);
                wake();
            }
            return true;
        }
        handing_.fetch_sub(1);
        // Not running, or about to end: a loop looks at what was handed over under the lock before it ends.
        const std::lock_guard lock(mutex_);
        if (!running_ && !start())
            return false;
        if (handOver(session.release()))
            wake();
        return true;
    }

    // LiveConnection::Ender, from any thread: the session or guest with the record's id ends at once as for
    // a reset. Nothing happens when this loop holds none (not yet taken, or already ended).
    void end(const LiveConnection& connection) override {
        const std::lock_guard lock(mutex_);
        if (!running_)
            return;
        toEnd_.push_back(connection.uniqueId());
        wake();
    }

    // Ends every session as for a reset and waits for the thread to end, and for a thread that failed to
    // have let go of its sessions.
    void stop() {
        std::unique_lock lock(mutex_);
        if (running_) {
            stopping_ = true;
            wake();
        }
        ended_.wait(lock, [&] { return !running_ && abandoning_ == 0; });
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
    void reportAbandoned(std::size_t sessions, std::exception_ptr error) noexcept;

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
        open_.store(running_);
        return running_;
    }

    // On the worker's thread: puts the session on the loop's list, then registers its sockets. True when
    // the loop has to be woken to look at it (a socket could not be watched, or it ended meanwhile).
    bool handOver(Session* session);
    // Puts the chain from `first` to `last` in front of the sessions handed over and not yet taken.
    void prependHandedOver(Session* first, Session* last);
    // From here on no worker adds to the epoll set; returns once those still adding are done.
    void closeToWorkers();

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
    // Takes the sessions handed over since the last look into the loop's list.
    void takeHandedOver();
    // Acts on registrations the workers have finished since the last look.
    void settleRegistrations();
    // Adds or removes room to write in the socket's interest; false, with the session ended and reported,
    // when epoll refused.
    bool watchRoom(Session& session, Side& side, bool watch);
    bool pump(Session& session, int flowIndex, bool moreRaisesEvents);
    // Ends the timed sessions silent for their timeout, if their turn has come; the wait's timeout until the
    // next look (-1: no session is timed).
    int sweepIdle();
    // Puts a session taken with an idle timeout on the list that sweepIdle() looks at.
    void addTimed(Session& session);
    bool discard(Side& from, std::size_t bytes);
    bool flush(Flow& flow, Side& to);
    void keepUnsent(Flow& flow, std::span<const std::uint8_t> unsent);
    void dropPending(Flow& flow);
    void endSession(Session& session, bool cut);
    // Closes both sockets and releases the record, once no worker may still add a socket of it.
    void closeSession(Session& session);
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
    int abandoning_ = 0; // threads that failed and are still ending their sessions
    bool wakePending_ = false;
    int eventFd_ = -1;
    std::vector<std::uint64_t> toEnd_;
    std::vector<std::shared_ptr<Guest>> incomingGuests_;
    std::vector<std::function<void()>> posted_;

    // Workers register with the epoll set only while it is open; the loop closes it, then waits for those
    // still handing over before it ends.
    std::atomic<bool> open_{false};
    std::atomic<int> handing_{0};
    // Sessions handed over and not yet taken by the loop, newest first.
    std::atomic<Session*> handedOver_{nullptr};

    // Set up under the lock before the thread starts and released by it as it ends; the thread's own
    // meanwhile.
    platform::Socket epoll_;
    platform::Socket wakeUp_;
    WakeUp wakeWatch_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<Session*> registering_; // taken while their worker was still registering them
    std::vector<Session*> endedSessions_;
    std::vector<Session*> timed_; // those with an idle timeout
    // The loop's clock for timed sessions: read once per wake-up, and only while any session is timed.
    std::chrono::steady_clock::time_point now_;
    std::chrono::steady_clock::time_point nextSweep_;
    std::unordered_map<Guest*, std::shared_ptr<Guest>> guests_;
    // What a Disconnect finds by the record's id: the sessions and guests taken and not yet ended.
    std::unordered_map<std::uint64_t, Session*> sessionsById_;
    std::unordered_map<std::uint64_t, Guest*> guestsById_;
    // Kept until the events in hand, which may name them, are served.
    std::vector<std::shared_ptr<Guest>> endedGuests_;
    // Wake-ups the guests asked for, earliest first; one whose guest has gone is skipped.
    struct Timer {
        std::chrono::steady_clock::time_point when;
        std::weak_ptr<Guest> guest;
        bool operator>(const Timer& other) const { return when > other.when; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;

    // Starts the guests handed over and runs the tasks posted since the last look.
    void takeGuests();
    void startGuest(std::shared_ptr<Guest> guest);
    // Under the lock: cuts every guest, started or not.
    void cutGuests();
    // Wakes the guests whose time has come; the wait's timeout until the next one (-1: none).
    int fireTimers();
};

void RelayPool::Loop::run() {
    std::array<epoll_event, kEventsPerWait> events;
    bool idleTimeout = false;
    while (takeRequests(idleTimeout)) {
        const int untilTimer = fireTimers();
        const int untilSweep = sweepIdle();
        forgetEnded();
        const bool idle = sessions_.empty() && guests_.empty();
        const int timeout = idle ? static_cast<int>(platform::ParkedThreads::instance().linger().count())
                            : untilTimer < 0 ? untilSweep
                            : untilSweep < 0 ? untilTimer
                                             : std::min(untilTimer, untilSweep);
        const int count = ::epoll_wait(epoll_.fd(), events.data(), kEventsPerWait, timeout);
        if (count < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waiting for the relayed sockets");
        idleTimeout = count == 0 && idle;
        if (!timed_.empty())
            now_ = std::chrono::steady_clock::now();
        // Before the events: they may name a session handed over meanwhile.
        takeHandedOver();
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
    Session* handedOver = nullptr;
    closeToWorkers();
    {
        const std::lock_guard lock(mutex_);
        relaying.swap(sessions_);
        sessionsById_.clear();
        handedOver = handedOver_.exchange(nullptr, std::memory_order_acquire);
        endedSessions_.clear();
        toEnd_.clear();
        cutGuests();
        finishLocked();
        ++abandoning_;
    }
    ended_.notify_all();
    // The pool's counters and its sink are still used below: the pool is not destroyed until this is done.
    struct Done {
        Loop& loop;
        ~Done() {
            {
                const std::lock_guard lock(loop.mutex_);
                --loop.abandoning_;
            }
            loop.ended_.notify_all();
        }
    } done{*this};
    std::size_t cut = 0;
    const auto cutShort = [&](Session& session) {
        if (session.ended)
            return;
        ++cut;
        for (Flow& flow : session.flows)
            pool_.pendingBytes_.fetch_sub(flow.pendingSize(), std::memory_order_relaxed);
        pool_.sessions_.fetch_sub(1, std::memory_order_relaxed);
        for (Side& side : session.sides)
            side.socket.shutdown(SHUT_RDWR);
    };
    for (const auto& session : relaying)
        cutShort(*session);
    for (Session* session = handedOver; session != nullptr; session = session->nextHandedOver)
        cutShort(*session);
    reportAbandoned(cut, error);
    // Each session closes its sockets and then releases its record as it goes.
    relaying.clear();
    while (handedOver != nullptr)
        std::unique_ptr<Session>(std::exchange(handedOver, handedOver->nextHandedOver)).reset();
}

void RelayPool::Loop::reportAbandoned(std::size_t sessions, std::exception_ptr error) noexcept {
    try {
        reportUnhandledException(pool_.events_,
                                 sessions == 0   ? std::string("a relay thread")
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
    open_.store(false);
    registering_.clear();
    timed_.clear();
    timers_ = {};
    posted_.clear();
    running_ = false;
    stopping_ = false;
    wakePending_ = false;
}

bool RelayPool::Loop::takeRequests(bool idleTimeout) {
    std::vector<std::uint64_t> toEnd;
    bool stopping = false;
    {
        const std::lock_guard lock(mutex_);
        toEnd.swap(toEnd_);
        stopping = stopping_;
        wakePending_ = false;
    }
    takeHandedOver();
    takeGuests();
    // Ids are never given twice: one whose session ended meanwhile matches nothing.
    for (const std::uint64_t id : toEnd) {
        if (const auto session = sessionsById_.find(id); session != sessionsById_.end())
            endSession(*session->second, true);
        if (const auto guest = guestsById_.find(id); guest != guestsById_.end())
            guest->second->cut();
    }
    if (stopping || (idleTimeout && sessions_.empty() && guests_.empty())) {
        closeToWorkers();
        std::unique_lock lock(mutex_);
        // Sessions handed over meanwhile, under the lock when the set was closed, are taken, or end with the
        // rest when stopping.
        takeHandedOver();
        if (stopping_) {
            for (const auto& session : sessions_)
                endSession(*session, true);
            cutGuests();
        }
        forgetEnded();
        // A guest handed over meanwhile keeps the thread; it is started on the next look.
        if (sessions_.empty() && guests_.empty() && incomingGuests_.empty()) {
            finishLocked();
            lock.unlock();
            ended_.notify_all();
            return false;
        }
        open_.store(true);
    }
    forgetEnded();
    return true;
}

void RelayPool::Loop::takeGuests() {
    std::vector<std::shared_ptr<Guest>> incoming;
    std::vector<std::function<void()>> posted;
    {
        const std::lock_guard lock(mutex_);
        incoming.swap(incomingGuests_);
        posted.swap(posted_);
    }
    for (auto& guest : incoming)
        startGuest(std::move(guest));
    for (const auto& task : posted)
        task();
}

void RelayPool::Loop::startGuest(std::shared_ptr<Guest> guest) {
    Guest& started = *guest;
    guests_.emplace(&started, std::move(guest));
    if (started.id() != 0)
        guestsById_.emplace(started.id(), &started);
    started.start(*this);
}

// Each guest closes what it holds, and goes with the map (taken whole: this may run short of memory).
void RelayPool::Loop::cutGuests() {
    const std::unordered_map<Guest*, std::shared_ptr<Guest>> all = std::move(guests_);
    guests_.clear();
    guestsById_.clear();
    timers_ = {};
    for (const auto& [guest, held] : all) {
        pool_.guests_.fetch_sub(1, std::memory_order_relaxed);
        guest->cut();
    }
    for (const auto& guest : incomingGuests_) {
        pool_.guests_.fetch_sub(1, std::memory_order_relaxed);
        guest->cut();
    }
    incomingGuests_.clear();
    posted_.clear();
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

void RelayPool::Loop::takeHandedOver() {
    Session* list = handedOver_.exchange(nullptr, std::memory_order_acquire);
    if (list == nullptr && registering_.empty())
        return;
    // Those not taken go back in front of any handed over since, for abandon() to take whole.
    const auto putBack = [this](Session* first) {
        Session* last = first;
        while (last->nextHandedOver != nullptr)
            last = last->nextHandedOver;
        prependHandedOver(first, last);
    };
    std::size_t count = 0;
    for (const Session* session = list; session != nullptr; session = session->nextHandedOver)
        ++count;
    try {
        if (count != 0) {
            sessions_.reserve(sessions_.size() + count);
            registering_.reserve(registering_.size() + count);
            timed_.reserve(timed_.size() + count);
        }
    } catch (...) {
        putBack(list);
        throw;
    }
    while (list != nullptr) {
        if (list->id != 0) {
            try {
                sessionsById_.emplace(list->id, list);
            } catch (...) {
                putBack(list);
                throw;
            }
        }
        Session* session = std::exchange(list, list->nextHandedOver);
        session->slot = sessions_.size();
        sessions_.emplace_back(session);
        registering_.push_back(session);
        if (session->idleTimeout.count() > 0)
            addTimed(*session);
    }
    settleRegistrations();
}

void RelayPool::Loop::settleRegistrations() {
    for (std::size_t i = 0; i < registering_.size();) {
        Session& session = *registering_[i];
        const Registration state = session.registration.load(std::memory_order_acquire);
        if (state == Registration::Underway || state == Registration::EndedMeanwhile) {
            ++i;
            continue;
        }
        registering_[i] = registering_.back();
        registering_.pop_back();
        if (session.ended)
            closeSession(session);
        else if (state == Registration::Failed)
            endFailed(session, "its sockets could not be watched: " +
                                   std::system_category().message(session.watchError));
    }
}

bool RelayPool::Loop::handOver(Session* session) {
    session->loop = this;
    prependHandedOver(session, session);
    int error = 0;
    for (Side& side : session->sides) {
        epoll_event event{};
        event.events = kInterest;
        event.data.ptr = static_cast<Watched*>(&side);
        // The loop may have added it first, to watch for room to write.
        if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, side.socket.fd(), &event) != 0 && errno != EEXIST) {
            error = errno;
            break;
        }
    }
    session->watchError = error;
    const Registration before =
        session->registration.exchange(error != 0 ? Registration::Failed : Registration::Done);
    // Nothing of the session is touched from here: the loop may end it at once.
    return error != 0 || before == Registration::EndedMeanwhile;
}

void RelayPool::Loop::prependHandedOver(Session* first, Session* last) {
    Session* head = handedOver_.load(std::memory_order_relaxed);
    do
        last->nextHandedOver = head;
    while (!handedOver_.compare_exchange_weak(head, first, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void RelayPool::Loop::closeToWorkers() {
    open_.store(false);
    while (handing_.load() != 0)
        std::this_thread::yield();
}

bool RelayPool::Loop::watchRoom(Session& session, Side& side, bool watch) {
    if (side.watchingRoom == watch)
        return true;
    epoll_event event{};
    event.events = kInterest | (watch ? EPOLLOUT : 0u);
    event.data.ptr = static_cast<Watched*>(&side);
    const int fd = side.socket.fd();
    // A socket its worker has not added yet is added here; whoever comes second finds it there.
    const bool done =
        ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, fd, &event) == 0 ||
        (errno == ENOENT && (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) == 0 ||
                             (errno == EEXIST && ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, fd, &event) == 0)));
    if (!done) {
        const int error = errno;
        endFailed(session, "its sockets could not be watched: " + std::system_category().message(error));
        return false;
    }
    side.watchingRoom = watch;
    return true;
}

void RelayPool::Loop::serve(Side& side, std::uint32_t events) {
    Session& session = *side.session;
    // Cheaper than asking whether the session is timed: an untimed one never reads it.
    session.lastActive = now_;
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
    // A flow held back by its destination waits for room there, whatever arrives meanwhile.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0 && !reading.finished && !reading.blocked &&
        !pump(session, side.index, moreRaisesEvents)) {
        endSession(session, true);
        return;
    }
    // Room to write matters only to a flow held back for this socket; its peer's data has events of its own,
    // except what queued up while the flow was held back, which nothing reports again. Room that nothing
    // waits for any more is no longer watched.
    if ((events & EPOLLOUT) != 0) {
        if (writing.blocked) {
            if (!pump(session, 1 - side.index, false)) {
                endSession(session, true);
                return;
            }
        } else if (!watchRoom(session, side, false)) {
            return;
        }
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
    flow.blocked = false;
    for (;;) {
        if (flow.pendingSize() != 0) {
            if (!flush(flow, to))
                return false;
            // The destination is full: its source waits until it drains.
            if (flow.pendingSize() != 0) {
                flow.blocked = true;
                return watchRoom(session, to, true);
            }
        }
        if (flow.sourceEnded) {
            if (!flow.finished) {
                // The last direction to end needs no shutdown: the session ends next, and closing the socket
                // sends the FIN (sockets are close-on-exec, so a forked child does not hold one open).
                if (!session.flows[static_cast<std::size_t>(1 - flowIndex)].finished)
                    to.socket.shutdown(SHUT_WR);
                flow.finished = true;
            }
            return true;
        }
        const bool careful =
            flow.careful ||
            pool_.pendingBytes_.load(std::memory_order_relaxed) + kScratchSize > pool_.heldLimit_;
        const std::ptrdiff_t received =
            ::recv(from.socket.fd(), scratch_.get(), kScratchSize, MSG_DONTWAIT | (careful ? MSG_PEEK : 0));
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
        // Counted before it is handed on, so a figure read after the peer has the bytes includes them; a
        // careful read counts only what it takes.
        if (flow.counter && !careful)
            flow.counter->add(length);
        std::ptrdiff_t sent = ::send(to.socket.fd(), scratch_.get(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            sent = 0;
        }
        const auto taken = static_cast<std::size_t>(sent);
        if (careful) {
            if (flow.counter)
                flow.counter->add(taken);
            if (!discard(from, taken))
                return false;
        }
        if (taken < length) {
            if (!careful)
                keepUnsent(flow, std::span(scratch_.get() + taken, length - taken));
            // Until it has room again, the destination is met carefully.
            flow.careful = true;
            flow.blocked = true;
            return watchRoom(session, to, true);
        }
        // Everything went through: the destination has room again, and reads take the bytes at once. (Peeking
        // at every read of a stream in case the destination fills up costs a fast download a tenth.)
        flow.careful = false;
        if (moreRaisesEvents && length < kScratchSize)
            return true;
    }
}

// Takes from the socket the bytes a careful read left there and the destination has taken since; TCP drops
// them without copying.
bool RelayPool::Loop::discard(Side& from, std::size_t bytes) {
    while (bytes != 0) {
        const std::ptrdiff_t dropped =
            ::recv(from.socket.fd(), scratch_.get(), bytes, MSG_DONTWAIT | MSG_TRUNC);
        if (dropped < 0 && errno == EINTR)
            continue;
        if (dropped <= 0)
            return false;
        bytes -= std::min(bytes, static_cast<std::size_t>(dropped));
    }
    return true;
}

bool RelayPool::Loop::flush(Flow& flow, Side& to) {
    const std::ptrdiff_t sent = ::send(to.socket.fd(), flow.pending.get() + flow.pendingBegin,
                                       flow.pendingSize(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    flow.pendingBegin += static_cast<std::size_t>(sent);
    pool_.pendingBytes_.fetch_sub(static_cast<std::size_t>(sent), std::memory_order_relaxed);
    if (flow.pendingSize() == 0)
        dropPending(flow);
    return true;
}

void RelayPool::Loop::keepUnsent(Flow& flow, std::span<const std::uint8_t> unsent) {
    // Only reached with nothing pending.
    if (pool_.failHolding_.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    flow.pending = std::make_unique_for_overwrite<std::uint8_t[]>(unsent.size());
    std::copy(unsent.begin(), unsent.end(), flow.pending.get());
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
    if (session.id != 0)
        sessionsById_.erase(session.id);
    for (Flow& flow : session.flows)
        if (flow.pending)
            dropPending(flow);
    pool_.sessions_.fetch_sub(1, std::memory_order_relaxed);
    // Once both directions have ended, both sides have sent their FIN and a shutdown would change nothing.
    if (cut)
        for (Side& side : session.sides)
            side.socket.shutdown(SHUT_RDWR);
    // A worker still adding a socket would add a closed descriptor's number, perhaps reused by then: the
    // sockets are closed once it is done.
    Registration underway = Registration::Underway;
    if (!session.registration.compare_exchange_strong(underway, Registration::EndedMeanwhile))
        closeSession(session);
}

void RelayPool::Loop::closeSession(Session& session) {
    for (Side& side : session.sides) {
        // Closing alone would leave the registration while another process holds a copy of the descriptor
        // (one forked by the program before exec), and epoll would go on naming a freed session.
        if (side.socket.valid() && epoll_.valid())
            ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, side.socket.fd(), nullptr);
        side.socket.close();
    }
    // The port counts the connection as live until here.
    session.record.reset();
    // A registration the loop has not looked at since it finished is settled now.
    if (const auto found = std::find(registering_.begin(), registering_.end(), &session);
        found != registering_.end()) {
        *found = registering_.back();
        registering_.pop_back();
    }
    endedSessions_.push_back(&session);
}

void RelayPool::Loop::endFailed(Session& session, const std::string& reason) {
    std::string message = "The relay pool cut a session";
    if (session.record)
        message += " from " + session.record->peer().text();
    reportEvent(pool_.events_, EventSink::Level::Warning, message + ": " + reason);
    endSession(session, true);
}

void RelayPool::Loop::addTimed(Session& session) {
    now_ = std::chrono::steady_clock::now();
    const auto sweepAt =
        now_ + std::clamp<std::chrono::milliseconds>(session.idleTimeout / 4, kShortestSweep, kLongestSweep);
    nextSweep_ = timed_.empty() ? sweepAt : std::min(nextSweep_, sweepAt);
    session.timedSlot = timed_.size();
    timed_.push_back(&session);
}

int RelayPool::Loop::sweepIdle() {
    if (timed_.empty())
        return -1;
    if (now_ >= nextSweep_) {
        auto shortest = std::chrono::milliseconds::max();
        // Ending a session leaves the list as it is until forgetEnded().
        for (Session* session : timed_) {
            if (session->ended)
                continue;
            if (now_ - session->lastActive < session->idleTimeout) {
                shortest = std::min(shortest, session->idleTimeout);
                continue;
            }
            if (session->record)
                session->record->markEnded(SessionOutcome::EndedIdle);
            endSession(*session, true);
        }
        nextSweep_ =
            now_ + std::clamp<std::chrono::milliseconds>(shortest / 4, kShortestSweep, kLongestSweep);
    }
    // now_ is as old as the batch just served: the wait may end that much late, never early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSweep_ - now_);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// After a batch of events, when no event of it can name an ended session any more.
void RelayPool::Loop::forgetEnded() {
    for (Session* ended : endedSessions_) {
        if (const std::size_t timedSlot = ended->timedSlot; timedSlot != kUntimed) {
            timed_[timedSlot] = timed_.back();
            timed_[timedSlot]->timedSlot = timedSlot;
            timed_.pop_back();
        }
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
    return std::max<std::size_t>(1, std::size_t{std::thread::hardware_concurrency()} / kCoresPerThread);
}

RelayPool::RelayPool(std::size_t threads, std::size_t heldLimit, EventSink* events)
    : heldLimit_(heldLimit), events_(events) {
    threads = std::max<std::size_t>(threads, 1);
    loops_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        loops_.push_back(std::make_shared<Loop>(*this));
}

RelayPool::~RelayPool() {
    for (const auto& loop : loops_)
        loop->stop();
}

template <typename Give> bool RelayPool::handOver(const std::shared_ptr<LiveConnection>& record, Give give) {
    // A loop that is running has all it needs; one that is not may fail to start while another runs.
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        Loop& loop = *loops_[(first + i) % loops_.size()];
        // Before the loop holds it, so a Disconnect from now on goes there rather than to the worker's
        // sockets, which the loop may close at once.
        if (record)
            record->handOver(loop);
        if (give(loop)) {
            // One that came while it was handed over reached neither.
            if (record && record->endedFromOutside())
                loop.end(*record);
            return true;
        }
    }
    return false;
}

bool RelayPool::adopt(platform::Socket& client, platform::Socket& outbound,
                      std::shared_ptr<LiveConnection>& record,
                      std::optional<std::chrono::milliseconds> idleTimeout) {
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
    if (idleTimeout && idleTimeout->count() > 0) {
        session->idleTimeout = *idleTimeout;
        session->lastActive = std::chrono::steady_clock::now();
    }
    session->sides[0].socket = std::move(client);
    session->sides[1].socket = std::move(outbound);
    session->record = std::move(record);
    if (session->record)
        session->id = session->record->uniqueId();
    Session& taken = *session;
    // Kept until the loop holds the session: it may end it, and release the record, at once.
    const std::shared_ptr<LiveConnection> handed = taken.record;
    sessions_.fetch_add(1, std::memory_order_relaxed);
    if (handOver(handed, [&session](Loop& loop) { return loop.add(session); }))
        return true;
    sessions_.fetch_sub(1, std::memory_order_relaxed);
    client = std::move(taken.sides[0].socket);
    outbound = std::move(taken.sides[1].socket);
    record = std::move(taken.record);
    // Disconnect reaches the caller's sockets again.
    if (record)
        record->attachSockets(client.fd(), outbound.fd());
    return false;
}

bool RelayPool::host(std::shared_ptr<Guest> guest, std::shared_ptr<LiveConnection> record) {
    guests_.fetch_add(1, std::memory_order_relaxed);
    if (handOver(record, [&guest](Loop& loop) { return loop.addGuest(guest); }))
        return true;
    guests_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

std::size_t RelayPool::runningThreads() const {
    return static_cast<std::size_t>(
        std::count_if(loops_.begin(), loops_.end(), [](const auto& loop) { return loop->running(); }));
}
