/*
 * Runs a set of listening ports and tells the owner what became of each. ServedPorts creates the
 * ports and start() gives them listeners; a listener's events go through Shared::report() to
 * deliver(), which puts first outcomes in list order, drops outdated reports and calls the
 * observer. Shared::mutex guards the slots and also each port's stored_ and listener_, and it is
 * released before the observer, the notifier or stopListen() is called. A generation number,
 * raised at each restart, tells a new listener's reports from those of the one before.
 */
#include "core/serving/ServedPorts.h"

#include "engine/activity/EventLog.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "store/TextUtf.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// What the listeners' notifications and the owner share. It holds the ports only weakly: a port owns its
// listener, whose notifications hold this, and the owner may let a port go at any time.
struct ServedPort::Shared {
    struct Report {
        ListenerEvent event;
        unsigned generation; // of the listener that sent it
    };
    struct Slot {
        std::weak_ptr<ServedPort> port;
        // Counts the listeners the port got; reports of an earlier one are dropped.
        unsigned generation = 0;
        // state() and reason() answer from this; deliver(), restart() and stop() write it.
        ListenerEvent last;
        // Set by stop() and cleared by restart(); while it is set, deliver() drops the port's
        // reports.
        bool stopped = false;
        // True as soon as the first report arrives, even while that report is still held in
        // pending.
        bool firstReported = false;
        bool listened = false;
        // Reports held back until the ports before this one have given their first outcome.
        std::deque<Report> pending;
    };

    std::shared_ptr<Engine> engine;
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
    void report(std::size_t index, unsigned generation, ListenerEvent event) {
        // The lambda refers to this call's own variables and moves the event out, so a notifier
        // has to run it before returning and no more than once.
        const std::function<void()> record = [&] { deliver(index, Report{std::move(event), generation}); };
        if (notifier) {
            notifier(record);
        } else {
            // Held while the observer runs, and not recursive: without a notifier, the observer
            // must not do anything that reports on the same thread, such as apply() with an
            // unusable port.
            const std::lock_guard lock(ownLock);
            record();
        }
    }

private:
    // Runs serialised by the notifier.
    void deliver(std::size_t index, Report report) {
        // Filled under the mutex but worked through without it, since the observer may call
        // state() or stop(), which lock the same mutex.
        std::vector<std::pair<std::size_t, Report>> ready;
        std::vector<std::size_t> firstPassedOn;
        {
            const std::lock_guard lock(mutex);
            Slot& slot = slots[index];
            if (!slot.firstReported) {
                slot.firstReported = true;
                slot.listened = report.event.state == ListenerState::Listening;
            }
            slot.pending.push_back(std::move(report));
            const auto take = [&](std::size_t i) {
                for (Report& held : slots[i].pending)
                    ready.emplace_back(i, std::move(held));
                slots[i].pending.clear();
            };
            // This port's turn has already passed, so its later reports go out at once.
            if (index < nextInOrder)
                take(index);
            // Passes on the unbroken run of ports whose first report is in. If port 1 reports
            // first, it waits because slot 0 is silent; when port 0 reports, both go out, 0 before
            // 1, and nextInOrder becomes 2.
            for (; nextInOrder < slots.size() && slots[nextInOrder].firstReported; ++nextInOrder) {
                take(nextInOrder);
                firstPassedOn.push_back(nextInOrder);
            }
        }
        for (auto& [i, held] : ready) {
            std::shared_ptr<ServedPort> port;
            {
                // Checked afresh for each report, because the observer may have stopped or
                // restarted a port during an earlier one. A dropped report skips the observer, but
                // its slot is still counted below, so awaitFirstOutcomes() does not wait for it in
                // vain.
                const std::lock_guard lock(mutex);
                Slot& slot = slots[i];
                port = slot.port.lock();
                if (slot.stopped || !port || held.generation != slot.generation)
                    continue;
                // Written before the observer runs, so that state() and reason() called from there
                // describe this event.
                slot.last = held.event;
                slot.listened = slot.listened || held.event.state == ListenerState::Listening;
            }
            if (held.event.state == ListenerState::Failed || held.event.state == ListenerState::Ended)
                engine->report(EventSink::Level::Warning, held.event.reason);
            if (observer)
                observer(*port);
        }
        // Counted once the owner has seen them, so a waiting owner finds them handled.
        if (!firstPassedOn.empty()) {
            const std::lock_guard lock(mutex);
            // The flag stays set after an end, so a port that listened and ended straight away
            // still counts.
            for (const std::size_t i : firstPassedOn)
                listeningCount += slots[i].listened ? 1 : 0;
            reportedCount += firstPassedOn.size();
            firstReports.notify_all();
        }
    }
};

