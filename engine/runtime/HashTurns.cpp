/*
 * Hands out a fixed number of turns. take gives a free one at once if nobody waits, and otherwise
 * queues a Waiter on the caller's stack and sleeps until it is granted, displaced or out of time.
 * A Turn's end calls giveBack, which passes the turn on through grantWaiting. mutex_ guards all of
 * this, and a ticket stays in waiters_ only as long as it is in the queue.
 */
#include "engine/runtime/HashTurns.h"

#include <algorithm>
#include <thread>

std::size_t HashTurns::defaultTurns() {
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

HashTurns::HashTurns(std::size_t turns, std::size_t waitingLimit)
    : free_(std::max<std::size_t>(turns, 1)),
      queue_(waitingLimit > 0 ? waitingLimit : std::max<std::size_t>(turns, 1) * kWaitingPerTurn) {
}

// The moved-from turn must not give back: take moves a temporary while holding mutex_, which
// giveBack would lock again.
HashTurns::Turn::Turn(Turn&& other) noexcept : owner_(other.owner_) {
    other.owner_ = nullptr;
}

HashTurns::Turn::~Turn() {
    if (owner_)
        owner_->giveBack();
}

HashTurns::Taken HashTurns::take(const platform::IpAddress& client,
                                 std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    Taken taken;
    if (free_ > 0 && queue_.size() == 0) {
        --free_;
        taken.turn.emplace(Turn(*this));
        return taken;
    }
    const auto now = std::chrono::steady_clock::now();
    const TurnQueue::Entry entry = queue_.enter(client, knownLocked(TurnQueue::sourceOf(client), now));
    if (entry.displaced) {
        const auto displaced = waiters_.find(*entry.displaced);
        displaced->second->displaced = true;
        // Notified under the lock: the waiter's state lives on its stack until it has seen this.
        displaced->second->woken.notify_one();
        // enter has already removed this ticket from the queue, so only the pointer to the waiter
        // is left to drop.
        waiters_.erase(displaced);
    }
    if (!entry.ticket) {
        taken.why = NoTurn::QueueFull;
        return taken;
    }
    Waiter me;
    waiters_.emplace(*entry.ticket, &me);
    while (!me.granted && !me.displaced) {
        // A grant that arrives together with the timeout wins, since its turn is already taken
        // from free_ and would otherwise be lost.
        if (me.woken.wait_until(lock, deadline) == std::cv_status::timeout && !me.granted && !me.displaced) {
            queue_.leave(*entry.ticket);
            waiters_.erase(*entry.ticket);
            taken.why = NoTurn::Deadline;
            return taken;
        }
    }
    if (me.granted)
        taken.turn.emplace(Turn(*this));
    else
        taken.why = NoTurn::QueueFull;
    return taken;
}

void HashTurns::giveBack() {
    const std::lock_guard lock(mutex_);
    ++free_;
    grantWaiting();
}

// The turn passes straight to the next waiter, so an arrival between the two cannot jump the queue.
void HashTurns::grantWaiting() {
    while (free_ > 0) {
        const auto ticket = queue_.next();
        if (!ticket)
            return;
        const auto waiter = waiters_.find(*ticket);
        --free_;
        waiter->second->granted = true;
        waiter->second->woken.notify_one();
        waiters_.erase(waiter);
    }
}

void HashTurns::loggedIn(const platform::IpAddress& client) {
    const platform::IpAddress source = TurnQueue::sourceOf(client);
    const std::lock_guard lock(mutex_);
    // The old entry goes before the new one joins the front, so a source appears once and the back
    // is always the oldest login, the one dropped past 1024.
    if (const auto known = loginOf_.find(source); known != loginOf_.end())
        logins_.erase(known->second);
    logins_.push_front({source, std::chrono::steady_clock::now()});
    loginOf_[source] = logins_.begin();
    if (logins_.size() > kRememberedLogins) {
        loginOf_.erase(logins_.back().source);
        logins_.pop_back();
    }
}

bool HashTurns::knownLocked(const platform::IpAddress& source,
                            std::chrono::steady_clock::time_point now) const {
    const auto known = loginOf_.find(source);
    // Expired logins are not removed here; they merely stop counting.
    return known != loginOf_.end() && now - known->second->at < kLoginRemembered;
}

std::size_t HashTurns::waiting() {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}
