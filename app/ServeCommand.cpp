#include "app/RunnerCommands.h"

#include "app/PortText.h"
#include "engine/UntSocks5Thread.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The engine does not say why a bind or listen failed.
const char* const kListenFailed = "could not listen (port in use or not permitted)";

// Collects the one notification of each listener. There is no UI thread here: the notifier runs each
// notification on the listener's own thread, one at a time under the mutex.
class PortReports {
public:
    explicit PortReports(std::ostream& out) : out_(out) {}

    platform::UiInvoker notifier() {
        return [this](const std::function<void()>& notification) {
            std::lock_guard<std::mutex> lock(mutex_);
            notification();
        };
    }
    // Runs under the notifier's lock.
    void reportLocked(const std::string& port, bool listening, const std::string& reason = {}) {
        out_ << "Port " << port << (listening ? ": listening" : ": failed: " + reason) << std::endl;
        listening_ += listening ? 1 : 0;
        ++reported_;
        changed_.notify_all();
    }
    void report(const std::string& port, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex_);
        reportLocked(port, false, reason);
    }
    // Waits for `expected` reports and gives how many ports listen.
    std::size_t await(std::size_t expected) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return reported_ == expected; });
        return listening_;
    }

private:
    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reported_ = 0;
    std::size_t listening_ = 0;
};

std::shared_ptr<TSocks5> startListener(const ListedPort& port, std::uint16_t number, PortReports& reports) {
    const std::string text = textutf::toUtf8(port.port);
    auto listener = TSocks5::Create();
    listener->setPort(number);
    if (port.isProtected) {
        listener->setUserName(port.username);
        listener->setPassword(port.password);
    }
    listener->setNotifier(reports.notifier());
    listener->setOnStarted([&reports, text](TSocks5&) { reports.reportLocked(text, true); });
    listener->setOnFailed([&reports, text](TSocks5&) { reports.reportLocked(text, false, kListenFailed); });
    if (!listener->resume()) {
        reports.report(text, "could not start a thread");
        return nullptr;
    }
    return listener;
}

struct ServedPort {
    std::string text;
    std::shared_ptr<TSocks5> listener;
};

// One line per listening port, for SIGUSR1 and the end; exact byte counts, so scripts can use them.
void printFigures(std::ostream& out, const std::vector<ServedPort>& ports) {
    for (const ServedPort& port : ports) {
        // A listener that failed has its error set before its notification, which await() has seen.
        if (port.listener->listenError() != 0)
            continue;
        const PortFigures f = port.listener->gate()->activity().figures();
        out << "Port " << port.text << ": clients now " << f.clientsNow << ", sessions " << f.sessionsServed
            << ", refused " << f.refused() << " (rules " << f.refusedAtAccept << ", method "
            << f.refusedMethod << ", password " << f.refusedCredentials << ", connect " << f.refusedConnect
            << "), unfinished " << f.unfinished << ", bytes to clients " << f.bytesToClients
            << ", from clients " << f.bytesFromClients << '\n';
    }
    out.flush();
}

// Listeners end shortly after stopListen(); waiting lets the process exit with no thread still inside one.
void awaitEnd(const std::vector<ServedPort>& ports) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& [text, listener] : ports) {
        while (!listener->isEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

int servePorts(std::ostream& out) {
    const std::vector<PortProfile> stored = LoadPortProfiles();
    if (stored.empty())
        throw CommandError("No port is stored; add one with: orvanel5d add PORT");

    // Blocked before any thread starts, so every thread inherits the mask and sigwait() below receives them.
    // SIGUSR1 asks for the figures, as dd does.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    PortReports reports(out);
    std::vector<ServedPort> listeners;
    for (const PortProfile& profile : stored) {
        const ListedPort port = listedPort(profile);
        const std::optional<std::uint16_t> number = parsePortNumber(textutf::toUtf8(port.port));
        if (!number) {
            reports.report(textutf::toUtf8(port.port), "not a port number (0 to 65535)");
            continue;
        }
        if (auto listener = startListener(port, *number, reports))
            listeners.push_back({textutf::toUtf8(port.port), std::move(listener)});
    }
    if (reports.await(stored.size()) == 0)
        throw CommandError("No port could listen");

    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1)
        printFigures(out, listeners);
    for (const auto& [text, listener] : listeners)
        listener->stopListen();
    awaitEnd(listeners);
    printFigures(out, listeners);
    out << "Stopped" << std::endl;
    return 0;
}
