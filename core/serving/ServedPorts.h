#pragma once

#include "core/list/StoredPort.h"
#include "engine/activity/ListenerEvent.h"
#include "engine/activity/PortActivity.h"
#include "engine/policy/AcceptGate.h"
#include "platform/ThreadObject.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Engine;
class TSocks5;

// What ServedPort::apply() did.
enum class PortChange {
    None,      // the settings were the same
    Applied,   // new sessions get the new settings; the listener and its sessions go on
    Restarted, // a new listener took over (the listen address changed, or none was running)
};

// One port of a ServedPorts: its settings, the listener serving it and its state. The owner keeps it by
// std::shared_ptr and finds it again by that pointer, never by its number. Its gate (figures, brake, live
// connections) stays the same through every listener it gets.
class ServedPort {
public:
    // The port's text, the key of its stored rows; it never changes.
    const std::u16string& text() const { return text_; }
    // The settings it serves by now. Any thread.
    StoredPort stored() const;
    std::size_t index() const { return index_; }
    // What became of it, as its owner was last told: Stopped once stop() ran, with nothing reported after.
    ListenerState state() const;
    // Why it failed or ended, in words; empty otherwise.
    std::string reason() const;
    // Whether a listener of it reported listening, whatever came after (a stop, an end).
    bool hasListened() const;
    // The port's figures while it listens.
    std::optional<PortFigures> figures() const;
    // The port's client rules and live connections; null when no listener was started.
    std::shared_ptr<AcceptGate> gate() const;
    // Serves `stored` (the same port text) from now on: new sessions get its settings at once; a change of
    // where the port listens, or a port whose listener is not running, gets a new listener, which reports
    // its outcome as the first did. Sessions under way go on as they started. The owner's thread.
    PortChange apply(const StoredPort& stored);
    // A port that failed to listen or stopped listening on its own tries again with the same settings;
    // true when it did. The owner's thread.
    bool retryIfDown();
    // True when no listener thread runs for it (any more).
    bool isEnded() const;
    // Ends listening; clients being served go on. Any thread, any number of times.
    void stop();

private:
    friend class ServedPorts;
    struct Shared;

    ServedPort(StoredPort stored, std::size_t index, std::shared_ptr<Shared> shared);
    // Starts a listener of the current settings; `predecessor` is the one it replaces.
    void startListener(std::shared_ptr<TSocks5> predecessor);
    // A new listener in place of the one it has, which is told to stop.
    void restart(std::shared_ptr<TSocks5> current);
    std::shared_ptr<TSocks5> listener() const;

    const std::u16string text_;
    std::size_t index_;
    std::shared_ptr<Shared> shared_;
    const std::shared_ptr<AcceptGate> gate_;
    // Under shared_->mutex: the owner changes them while other threads read.
    StoredPort stored_;
    std::shared_ptr<TSocks5> listener_;
};

// The ports of one start, in list order. Construct it (the owner takes the ports() to remember them), then
// start(): each port then reports exactly one first outcome, Listening or Failed, in list order whatever
// order the listeners reach it in; a Listening port may later report Ended. Outcomes run through the
// notifier (the window's UI thread, the runner's lock; none: a lock of the set's own), one at a time, and
// are reported to the engine's event sink too when they are failures. A stopped port reports nothing more.
class ServedPorts {
public:
    using Observer = std::function<void(ServedPort&)>;

    // `engine`: what the ports' listeners serve with.
    ServedPorts(std::shared_ptr<Engine> engine, const std::vector<StoredPort>& ports,
                platform::UiInvoker notifier, Observer observer);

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
