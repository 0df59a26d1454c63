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
#include <thread>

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

std::shared_ptr<TSocks5> startListener(const ListedPort& port, std::uint16_t number, const ClientRules& rules,
                                       PortReports& reports) {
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
    listener->setOnStarted([&reports, text](TSocks5&) { reports.reportLocked(text, true); });
    listener->setOnFailed([&reports, text](TSocks5&) { reports.reportLocked(text, false, kListenFailed); });
    if (!listener->resume()) {
        reports.report(text, "could not start a thread");
        return nullptr;
    }
    return listener;
}

// Listeners end shortly after stopListen(); waiting lets the process exit with no thread still inside one.
void awaitEnd(const std::vector<std::shared_ptr<TSocks5>>& listeners) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& listener : listeners) {
        while (!listener->isEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

int servePorts(std::ostream& out) {
    const std::vector<PortProfile> stored = LoadPortProfiles();
    const ClientRules rules = LoadClientRules();
    if (stored.empty())
        throw CommandError("No port is stored; add one with: orvanel5d add PORT");

    // Blocked before any thread starts, so every thread inherits the mask and sigwait() below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    PortReports reports(out);
    std::vector<std::shared_ptr<TSocks5>> listeners;
    for (const PortProfile& profile : stored) {
        const ListedPort port = listedPort(profile);
        const std::optional<std::uint16_t> number = parsePortNumber(textutf::toUtf8(port.port));
        if (!number) {
            reports.report(textutf::toUtf8(port.port), "not a port number (0 to 65535)");
            continue;
        }
        if (auto listener = startListener(port, *number, rules, reports))
            listeners.push_back(std::move(listener));
    }
    if (reports.await(stored.size()) == 0)
        throw CommandError("No port could listen");

    int signal = 0;
    sigwait(&stopSignals, &signal);
    for (const auto& listener : listeners)
        listener->stopListen();
    awaitEnd(listeners);
    out << "Stopped" << std::endl;
    return 0;
}
