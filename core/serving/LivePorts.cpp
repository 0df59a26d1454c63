/*
 * Keeps the running ports in step with a stored list by comparing what is served with what is
 * stored and acting on the differences alone. apply() stops, changes, starts or retries ports,
 * then publishes the new list under the mutex and only afterwards starts the new ones. Ports taken
 * off the list move to a retired list, which the session counts, the drain and the wait for the
 * end also read. Readers copy shared pointers under the lock and work on the copies, so a port
 * stays alive while they use it.
 */
#include "core/serving/LivePorts.h"

#include "store/TextUtf.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

bool sameStoredPort(const StoredPort& a, const StoredPort& b) {
    return a.text == b.text && a.number.kind == b.number.kind && a.number.port == b.number.port &&
           a.settings == b.settings && a.settingsProblem == b.settingsProblem;
}

// With 1080 and 1081 before, and 1081 with new settings and 1082 after, this gives 1082 as added,
// 1081 as changed and 1080 as removed. A mere change of order gives an empty diff.
PortListDiff diffPortLists(const std::vector<StoredPort>& before, const std::vector<StoredPort>& after) {
    PortListDiff diff;
    // Points into `before`, which must stay unchanged while the map is in use.
    std::unordered_map<std::u16string, const StoredPort*> old;
    for (const StoredPort& port : before)
        old.emplace(port.text, &port);
    std::unordered_set<std::u16string> kept;
    for (const StoredPort& port : after) {
        const auto found = old.find(port.text);
        if (found == old.end())
            diff.added.push_back(port);
        else if (!sameStoredPort(*found->second, port))
            diff.changed.push_back(port);
        kept.insert(port.text);
    }
    for (const StoredPort& port : before) {
        if (!kept.contains(port.text))
            diff.removed.push_back(port.text);
    }
    return diff;
}

// Gives the first reason in list order; later rows are not looked at once one is found.
std::string unusableListReason(const std::vector<StoredPort>& stored) {
    for (const StoredPort& port : stored) {
        if (std::string reason = port.unusableReason(); !reason.empty())
            return reason;
    }
    return {};
}

LivePorts::LivePorts(std::shared_ptr<Engine> engine, platform::UiInvoker notifier,
                     ServedPorts::Observer observer)
    : engine_(std::move(engine)), notifier_(std::move(notifier)), observer_(std::move(observer)) {
}

ListChanges LivePorts::apply(const std::vector<StoredPort>& stored) {
    std::vector<StoredPort> served;
    // The comparison is with what the ports hold now, not with a remembered copy of the last list.
    for (const std::shared_ptr<ServedPort>& port : ports())
        served.push_back(port->stored());
    const PortListDiff diff = diffPortLists(served, stored);
    ListChanges changes;
    std::unordered_map<std::u16string, std::shared_ptr<ServedPort>> byText;
    for (const std::shared_ptr<ServedPort>& port : ports())
        byText.emplace(port->text(), port);
    // A port that could not listen (its port taken, its address gone) is tried again: reading the list again
    // is how one asks for it once the cause is mended.
    std::unordered_set<std::u16string> touched(diff.removed.begin(), diff.removed.end());
    for (const StoredPort& port : diff.changed)
        touched.insert(port.text);
    // Comes before the return for an empty diff, since a port that is down may need another try
    // though the list is the same. Removed and changed ports are left out: they are stopped or
    // given their new settings below.
    for (const std::shared_ptr<ServedPort>& port : ports()) {
        if (!touched.contains(port->text()) && port->retryIfDown())
            changes.retried.push_back(port->text());
    }
    if (diff.empty())
        return changes;
    for (const std::u16string& text : diff.removed) {
        byText[text]->stop();
        changes.stopped.push_back(text);
    }
    for (const StoredPort& port : diff.changed) {
        switch (byText[port.text]->apply(port)) {
        case PortChange::None:
            break;
        case PortChange::Applied:
            changes.applied.push_back(port.text);
            break;
        case PortChange::Restarted:
            changes.restarted.push_back(port.text);
            break;
        }
    }
    // Builds the new ports without starting them; start() comes last, once they are in the
    // published list.
    auto started = std::make_unique<ServedPorts>(engine_, diff.added, notifier_, observer_);
    for (const std::shared_ptr<ServedPort>& port : started->ports()) {
        byText.emplace(port->text(), port);
        changes.started.push_back(port->text());
    }

    // The list's order, before the new ports report: an observer may look them up.
    std::vector<std::shared_ptr<ServedPort>> ordered;
    // Every stored text is either served already or among the added ones, so its port is in the
    // map by now. operator[] would quietly put in a null pointer for a text that is not.
    for (const StoredPort& port : stored)
        ordered.push_back(byText[port.text]);
    {
        // Both lists change under one lock, so a reader that takes both at once does not miss a
        // port on its way from one to the other.
        const std::lock_guard lock(mutex_);
        for (const std::u16string& text : diff.removed)
            retired_.push_back(byText[text]);
        // A retired port whose sessions have all ended is forgotten.
        std::erase_if(retired_, [](const std::shared_ptr<ServedPort>& port) {
            // Both conditions count: a listener may have ended while its sessions go on. A port
            // with no gate has no sessions to wait for.
            const std::shared_ptr<AcceptGate> gate = port->gate();
            return port->isEnded() && (!gate || gate->activity().figures().clientsNow == 0);
        });
        ports_ = std::move(ordered);
    }
    latest_ = std::move(started);
    // Called with the mutex released, because an observer that calls ports() from here would
    // otherwise lock the same mutex twice.
    latest_->start();
    return changes;
}

