/*
 * Runs a listener for each usable port and brings their reports to the owner in the order of the
 * ports. A report enters Shared::report() on any thread, is serialised there, and waits in its
 * port's slot until the ports before it have given a first outcome. Then it becomes the state that
 * ServedPort reads and the observer is called. awaitFirstOutcomes() needs start() to have been
 * called, since it waits for every slot; awaitEnd() belongs after stop().
 */
#include "core/ServedPorts.h"

#include "engine/EventLog.h"
#include "engine/UntSocks5Thread.h"
#include "store/TextUtf.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// What the listeners' notifications and the owner share. It holds the ports only weakly: a port owns its
// listener, whose notifications hold this, and the owner may let a port go at any time.
struct ServedPort::Shared {
    struct Slot {
        std::weak_ptr<ServedPort> port;
        ListenerEvent last;
        bool stopped = false;
        bool firstReported = false;
        // Set from the first report alone, so a port that listened and ended later still counts as
        // having listened.
        bool listened = false;
        // Reports held back until the ports before this one have given their first outcome.
        std::deque<ListenerEvent> pending;
    };

    platform::UiInvoker notifier;
    ServedPorts::Observer observer;
    std::mutex ownLock; // serialises the reports when the owner gives no notifier

    mutable std::mutex mutex; // guards everything below
    std::condition_variable firstReports;
    std::vector<Slot> slots;
    std::size_t nextInOrder = 0;   // the first slot whose first outcome has not been passed on
    std::size_t reportedCount = 0; // first outcomes passed on to the owner
    std::size_t listeningCount = 0;

    // From any thread; returns once the owner has seen it (or its notifier dropped it).
    void report(std::size_t index, ListenerEvent event) {
        // Refers to this call's arguments, so a notifier must run it before returning or drop it,
        // never keep it for later.
        const std::function<void()> record = [&] { deliver(index, std::move(event)); };
        if (notifier) {
            notifier(record);
        } else {
            const std::lock_guard lock(ownLock);
            record();
        }
    }

private:
    // Runs serialised by the notifier.
    void deliver(std::size_t index, ListenerEvent report) {
        std::vector<std::pair<std::size_t, ListenerEvent>> ready;
        std::vector<std::size_t> firstPassedOn;
        {
            const std::lock_guard lock(mutex);
            Slot& slot = slots[index];
            if (!slot.firstReported) {
                slot.firstReported = true;
                slot.listened = report.state == ListenerState::Listening;
            }
            slot.pending.push_back(std::move(report));
            const auto take = [&](std::size_t i) {
                for (ListenerEvent& held : slots[i].pending)
                    ready.emplace_back(i, std::move(held));
                slots[i].pending.clear();
            };
            if (index < nextInOrder)
                take(index);
            // Say port 1 of three reports first: its event stays pending while nextInOrder is 0.
            // When port 0 reports, the loop takes 0 and then 1, and stops at 2, which has said
            // nothing yet. A later report from port 1 lies below nextInOrder and is taken at once
            // above.
            for (; nextInOrder < slots.size() && slots[nextInOrder].firstReported; ++nextInOrder) {
                take(nextInOrder);
                firstPassedOn.push_back(nextInOrder);
            }
        }
        // The observer is called with the mutex released, because state(), reason() and stop()
        // lock it. Each event looks at its slot anew, as an observer may have stopped the port
        // since the last one; a late Ended then does not overwrite Stopped.
        for (auto& [i, held] : ready) {
            std::shared_ptr<ServedPort> port;
            {
                const std::lock_guard lock(mutex);
                Slot& slot = slots[i];
                port = slot.port.lock();
                if (slot.stopped || !port)
                    continue;
                slot.last = held;
            }
            if (held.state == ListenerState::Failed || held.state == ListenerState::Ended)
                reportEvent(EventSink::Level::Warning, held.reason);
            if (observer)
                observer(*port);
        }
        // Counted once the owner has seen them, so a waiting owner finds them handled.
        if (!firstPassedOn.empty()) {
            const std::lock_guard lock(mutex);
            // A port stopped before its first outcome was passed on is counted too; otherwise
            // awaitFirstOutcomes() would never end.
            for (const std::size_t i : firstPassedOn)
                listeningCount += slots[i].listened ? 1 : 0;
            reportedCount += firstPassedOn.size();
            firstReports.notify_all();
        }
    }
};

