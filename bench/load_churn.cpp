// Load and churn against `orvanel5d serve` in a process of its own: many connections relaying at once through
// one port, then a bounded period of hostile and vanishing clients mixed with honest ones whose every byte is
// checked; afterwards the server's threads, descriptors and memory, which should be back near where they
// began.
#include "bench/Churn.h"
#include "bench/ManyRelay.h"
#include "bench/Net.h"
#include "bench/ProcessInfo.h"
#include "bench/RunnerProcess.h"
#include "bench/TargetServer.h"
#include "bench/Workloads.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Starts the targets and the server, takes a snapshot of the server's threads, descriptors and
// memory as the baseline, and then loads it in two phases. The first opens many connections and
// relays through them at once, the second runs mixed clients for a set time. After each phase
// settle() polls until the counts are back near that same baseline, so leftovers of both phases
// add up in the last figures. The result is a printed report, and poor figures do not change the
// exit code.
const char* const kUser = "churn";
const char* const kPass = "churn-password-1";
constexpr double kOpenSeconds = 240;
constexpr double kRelaySeconds = 120;
constexpr int kSettleSeconds = 60;
// Threads and descriptors the server may still hold above its baseline once settled (a worker on its way
// out).
constexpr std::int64_t kSlack = 2;

struct Options {
    std::string program;
    double seconds = 300;
    std::size_t connections = 10000;
    std::size_t bytes = 64 * 1024;
    int clients = 16;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: load_churn [--orvanel5d PATH] [--seconds S] [--connections N] [--bytes N] "
                         "[--clients N]\n");
    std::exit(2);
}

// Gives the path of a file in this executable's own directory: /opt/b/load_churn and "orvanel5d"
// give /opt/b/orvanel5d. readlink adds no terminating zero, so its return value sets the length.
// If it fails, the path is empty, rfind returns npos, npos + 1 wraps to 0, and the bare name is
// left.
std::string besideThisProgram(const char* name) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Flags come with a value, and the last one given wins. A numeric flag whose value is zero,
// negative or not a number matches no branch and ends in usage().
Options parse(int argc, char** argv) {
    Options o;
    o.program = besideThisProgram("orvanel5d");
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc)
            usage();
        std::string flag = argv[i], value = argv[++i];
        double v = std::atof(value.c_str());
        if (flag == "--orvanel5d")
            o.program = value;
        else if (flag == "--seconds" && v > 0)
            o.seconds = v;
        else if (flag == "--connections" && v > 0)
            o.connections = static_cast<std::size_t>(v);
        else if (flag == "--bytes" && v > 0)
            o.bytes = static_cast<std::size_t>(v);
        else if (flag == "--clients" && v > 0)
            o.clients = static_cast<int>(v);
        else
            usage();
    }
    return o;
}

// snapshot() fills this by position, so the order of the fields has to match the braces there.
struct Snapshot {
    std::int64_t threads = 0;
    std::int64_t fds = 0;
    std::int64_t rssKiB = 0;
};

// Reads the process status first and counts descriptors after it, so on a busy server the figures
// can be a moment apart.
Snapshot snapshot(pid_t pid) {
    bench::ProcStatus st = bench::readStatus(pid);
    return {st.threads, bench::countDescriptors(pid), st.rssKiB};
}

void print(const char* what, const Snapshot& s) {
    std::printf("  %-34s threads %6lld   descriptors %6lld   RSS %8lld KiB\n", what,
                static_cast<long long>(s.threads), static_cast<long long>(s.fds),
                static_cast<long long>(s.rssKiB));
    std::fflush(stdout);
}

// Keeps the maximum of each field on its own. The resulting peak may combine moments that never
// occurred together.
void keepPeak(Snapshot& peak, const Snapshot& now) {
    peak.threads = std::max(peak.threads, now.threads);
    peak.fds = std::max(peak.fds, now.fds);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
}

