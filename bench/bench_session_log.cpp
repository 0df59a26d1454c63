// What the session log costs: sessions per second through a port with the log off, with its lines written
// to a pipe that another process drains (the runner's --log under the journal), and with its lines feeding
// an open log window. ABBA rounds against "off", so a drift of the machine falls on both sides alike.
#include "bench/ChildProcess.h"
#include "bench/Net.h"
#include "bench/ProcessInfo.h"
#include "bench/TargetServer.h"
#include "bench/Workloads.h"
#include "core/log/LogStream.h"
#include "core/log/SessionLogObserver.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "ui/LogFeed.h"
#include "ui/LogWindow.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Forks one SOCKS5 server per logging mode and measures session rates through their ports in turn.
// In a server child, serve() builds the log for its mode, attaches it to the listener, reports
// with one byte that it listens, and then waits on the control pipe. The parent drains the pipe
// the streaming server writes to and compares medians. The order matters: forks first, then the
// drain thread, and the servers stopped before that thread is joined.
enum class Mode { Off, Stream, Window };

const char* nameOf(Mode mode) {
    switch (mode) {
    case Mode::Off:
        return "log off";
    case Mode::Stream:
        return "log to a pipe";
    case Mode::Window:
        return "log window open";
    }
    return "";
}

// Body of a forked server child. It leaves through _exit, so exit handlers and stdio buffers
// copied from the parent at the fork are not run or flushed a second time.
[[noreturn]] void serve(Mode mode, std::uint16_t port, int logFd, int control, int report) {
    // The kernel kills this child when its parent dies, so an aborted benchmark leaves no server
    // behind on its port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    bench::raiseDescriptorLimit();
    // QApplication takes argc by reference and keeps using argv, so both are locals of a function
    // that never returns and outlive the application object.
    int argc = 1;
    char name[] = "bench_session_log";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<LogFeed> feed;
    std::unique_ptr<TFrmLog> window;
    std::shared_ptr<SessionLog> log;
    if (mode == Mode::Window) {
        // Qt picks its platform plugin while QApplication is constructed, so the variable has to
        // be set before that. Offscreen lets the window run without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = std::make_unique<QApplication>(argc, argv);
        feed = std::make_unique<LogFeed>();
        window = std::make_unique<TFrmLog>(feed->model());
        window->show();
        log = feed->makeLog();
    } else if (mode == Mode::Stream) {
        SessionLog::Options options;
        options.gather = kStreamLogGather; // as the runner's --log
        log = std::make_shared<SessionLog>(writeLinesTo(logFd), options);
    }
    std::atomic<int> outcome{0};
    auto listener = TSocks5::Create(std::make_shared<Engine>());
    listener->setPort(port);
    // Attached before resume(), so that the log sees sessions from the first one on. With the log
    // off no observer is set at all, which is the baseline the other modes are held against.
    if (log)
        listener->gate()->activity().setObserver(std::make_shared<SessionLogObserver>(log, port));
    listener->setOnStarted([&](TSocks5&) { outcome = 1; });
    listener->setOnFailed([&](TSocks5&) { outcome = 2; });
    listener->resume();
    // Polls for at most 500 x 10 ms = 5 s. An outcome still 0 after that is reported as a failure,
    // just like 2.
    for (int i = 0; i < 500 && outcome == 0; ++i)
        usleep(10000);
    const std::uint8_t ok = outcome == 1 ? 1 : 0;
    if (write(report, &ok, 1) != 1 || !ok)
        _exit(1);
    close(report);
    if (app) {
        // The window's thread runs its event loop; the end of the control pipe ends the process from here.
        std::thread([control] {
            char byte;
            while (read(control, &byte, 1) > 0) {
            }
            _exit(0);
        }).detach();
        app->exec();
    } else {
        // The bytes themselves mean nothing. read() returning 0 at the end of the pipe, or an
        // error, is the signal to stop.
        char byte;
        while (read(control, &byte, 1) > 0) {
        }
    }
    listener->stopListen();
    _exit(0);
}

struct Server {
    Mode mode;
    std::uint16_t port = 0;
    bench::ChildProcess child;
};

// Takes a copy because it sorts. An even count averages the two middle values: {4, 1, 3, 2} sorts
// to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_session_log [--rounds N] [--seconds S] [--concurrency N]\n");
    std::exit(2);
}

} // namespace