// text_ is declared before stored_ and is therefore copied before the argument is moved from; the
// order of the members in the class has to stay that way.
ServedPort::ServedPort(StoredPort stored, std::size_t index, std::shared_ptr<Shared> shared)
    : text_(stored.text), index_(index), shared_(std::move(shared)), gate_(std::make_shared<AcceptGate>()),
      stored_(std::move(stored)) {
}

StoredPort ServedPort::stored() const {
    const std::lock_guard lock(shared_->mutex);
    return stored_;
}

std::shared_ptr<TSocks5> ServedPort::listener() const {
    const std::lock_guard lock(shared_->mutex);
    return listener_;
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
    if (state() != ListenerState::Listening)
        return std::nullopt;
    return gate_->activity().figures();
}

std::shared_ptr<AcceptGate> ServedPort::gate() const {
    return listener() ? gate_ : nullptr;
}

PortChange ServedPort::apply(const StoredPort& stored) {
    std::shared_ptr<TSocks5> current;
    PortSettings before;
    bool running = false;
    {
        // The old settings and listener are taken and the new settings stored in one locked step,
        // so other threads see either the old port or the new one. The lock must end before
        // restart(), which takes it again.
        const std::lock_guard lock(shared_->mutex);
        // A changed settingsProblem counts as a change even when the settings themselves are
        // equal.
        if (stored.number.kind == stored_.number.kind && stored.number.port == stored_.number.port &&
            stored.settings == stored_.settings && stored.settingsProblem == stored_.settingsProblem)
            return PortChange::None;
        before = stored_.settings;
        stored_ = stored;
        current = listener_;
        const Shared::Slot& slot = shared_->slots[index_];
        // A listener that is still Starting takes new session settings in place. isEnded() is
        // asked as well, because the last state lags behind a finished listener until its report
        // is delivered.
        running = current && !current->isEnded() && !slot.stopped &&
                  (slot.last.state == ListenerState::Listening || slot.last.state == ListenerState::Starting);
    }
    if (running && stored.unusableReason().empty() && !needsNewListener(before, stored.settings)) {
        applySessionSettings(*current, stored.settings);
        return PortChange::Applied;
    }
    restart(std::move(current));
    return PortChange::Restarted;
}

// True only says that a try was made; its outcome comes through the observer. Starting and Stopped
// ports are left alone, so calling again during a start does nothing.
bool ServedPort::retryIfDown() {
    const ListenerState now = state();
    if (now != ListenerState::Failed && now != ListenerState::Ended)
        return false;
    restart(listener());
    return true;
}

void ServedPort::restart(std::shared_ptr<TSocks5> current) {
    if (current)
        current->stopListen();
    {
        const std::lock_guard lock(shared_->mutex);
        Shared::Slot& slot = shared_->slots[index_];
        // From here on, a report with the old number fails the test in deliver(): the listener of
        // generation 0 cannot overwrite the state of generation 1. The number must rise before
        // startListener(), which hands it to the new listener.
        ++slot.generation;
        slot.stopped = false;
        // The observer is not called for this change; only state() shows it until the new listener
        // reports.
        slot.last = {ListenerState::Starting, {}, 0};
    }
    startListener(std::move(current));
}

