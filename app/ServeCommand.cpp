#include "app/RunnerCommands.h"

#include "core/EscapedText.h"
#include "core/LogStream.h"
#include "core/MetricsServer.h"
#include "core/MetricsText.h"
#include "core/PortDestinations.h"
#include "core/PortFiguresText.h"
#include "core/ServedPorts.h"
#include "core/SessionLogObserver.h"
#include "engine/EventLog.h"
#include "platform/ProcessFigures.h"
#include "store/PortUsers.h"
#include "store/TextUtf.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Events go to standard error: the journal, under the service.
class StandardErrorSink : public EventSink {
public:
    void event(Level, const std::string& message) override {
        const std::lock_guard lock(mutex_);
        std::cerr << "orvanel5d: " << escapedtext::shown(message) << std::endl;
    }

private:
    std::mutex mutex_;
};

// One line per port that listened, for SIGUSR1 and the end.
void printFigures(LineWriter& out, const ServedPorts& served) {
    std::vector<std::string> lines;
    for (const std::shared_ptr<ServedPort>& port : served.ports()) {
        const std::shared_ptr<AcceptGate> gate = port->gate();
        if (!gate || !port->hasListened())
            continue;
        const PortSettings& settings = port->stored().settings;
        lines.push_back(runnerFiguresLine(escapedtext::quoted(textutf::toUtf8(port->stored().text)),
                                          gate->activity().figures(), settings.udpAssociate,
                                          settings.proxyProtocol != ProxyProtocolMode::Off));
    }
    out.write(lines);
}

// SIGHUP: the users as stored now reach the ports for their next clients (settings wait for a restart).
void readUsersAgain(LineWriter& out, const ServedPorts& served) {
    try {
        const StoredPortUsers users = LoadPortUsers();
        for (const std::shared_ptr<ServedPort>& port : served.ports()) {
            const auto found = users.find(port->stored().text);
            port->setUsers(found == users.end() ? std::vector<StoredUser>{} : found->second);
        }
        out.write("Users read again");
    } catch (const ESQLiteException& e) {
        // The ports keep the users they had; a damaged or locked file must not end the service.
        std::cerr << "orvanel5d: users not read again: " << e.what() << std::endl;
    }
}

// SIGHUP too: the destination rules as stored now apply to the requests read next. A port whose stored
// rules cannot be read keeps the ones it has.
void readDestinationsAgain(LineWriter& out, const ServedPorts& served) {
    try {
        InitDatabase();
        TSQLiteDatabase db(DatabasePath);
        const StoredDestinations stored = LoadDestinationRules(db);
        for (const std::shared_ptr<ServedPort>& port : served.ports()) {
            const auto found = stored.find(port->stored().text);
            std::string error;
            const auto rules = engineDestinationRules(
                found == stored.end() ? std::vector<std::u16string>{} : found->second, &error);
            if (rules)
                port->setDestinations(*rules);
            else
                std::cerr << "orvanel5d: port " << escapedtext::shown(textutf::toUtf8(port->stored().text))
                          << " keeps its destination rules: " << escapedtext::shown(error) << std::endl;
        }
        out.write("Destination rules read again");
    } catch (const ESQLiteException& e) {
        std::cerr << "orvanel5d: destination rules not read again: " << e.what() << std::endl;
    }
}

} // namespace

int servePorts(int outputFd, bool log, const std::optional<std::string>& metrics) {
    const std::vector<StoredPort> stored = storedPorts();
    if (stored.empty())
        throw ConfigurationError("No port is stored; add one with: orvanel5d add PORT");
    std::optional<platform::Endpoint> metricsAddress;
    if (metrics) {
        std::string error;
        metricsAddress = parseMetricsAddress(*metrics, error);
        if (!metricsAddress)
            throw ConfigurationError("Metrics address: " + error);
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait() below receives them.
    // SIGUSR1 asks for the figures, as dd does; SIGHUP has the users read again.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Everything serve prints goes through one writer, so a log line and a figures line never cut each other.
    const auto out = std::make_shared<LineWriter>(outputFd);
    // The session log's thread writes standard output (the journal, under the service); started after the
    // mask, so it leaves the signals to sigwait() too. Events still go to standard error as well.
    std::shared_ptr<SessionLog> sessionLog;
    const auto errors = std::make_shared<StandardErrorSink>();
    if (log) {
        SessionLog::Options options;
        options.gather = kStreamLogGather;
        sessionLog = std::make_shared<SessionLog>(writeLinesTo(out), options);
        SessionLogObserver::install(sessionLog);
        setEventSink(std::make_shared<SessionLogEventSink>(errors, sessionLog));
    } else {
        setEventSink(errors);
    }

    // The reports come on the listeners' threads, one at a time under this lock, which the figures take too.
    std::mutex outLock;
    const platform::UiInvoker underLock = [&outLock](const std::function<void()>& report) {
        const std::lock_guard lock(outLock);
        report();
    };
    ServedPorts served(stored, underLock, [&out](ServedPort& port) {
        // A hand-edited port text, and a reason quoting one, are shown escaped.
        if (port.state() == ListenerState::Listening)
            out->write("Port " + escapedtext::quoted(textutf::toUtf8(port.stored().text)) + ": listening");
        else
            out->write(escapedtext::shown(port.reason()));
    });
    served.start();
    if (served.awaitFirstOutcomes() == 0)
        throw CommandError("No port could listen");
    // Stopped before the ports it reads go.
    std::unique_ptr<MetricsServer> metricsServer;
    if (metricsAddress) {
        std::string error;
        metricsServer = MetricsServer::start(
            *metricsAddress,
            [&served] { return formatMetrics(servedPortMetrics(served), platform::readProcessFigures()); },
            error);
        if (!metricsServer)
            throw CommandError(error);
        out->write("Metrics: http://" + metricsServer->address().text() + "/metrics");
    }

    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && (signal == SIGUSR1 || signal == SIGHUP)) {
        const std::lock_guard lock(outLock);
        if (signal == SIGHUP) {
            readUsersAgain(*out, served);
            readDestinationsAgain(*out, served);
        } else {
            printFigures(*out, served);
        }
    }
    metricsServer.reset();
    served.stop();
    // Listeners end shortly after the stop; waiting lets the process exit with no thread still inside one.
    served.awaitEnd(std::chrono::seconds(5));
    if (sessionLog)
        sessionLog->flush();
    const std::lock_guard lock(outLock);
    printFigures(*out, served);
    out->write("Stopped");
    return 0;
}
