// What destination rules cost: sessions per second through an open port with no rule (the default alone)
// and with ten rules that the destination passes (the worst case: every rule is tried, then the default),
// by address and by name, and the check alone in nanoseconds, which does not drift with the machine's load.
// Rounds alternate the two ports so drift on a shared machine falls on both; the median of the rounds is
// given, and their ratio (the goal is at least 0.97). The listeners run in this process, the targets in a
// child of their own.
#include "bench/InProcessListener.h"
#include "bench/Net.h"
#include "bench/SocksClient.h"
#include "bench/TargetServer.h"
#include "bench/Workloads.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr auto kRoundTime = std::chrono::seconds(2);
constexpr int kClientThreads = 4;

const char* const kTenRules[] = {
    "deny 10.0.0.0/8",           "deny 172.16.0.0/12", "deny 192.168.0.0/16",
    "deny 100.64.0.0/10",        "deny fc00::/7",      "deny .example.org",
    "deny blocked.test",         "deny *:25",          "deny 192.0.2.0/24:1-1023",
    "allow [2001:db8::]/32:443",
};

std::shared_ptr<TSocks5> startPort(std::uint16_t port, const std::vector<std::string>& texts) {
    std::vector<DestinationRule> rules;
    for (const std::string& text : texts)
        rules.push_back(*DestinationRule::parse(text));
    auto policy = std::make_shared<PortPolicy>();
    policy->destinations = DestinationRules(std::move(rules));
    return bench::listenInProcess(std::make_shared<Engine>(), port, std::move(policy));
}

// Sessions opened and closed per second by a few clients on this machine.
double sessionsPerSecond(std::uint16_t port, std::uint16_t target, bool byName) {
    const bench::ProxyConfig proxy{port, "", ""};
    return bench::openedSessionsPerSecond(kClientThreads, kRoundTime, [&](int) {
        return byName ? bench::openSessionToHost(proxy, "localhost", target)
                      : bench::openSession(proxy, target);
    });
}

// What the check itself costs per request, without sockets: the ten rules tried in turn for an address
// that passes them all, then the default, as the worker does for every address it dials.
double checkNanoseconds(const DestinationRules& rules, bool byName) {
    constexpr int kChecks = 1000000;
    const platform::IpAddress address = platform::IpAddress::ipv4(0x7F000001);
    ClientPlace here(true);
    std::size_t refused = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
        const std::string name = byName ? destinationName("LocalHost") : std::string();
        refused += rules.refusesName(name, 8080).has_value();
        refused += rules.refuses(name, address, 8080, false, here).has_value();
    }
    const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (refused != 0)
        std::fprintf(stderr, "%zu checks refused\n", refused);
    return elapsed / kChecks;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    bench::TargetProcess targets;
    if (!targets.start()) {
        std::fprintf(stderr, "the targets did not start\n");
        return 1;
    }
    const std::uint16_t target = targets.ports().echo;
    const std::uint16_t plainPort = bench::closedLoopbackPort();
    auto plain = startPort(plainPort, {});
    const std::uint16_t rulesPort = bench::closedLoopbackPort();
    auto ruled = startPort(rulesPort, std::vector<std::string>(std::begin(kTenRules), std::end(kTenRules)));

    std::printf("%-52s %10s\n", "figure", "value");
    for (const bool byName : {false, true}) {
        std::vector<double> none;
        std::vector<double> ten;
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                none.push_back(sessionsPerSecond(plainPort, target, byName));
                ten.push_back(sessionsPerSecond(rulesPort, target, byName));
            } else {
                ten.push_back(sessionsPerSecond(rulesPort, target, byName));
                none.push_back(sessionsPerSecond(plainPort, target, byName));
            }
        }
        const char* const how = byName ? "by name" : "by address";
        const double noneMedian = median(none);
        const double tenMedian = median(ten);
        std::printf("%-52s %10.0f\n", (std::string("sessions/s, no rule, ") + how).c_str(), noneMedian);
        std::printf("%-52s %10.0f\n", (std::string("sessions/s, ten rules, ") + how).c_str(), tenMedian);
        std::printf("%-52s %10.3f\n", (std::string("ten rules / no rule, ") + how).c_str(),
                    tenMedian / noneMedian);
        std::printf("%-52s %10.1f\n", (std::string("ns per check, no rule, ") + how).c_str(),
                    checkNanoseconds(plain->policy()->destinations, byName));
        std::printf("%-52s %10.1f\n", (std::string("ns per check, ten rules, ") + how).c_str(),
                    checkNanoseconds(ruled->policy()->destinations, byName));
    }
    plain->stopListen();
    ruled->stopListen();
    targets.stop();
    return 0;
}
