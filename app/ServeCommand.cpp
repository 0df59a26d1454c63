#include "app/RunnerCommands.h"

#include "core/list/StoredListWatch.h"
#include "core/log/EscapedText.h"
#include "core/log/LogFile.h"
#include "core/log/LogStream.h"
#include "core/log/SessionLogObserver.h"
#include "core/log/SyslogLines.h"
#include "core/serving/LivePorts.h"
#include "core/serving/MetricsServer.h"
#include "core/serving/MetricsText.h"
#include "core/serving/PortFiguresText.h"
#include "core/serving/ServedPorts.h"
#include "engine/activity/EventLog.h"
#include "engine/runtime/Engine.h"
#include "platform/ProcessFigures.h"
#include "store/PortUsers.h"
#include "store/TextUtf.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Events go to standard error: the journal, under the service. Through a writer of its own, so that at the
// end a reader that stopped reading cannot hold the program either.
class StandardErrorSink : public EventSink {
public:
    void event(Level, const std::string& message) override {
        writer_.write("orvanel5d: " + escapedtext::shown(message));
    }
    LineWriter& writer() { return writer_; }

private:
    LineWriter writer_{STDERR_FILENO};
};

// What the end could not write is said on standard error, which may have a reader where standard output has
// none.
void reportOutputLost(EventSink& errors, std::uint64_t lines) {
    if (lines > 0)
        errors.event(EventSink::Level::Warning, std::to_string(lines) +
                                                    " lines of output dropped at exit: not written within " +
                                                    std::to_string(kLogEndWait.count()) + " ms");
}

// One line per port that listened, for SIGUSR1 and the end.
void printFigures(LineWriter& out, const std::vector<std::shared_ptr<ServedPort>>& served) {
    std::vector<std::string> lines;
    for (const std::shared_ptr<ServedPort>& port : served) {
        const std::shared_ptr<AcceptGate> gate = port->gate();
        if (!gate || !port->hasListened())
            continue;
        const PortSettings settings = port->stored().settings;
        lines.push_back(runnerFiguresLine(escapedtext::quoted(textutf::toUtf8(port->text())),
                                          gate->activity().figures(), settings.udpAssociate,
                                          settings.proxyProtocol != ProxyProtocolMode::Off));
    }
    out.write(lines);
}

std::string portName(const std::u16string& text) {
    return "Port " + escapedtext::quoted(textutf::toUtf8(text));
}

// The stored list read again and served in place of the running one (SIGHUP, or --watch noticing a change).
// A list that cannot be used leaves every port as it was.
class ListReloader {
public:
    ListReloader(LivePorts& live, LineWriter& out, std::shared_ptr<SessionLog> log)
        : live_(live), out_(out), log_(std::move(log)) {}

    // `asked`: a SIGHUP, answered every time; a change the watch noticed says a refusal only once.
    void reload(bool asked) {
        std::vector<StoredPort> stored;
        std::string refusal;
        try {
            stored = storedPorts();
            refusal = unusableListReason(stored);
        } catch (const std::exception& e) {
            refusal = e.what();
            // A damaged file's message may hold several lines.
            std::replace(refusal.begin(), refusal.end(), '\r', ' ');
        }
        if (!refusal.empty()) {
            if (asked || refusal != lastRefusal_) {
                std::cerr << "orvanel5d: list not applied, the ports serve as they were: "
                          << escapedtext::shown(refusal) << std::endl;
                if (log_)
                    log_->list({false, refusal, 0, 0, 0});
            }
            lastRefusal_ = refusal;
            return;
        }
        lastRefusal_.clear();
        const ListChanges changes = live_.apply(stored);
        if (changes.empty()) {
            if (asked)
                out_.write("List read again: no change");
            return;
        }
        std::vector<std::string> lines;
        for (const std::u16string& text : changes.stopped)
            lines.push_back(portName(text) + ": no longer stored, stopped listening");
        for (const std::u16string& text : changes.applied)
            lines.push_back(portName(text) + ": new settings apply to new sessions");
        for (const std::u16string& text : changes.restarted)
            lines.push_back(portName(text) + ": listening again with new settings");
        for (const std::u16string& text : changes.retried)
            lines.push_back(portName(text) + ": trying to listen again");
        lines.push_back("List applied: " + std::to_string(changes.started.size()) + " started, " +
                        std::to_string(changes.stopped.size()) + " stopped, " +
                        std::to_string(changes.applied.size() + changes.restarted.size()) + " changed");
        out_.write(lines);
        if (log_)
            log_->list({true,
                        {},
                        changes.started.size(),
                        changes.stopped.size(),
                        changes.applied.size() + changes.restarted.size()});
    }

private:
    LivePorts& live_;
    LineWriter& out_;
    std::shared_ptr<SessionLog> log_;
    std::string lastRefusal_;
};

