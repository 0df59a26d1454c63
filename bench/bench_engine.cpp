// Measures the engine (TSocks5 in a child process) against plain loopback, the physical limit, and prints
// each figure with its ratio to that baseline.
#include "bench/EngineProcess.h"
#include "bench/Figures.h"
#include "bench/ProcessInfo.h"
#include "bench/TargetServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The engine is started with this pair and the client logs in with it, so both sides must use the
// same constants.
const char* const kUser = "bench";
const char* const kPass = "bench-password-1";

void usage() {
    std::fprintf(stderr, "usage: bench_engine [--stream-mib N] [--session-seconds S] [--round-trips N] "
                         "[--connections N]\n");
    std::exit(2);
}

// Options come as name and value pairs, hence the extra step of `i` at the end of the loop. atof
// gives 0 for text that is no number, so such a value ends in usage() like a negative one.
bench::FigureOptions parse(int argc, char** argv) {
    bench::FigureOptions o;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc)
            usage();
        double v = std::atof(argv[i + 1]);
        if (v <= 0)
            usage();
        if (!std::strcmp(argv[i], "--stream-mib"))
            o.streamBytes = static_cast<std::uint64_t>(v * 1024 * 1024);
        else if (!std::strcmp(argv[i], "--session-seconds"))
            o.sessionSeconds = v;
        else if (!std::strcmp(argv[i], "--round-trips"))
            o.roundTrips = static_cast<int>(v);
        else if (!std::strcmp(argv[i], "--connections"))
            o.relayConnections = o.idleConnections = static_cast<std::size_t>(v);
        else
            usage();
        ++i;
    }
    return o;
}

// A missing value prints as "-", and the ratio needs both values and a baseline above zero. Direct
// 200 and engine 150 give 0.75.
void printRow(const char* label, std::optional<double> direct, std::optional<double> engine) {
    char d[32] = "-", e[32] = "-", r[32] = "-";
    if (direct)
        std::snprintf(d, sizeof d, "%.1f", *direct);
    if (engine)
        std::snprintf(e, sizeof e, "%.1f", *engine);
    if (direct && engine && *direct > 0)
        std::snprintf(r, sizeof r, "%.2f", *engine / *direct);
    std::printf("%-52s %12s %12s %14s\n", label, d, e, r);
    // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    bench::FigureOptions options = parse(argc, argv);
    // Writing to a socket whose peer has closed now returns an error instead of killing the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    bench::raiseDescriptorLimit();
    bench::TargetProcess targets;
    bench::EngineProcess engine;
    if (!targets.start() || !engine.start(kUser, kPass)) {
        std::fprintf(stderr, "bench_engine: could not start the target or the engine\n");
        return 1;
    }

    bench::ServerUnderTest direct;
    direct.secured = direct.open; // no handshake at all: the limit for both kinds of session
    bench::ServerUnderTest proxied;
    proxied.open.port = engine.openPort();
    proxied.secured = bench::ProxyConfig{engine.securedPort(), kUser, kPass};
    proxied.pid = engine.pid();

    std::printf("%-52s %12s %12s %14s\n", "figure", "direct", "engine", "engine/direct");
    for (const bench::FigureInfo& f : bench::figureList()) {
        if (f.key == "held10000")
            continue; // load_churn and compare_peers.sh hold that many, against the runner
        std::string label(f.label);
        // The listed label begins with a count, which is replaced by the one in use: with 250
        // connections, everything before the first space becomes "250".
        if (f.key == "relay1000")
            label = std::to_string(options.relayConnections) + label.substr(label.find(' '));
        // Both servers are measured one after the other for each figure, so the two sides of a
        // ratio are close in time.
        auto d = bench::measureFigure(f.key, direct, targets.ports(), options);
        auto e = bench::measureFigure(f.key, proxied, targets.ports(), options);
        printRow(label.c_str(), d, e);
    }
    // Read while the engine is still running and after all figures, so the peak covers the whole
    // run.
    bench::ProcStatus st = bench::readStatus(engine.pid());
    printRow("engine peak RSS (VmHWM), MiB", std::nullopt,
             st.peakKiB < 0 ? std::nullopt : std::optional<double>(st.peakKiB / 1024.0));
    return 0;
}
