/*
 * Judges a client address in two steps: first against the allowed networks, then against the locks
 * earned by failed credential checks. credentialsFailed() fills a table of recent failures per
 * address and sets a lock; admits() reads that table only while anyLocked_ says some lock may be
 * running. The table, lastLockEnd_ and changes to the flag are guarded by mutex_, while the
 * networks and settings are read without it and so must be set beforehand.
 */
#include "engine/ClientAdmission.h"

#include <algorithm>

void ClientAdmission::setAllowedNetworks(std::vector<ClientNetwork> networks) {
    // Read before the move, which may leave `networks` empty.
    restricted_ = !networks.empty();
    allowed_ = std::move(networks);
}

void ClientAdmission::setAllowedNetworks(const std::vector<std::string>& texts) {
    std::vector<ClientNetwork> networks;
    for (const std::string& text : texts) {
        if (auto network = ClientNetwork::parse(text))
            networks.push_back(*network);
    }
    allowed_ = std::move(networks);
    // Taken from the texts, not from the parsed networks: a single unreadable text leaves allowed_
    // empty but restricted_ true, so admits() refuses everyone.
    restricted_ = !texts.empty();
}

void ClientAdmission::setSettings(AdmissionSettings settings) {
    settings_ = std::move(settings);
}

bool ClientAdmission::admits(const platform::IpAddress& clientAddress) {
    if (restricted_ && !allowedNetwork(clientAddress))
        return false;
    if (!anyLocked_.load(std::memory_order_acquire))
        return true;
    return !lockedOut(clientAddress);
}

bool ClientAdmission::allowedNetwork(const platform::IpAddress& clientAddress) const {
    return std::any_of(allowed_.begin(), allowed_.end(), [&clientAddress](const ClientNetwork& network) {
        return network.contains(clientAddress);
    });
}

bool ClientAdmission::lockedOut(const platform::IpAddress& clientAddress) {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = settings_.now();
    if (now >= lastLockEnd_) {
        // Once the latest lock has run out no address is locked. Clearing the flag under the mutex
        // cannot wipe out a lock that credentialsFailed() is setting at the same time.
        anyLocked_.store(false, std::memory_order_release);
        return false;
    }
    const auto found = guesses_.find(clientAddress);
    return found != guesses_.end() && now < found->second.lockedUntil;
}

void ClientAdmission::credentialsFailed(const platform::IpAddress& clientAddress) {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = settings_.now();
    auto found = guesses_.find(clientAddress);
    if (found == guesses_.end()) {
        // When every remembered address is locked out there is no room, and this failure goes
        // unrecorded.
        if (!makeRoom(now))
            return;
        found = guesses_.emplace(clientAddress, Guesses{}).first;
    }
    Guesses& guesses = found->second;
    // Clients admitted before the lock may still fail; they neither extend it nor count towards the next.
    if (now < guesses.lockedUntil)
        return;
    // With the default settings, failures at 0, 10, 20, 30 and 40 s fill the ring and bring `next`
    // back to the one at 0; 40 s is within the window, so the lock runs until 100 s. Had the fifth
    // come at 61 s, there would be no lock, and the next failure would overwrite the oldest.
    guesses.failures[guesses.next] = now;
    guesses.next = (guesses.next + 1) % guesses.failures.size();
    guesses.count = std::min(guesses.count + 1, guesses.failures.size());
    // With the ring full, `next` is the oldest of the latest failures.
    if (guesses.count < guesses.failures.size() ||
        now - guesses.failures[guesses.next] > settings_.guessWindow)
        return;
    guesses.lockedUntil = now + settings_.lockTime;
    // After the lock the address again needs a full ring of new failures; the old times stay in
    // the array but no longer count.
    guesses.count = 0;
    lastLockEnd_ = std::max(lastLockEnd_, guesses.lockedUntil);
    anyLocked_.store(true, std::memory_order_release);
}

bool ClientAdmission::forgettable(const Guesses& guesses, Clock::time_point now) const {
    return now >= guesses.lockedUntil &&
           (guesses.count == 0 || now - guesses.latest() > settings_.guessWindow);
}

// Keeps the table within its limit: expired addresses go first, then the one whose last failure is oldest.
// A locked-out address is never dropped, so a flood of other addresses cannot lift its lock.
bool ClientAdmission::makeRoom(Clock::time_point now) {
    if (guesses_.size() < settings_.tableLimit)
        return true;
    std::erase_if(guesses_, [&](const auto& entry) { return forgettable(entry.second, now); });
    if (guesses_.size() < settings_.tableLimit)
        return true;
    auto oldest = guesses_.end();
    for (auto entry = guesses_.begin(); entry != guesses_.end(); ++entry) {
        if (now < entry->second.lockedUntil)
            continue;
        if (oldest == guesses_.end() || entry->second.latest() < oldest->second.latest())
            oldest = entry;
    }
    // Every entry is locked out, so none may be dropped.
    if (oldest == guesses_.end())
        return false;
    guesses_.erase(oldest);
    return true;
}

std::size_t ClientAdmission::trackedAddresses() {
    const std::lock_guard lock(mutex_);
    return guesses_.size();
}
