/*
 * Tracks the connections of a port while their records live, and adds up what they did.
 * PortActivity makes a LiveConnection and links it into the shared registry; its destructor takes
 * it out again and moves its bytes into the totals. The first decided outcome and the first ending
 * from outside each win by compare-and-exchange. The registry's mutex guards the list, while each
 * record has its own mutex for its sockets. The destination and user are written once and
 * published through atomic flags instead of a lock.
 */
#include "engine/activity/PortActivity.h"

#include "engine/activity/EventLog.h"
#include "engine/wire/DestinationAddress.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>

// Shared by a port's activity and its connections' records, so a record may outlive the listener that
// accepted it.
class ActivityRegistry {
public:
    // Appends at the tail, so the list runs in rising id order, starting from 1. self_ is a weak
    // reference: the list owns no connection, and find() has to lock() it to get an owner.
    void add(const std::shared_ptr<LiveConnection>& owned) {
        LiveConnection& connection = *owned;
        const std::lock_guard lock(mutex_);
        connection.self_ = owned;
        connection.id_ = nextId_++;
        connection.previous_ = last_;
        (last_ ? last_->next_ : first_) = &connection;
        last_ = &connection;
        ++live_;
    }

    void remove(LiveConnection& connection) {
        const SessionOutcome outcome = connection.outcome_.load(std::memory_order_relaxed);
        // record() does not count Unfinished, so a session that nothing decided is counted here,
        // once. Only served sessions enter the durations.
        if (outcome == SessionOutcome::Unfinished)
            count(SessionOutcome::Unfinished);
        else if (outcome == SessionOutcome::Served)
            durations_.add(std::chrono::steady_clock::now() - connection.started_);
        // This comes on top of the count for the outcome: a session that was served and then
        // disconnected adds one to Served and one to the way it was ended.
        if (connection.endedFromOutside())
            count(connection.endedAs());
        // Runs in the record's destructor: a log that cannot take note (no memory) loses this line only. Told
        // before the connection leaves the live count, so whoever sees no client left finds its line logged.
        tell([&](SessionObserver& observer) { observer.connectionEnded(connection); });
        {
            // Unlinking and moving the bytes happen under one lock, so figures() finds them either
            // in the live record or in the ended totals. With 300 bytes ended and 200 in this
            // record, it reports 500 before and after.
            const std::lock_guard lock(mutex_);
            (connection.previous_ ? connection.previous_->next_ : first_) = connection.next_;
            (connection.next_ ? connection.next_->previous_ : last_) = connection.previous_;
            --live_;
            endedToClients_ += connection.traffic_.toClient.value();
            endedFromClients_ += connection.traffic_.fromClient.value();
        }
    }

    // The observer runs on engine threads, which must go on whatever it throws; the first failure is
    // reported, later ones would only repeat it.
    template <typename Call> void tell(const Call& call) noexcept {
        if (!observer_)
            return;
        try {
            call(*observer_);
        } catch (...) {
            // exchange() returns the earlier value, so when several threads fail at once just one
            // of them sees false and reports.
            if (!observerFailed_.exchange(true, std::memory_order_relaxed))
                reportUnhandledException(events_.get(), "a call of the port's session observer",
                                         std::current_exception());
        }
    }

    // Takes no lock, and tell() reads observer_ without one, so a call while other threads use the
    // registry would be a data race.
    void setObserver(std::shared_ptr<SessionObserver> observer, std::shared_ptr<EventSink> events) {
        observer_ = std::move(observer);
        events_ = std::move(events);
    }
    SessionDurations::Counts durations() const { return durations_.counts(); }
    const std::shared_ptr<SessionObserver>& observer() const { return observer_; }

    // Those still alive: a record whose last owner let go is on its way out and needs no ending.
    // `ids` sorted.
    std::vector<std::shared_ptr<LiveConnection>> find(const std::vector<std::uint64_t>& ids) {
        std::vector<std::shared_ptr<LiveConnection>> found;
        const std::lock_guard lock(mutex_);
        for (LiveConnection* connection = first_; connection; connection = connection->next_) {
            if (!std::binary_search(ids.begin(), ids.end(), connection->id_))
                continue;
            // A record being destroyed may still be linked while remove() waits for mutex_. Its
            // memory stays valid during this walk, but lock() returns null for it.
            if (auto owned = connection->self_.lock())
                found.push_back(std::move(owned));
        }
        return found;
    }

    void count(SessionOutcome outcome) {
        // The enum's value is the index, so it must stay below kSessionOutcomeCount. Relaxed order
        // is enough because no other data is published through these counters.
        counts_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    }

