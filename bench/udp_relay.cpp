// UDP through a SOCKS5 UDP association, or straight to the target for the baseline:
//
//   udp_relay --socks PORT [--round-trips N] [--seconds S] [--window W]   measure through 127.0.0.1:PORT
//   udp_relay --direct [...]                                              measure without a proxy
//   udp_relay --serve PORT                                                host the engine with UDP on
//
// Measures against an echo server of its own on 127.0.0.1: the round trip of 64-byte datagrams one at a
// time (p50 and p99, microseconds), then datagrams per second with W in flight (a lost one is replaced
// after a short wait, as UDP allows loss). Prints "key value" lines.

#include "bench/Net.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Sends numbered datagrams to an echo thread in this same process and times their return, either
// directly or through a SOCKS5 association. A Path holds the difference between the two: the
// destination and the bytes put in front of the payload, which are none for the direct case.
// measure() can therefore treat both alike. The proxy has to run on this host, because the echo
// listens on loopback. With --serve the program measures nothing and hosts a listener until a
// signal ends it.
constexpr std::size_t kPayload = 64;

struct Options {
    int socksPort = 0; // 0: direct
    int servePort = 0;
    int roundTrips = 20000;
    double seconds = 3;
    int window = 32;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(bench::kLoopback);
    address.sin_port = htons(port);
    return address;
}

// Binds to port 0, so the kernel picks a free port, and getsockname reads back which one it was. A
// failure ends the program, so callers need not check the descriptor.
int udpSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("udp socket");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The target: answers every datagram to its sender until the process ends.
std::uint16_t startEcho() {
    std::uint16_t port = 0;
    // The socket is bound before the thread starts. Datagrams sent before its first recvfrom wait
    // in the socket's buffer and are not refused.
    const int fd = udpSocket(port);
    std::thread([fd] {
        // Larger than the biggest possible UDP payload, so no datagram is cut short.
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // An empty datagram (n of 0) is answered too. Errors are skipped and the loop goes on.
            if (n >= 0)
                ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), length);
        }
    }).detach();
    return port;
}

// Where datagrams go and how they are wrapped: straight to the echo, or to the relay with the header.
struct Path {
    int fd = -1;
    // A SOCKS5 association ends when its TCP connection closes, so this stays open until the
    // program exits.
    int control = -1; // the association's TCP connection
    sockaddr_in to{};
    // Put in front of the payload on sending and skipped on receiving. Empty when there is no
    // proxy.
    std::vector<std::uint8_t> header;
};

Path directPath(std::uint16_t echoPort) {
    Path path;
    std::uint16_t ignored = 0;
    path.fd = udpSocket(ignored);
    path.to = loopback(echoPort);
    return path;
}

Path socksPath(std::uint16_t proxyPort, std::uint16_t echoPort) {
    Path path;
    std::uint16_t localPort = 0;
    path.fd = udpSocket(localPort);
    path.control = bench::connectTcp(bench::kLoopback, proxyPort, 5000);
    // Two messages sent in one go, without waiting for the answer to the first: the greeting (5,
    // 1, 0) offers no authentication, and the rest asks for a UDP association. The last two bytes
    // announce the local UDP port in network order: 50000 is 0xC350, so 195 and 80.
    const std::uint8_t request[] = {5,
                                    1,
                                    0,
                                    5,
                                    3,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<std::uint8_t>(localPort >> 8),
                                    static_cast<std::uint8_t>(localPort & 0xFF)};
    // Holds both answers back to back: 2 bytes for the chosen method and 10 for the reply. Hence
    // reply[1] is the method, reply[3] the result code and reply[5] the address type, which has to
    // be 1 (IPv4) for the fixed length of 12 to hold.
    std::array<std::uint8_t, 12> reply{};
    if (path.control < 0 || !bench::sendAll(path.control, request, sizeof request) ||
        !bench::recvAll(path.control, reply.data(), reply.size()) || reply[1] != 0 || reply[3] != 0 ||
        reply[5] != 1) {
        std::fprintf(stderr, "UDP ASSOCIATE refused by port %u\n", proxyPort);
        std::exit(1);
    }
    path.to.sin_family = AF_INET;
    // The address and port arrive in network order, which is also how sockaddr_in stores them, so
    // they are copied without conversion.
    std::memcpy(&path.to.sin_addr, &reply[6], 4);
    std::memcpy(&path.to.sin_port, &reply[10], 2);
    // Some relays answer 0.0.0.0: the proxy's own address then.
    if (path.to.sin_addr.s_addr == 0)
        path.to.sin_addr.s_addr = htonl(bench::kLoopback);
    path.header = {0,
                   0,
                   0,
                   1,
                   127,
                   0,
                   0,
                   1,
                   static_cast<std::uint8_t>(echoPort >> 8),
                   static_cast<std::uint8_t>(echoPort & 0xFF)};
    return path;
}

