#include "ui/ServerController.h"

#include "core/ServedPorts.h"
#include "ui/PortListModel.h"

ServerController::ServerController(PortListModel& model, platform::UiInvoker notifier, Events& events)
    : model_(model), notifier_(std::move(notifier)), events_(events) {
}

void ServerController::launch() {
    std::vector<StoredPort> ports;
    std::vector<int> rows;
    for (int row = 0; row < model_.rowCount(); ++row) {
        const TListenObj& entry = model_.entry(row);
        // A listener still running keeps its port; a second one could only fail and hide that it serves.
        if (entry.getSocks5() && !entry.getSocks5()->isEnded())
            continue;
        ports.push_back(entry.storedPort());
        rows.push_back(row);
    }
    if (ports.empty())
        return;
    ServedPorts served(ports, notifier_, [this](ServedPort& port) { portReported(port); });
    for (std::size_t i = 0; i < rows.size(); ++i)
        model_.entry(rows[i]).setSocks5(served.ports()[i]);
    served.start();
}

// Each port reports here on the notifier's thread. A port whose row went, or that Stop reached first,
// reports nothing.
void ServerController::portReported(ServedPort& port) {
    const int row = model_.rowOfServed(port);
    if (row < 0)
        return;
    switch (port.state()) {
    case ListenerState::Listening:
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
    events_.serverRunning(false);
    events_.servingChanged(false);
    events_.figuresChanged();
}

void ServerController::shutdown() {
    for (int row = 0; row < model_.rowCount(); ++row)
        model_.stopListener(row);
}