    // Refusals by rule are rare beside sessions served; a map under a lock is enough for them.
    void countRule(std::string_view rule, bool datagram) {
        // A refused session has no counter of its own here: refuseByRule() counts it through
        // record(), as RefusedRule.
        if (datagram)
            datagramsDropped_.fetch_add(1, std::memory_order_relaxed);
        const std::lock_guard lock(rulesMutex_);
        // The map's std::less<> lets it search by string_view, so a string is built only for the
        // first refusal by a rule.
        const auto found = refusedByRule_.find(rule);
        if (found != refusedByRule_.end())
            ++found->second;
        else
            refusedByRule_.emplace(std::string(rule), 1);
    }

    // Works without a LiveConnection. record() ignores this outcome, so passing it there would not
    // count it.
    void countRefusedAtAccept(const platform::Endpoint& peer, const std::optional<platform::Endpoint>& via) {
        count(SessionOutcome::RefusedAtAccept);
        tell([&](SessionObserver& observer) { observer.refusedAtAccept(peer, via); });
    }

    void countRefusedProxyHeader(const platform::Endpoint& sender, const std::string& reason) {
        count(SessionOutcome::RefusedProxyHeader);
        tell([&](SessionObserver& observer) { observer.refusedProxyHeader(sender, reason); });
    }

    PortFigures figures() const {
        PortFigures figures;
        {
            const std::lock_guard lock(mutex_);
            figures.clientsNow = live_;
            figures.bytesToClients = endedToClients_;
            figures.bytesFromClients = endedFromClients_;
            for (const LiveConnection* connection = first_; connection; connection = connection->next_) {
                figures.bytesToClients += connection->traffic_.toClient.value();
                figures.bytesFromClients += connection->traffic_.fromClient.value();
                if (connection->kind_.load(std::memory_order_relaxed) == SessionKind::UdpAssociate)
                    ++figures.udpAssociationsNow;
            }
        }
        // Each row names the PortFigures field for its count by a pointer to member. These
        // counters are read after mutex_ is released, so they may include a session decided later
        // than the list was walked; a decided session whose record still lives is also in
        // clientsNow.
        for (const OutcomeRow& row : outcomeTable()) {
            const std::size_t index = static_cast<std::size_t>(row.outcome);
            figures.*row.figure = counts_[index].load(std::memory_order_relaxed);
        }
        figures.datagramsDropped = datagramsDropped_.load(std::memory_order_relaxed);
        {
            const std::lock_guard lock(rulesMutex_);
            figures.refusedByRule.insert(refusedByRule_.begin(), refusedByRule_.end());
        }
        return figures;
    }

    std::vector<ConnectionFigures> connections() const {
        std::vector<ConnectionFigures> list;
        const std::lock_guard lock(mutex_);
        // live_ changes under the same lock as the links, so it equals the list's length and the
        // vector does not grow during the walk.
        list.reserve(live_);
        for (const LiveConnection* connection = first_; connection; connection = connection->next_) {
            ConnectionFigures& figures = list.emplace_back();
            figures.id = connection->id_;
            figures.client = connection->peer_;
            // Acquire pairs with the release store in setDestination(): once the flag reads true,
            // the host and port are completely written and no longer change.
            if (connection->destinationKnown_.load(std::memory_order_acquire)) {
                figures.destinationHost = connection->destinationHost_;
                figures.destinationPort = connection->destinationPort_;
            }
            connection->user(figures.user);
            figures.kind = connection->kind_.load(std::memory_order_relaxed);
            figures.started = connection->started_;
            figures.bytesToClient = connection->traffic_.toClient.value();
            figures.bytesFromClient = connection->traffic_.fromClient.value();
        }
        return list;
    }

private:
    // Guards the list's links, the ids, live_ and the ended byte totals. The rules have a separate
    // mutex, so counting a refusal does not wait for a walk over the connections.
    mutable std::mutex mutex_;
    LiveConnection* first_ = nullptr;
    LiveConnection* last_ = nullptr;
    std::uint64_t live_ = 0;
    std::uint64_t nextId_ = 1;
    // Bytes of the connections that have ended.
    std::uint64_t endedToClients_ = 0;
    std::uint64_t endedFromClients_ = 0;