// How often --watch looks at the file.
constexpr std::chrono::seconds kWatchInterval{1};
// How often a drain looks whether the sessions are over.
constexpr std::chrono::milliseconds kDrainPoll{50};
// How long sessions ended at a drain's end may take to leave: a relay sees its sockets shut at once. Each
// writes its log line as it leaves, before the log closes.
constexpr std::chrono::seconds kEndedSessionsLeave{5};

timespec timespecOf(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

// The next signal of the set, or 0 once `wait` passed without one.
int nextSignal(const sigset_t& signals, std::chrono::nanoseconds wait) {
    const timespec timeout = timespecOf(wait);
    for (;;) {
        const int signal = sigtimedwait(&signals, nullptr, &timeout);
        if (signal > 0)
            return signal;
        if (errno != EINTR)
            return 0;
    }
}

std::string sessionCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " session" : " sessions");
}

// Lets the sessions under way finish for up to `limit`, then ends the rest; a second SIGINT or SIGTERM
// ends them at once, another signal of the set goes to `otherSignal`. Listening has stopped already.
void drainSessions(LivePorts& live, LineWriter& out, const sigset_t& signals, std::chrono::seconds limit,
                   const std::function<void(int)>& otherSignal) {
    const std::size_t atStart = live.sessionsNow();
    out.write("Draining " + sessionCount(atStart) + " for up to " + std::to_string(limit.count()) +
              " seconds");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (live.sessionsNow() > 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            break;
        const int signal = nextSignal(signals, std::min<std::chrono::nanoseconds>(left, kDrainPoll));
        if (signal == SIGINT || signal == SIGTERM)
            break;
        if (signal != 0)
            otherSignal(signal);
    }
    const std::size_t ended = live.endSessions();
    // Ended sessions leave on their own threads; the figures printed at the end must not count them still.
    const auto leftBy = std::chrono::steady_clock::now() + kEndedSessionsLeave;
    while (live.sessionsNow() > 0 && std::chrono::steady_clock::now() < leftBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t finished = atStart > ended ? atStart - ended : 0;
    out.write("Drained: " + sessionCount(finished) + " finished, " + std::to_string(ended) + " ended");
}

// The log file given to serve, opened before anything is served so that a path that cannot be written
// stops the start; null without one.
std::unique_ptr<LogFile> openLogFile(const ServeOptions& options) {
    if (!options.logFile)
        return nullptr;
    try {
        return std::make_unique<LogFile>(*options.logFile);
    } catch (const std::system_error& e) {
        throw ConfigurationError(e.what());
    }
}

} // namespace

