/*
 * Counts failed credential checks per client and locks a client out when the ring of its latest
 * failures fills within the window. startCheck() hands out a GuessTurn, and the turn's finish() or
 * destructor leads back to ClientAdmission::finish(), which records a failure and wakes the
 * threads waiting for a turn. The tables and counters are shared between threads under mutex_,
 * while lockedOut() first reads an atomic flag.
 */
#include "engine/policy/ClientAdmission.h"

#include <algorithm>
#include <utility>

// The source is left with a null admission_, so its destructor does nothing and the turn is given
// back exactly once.
GuessTurn::GuessTurn(GuessTurn&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), level_(other.level_), key_(other.key_) {
}

GuessTurn& GuessTurn::operator=(GuessTurn&& other) noexcept {
    if (this != &other) {
        // The turn held so far goes back first, as passed; otherwise its underWay count would
        // never fall and its entry could never be dropped.
        finish(true);
        admission_ = std::exchange(other.admission_, nullptr);
        level_ = other.level_;
        key_ = other.key_;
    }
    return *this;
}

GuessTurn::~GuessTurn() {
    if (admission_)
        admission_->finish(level_, key_, true);
}

void GuessTurn::finish(bool passed) {
    if (admission_)
        std::exchange(admission_, nullptr)->finish(level_, key_, passed);
}

void ClientAdmission::setSettings(AdmissionSettings settings) {
    settings_ = std::move(settings);
}

bool ClientAdmission::lockedOut(const platform::IpAddress& clientAddress) {
    if (!anyLocked_.load(std::memory_order_acquire))
        return false;
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = settings_.now();
    // lastLockEnd_ is the latest end of all locks, so past it no entry can be locked. The flag is
    // cleared under the mutex that recordFailure() holds when setting it, so a new lock cannot be
    // lost.
    if (now >= lastLockEnd_) {
        anyLocked_.store(false, std::memory_order_release);
        return false;
    }
    return lockedAt(clientAddress, now);
}

bool ClientAdmission::lockedAt(const platform::IpAddress& clientAddress, Clock::time_point now) const {
    return std::any_of(levels_.begin(), levels_.end(), [&](const Level& level) {
        const auto found = level.entries.find(level.keyOf(clientAddress));
        return found != level.entries.end() && now < found->second.lockedUntil;
    });
}

// The address's own entry when it has one or one can be made; past a full table, its network's.
ClientAdmission::Charge ClientAdmission::chargeFor(const platform::IpAddress& clientAddress,
                                                   Clock::time_point now) {
    for (std::size_t index = 0;; ++index) {
        Level& level = levels_[index];
        const platform::IpAddress key = level.keyOf(clientAddress);
        if (const auto found = level.entries.find(key); found != level.entries.end())
            return {index, found};
        // The last level holds a single entry, so it always has room.
        if (index + 1 == levels_.size() || makeRoom(level.entries, now))
            return {index, level.entries.emplace(key, Guesses{}).first};
    }
}

int ClientAdmission::failuresLeft(const Guesses& guesses, Clock::time_point now) const {
    if (now < guesses.lockedUntil)
        return 0;
    int recent = 0;
    for (std::size_t back = 1; back <= guesses.count; ++back) {
        // Walks back from the newest failure; adding the ring size keeps the unsigned subtraction
        // from wrapping. With next at 0, one step back is (0 + 5 - 1) % 5 = 4. Two recent failures
        // leave 3 turns.
        const std::size_t slot = (guesses.next + guesses.failures.size() - back) % guesses.failures.size();
        if (now - guesses.failures[slot] <= settings_.guessWindow)
            ++recent;
    }
    return kGuessesBeforeLock - recent;
}