    // Sessions by outcome, indexed as the table of outcomes is.
    std::array<std::atomic<std::uint64_t>, kSessionOutcomeCount> counts_{};
    std::atomic<std::uint64_t> datagramsDropped_{0};
    mutable std::mutex rulesMutex_;
    std::map<std::string, std::uint64_t, std::less<>> refusedByRule_;
    SessionDurations durations_;
    // Set before any connection exists, read only afterwards.
    std::shared_ptr<SessionObserver> observer_;
    std::shared_ptr<EventSink> events_;
    std::atomic<bool> observerFailed_{false};
};

namespace {

// Shared by all registries, unlike id_, which each registry counts from 1: the first connections
// of two ports both have id 1 but differ in this number.
std::atomic<std::uint64_t> nextUniqueId{1};

} // namespace

LiveConnection::LiveConnection(std::shared_ptr<ActivityRegistry> registry, const platform::Endpoint& peer,
                               const std::optional<platform::Endpoint>& via)
    : registry_(std::move(registry)), peer_(peer), via_(via), started_(std::chrono::steady_clock::now()),
      uniqueId_(nextUniqueId.fetch_add(1, std::memory_order_relaxed)) {
}

LiveConnection::~LiveConnection() {
    // Called from the destructor's body, while the members still exist, so the observer and the
    // totals can read the whole record.
    registry_->remove(*this);
}

// The first supported destination stays. The check and the writes are not one atomic step, so
// calls for one record must not overlap.
void LiveConnection::setDestination(const socks5::Destination& destination) {
    if (destinationKnown_.load(std::memory_order_relaxed))
        return;
    // The flag stays unset, so a later call with a usable destination can still fill it in.
    if (destination.kind == socks5::Destination::Kind::Unsupported)
        return;
    destinationHost_ = hostText(destination);
    destinationPort_ = destination.port;
    // Stored last: a reader that saw the flag earlier could copy a host that is still being
    // written.
    destinationKnown_.store(true, std::memory_order_release);
}

void LiveConnection::setUser(const std::string& user) {
    if (userKnown_.load(std::memory_order_relaxed))
        return;
    user_ = user;
    userKnown_.store(true, std::memory_order_release);
}

bool LiveConnection::user(std::string& name) const {
    if (!userKnown_.load(std::memory_order_acquire))
        return false;
    name = user_;
    return true;
}

void LiveConnection::record(SessionOutcome outcome, OutcomeReason reason) {
    // Unfinished is what is left when nothing was decided, counted as the record ends; it may say why.
    if (outcome == SessionOutcome::Unfinished) {
        // The outcome stays undecided, so a later call may replace this reason, and a real outcome
        // can still follow.
        if (outcome_.load(std::memory_order_relaxed) == SessionOutcome::Unfinished) {
            reasonError_.store(reason.error, std::memory_order_relaxed);
            reasonWord_.store(reason.word, std::memory_order_relaxed);
        }
        return;
    }
    // The other groups are counted where they happen.
    if (outcomeRow(outcome).endedFromOutside || outcome == SessionOutcome::RefusedAtAccept ||
        outcome == SessionOutcome::RefusedProxyHeader)
        return;
    // Only the first decided outcome gets through. After record(Served), a later call with another
    // outcome finds Served instead of Unfinished and returns, leaving the reason and the counts as
    // they are.
    SessionOutcome undecided = SessionOutcome::Unfinished;
    if (!outcome_.compare_exchange_strong(undecided, outcome, std::memory_order_relaxed))
        return;
    reasonError_.store(reason.error, std::memory_order_relaxed);
    reasonWord_.store(reason.word, std::memory_order_relaxed);
    registry_->count(outcome);
}

OutcomeReason LiveConnection::reason() const {
    return {reasonError_.load(std::memory_order_relaxed), reasonWord_.load(std::memory_order_relaxed)};
}

void LiveConnection::refuseByRule(std::string_view rule) {
    // record() makes the same test, but without this one a session already decided would add to
    // the rule's count without becoming RefusedRule.
    if (outcome_.load(std::memory_order_relaxed) != SessionOutcome::Unfinished)
        return;
    refusingRule_ = std::string(rule);
    registry_->countRule(rule, false);
    record(SessionOutcome::RefusedRule);
}

std::string LiveConnection::refusingRule() const {
    return outcome() == SessionOutcome::RefusedRule ? refusingRule_ : std::string();
}

// Leaves the outcome alone, since one dropped datagram does not end an association; it is counted
// for this record and for the port.
void LiveConnection::dropDatagram(std::string_view rule) {
    datagramsDropped_.fetch_add(1, std::memory_order_relaxed);
    registry_->countRule(rule, true);
}