std::size_t LivePorts::awaitFirstOutcomes() {
    // Zero until an apply() has found a difference, as latest_ is first made then.
    return latest_ ? latest_->awaitFirstOutcomes() : 0;
}

std::vector<std::shared_ptr<ServedPort>> LivePorts::ports() const {
    const std::lock_guard lock(mutex_);
    return ports_;
}

std::vector<std::shared_ptr<ServedPort>> LivePorts::servedPorts() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ServedPort>> served = ports_;
    for (const std::shared_ptr<ServedPort>& port : retired_) {
        // Retired ports are forgotten only in apply(), so those whose sessions have ended since
        // must be passed over here.
        const std::shared_ptr<AcceptGate> gate = port->gate();
        if (gate && gate->activity().figures().clientsNow > 0)
            served.push_back(port);
    }
    return served;
}

void LivePorts::stop() {
    for (const std::shared_ptr<ServedPort>& port : ports())
        port->stop();
}

void LivePorts::awaitEnd(std::chrono::milliseconds limit) const {
    // One deadline for all ports together: with a limit of 2 seconds, a port that takes 1.5 leaves
    // half a second for the rest. Ports that have already ended cost no wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // ports() takes the mutex itself, so it has to be called before the lock below.
    std::vector<std::shared_ptr<ServedPort>> all = ports();
    {
        const std::lock_guard lock(mutex_);
        all.insert(all.end(), retired_.begin(), retired_.end());
    }
    for (const std::shared_ptr<ServedPort>& port : all) {
        while (!port->isEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::shared_ptr<AcceptGate>> LivePorts::gates() const {
    std::vector<std::shared_ptr<AcceptGate>> gates;
    const std::lock_guard lock(mutex_);
    for (const auto* list : {&ports_, &retired_}) {
        for (const std::shared_ptr<ServedPort>& port : *list) {
            if (std::shared_ptr<AcceptGate> gate = port->gate())
                gates.push_back(std::move(gate));
        }
    }
    return gates;
}

std::size_t LivePorts::sessionsNow() const {
    std::size_t count = 0;
    for (const std::shared_ptr<AcceptGate>& gate : gates())
        count += gate->activity().figures().clientsNow;
    return count;
}

std::size_t LivePorts::endSessions() {
    std::size_t ended = 0;
    for (const std::shared_ptr<AcceptGate>& gate : gates()) {
        // The ids are a snapshot: a session that begins after it is not ended by this call. The
        // gates were copied beforehand, so the mutex is not held while sessions are cut.
        std::vector<std::uint64_t> ids;
        for (const ConnectionFigures& connection : gate->activity().connections())
            ids.push_back(connection.id);
        ended += gate->activity().disconnect(ids, SessionOutcome::EndedByDrain);
    }
    return ended;
}
