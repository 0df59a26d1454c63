// Runs the comparison workloads against one SOCKS5 server (or straight to the target with --direct) and
// prints one "key value" line per figure, "-" where a figure does not apply. compare_peers.sh calls it once
// per server and builds the table.
#include "bench/Figures.h"
#include "bench/ProcessInfo.h"
#include "bench/TargetServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

// Turns the command line into a server description, a set of figure options and an optional
// selection of keys, then walks the list of figures and measures the selected ones one after
// another. The targets run for the whole walk and give the measurements their ports. A figure
// without a value still gets its line, so the output has one line per selected figure.
struct Options {
    bench::ServerUnderTest server;
    bench::FigureOptions figures;
    std::set<std::string, std::less<>> only; // empty for all
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: socks_load (--direct | --port P) [--auth-port P --user U --pass W] [--pid PID]\n"
                 "                  [--figures k1,k2] [--stream-mib N] [--session-seconds S] [--held N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    bool chosen = false;
    // Collected apart from the server and copied into it at the end, and then only if a port was
    // given. The flags can therefore come in any order, and --user or --pass without --auth-port
    // has no effect.
    bench::ProxyConfig secured;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        // Handled before the check for a following value, since this flag takes none.
        if (flag == "--direct") {
            chosen = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        std::string value = argv[++i];
        if (flag == "--port") {
            o.server.open.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
            chosen = true;
        } else if (flag == "--auth-port")
            secured.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
        else if (flag == "--user")
            secured.user = value;
        else if (flag == "--pass")
            secured.pass = value;
        else if (flag == "--pid")
            o.server.pid = std::atoi(value.c_str());
        else if (flag == "--figures") {
            // "a,b" becomes the two keys a and b. A key that matches no figure is not reported; it
            // just selects nothing.
            std::istringstream keys(value);
            for (std::string key; std::getline(keys, key, ',');)
                o.only.insert(key);
        } else if (flag == "--stream-mib")
            o.figures.streamBytes = static_cast<std::uint64_t>(std::atof(value.c_str()) * 1024 * 1024);
        else if (flag == "--session-seconds")
            o.figures.sessionSeconds = std::atof(value.c_str());
        else if (flag == "--held")
            o.figures.heldConnections = static_cast<std::size_t>(std::atol(value.c_str()));
        else
            usage();
    }
    if (!chosen)
        usage();
    if (secured.port != 0)
        o.server.secured = secured;
    return o;
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    bench::raiseDescriptorLimit();
    bench::TargetProcess targets;
    if (!targets.start()) {
        std::fprintf(stderr, "socks_load: could not start the target servers\n");
        return 1;
    }
    // The output follows the order of this list, not the order of the keys in --figures.
    for (const bench::FigureInfo& f : bench::figureList()) {
        if (!o.only.empty() && !o.only.contains(f.key))
            continue;
        auto value = bench::measureFigure(f.key, o.server, targets.ports(), o.figures);
        if (value)
            std::printf("%s %.1f\n", std::string(f.key).c_str(), *value);
        else
            std::printf("%s -\n", std::string(f.key).c_str());
        // Output to a pipe or file is block buffered, so without this a finished figure would stay
        // hidden while the next one runs.
        std::fflush(stdout);
    }
    return 0;
}
