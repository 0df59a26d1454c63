#include "app/RunnerCommands.h"

#include "app/PortText.h"
#include "core/LogStream.h"
#include "core/SessionLogObserver.h"
#include "engine/ListenFailure.h"
#include "engine/UntSocks5Thread.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects the one report of each stored port and prints them in the order of the list, each as soon as the
// ports before it have reported. There is no UI thread here: the notifier runs each notification on the
// listener's own thread, one at a time under the mutex.
class PortReports {
public:
    PortReports(std::ostream& out, std::size_t ports) : out_(out), lines_(ports) {}

    platform::UiInvoker notifier() {
        return [this](const std::function<void()>& notification) {
            std::lock_guard<std::mutex> lock(mutex_);
            notification();
        };
    }
    // Runs under the notifier's lock; `index` is the port's place in the list.
    void reportLocked(std::size_t index, const std::string& line, bool listening) {
        lines_[index] = line;
        listening_ += listening ? 1 : 0;
        ++reported_;
        while (printed_ < lines_.size() && lines_[printed_])
            out_ << *lines_[printed_++] << std::endl;
        changed_.notify_all();
    }
    void report(std::size_t index, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        reportLocked(index, line, false);
    }
    // Waits until every port has reported and gives how many listen.
    std::size_t await() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return reported_ == lines_.size(); });
        return listening_;
    }

private:
    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<std::string>> lines_;
    std::size_t printed_ = 0;
    std::size_t reported_ = 0;
    std::size_t listening_ = 0;
};

std::shared_ptr<TSocks5> startListener(const ListedPort& port, std::uint16_t number, std::size_t index,
                                       const ClientRules& rules, PortReports& reports) {
    const std::string text = textutf::toUtf8(port.port);
    auto listener = TSocks5::Create();
    listener->setPort(number);
    if (const auto found = rules.find(port.port); found != rules.end()) {
        std::vector<std::string> networks;
        for (const std::u16string& network : found->second)
            networks.push_back(textutf::toUtf8(network));
        listener->gate()->admission().setAllowedNetworks(networks);
    }
    if (port.isProtected) {
        listener->setUserName(port.username);
        listener->setPassword(port.password);
    }
    listener->setNotifier(reports.notifier());
    listener->setOnStarted([&reports, text, index](TSocks5&) {
        reports.reportLocked(index, "Port " + text + ": listening", true);
    });
    listener->setOnFailed([&reports, index](TSocks5& failed) {
        reports.reportLocked(index, describeListenFailure(failed.getPort(), failed.listenError()), false);
    });
    if (!listener->resume()) {
        reports.report(index, "Port " + text + " could not listen: no thread could be started");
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
            << ", refused " << f.refused() << " (at accept " << f.refusedAtAccept << ", method "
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

int servePorts(std::ostream& out, bool log) {
    const std::vector<PortProfile> stored = storedProfiles(false);
    const ClientRules rules = LoadClientRules();
    if (stored.empty())
        throw ConfigurationError("No port is stored; add one with: orvanel5d add PORT");

    // Blocked before any thread starts, so every thread inherits the mask and sigwait() below receives them.
    // SIGUSR1 asks for the figures, as dd does.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The session log's thread writes standard output (the journal, under the service); started after the
    // mask, so it leaves the signals to sigwait() too.
    std::shared_ptr<SessionLog> sessionLog;
    if (log) {
        sessionLog = std::make_shared<SessionLog>(writeLinesTo(STDOUT_FILENO));
        SessionLogObserver::install(sessionLog);
    }

    PortReports reports(out, stored.size());
    std::vector<ServedPort> listeners;
    for (std::size_t index = 0; index < stored.size(); ++index) {
        const ListedPort port = listedPort(stored[index]);
        const std::string text = textutf::toUtf8(port.port);
        const std::optional<std::uint16_t> number = parsePortNumber(text);
        if (!number) {
            reports.report(index, notAPortNumber(text));
            continue;
        }
        if (auto listener = startListener(port, *number, index, rules, reports))
            listeners.push_back({text, std::move(listener)});
    }
    if (reports.await() == 0)
        throw CommandError("No port could listen");

    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1)
        printFigures(out, listeners);
    for (const auto& [text, listener] : listeners)
        listener->stopListen();
    awaitEnd(listeners);
    if (sessionLog)
        sessionLog->flush();
    printFigures(out, listeners);
    out << "Stopped" << std::endl;
    return 0;
}
