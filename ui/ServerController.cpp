#include "ui/ServerController.h"

#include "core/serving/LivePorts.h"
#include "core/serving/ServedPorts.h"
#include "ui/PortListModel.h"

namespace {

bool startsOrListens(const ServedPort& port) {
    const ListenerState state = port.state();
    return state == ListenerState::Starting || state == ListenerState::Listening;
}

} // namespace

ServerController::ServerController(std::shared_ptr<Engine> engine, PortListModel& model,
                                   platform::UiInvoker notifier, Events& events)
    : engine_(std::move(engine)), model_(model), notifier_(std::move(notifier)), events_(events) {
}

ServerController::~ServerController() = default;

void ServerController::launch() {
    // A Launch whose every port failed served nothing: this one starts afresh.
    if (live_ && !serving_ && !anyRunning())
        live_.reset();
    if (!live_)
        live_ =
            std::make_unique<LivePorts>(engine_, notifier_, [this](ServedPort& port) { portReported(port); });
    // Ports that listen go on as they are; those that failed are tried again.
    serveRows();
}

void ServerController::serveRows() {
    std::vector<StoredPort> stored;
    for (int row = 0; row < model_.rowCount(); ++row)
        stored.push_back(model_.entry(row).storedPort());
    live_->apply(stored);
    bindRows();
}

void ServerController::bindRows() {
    for (const std::shared_ptr<ServedPort>& port : live_->ports()) {
        const int row = model_.find(port->text());
        if (row >= 0 && startsOrListens(*port))
            model_.entry(row).setSocks5(port);
    }
}

bool ServerController::anyRunning() const {
    for (const std::shared_ptr<ServedPort>& port : live_->ports()) {
        if (startsOrListens(*port))
            return true;
    }
    return false;
}

void ServerController::applyList(const std::vector<StoredPort>& stored) {
    std::vector<StoredPort> shown;
    for (int row = 0; row < model_.rowCount(); ++row)
        shown.push_back(model_.entry(row).storedPort());
    const PortListDiff diff = diffPortLists(shown, stored);
    if (diff.empty())
        return;
    // A Launch whose every port failed serves nothing, so a changed list starts nothing either.
    if (live_ && !serving_ && !anyRunning())
        live_.reset();
    // The rows first: a port that fails at once reports to its row from inside the live list's apply.
    for (const std::u16string& text : diff.removed) {
        if (const int row = model_.find(text); row >= 0)
            model_.remove(row);
    }
    for (const StoredPort& port : diff.changed) {
        if (const int row = model_.find(port.text); row >= 0) {
            model_.entry(row).setStoredPort(port);
            model_.entryChanged(row);
        }
    }
    for (const StoredPort& port : diff.added)
        model_.append(port.text, TListenObj(port));
    if (live_)
        serveRows();
    if (!diff.removed.empty()) {
        events_.servingChanged(model_.anyListening());
        events_.figuresChanged();
    }
}

// Each port reports here on the notifier's thread. A port no longer listed, or that Stop reached first,
// reports nothing.
void ServerController::portReported(ServedPort& port) {
    if (!live_)
        return;
    std::shared_ptr<ServedPort> served;
    for (std::shared_ptr<ServedPort>& listed : live_->ports()) {
        if (listed.get() == &port)
            served = std::move(listed);
    }
    const int row = model_.find(port.text());
    if (!served || row < 0)
        return;
    switch (port.state()) {
    case ListenerState::Listening:
        serving_ = true;
        model_.entry(row).setSocks5(served);
        events_.serverRunning(true);
        events_.servingChanged(true);
        model_.setListening(row);
        events_.figuresChanged();
        break;
    case ListenerState::Failed:
    case ListenerState::Ended:
        // Its listener ends right after this.
        model_.entry(row).setSocks5(nullptr);
        model_.setFailed(row, port.reason());
        if (port.state() == ListenerState::Ended) {
            // With no port left listening the server no longer serves.
            if (!model_.anyListening())
                events_.servingChanged(false);
            events_.figuresChanged();
        }
        break;
    case ListenerState::Starting:
    case ListenerState::Stopped:
        break;
    }
}

std::vector<std::shared_ptr<ServedPort>> ServerController::servedPorts() const {
    return live_ ? live_->servedPorts() : std::vector<std::shared_ptr<ServedPort>>{};
}

std::size_t ServerController::sessionsNow() const {
    return live_ ? live_->sessionsNow() : 0;
}

void ServerController::stop() {
    if (live_)
        live_->stop();
    live_.reset();
    for (int row = 0; row < model_.rowCount(); ++row) {
        model_.stopListener(row);
        model_.setNotListening(row);
    }
    serving_ = false;
    events_.serverRunning(false);
    events_.servingChanged(false);
    events_.figuresChanged();
}

void ServerController::shutdown() {
    if (live_)
        live_->stop();
    for (int row = 0; row < model_.rowCount(); ++row)
        model_.stopListener(row);
}