std::optional<GuessTurn> ClientAdmission::startCheck(const platform::IpAddress& clientAddress,
                                                     std::chrono::milliseconds patience) {
    const auto giveUpAt = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex_);
    for (;;) {
        const Clock::time_point now = settings_.now();
        if (lockedAt(clientAddress, now))
            return std::nullopt;
        // Looked up afresh on each pass: waiting releases the mutex, and meanwhile another thread
        // may erase the entry or rehash the table.
        const Charge charge = chargeFor(clientAddress, now);
        Guesses& guesses = charge.entry->second;
        if (guesses.underWay < failuresLeft(guesses, now)) {
            ++guesses.underWay;
            ++checksStarted_;
            return GuessTurn(this, charge.level, charge.entry->first);
        }
        if (turnFreed_.wait_until(lock, giveUpAt) == std::cv_status::timeout)
            return std::nullopt;
    }
}

void ClientAdmission::finish(std::size_t level, const platform::IpAddress& key, bool passed) {
    {
        const std::lock_guard lock(mutex_);
        // A running check keeps its entry in the table.
        Guesses& guesses = levels_[level].entries.at(key);
        --guesses.underWay;
        if (!passed)
            recordFailure(guesses, settings_.now());
    }
    // Threads waiting for different clients share this condition variable, so waking only one
    // could pick a client whose turns are still all taken.
    turnFreed_.notify_all();
}

void ClientAdmission::credentialsFailed(const platform::IpAddress& clientAddress) {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = settings_.now();
    recordFailure(chargeFor(clientAddress, now).entry->second, now);
}

void ClientAdmission::recordFailure(Guesses& guesses, Clock::time_point now) {
    // Checks that started before the lock may still fail; they neither extend it nor count towards the next.
    if (now < guesses.lockedUntil)
        return;
    // With failures at 0, 10, 20, 30 and 40 s, the fifth brings `next` round to the one at 0 s; 40
    // s lies within the 60 s window, so the client is locked until 100 s.
    guesses.failures[guesses.next] = now;
    guesses.next = (guesses.next + 1) % guesses.failures.size();
    guesses.count = std::min(guesses.count + 1, guesses.failures.size());
    // With the ring full, `next` is the oldest of the latest failures.
    if (guesses.count < guesses.failures.size() ||
        now - guesses.failures[guesses.next] > settings_.guessWindow)
        return;
    guesses.lockedUntil = now + settings_.lockTime;
    // The failures that caused the lock are spent: once it ends, a full new set is needed for the
    // next one.
    guesses.count = 0;
    lastLockEnd_ = std::max(lastLockEnd_, guesses.lockedUntil);
    anyLocked_.store(true, std::memory_order_release);
}

bool ClientAdmission::forgettable(const Guesses& guesses, Clock::time_point now) const {
    return guesses.underWay == 0 && now >= guesses.lockedUntil &&
           (guesses.count == 0 || now - guesses.latest() > settings_.guessWindow);
}

// Keeps a table within its limit: expired entries go first, then the one whose last failure is oldest.
// A locked-out entry is never dropped, so a flood of other addresses cannot lift its lock; nor is one
// with a check under way.
bool ClientAdmission::makeRoom(Table& table, Clock::time_point now) {
    if (table.size() < settings_.tableLimit)
        return true;
    std::erase_if(table, [&](const auto& entry) { return forgettable(entry.second, now); });
    if (table.size() < settings_.tableLimit)
        return true;
    auto oldest = table.end();
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
        if (now < entry->second.lockedUntil || entry->second.underWay > 0)
            continue;
        if (oldest == table.end() || entry->second.latest() < oldest->second.latest())
            oldest = entry;
    }
    // All remaining entries are locked or have a check under way; the caller then charges the
    // next, wider level.
    if (oldest == table.end())
        return false;
    table.erase(oldest);
    return true;
}

std::size_t ClientAdmission::trackedAddresses() {
    const std::lock_guard lock(mutex_);
    std::size_t tracked = 0;
    for (const Level& level : levels_)
        tracked += level.entries.size();
    return tracked;
}

std::uint64_t ClientAdmission::checksStarted() {
    const std::lock_guard lock(mutex_);
    return checksStarted_;
}
