// Honest logins while many connections guess passwords: 400 guessing connections, each from the next of
// 4,000 addresses (127.1.0.0/16), keep the slow checks busy; meanwhile a returning client (an address that
// logged in before) and new clients log in with the right password, never cached. Prints how long each
// took or how it was refused, how the guesses were answered, and the process's memory and threads.
// The listener runs in this process.
#include "bench/InProcessListener.h"
#include "bench/Net.h"
#include "bench/ProcessInfo.h"
#include "digest/CredentialHash.h"
#include "engine/policy/PortPolicy.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGuessers = 400;
constexpr int kGuessingAddresses = 4000;
constexpr int kReturningRounds = 5;
constexpr int kNewRounds = 10;
constexpr auto kWarmUp = std::chrono::seconds(5);
constexpr int kReplyTimeoutMs = 25000; // beyond the 20 s handshake deadline

// The values serve as indexes into the four-element count arrays, and main prints guesses by the
// numbers 1 to 3. Reordering them would mislabel the output.
enum class Answer { Passed, WrongPassword, ClosedUnanswered, Failed };

const char* answerText(Answer answer) {
    switch (answer) {
    case Answer::Passed:
        return "passed";
    case Answer::WrongPassword:
        return "01 FF";
    case Answer::ClosedUnanswered:
        return "closed unanswered";
    case Answer::Failed:
        break;
    }
    return "failed";
}

struct Login {
    Answer answer = Answer::Failed;
    double ms = 0;
    double methodMs = 0; // until the method was chosen: the server's accept and first read
};