// Waits, within kSettleSeconds, for the server's threads and descriptors to come back to the baseline.
Snapshot settle(pid_t pid, const Snapshot& baseline, double& waited) {
    auto start = std::chrono::steady_clock::now();
    Snapshot now = snapshot(pid);
    // With a baseline of 10 threads, 12 counts as settled and 13 keeps waiting. Memory is left out
    // of the condition, since an allocator may keep freed pages, and is just reported.
    while (now.threads > baseline.threads + kSlack || now.fds > baseline.fds + kSlack) {
        waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // On timeout the last snapshot is returned as it is. The caller sees the failure to settle
        // from the counts and from a wait above kSettleSeconds.
        if (waited > kSettleSeconds)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        now = snapshot(pid);
    }
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return now;
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Raised before the server is started, because child processes inherit the descriptor limit
    // and both ends need one for each connection.
    std::int64_t limit = bench::raiseDescriptorLimit();
    bench::TargetProcess targets;
    bench::RunnerProcess runner;
    if (!targets.start() || !runner.start(o.program, kUser, kPass)) {
        std::fprintf(stderr, "load_churn: could not start the targets or %s\n", o.program.c_str());
        return 1;
    }
    const pid_t pid = runner.pid();
    // Gives the server time to finish starting. A baseline taken too early would be too low, and
    // settle() would then wait for counts the idle server never returns to.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Snapshot baseline = snapshot(pid);
    std::printf("orvanel5d serve, pid %d, open port %u, protected port %u; descriptor limit %lld\n", pid,
                runner.openPort(), runner.securedPort(), static_cast<long long>(limit));
    print("baseline", baseline);

    bench::ProxyConfig open{runner.openPort(), "", ""};
    std::printf("\n%zu connections relaying %zu bytes each way at once through port %u\n", o.connections,
                o.bytes, runner.openPort());
    std::vector<int> fds = bench::openMany(open, targets.ports().echo, o.connections, kOpenSeconds);
    // Has to come before relayAll, while the opened connections are still held and idle.
    Snapshot held = snapshot(pid);
    std::printf("  sessions opened: %zu of %zu\n", fds.size(), o.connections);
    print("while held", held);
    // Kept for the closing summary, so that it does not depend on the state of the vector after
    // the relay.
    std::size_t opened = fds.size();
    bench::RelayResult relay = bench::relayAll(fds, o.bytes, kRelaySeconds);
    std::printf("  every byte back: %zu   failed: %zu   aggregate %.1f MiB/s\n", relay.verified, relay.failed,
                relay.mibps);
    double waited = 0;
    Snapshot afterRelay = settle(pid, baseline, waited);
    print("settled after the relay", afterRelay);
    std::printf("  (settled in %.1f s)\n", waited);

    std::printf("\nchurn for %.0f s with %d clients at a time\n", o.seconds, o.clients);
    bench::ChurnSetup setup;
    setup.open = open;
    setup.secured = bench::ProxyConfig{runner.securedPort(), kUser, kPass};
    setup.targets = targets.ports();
    setup.closedPort = bench::closedLoopbackPort();
    setup.clients = o.clients;
    setup.seconds = o.seconds;
    // Starts from the baseline, so the printed peak is meaningful even if no sample is taken. The
    // callback below samples, so a spike between two calls goes unseen.
    Snapshot peak = baseline;
    bench::ChurnStats stats = bench::runChurn(setup, [&] { keepPeak(peak, snapshot(pid)); });
    std::uint64_t honest = 0, honestOk = 0;
    // The index doubles as the ClientKind value, so the order of stats.kinds has to follow that
    // enumeration.
    for (std::size_t i = 0; i < stats.kinds.size(); ++i) {
        auto kind = static_cast<bench::ClientKind>(i);
        const bench::KindStats& k = stats.kinds[i];
        std::printf("  %-34s %8llu runs, %8llu as expected%s\n", std::string(bench::kindName(kind)).c_str(),
                    static_cast<unsigned long long>(k.runs), static_cast<unsigned long long>(k.expected),
                    bench::isHonest(kind) ? " (every byte)" : "");
        if (bench::isHonest(kind)) {
            honest += k.runs;
            honestOk += k.expected;
        }
    }
    std::printf("  honest clients: %llu, every byte: %llu, checked %.1f MiB\n",
                static_cast<unsigned long long>(honest), static_cast<unsigned long long>(honestOk),
                static_cast<double>(stats.honestBytes) / 1048576.0);
    print("peak during churn", peak);
    // Compared with the first baseline, not with afterRelay, so anything the relay phase left
    // behind still counts here.
    Snapshot after = settle(pid, baseline, waited);
    print("after churn", after);
    // Two memory differences tell the phases apart. With 10000 KiB at the baseline, 14000 after
    // the relay and 14500 now, it prints 4500 since the start and +500 since the relay phase.
    std::printf("  (settled in %.1f s; baseline + %lld threads, + %lld descriptors, + %lld KiB RSS; "
                "%+lld KiB RSS since the relay phase settled)\n",
                waited, static_cast<long long>(after.threads - baseline.threads),
                static_cast<long long>(after.fds - baseline.fds),
                static_cast<long long>(after.rssKiB - baseline.rssKiB),
                static_cast<long long>(after.rssKiB - afterRelay.rssKiB));
    std::printf(
        "  relay phase: %zu/%zu opened, %zu verified; churn: %llu/%llu honest clients got every byte\n",
        opened, o.connections, relay.verified, static_cast<unsigned long long>(honestOk),
        static_cast<unsigned long long>(honest));
    return 0;
}