ServedPort::ServedPort(StoredPort stored, std::size_t index, std::shared_ptr<Shared> shared)
    : stored_(std::move(stored)), index_(index), shared_(std::move(shared)) {
}

ListenerState ServedPort::state() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->slots[index_].last.state;
}

std::string ServedPort::reason() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->slots[index_].last.reason;
}

bool ServedPort::hasListened() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->slots[index_].listened;
}

std::optional<PortFigures> ServedPort::figures() const {
    if (!listener_ || state() != ListenerState::Listening)
        return std::nullopt;
    return listener_->gate()->activity().figures();
}

// Null before start() and for a port that could not be started; the setters below do nothing for
// such a port.
std::shared_ptr<AcceptGate> ServedPort::gate() const {
    return listener_ ? listener_->gate() : nullptr;
}

void ServedPort::setUsers(const std::vector<StoredUser>& users) {
    if (listener_)
        listener_->setUsers(engineUsers(users));
}

void ServedPort::setDestinations(const DestinationRules& rules) {
    // The gate gets a constant copy, so the caller's rules may change or go away after the call.
    if (listener_)
        listener_->gate()->setDestinations(std::make_shared<const DestinationRules>(rules));
}

bool ServedPort::isEnded() const {
    return !listener_ || listener_->isEnded();
}

// The slot is marked before the listener is told, so events that the stopping brings are dropped
// in deliver(). The mutex is released in between because those events need it on their way.
void ServedPort::stop() {
    {
        const std::lock_guard lock(shared_->mutex);
        Shared::Slot& slot = shared_->slots[index_];
        slot.stopped = true;
        slot.last = {ListenerState::Stopped, {}, 0};
    }
    if (listener_)
        listener_->stopListen();
}

ServedPorts::ServedPorts(const std::vector<StoredPort>& ports, platform::UiInvoker notifier,
                         Observer observer)
    : shared_(std::make_shared<ServedPort::Shared>()) {
    shared_->notifier = std::move(notifier);
    shared_->observer = std::move(observer);
    // Sized once, before any listener exists: the index each port is given stays valid for good.
    shared_->slots.resize(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports_.push_back(std::shared_ptr<ServedPort>(new ServedPort(ports[i], i, shared_)));
        shared_->slots[i].port = ports_.back();
    }
}

void ServedPorts::start() {
    for (const std::shared_ptr<ServedPort>& port : ports_) {
        const std::size_t index = port->index();
        const StoredPort& stored = port->stored();
        // An unusable port must report as well, since the ports after it are held back until it
        // has a first outcome.
        if (const std::string reason = stored.unusableReason(); !reason.empty()) {
            shared_->report(index, {ListenerState::Failed, reason, 0});
            continue;
        }
        auto listener = TSocks5::Create();
        applyPortSettings(*listener, stored.settings);
        // The callback keeps the shared state alive but not the port, so an event arriving after
        // the owner let the port go finds the weak pointer empty and is dropped.
        const std::shared_ptr<ServedPort::Shared> shared = shared_;
        listener->setOnEvent(
            [shared, index](TSocks5&, const ListenerEvent& event) { shared->report(index, event); });
        port->listener_ = listener;
        // Settings, callback and listener_ are in place by now, as the first event may come from
        // another thread before this returns. On failure listener_ is cleared, which makes
        // isEnded() true and spares awaitEnd() a wait for a thread that never ran.
        if (!listener->resume()) {
            port->listener_ = nullptr;
            shared_->report(index, {ListenerState::Failed,
                                    "Port " + textutf::toUtf8(stored.text) +
                                        " could not listen: no thread could be started",
                                    0});
        }
    }
}

void ServedPorts::stop() {
    for (const std::shared_ptr<ServedPort>& port : ports_)
        port->stop();
}

// With no ports this returns 0 at once. It must not be called on a thread the notifier needs for
// running its calls, or the count it waits for would never be reached.
std::size_t ServedPorts::awaitFirstOutcomes() {
    std::unique_lock lock(shared_->mutex);
    shared_->firstReports.wait(lock, [&] { return shared_->reportedCount == shared_->slots.size(); });
    return shared_->listeningCount;
}

void ServedPorts::awaitEnd(std::chrono::milliseconds limit) const {
    // One deadline for all ports together: with a limit of 1000 ms and 900 used by the first port,
    // the rest share 100. Running out is not reported; isEnded() on a port tells.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const std::shared_ptr<ServedPort>& port : ports_) {
        while (!port->isEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
