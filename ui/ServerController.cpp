#include "ui/ServerController.h"

#include "core/LivePorts.h"
#include "core/ServedPorts.h"
#include "ui/PortListModel.h"

ServerController::ServerController(std::shared_ptr<Engine> engine, PortListModel& model,
                                   platform::UiInvoker notifier, Events& events)
    : engine_(std::move(engine)), model_(model), notifier_(std::move(notifier)), events_(events) {
}

void ServerController::launch() {
    std::vector<int> rows;
    for (int row = 0; row < model_.rowCount(); ++row) {
        const TListenObj& entry = model_.entry(row);
        // A listener still running keeps its port; a second one could only fail and hide that it serves.
        if (entry.getSocks5() && !entry.getSocks5()->isEnded())
            continue;
        rows.push_back(row);
    }
    startRows(rows);
}

void ServerController::startRows(const std::vector<int>& rows) {
    if (rows.empty())
        return;
    std::vector<StoredPort> ports;
    for (const int row : rows)
        ports.push_back(model_.entry(row).storedPort());
    ServedPorts served(engine_, ports, notifier_, [this](ServedPort& port) { portReported(port); });
    for (std::size_t i = 0; i < rows.size(); ++i)
        model_.entry(rows[i]).setSocks5(served.ports()[i]);
    served.start();
}

void ServerController::applyList(const std::vector<StoredPort>& stored) {
    std::vector<StoredPort> shown;
    for (int row = 0; row < model_.rowCount(); ++row)
        shown.push_back(model_.entry(row).storedPort());
    const PortListDiff diff = diffPortLists(shown, stored);
    if (diff.empty())
        return;
    for (const std::u16string& text : diff.removed) {
        if (const int row = model_.find(text); row >= 0)
            model_.remove(row);
    }
    std::vector<int> toStart;
    for (const StoredPort& port : diff.changed) {
        const int row = model_.find(port.text);
        if (row < 0)
            continue;
        TListenObj& entry = model_.entry(row);
        entry.setStoredPort(port);
        if (const std::shared_ptr<ServedPort> served = entry.getSocks5())
            served->apply(port);
        else if (serving_ && model_.state(row) == RowState::Failed)
            toStart.push_back(row);
        model_.entryChanged(row);
    }
    for (const StoredPort& port : diff.added) {
        model_.append(port.text, TListenObj(port));
        if (serving_)
            toStart.push_back(model_.rowCount() - 1);
    }
    startRows(toStart);
    if (!diff.removed.empty()) {
        events_.servingChanged(model_.anyListening());
        events_.figuresChanged();
    }
}
// Each port reports here on the notifier's thread. A port whose row went, or that Stop reached first,
// reports nothing.
void ServerController::portReported(ServedPort& port) {
    const int row = model_.rowOfServed(port);
    if (row < 0)
        return;
    switch (port.state()) {
    case ListenerState::Listening:
        serving_ = true;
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

void ServerController::stop() {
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
    for (int row = 0; row < model_.rowCount(); ++row)
        model_.stopListener(row);
}