// Exit codes: 0 when both logging modes reach the target ratio, 1 when something could not be
// started, 2 for bad arguments, 3 when a ratio falls short.
int main(int argc, char** argv) {
    int rounds = 8;
    double seconds = 2;
    int concurrency = 32;
    // Arguments come in pairs, so a flag without a value ends in usage(). So does text that is not
    // a number, since atof turns it into 0.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            usage();
        const double v = std::atof(argv[i + 1]);
        if (v <= 0)
            usage();
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = static_cast<int>(v);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = v;
        else if (!std::strcmp(argv[i], "--concurrency"))
            concurrency = static_cast<int>(v);
        else
            usage();
    }
    // An ignored signal stays ignored across fork, so this covers the children too: a write to a
    // closed peer then fails with an error and does not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    bench::raiseDescriptorLimit();

    // Every child is forked before this process starts a thread.
    bench::TargetProcess targets;
    if (!targets.start()) {
        std::fprintf(stderr, "bench_session_log: could not start the targets\n");
        return 1;
    }
    // Created after the targets were forked, so they hold no copy of the write end that could keep
    // the pipe open.
    int logPipe[2];
    if (pipe(logPipe) != 0)
        return 1;
    std::vector<std::unique_ptr<Server>> servers;
    // This order fixes the indices used below: 0 is off, 1 the pipe, 2 the window.
    for (const Mode mode : {Mode::Off, Mode::Stream, Mode::Window}) {
        auto server = std::make_unique<Server>();
        server->mode = mode;
        server->port = bench::closedLoopbackPort();
        std::uint8_t ok = 0;
        const std::uint16_t port = server->port;
        const int logFd = logPipe[1];
        const auto body = [mode, port, logFd](int control, int report) {
            serve(mode, port, logFd, control, report);
        };
        if (!server->child.start(body, &ok, sizeof ok) || ok != 1) {
            std::fprintf(stderr, "bench_session_log: the server (%s) could not listen\n", nameOf(mode));
            return 1;
        }
        servers.push_back(std::move(server));
    }
    // The streaming child has its own copy by now. If the parent kept this one, read() in the
    // drain thread would never see the end of the pipe and join() would hang.
    close(logPipe[1]);
    // The other end of the pipe, as the journal would be: it reads everything and counts the lines.
    std::atomic<std::uint64_t> linesRead{0};
    // Has to run during the measurements: a pipe that nobody reads fills up. Counting newlines
    // needs no care for lines split between two reads.
    std::thread drain([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(logPipe[0], buffer, sizeof buffer)) > 0)
            linesRead += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
    });

    const auto measure = [&](const Server& server) {
        const bench::SessionRate rate = bench::sessionRate(bench::ProxyConfig{server.port, {}, {}},
                                                           targets.ports().echo, concurrency, seconds);
        if (rate.failed > 0)
            std::fprintf(stderr, "  (%s: %llu sessions failed)\n", nameOf(server.mode),
                         static_cast<unsigned long long>(rate.failed));
        return rate.perSecond;
    };

    std::printf("sessions/s, %d at a time, %.1f s per measurement, %d ABBA rounds\n", concurrency, seconds,
                rounds);
    bool withinTarget = true;
    for (const std::size_t other : {std::size_t{1}, std::size_t{2}}) {
        const Server& off = *servers[0];
        const Server& on = *servers[other];
        std::vector<double> offRates, onRates, ratios;
        for (int round = 0; round < rounds; ++round) {
            double a, b;
            // Even rounds measure off then on, odd rounds on then off, so two rounds make the
            // sequence off, on, on, off.
            if (round % 2 == 0) {
                a = measure(off);
                b = measure(on);
            } else {
                b = measure(on);
                a = measure(off);
            }
            offRates.push_back(a);
            onRates.push_back(b);
            ratios.push_back(a > 0 ? b / a : 0);
            std::printf("  round %d: %-16s %9.0f   %-16s %9.0f   ratio %.3f\n", round + 1, nameOf(off.mode),
                        a, nameOf(on.mode), b, ratios.back());
            std::fflush(stdout);
        }
        // The verdict uses the ratio of the two medians, not the median of the per-round ratios,
        // which serve for the printed range. With medians of 1900 and 2000 it is 0.95, which still
        // passes.
        const double ratio = median(onRates) / median(offRates);
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%-16s median %9.0f sessions/s vs %9.0f off: %.3f (rounds %.3f to %.3f)\n",
                    nameOf(on.mode), median(onRates), median(offRates), ratio, *low, *high);
        std::fflush(stdout);
        withinTarget = withinTarget && ratio >= 0.95;
    }
    std::printf("log lines read from the pipe: %llu\n", static_cast<unsigned long long>(linesRead.load()));
    std::fflush(stdout);
    // Stopping the servers closes the last write ends of the log pipe. That ends the drain loop,
    // so the join below has to come after this.
    for (auto& server : servers)
        server->child.stop();
    targets.stop();
    drain.join();
    return withinTarget ? 0 : 3;
}