void ServedPort::startListener(std::shared_ptr<TSocks5> predecessor) {
    const StoredPort stored = this->stored();
    unsigned generation = 0;
    {
        const std::lock_guard lock(shared_->mutex);
        generation = shared_->slots[index_].generation;
    }
    // No listener is created here, and listener_ keeps the previous one if there was one, so
    // gate() goes on giving the figures.
    if (const std::string reason = stored.unusableReason(); !reason.empty()) {
        shared_->report(index_, generation, {ListenerState::Failed, reason, 0});
        return;
    }
    // Gate, predecessor, settings and event handler must all be in place before resume(), since
    // events can come from then on.
    auto listener = TSocks5::Create(shared_->engine);
    listener->setGate(gate_);
    listener->setPredecessor(std::move(predecessor));
    applyPortSettings(*listener, stored.settings);
    const std::shared_ptr<Shared> shared = shared_;
    const std::size_t index = index_;
    // Captures the shared state and not the port: the port owns the listener, and a handler that
    // owned the port would keep both alive.
    listener->setOnEvent([shared, index, generation](TSocks5&, const ListenerEvent& event) {
        shared->report(index, generation, event);
    });
    {
        // Stored before resume(), because the first event may arrive before that call returns and
        // the observer may then ask for gate() or stop the port.
        const std::lock_guard lock(shared_->mutex);
        listener_ = listener;
    }
    // Without a thread no event would come, so the failure is reported from here. Otherwise the
    // ports after this one would stay held back and awaitFirstOutcomes() would not return.
    if (!listener->resume()) {
        {
            const std::lock_guard lock(shared_->mutex);
            listener_ = nullptr;
        }
        shared_->report(
            index_, generation,
            {ListenerState::Failed,
             "Port " + textutf::toUtf8(stored.text) + " could not listen: no thread could be started", 0});
    }
}

bool ServedPort::isEnded() const {
    const std::shared_ptr<TSocks5> current = listener();
    return !current || current->isEnded();
}

void ServedPort::stop() {
    std::shared_ptr<TSocks5> current;
    {
        const std::lock_guard lock(shared_->mutex);
        Shared::Slot& slot = shared_->slots[index_];
        // Marked before the listener is told, so whatever it reports while closing is dropped and
        // state() stays Stopped.
        slot.stopped = true;
        slot.last = {ListenerState::Stopped, {}, 0};
        current = listener_;
    }
    if (current)
        current->stopListen();
}

ServedPorts::ServedPorts(std::shared_ptr<Engine> engine, const std::vector<StoredPort>& ports,
                         platform::UiInvoker notifier, Observer observer)
    : shared_(std::make_shared<ServedPort::Shared>()) {
    shared_->engine = std::move(engine);
    shared_->notifier = std::move(notifier);
    shared_->observer = std::move(observer);
    // Sized once, before any listener exists; each port then keeps its index into the slots for
    // life.
    shared_->slots.resize(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The constructor is private, so std::make_shared cannot call it.
        ports_.push_back(std::shared_ptr<ServedPort>(new ServedPort(ports[i], i, shared_)));
        shared_->slots[i].port = ports_.back();
    }
}

void ServedPorts::start() {
    for (const std::shared_ptr<ServedPort>& port : ports_)
        port->startListener(nullptr);
}

void ServedPorts::stop() {
    for (const std::shared_ptr<ServedPort>& port : ports_)
        port->stop();
}

std::size_t ServedPorts::awaitFirstOutcomes() {
    std::unique_lock lock(shared_->mutex);
    // With no ports the condition holds at once and the result is 0.
    shared_->firstReports.wait(lock, [&] { return shared_->reportedCount == shared_->slots.size(); });
    return shared_->listeningCount;
}

void ServedPorts::awaitEnd(std::chrono::milliseconds limit) const {
    // One deadline serves the whole set: with a limit of 100 ms, a first port that takes 80 leaves
    // 20 for the rest. Running out of time is not reported, so the caller has to ask isEnded().
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const std::shared_ptr<ServedPort>& port : ports_) {
        while (!port->isEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