// Sends the header, the sequence number and zeros up to kPayload: 64 bytes directly, 10 + 64 = 74
// through a proxy. The 32 spare bytes in the array are the upper limit for the header. The number
// stays in host byte order, since the same process reads it back. The result of sendto is ignored;
// a failed send shows up as a lost datagram.
void send(const Path& path, std::uint32_t sequence) {
    std::array<std::uint8_t, 32 + kPayload> datagram{};
    std::copy(path.header.begin(), path.header.end(), datagram.begin());
    std::memcpy(datagram.data() + path.header.size(), &sequence, sizeof sequence);
    ::sendto(path.fd, datagram.data(), path.header.size() + kPayload, 0,
             reinterpret_cast<const sockaddr*>(&path.to), sizeof path.to);
}

// The sequence number of the next datagram back, or -1 when none came within `timeoutMs`.
long long receive(const Path& path, int timeoutMs) {
    pollfd wait{path.fd, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) <= 0)
        return -1;
    std::array<std::uint8_t, 2048> buffer{};
    const ssize_t n = ::recv(path.fd, buffer.data(), buffer.size(), 0);
    // Expects the relay to put a header of the same length in front of its answers as was sent,
    // which holds for IPv4 addresses. Anything too short to carry a sequence number counts as
    // nothing received.
    if (n < static_cast<ssize_t>(path.header.size() + sizeof(std::uint32_t)))
        return -1;
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, buffer.data() + path.header.size(), sizeof sequence);
    // Widened to long long, so that even the largest 32-bit number cannot be mistaken for -1.
    return sequence;
}

void measure(const Path& path, const Options& options) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(options.roundTrips));
    int lost = 0;
    // The first 200 rounds warm up the path and leave no sample, but a datagram lost among them
    // still counts in rtt_lost.
    for (int i = 0; i < options.roundTrips + 200; ++i) {
        const auto start = Clock::now();
        send(path, static_cast<std::uint32_t>(i));
        long long got = -1;
        // A late answer to an earlier round carries a smaller number and is thrown away; otherwise
        // it would be timed as this round's answer. The 200 ms wait starts anew after such a
        // datagram.
        while ((got = receive(path, 200)) >= 0 && got != i) {
        }
        if (got != i) {
            ++lost;
            continue;
        }
        if (i >= 200) // warm-up
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Picks a sample by rank, rounding down: with 20000 samples, at(0.99) takes index 19799 of the
    // sorted list (0.99 x 19999 = 19799.01). It relies on the sort above and gives 0 when nothing
    // came back.
    const auto at = [&](double q) {
        return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(q * (samples.size() - 1))];
    };
    std::printf("rtt50_us %.1f\nrtt99_us %.1f\nrtt_lost %d\n", at(0.5), at(0.99), lost);

    std::uint32_t sequence = 1u << 24;
    int inFlight = 0;
    long long received = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(options.seconds);
    while (Clock::now() < end) {
        // Tops the window up, so that after one answer one new datagram goes out.
        while (inFlight < options.window) {
            send(path, sequence++);
            ++inFlight;
        }
        if (receive(path, 50) >= 0) {
            ++received;
            --inFlight;
        } else {
            // A lost datagram keeps its place in the window until 50 ms pass without an answer.
            // Then the whole window is written off and filled again.
            inFlight = 0; // lost ones are given up and replaced
        }
    }
    // Measured and not taken from the options, because the last receive can run past the end by up
    // to 50 ms.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("dgrams_per_s %.0f\n", static_cast<double>(received) / elapsed);
}

int serve(int port) {
    auto listener = TSocks5::Create(std::make_shared<Engine>());
    listener->setPort(static_cast<std::uint16_t>(port));
    auto policy = std::make_shared<PortPolicy>();
    // Set before resume(), so that the policy is in place when the first client connects.
    policy->udpAssociate = true;
    listener->setPolicy(std::move(policy));
    listener->resume();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    listener->stopListen();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool direct = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by moving i on. A missing or non-numeric value gives 0, so
        // --socks without a port is caught by the check after the loop.
        const auto value = [&] { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
        if (arg == "--socks")
            options.socksPort = static_cast<int>(value());
        else if (arg == "--direct")
            direct = true;
        else if (arg == "--serve")
            options.servePort = static_cast<int>(value());
        else if (arg == "--round-trips")
            options.roundTrips = static_cast<int>(value());
        else if (arg == "--seconds")
            options.seconds = value();
        else if (arg == "--window")
            options.window = static_cast<int>(value());
        else {
            std::fprintf(stderr, "usage: udp_relay --socks PORT | --direct | --serve PORT [--round-trips N] "
                                 "[--seconds S] [--window W]\n");
            return 2;
        }
    }
    // Takes precedence over --socks and --direct, and no echo is started in this mode.
    if (options.servePort != 0)
        return serve(options.servePort);
    if (!direct && options.socksPort == 0) {
        std::fprintf(stderr, "udp_relay: --socks PORT or --direct\n");
        return 2;
    }
    // The echo has to exist first, since its port goes into the destination or the header of the
    // path.
    const std::uint16_t echoPort = startEcho();
    const Path path =
        direct ? directPath(echoPort) : socksPath(static_cast<std::uint16_t>(options.socksPort), echoPort);
    measure(path, options);
    return 0;
}