// Loops because TCP may deliver a reply in pieces. `closed` becomes true when the peer ended or
// reset the connection; a receive timeout leaves it false, so the caller can tell a refusal by
// closing from silence.
bool receiveExactly(int fd, std::uint8_t* data, std::size_t size, bool& closed) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = recv(fd, data + got, size - got, 0);
        if (n <= 0) {
            closed = n == 0 || errno == ECONNRESET;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A username/password login from `source` (host order), timed from the connect to the verdict.
Login login(std::uint32_t source, std::uint16_t port, const std::string& user, const std::string& pass) {
    // Starts as Failed, so any step that breaks off below needs no assignment of its own.
    Login result;
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return result;
    // The limit applies to each recv call, not to the login as a whole.
    timeval timeout{kReplyTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The port stays 0, so the kernel picks a free one. Only the source address matters here: it
    // makes one machine look like many clients.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Greeting and credentials go out in one send, without waiting for the method choice: version
    // 5, one method (2), then version 1 and the two length-prefixed strings. "alice" with "right
    // pass" makes 21 bytes. Each length is a single byte, so neither string may exceed 255.
    std::vector<std::uint8_t> request{0x05, 0x01, 0x02, 0x01, static_cast<std::uint8_t>(user.size())};
    request.insert(request.end(), user.begin(), user.end());
    request.push_back(static_cast<std::uint8_t>(pass.size()));
    request.insert(request.end(), pass.begin(), pass.end());
    std::uint8_t reply[4]{};
    bool closed = false;
    // The first two reply bytes are the method choice. A connection closed before they arrive
    // counts as Failed, not as ClosedUnanswered, which is kept for a close between the method
    // choice and the verdict.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        receiveExactly(fd, reply, 2, closed)) {
        result.methodMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (receiveExactly(fd, reply + 2, 2, closed))
            result.answer = reply[3] == 0x00 ? Answer::Passed : Answer::WrongPassword;
        else if (closed)
            result.answer = Answer::ClosedUnanswered;
    }
    close(fd);
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return result;
}

// Picks the port itself and hands it back through `port`. The engine comes from the caller, which
// keeps its own reference to watch the queue for hash turns.
std::shared_ptr<TSocks5> listen(std::shared_ptr<Engine> engine, std::vector<PortUser> users,
                                std::uint16_t& port) {
    port = bench::closedLoopbackPort();
    auto policy = std::make_shared<PortPolicy>();
    policy->credentials = std::make_shared<const PortCredentials>("", "", std::move(users));
    return bench::listenInProcess(std::move(engine), port, std::move(policy));
}

// The guessing load: its threads share the stop flag, the address counter and the tallies, all
// atomic. end() must run before the object is destroyed, since destroying a joinable std::thread
// terminates the process.
struct Guessing {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answers[4]{};
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> threads;

    void start(std::uint16_t port) {
        for (int i = 0; i < kGuessers; ++i)
            threads.emplace_back([this, port] {
                while (!stop) {
                    const auto n = next++ % kGuessingAddresses;
                    // Example: n = 253 gives 1 * 256 + 3 + 1 = 260, which is 127.1.1.4. The last
                    // byte runs from 1 to 250, so it is never 0 or 255.
                    const std::uint32_t source =
                        0x7f010000 + static_cast<std::uint32_t>(n / 250) * 256 + n % 250 + 1;
                    answers[static_cast<int>(login(source, port, "alice", "a wrong guess").answer)]++;
                }
            });
    }
    // A thread sees the flag only between logins, so joining can take as long as the logins still
    // under way.
    void end() {
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
};

// The slowest time is taken over all logins in the list, refused and failed ones included.
void printLogins(const char* what, const std::vector<Login>& logins) {
    double worst = 0;
    int counts[4]{};
    for (const Login& one : logins) {
        worst = std::max(worst, one.ms);
        counts[static_cast<int>(one.answer)]++;
    }
    std::printf("%-44s passed %d, 01 FF %d, closed unanswered %d, failed %d; slowest %.0f ms\n", what,
                counts[0], counts[1], counts[2], counts[3], worst);
    for (const Login& one : logins)
        std::printf("    %-18s %8.0f ms (method chosen at %.0f ms)\n", answerText(one.answer), one.ms,
                    one.methodMs);
}

} // namespace

int main() {
    // Client and server ends of every connection live in this process, so 400 guessers alone can
    // need about 800 descriptors.
    bench::raiseDescriptorLimit();
    // Hashed once and shared by all users, who differ only in name.
    const std::string hash = MakeCredentialHash("right pass");
    std::vector<PortUser> users{{"alice", hash, true}};
    for (int i = 0; i < kReturningRounds; ++i)
        users.push_back({"back" + std::to_string(i), hash, true});
    for (int i = 0; i < kNewRounds; ++i)
        users.push_back({"new" + std::to_string(i), hash, true});
    std::uint16_t port = 0;
    const auto engine = std::make_shared<Engine>();
    auto listener = listen(engine, std::move(users), port);

    const std::uint32_t returning = 0x7fc80001; // 127.200.0.1
    // Done before the load starts: it makes this address a returning one, and the same user and
    // password are used again for the cached login at the end.
    const Login before = login(returning, port, "alice", "right pass");
    if (before.answer != Answer::Passed) {
        std::fprintf(stderr, "the returning client could not log in before the guessing began\n");
        return 1;
    }
    // The baseline for memory and threads, taken before the guessing threads exist.
    const bench::ProcStatus idle = bench::readStatus(getpid());

    Guessing guessing;
    guessing.start(port);
    std::this_thread::sleep_for(kWarmUp);
    std::atomic<bool> sampling{true};
    // The peaks are plain variables: only the sampler writes them, and main reads them after
    // joining it. Sampling every 100 ms can miss shorter spikes.
    std::int64_t peakRss = 0;
    std::int64_t peakThreads = 0;
    std::size_t peakWaiting = 0;
    std::thread sampler([&] {
        while (sampling) {
            const bench::ProcStatus now = bench::readStatus(getpid());
            peakRss = std::max(peakRss, now.rssKiB);
            peakThreads = std::max(peakThreads, now.threads);
            peakWaiting = std::max(peakWaiting, engine->hashTurns().waiting());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The returning client logs in as another user each time, so its pair is never cached.
    std::vector<Login> returningLogins;
    for (int i = 0; i < kReturningRounds; ++i) {
        returningLogins.push_back(login(returning, port, "back" + std::to_string(i), "right pass"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::vector<std::thread> newClients;
    // Sized before any thread starts, so each one writes its own element and the storage never
    // moves.
    std::vector<Login> newLogins(kNewRounds);
    for (int i = 0; i < kNewRounds; ++i) {
        newClients.emplace_back([&, i] {
            newLogins[static_cast<std::size_t>(i)] = login(0x7fc90001 + static_cast<std::uint32_t>(i), port,
                                                           "new" + std::to_string(i), "right pass");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (std::thread& client : newClients)
        client.join();
    // Still under load, so it compares directly with the uncached logins of the same address.
    const Login cachedReturn = login(returning, port, "alice", "right pass");
    // The sampler stops before the guessing does, which keeps the peaks to the loaded period.
    sampling = false;
    sampler.join();
    guessing.end();
    std::this_thread::sleep_for(std::chrono::seconds(6)); // parked threads linger 5 s
    const bench::ProcStatus after = bench::readStatus(getpid());

    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    std::printf("%d guessing connections from %d addresses (127.1.0.0/16), %u hash turns\n", kGuessers,
                kGuessingAddresses, std::max(1u, std::thread::hardware_concurrency()));
    printLogins("returning address, uncached pair:", returningLogins);
    std::printf("%-44s %s in %.0f ms\n", "returning address, cached pair:", answerText(cachedReturn.answer),
                cachedReturn.ms);
    printLogins("new addresses, right password:", newLogins);
    std::printf("guesses answered: 01 FF %llu, closed unanswered %llu, failed %llu\n",
                static_cast<unsigned long long>(guessing.answers[1].load()),
                static_cast<unsigned long long>(guessing.answers[2].load()),
                static_cast<unsigned long long>(guessing.answers[3].load()));
    std::printf("most clients waiting for a turn: %zu\n", peakWaiting);
    std::printf("RSS KiB: idle %lld, peak under guessing %lld, after %lld\n",
                static_cast<long long>(idle.rssKiB), static_cast<long long>(peakRss),
                static_cast<long long>(after.rssKiB));
    // The peak includes this program's own client and sampler threads, not just the listener's.
    std::printf("process threads (with the %d guessing ones while they run): idle", kGuessers);
    std::printf(" %lld, peak under guessing %lld, after %lld\n", static_cast<long long>(idle.threads),
                static_cast<long long>(peakThreads), static_cast<long long>(after.threads));
    listener->stopListen();
    return 0;
}
