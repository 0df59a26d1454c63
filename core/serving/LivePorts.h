#pragma once

#include "core/list/StoredPort.h"
#include "core/serving/ServedPorts.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Whether two reads of a port give the same thing to serve: its number, every setting, a setting that
// could not be read.
bool sameStoredPort(const StoredPort& a, const StoredPort& b);

// How a stored list differs from another, port by port (a port is its text).
struct PortListDiff {
    std::vector<StoredPort> added;       // in the new list's order
    std::vector<std::u16string> removed; // in the old list's order
    std::vector<StoredPort> changed;     // as the new list has them
    bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};
PortListDiff diffPortLists(const std::vector<StoredPort>& before, const std::vector<StoredPort>& after);

// Why a list read again should not replace the one being served (a row that could not be read, a port
// text that is no port), in words; empty when it can be served.
std::string unusableListReason(const std::vector<StoredPort>& stored);

// What LivePorts::apply() did, port texts in list order.
struct ListChanges {
    std::vector<std::u16string> started;   // new ports; each reports its outcome as at the start
    std::vector<std::u16string> stopped;   // no longer stored: listening ended, their sessions go on
    std::vector<std::u16string> applied;   // new settings for new sessions, the listener kept
    std::vector<std::u16string> restarted; // a new listener (where it listens changed, or it was not running)
    std::vector<std::u16string> retried;   // unchanged, but down: trying to listen again
    bool empty() const {
        return started.empty() && stopped.empty() && applied.empty() && restarted.empty() && retried.empty();
    }
};

// The ports a runner serves, kept in step with the stored list: apply() serves a list read again in place
// of the one served, port by port, without touching what did not change. Ports that are no longer stored
// stop listening as Stop does; their sessions go on and still count in sessionsNow().
class LivePorts {
public:
    // `engine`: what the ports' listeners serve with.
    LivePorts(std::shared_ptr<Engine> engine, platform::UiInvoker notifier, ServedPorts::Observer observer);

    // From the owner's thread, never inside the notifier. The first call starts every port; later ones also
    // try again the ports that failed to listen or stopped listening on their own.
    ListChanges apply(const std::vector<StoredPort>& stored);
    // Waits until every port the last apply() started has given its first outcome; returns how many of them
    // listen. Not on the notifier's thread.
    std::size_t awaitFirstOutcomes();
    // The ports stored and served now, in list order. Any thread.
    std::vector<std::shared_ptr<ServedPort>> ports() const;
    // The ports stored and served now, then those no longer stored whose sessions go on: what the
    // figures and metrics count. Any thread.
    std::vector<std::shared_ptr<ServedPort>> servedPorts() const;

    // Stops listening on every port.
    void stop();
    // Waits until no listener runs, at most `limit`.
    void awaitEnd(std::chrono::milliseconds limit) const;
    // Sessions under way on every port, those of ports no longer stored included.
    std::size_t sessionsNow() const;
    // A drain's end: ends every session under way at once, each counted and logged as ended by the drain;
    // returns how many were ended.
    std::size_t endSessions();

private:
    std::vector<std::shared_ptr<AcceptGate>> gates() const;

    const std::shared_ptr<Engine> engine_;
    platform::UiInvoker notifier_;
    ServedPorts::Observer observer_;
    std::unique_ptr<ServedPorts> latest_; // the ports the last apply() started
    mutable std::mutex mutex_;            // guards the two lists
    std::vector<std::shared_ptr<ServedPort>> ports_;
    // Ports taken off the list whose gates may still hold sessions.
    std::vector<std::shared_ptr<ServedPort>> retired_;
};
