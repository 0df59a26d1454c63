// Named users on one port: what a refusal costs for an unknown name beside a known name with a wrong
// password (they should not be told apart), and sessions per second through a port with 1 user and with
// 1,000 users. The listener runs in this process; the targets in a child of their own.
#include "bench/InProcessListener.h"
#include "bench/Net.h"
#include "bench/SocksClient.h"
#include "bench/TargetServer.h"
#include "bench/Workloads.h"
#include "digest/CredentialHash.h"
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

constexpr int kTimingRounds = 21;
constexpr auto kSessionsTime = std::chrono::seconds(5);
constexpr int kClientThreads = 4;

// Every user gets the same stored hash: checking costs the same whatever the password, and 1,000 hashes
// would take a minute to make.
std::vector<PortUser> users(std::size_t count, const std::string& hash) {
    std::vector<PortUser> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({"user" + std::to_string(i), hash, true});
    return list;
}

std::shared_ptr<TSocks5> listen(std::uint16_t port, std::vector<PortUser> portUsers) {
    auto policy = std::make_shared<PortPolicy>();
    policy->credentials = std::make_shared<const PortCredentials>("", "", std::move(portUsers));
    return bench::listenInProcess(std::make_shared<Engine>(), port, std::move(policy));
}

double medianMs(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The time from the request to the refusal, for one credential pair, median of the rounds.
double refusalMs(std::uint16_t port, std::uint16_t target, const std::string& user, const std::string& pass) {
    std::vector<double> times;
    for (int round = 0; round < kTimingRounds; ++round) {
        bench::SessionStatus status{};
        const auto start = Clock::now();
        const int fd = bench::openSession({port, user, pass}, target, &status);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (fd >= 0)
            close(fd);
        if (status != bench::SessionStatus::Rejected)
            std::fprintf(stderr, "expected a refusal for %s\n", user.c_str());
    }
    return medianMs(times);
}

// Sessions opened and closed per second by a few clients, each with a user of its own.
double sessionsPerSecond(std::uint16_t port, std::uint16_t target, std::size_t userCount) {
    return bench::openedSessionsPerSecond(kClientThreads, kSessionsTime, [&](int client) {
        const bench::ProxyConfig proxy{port, "user" + std::to_string(client * userCount / kClientThreads),
                                       "right pass"};
        return bench::openSession(proxy, target);
    });
}

} // namespace

int main() {
    bench::TargetProcess targets;
    if (!targets.start()) {
        std::fprintf(stderr, "the targets did not start\n");
        return 1;
    }
    const std::uint16_t target = targets.ports().echo;
    const std::string hash = MakeCredentialHash("right pass");

    std::printf("%-52s %10s\n", "figure", "value");
    for (const std::size_t count : {std::size_t{1}, std::size_t{1000}}) {
        const std::uint16_t port = bench::closedLoopbackPort();
        auto listener = listen(port, users(count, hash));
        const double unknown = refusalMs(port, target, "nobody", "wrong pass");
        const double known = refusalMs(port, target, "user0", "wrong pass");
        const std::string users = std::to_string(count) + (count == 1 ? " user" : " users");
        std::printf("%-52s %10.1f\n", ("refusal, unknown name, median ms (" + users + ")").c_str(), unknown);
        std::printf("%-52s %10.1f\n",
                    ("refusal, known name, wrong password, median ms (" + users + ")").c_str(), known);
        std::printf("%-52s %10.0f\n", ("sessions/s with auth (" + users + ")").c_str(),
                    sessionsPerSecond(port, target, count));
        listener->stopListen();
    }
    targets.stop();
    return 0;
}
