#pragma once

#include "core/StoredPort.h"
#include "engine/AcceptGate.h"
#include "engine/ListenerEvent.h"
#include "engine/PortActivity.h"
#include "platform/ThreadObject.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TSocks5;

// One port of a ServedPorts: its settings, the listener serving it and its state. The owner keeps it by
// std::shared_ptr and finds it again by that pointer, never by its number.
class ServedPort {
public:
    const StoredPort& stored() const { return stored_; }
    std::size_t index() const { return index_; }
    // What became of it, as its owner was last told: Stopped once stop() ran, with nothing reported after.
    ListenerState state() const;
    // Why it failed or ended, in words; empty otherwise.
    std::string reason() const;
    // Whether its listener reported listening, whatever came after (a stop, an end).
    bool hasListened() const;
    // The port's figures while it listens.
    std::optional<PortFigures> figures() const;
    // The port's client rules and live connections; null when no listener was started.
    std::shared_ptr<AcceptGate> gate() const;
    // Replaces the port's named users for the clients that come next; sessions already past their check go
    // on. Any thread.
    void setUsers(const std::vector<StoredUser>& users);
    // Replaces the port's destination rules for the requests read from now on. Any thread.
    void setDestinations(const DestinationRules& rules);
    // True when no listener thread runs for it (any more).
    bool isEnded() const;
    // Ends listening; clients being served go on. Any thread, any number of times.
    void stop();

private:
    friend class ServedPorts;
    struct Shared;

    ServedPort(StoredPort stored, std::size_t index, std::shared_ptr<Shared> shared);

    StoredPort stored_;
    std::size_t index_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<TSocks5> listener_;
};

// The ports of one start, in list order. Construct it (the owner takes the ports() to remember them), then
// start(): each port then reports exactly one first state, Listening or Failed, in list order whatever
// order the listeners reach it in; a Listening port may later report Ended. Outcomes run through the
// notifier (the window's UI thread, the runner's lock; none: a lock of the set's own), one at a time, and
// are reported to the event sink too when they are failures. A stopped port reports nothing more.
class ServedPorts {
public:
    using Observer = std::function<void(ServedPort&)>;

    ServedPorts(const std::vector<StoredPort>& ports, platform::UiInvoker notifier, Observer observer);

    const std::vector<std::shared_ptr<ServedPort>>& ports() const { return ports_; }

    // Starts every port's listener with its settings applied; a text that is no usable port, or a listener
    // that gets no thread, fails at once (through the notifier, from this call).
    void start();
    // Stops every port of the set.
    void stop();
    // Waits until every port has given its first outcome and returns how many listen. Not on the
    // notifier's thread.
    std::size_t awaitFirstOutcomes();
    // Waits until no listener of the set runs, at most `limit`.
    void awaitEnd(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<ServedPort::Shared> shared_;
    std::vector<std::shared_ptr<ServedPort>> ports_;
};