int servePorts(int outputFd, const ServeOptions& options, std::shared_ptr<Engine>& engine) {
    const std::vector<StoredPort> stored = storedPorts();
    if (stored.empty())
        throw ConfigurationError("No port is stored; add one with: orvanel5d add PORT");
    std::optional<platform::Endpoint> metricsAddress;
    if (options.metrics) {
        std::string error;
        metricsAddress = parseMetricsAddress(*options.metrics, error);
        if (!metricsAddress)
            throw ConfigurationError("Metrics address: " + error);
    }
    const std::unique_ptr<LogFile> logFile = openLogFile(options);

    // Blocked before any thread starts, so every thread inherits the mask and sigwait() below receives them.
    // SIGUSR1 asks for the figures, as dd does; SIGHUP has the list read again; SIGUSR2 has the log file
    // opened anew, after logrotate moved it away.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Everything serve prints goes through one writer, so a log line and a figures line never cut each other.
    const auto errors = std::make_shared<StandardErrorSink>();
    const std::shared_ptr<LineWriter> out =
        logFile ? logFile->writer() : std::make_shared<LineWriter>(outputFd, false, errors);
    // The session log's thread writes standard output (the journal, under the service), the log file or
    // syslog; started after the mask, so it leaves the signals to sigwait() too. Events still go to standard
    // error as well.
    std::shared_ptr<SessionLog> sessionLog;
    Engine::Parts engineParts;
    engineParts.events = errors;
    if (options.log) {
        SessionLog::Options logOptions;
        logOptions.gather = kStreamLogGather;
        logOptions.events = errors;
        sessionLog = std::make_shared<SessionLog>(
            options.syslogFacility ? writeLinesToSyslog(*options.syslogFacility) : writeLinesTo(out),
            logOptions);
        engineParts.observers = SessionLogObserver::factory(sessionLog);
        engineParts.events = std::make_shared<SessionLogEventSink>(errors, sessionLog);
    }
    engine = std::make_shared<Engine>(std::move(engineParts));
    const auto reopenLogFile = [&] {
        if (!logFile)
            return;
        const std::string error = logFile->reopen();
        if (!error.empty())
            errors->event(EventSink::Level::Warning,
                          "Log file " + logFile->path() +
                              " not opened anew, writing on to the one open before: " + error);
    };

    // The reports come on the listeners' threads, one at a time under this lock, which the figures take too.
    std::mutex outLock;
    const platform::UiInvoker underLock = [&outLock](const std::function<void()>& report) {
        const std::lock_guard lock(outLock);
        report();
    };
    LivePorts live(engine, underLock, [&out](ServedPort& port) {
        // A hand-edited port text, and a reason quoting one, are shown escaped.
        if (port.state() == ListenerState::Listening)
            out->write(portName(port.text()) + ": listening");
        else
            out->write(escapedtext::shown(port.reason()));
    });
    live.apply(stored);
    if (live.awaitFirstOutcomes() == 0)
        throw CommandError("No port could listen");
    // Answers through the drain, so that a scrape sees it; stopped before the ports it reads go.
    std::atomic<bool> draining{false};
    std::unique_ptr<MetricsServer> metricsServer;
    if (metricsAddress) {
        std::string error;
        metricsServer = MetricsServer::start(
            *metricsAddress,
            [&live, &draining] {
                return formatMetrics(servedPortMetrics(live.servedPorts()), platform::readProcessFigures(),
                                     draining.load());
            },
            error, {}, errors);
        if (!metricsServer)
            throw CommandError(error);
        out->write("Metrics: http://" + metricsServer->address().text() + "/metrics");
    }

    ListReloader reloader(live, *out, sessionLog);
    std::optional<StoredListWatch> watch;
    if (options.watch)
        watch.emplace(DatabasePath);
    for (;;) {
        int signal = 0;
        if (watch) {
            signal = nextSignal(signals, kWatchInterval);
            if (signal == 0) {
                if (watch->changed())
                    reloader.reload(false);
                continue;
            }
        } else if (sigwait(&signals, &signal) != 0) {
            break;
        }
        if (signal == SIGHUP) {
            reloader.reload(true);
            // What it stored itself is no change to notice again.
            if (watch)
                watch->changed();
        } else if (signal == SIGUSR1) {
            const std::lock_guard lock(outLock);
            printFigures(*out, live.ports());
        } else if (signal == SIGUSR2) {
            reopenLogFile();
        } else {
            break;
        }
    }
    // From here on no write waits long for its reader: at most a little past the drain, if there is one.
    const auto boundOutput = [&](std::chrono::seconds drain) {
        out->stopWaitingAfter(drain + kLogEndWait);
        errors->writer().stopWaitingAfter(drain + kLogEndWait);
    };
    boundOutput(options.drain.value_or(std::chrono::seconds(0)));
    live.stop();
    if (options.drain) {
        draining = true;
        // A rotation during the drain still reaches the file; the figures wait for the end.
        drainSessions(live, *out, signals, *options.drain, [&](int signal) {
            if (signal == SIGUSR2)
                reopenLogFile();
        });
        boundOutput(std::chrono::seconds(0));
    }
    // Listeners end shortly after the stop; waiting lets the process exit with no thread still inside one.
    live.awaitEnd(std::chrono::seconds(5));
    // Every session that left has told the log by now: its line is written before the log closes.
    const std::uint64_t lost = sessionLog ? sessionLog->close(kLogEndWait) : 0;
    metricsServer.reset();
    const std::lock_guard lock(outLock);
    printFigures(*out, live.ports());
    out->write("Stopped");
    reportOutputLost(*errors, lost + out->linesGivenUp());
    return 0;
}