bool LiveConnection::destination(std::string& host, std::uint16_t& port) const {
    if (!destinationKnown_.load(std::memory_order_acquire))
        return false;
    host = destinationHost_;
    port = destinationPort_;
    return true;
}

// The descriptors are borrowed: they are shut down here, not closed. They are stored before the
// mark is tested, while end() marks before it takes the lock, so whichever comes second sees the
// other's work and the sockets are shut down either way.
void LiveConnection::attachSockets(int client, int outbound) {
    const std::lock_guard lock(socketsMutex_);
    clientSocket_ = client;
    outboundSocket_ = outbound;
    // Ended before its worker got this far: it ends now.
    if (endedFromOutside()) {
        for (const int socket : {clientSocket_, outboundSocket_})
            if (socket >= 0)
                ::shutdown(socket, SHUT_RDWR);
    }
}

// Has to come before the descriptors are closed, or end() could shut down an unrelated socket that
// got the same number. The lock also waits for an end() already using them.
void LiveConnection::detachSockets() {
    const std::lock_guard lock(socketsMutex_);
    clientSocket_ = -1;
    outboundSocket_ = -1;
}

// Swaps sockets for ender under one lock, so end() sees one or the other. An end() that came
// earlier is not passed on from here. The ender is borrowed and must outlive its use by end().
void LiveConnection::handOver(Ender& ender) {
    {
        const std::lock_guard lock(socketsMutex_);
        clientSocket_ = -1;
        outboundSocket_ = -1;
        ender_ = &ender;
    }
}

void LiveConnection::end(SessionOutcome as) {
    markEnded(as);
    Ender* ender = nullptr;
    {
        const std::lock_guard lock(socketsMutex_);
        for (const int socket : {clientSocket_, outboundSocket_})
            if (socket >= 0)
                ::shutdown(socket, SHUT_RDWR);
        // Copied under the lock but called after it, so an ender that calls back into
        // detachSockets() does not wait for a mutex this thread already holds.
        ender = ender_;
    }
    if (ender)
        ender->end(*this);
}

// The first ending is kept: a second call finds endedAs_ already set and changes nothing.
void LiveConnection::markEnded(SessionOutcome as) {
    SessionOutcome notEnded = SessionOutcome::Unfinished;
    endedAs_.compare_exchange_strong(notEnded, as, std::memory_order_acq_rel);
}

PortActivity::PortActivity() : registry_(std::make_shared<ActivityRegistry>()) {
}

std::shared_ptr<LiveConnection> PortActivity::open(const platform::Endpoint& peer,
                                                   const std::optional<platform::Endpoint>& via) {
    auto connection = std::make_shared<LiveConnection>(registry_, peer, via);
    // add() needs the shared pointer for self_, so it cannot run in the constructor. A record has
    // to be added before it is destroyed, because the destructor unlinks it and lowers live_
    // without checking.
    registry_->add(connection);
    return connection;
}

void PortActivity::refusedAtAccept(const platform::Endpoint& peer,
                                   const std::optional<platform::Endpoint>& via) {
    registry_->countRefusedAtAccept(peer, via);
}

void PortActivity::refusedProxyHeader(const platform::Endpoint& sender, const std::string& reason) {
    registry_->countRefusedProxyHeader(sender, reason);
}

void PortActivity::setObserver(std::shared_ptr<SessionObserver> observer, std::shared_ptr<EventSink> events) {
    registry_->setObserver(std::move(observer), std::move(events));
}

const std::shared_ptr<SessionObserver>& PortActivity::observer() const {
    return registry_->observer();
}

void PortActivity::listenerEvent(const ListenerEvent& event) {
    registry_->tell([&](SessionObserver& observer) { observer.listenerEvent(event); });
}

std::size_t PortActivity::disconnect(const std::vector<std::uint64_t>& ids, SessionOutcome as) {
    // find() uses a binary search, which needs sorted ids; the caller's order is left alone.
    // Duplicates and unknown ids do no harm, as the walk is over connections: {7, 3, 7} with both
    // alive ends two and returns 2.
    std::vector<std::uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // These owners keep each record alive through end(). They are let go without the registry's
    // mutex held, which matters because dropping the last one runs remove(), and that locks it.
    const auto found = registry_->find(sorted);
    for (const auto& connection : found)
        connection->end(as);
    return found.size();
}

PortFigures PortActivity::figures() const {
    return registry_->figures();
}

SessionDurations::Counts PortActivity::durations() const {
    return registry_->durations();
}

std::vector<ConnectionFigures> PortActivity::connections() const {
    return registry_->connections();
}
