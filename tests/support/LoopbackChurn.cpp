// Opens and closes loopback connections as fast as it can for a while, cycling through the ephemeral ports
// the way busy programs beside a test run do: half the clients bind a source port first (as bind(0) picks
// it), half let connect() pick one. Each client ends with a reset, so no port waits in TIME_WAIT and the
// whole range keeps turning over without running out.
//
// usage: loopback_churn [seconds] [client threads]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

void acceptAndClose(int listening, const std::atomic<bool>& stop) {
    pollfd ready{listening, POLLIN, 0};
    while (!stop) {
        if (::poll(&ready, 1, 100) != 1)
            continue;
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
}

// One connection; true when it was established.
bool openAndReset(std::uint16_t port, bool bindFirst) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in source = loopback(0);
    const sockaddr_in destination = loopback(port);
    const bool bound =
        !bindFirst || ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
    const bool connected =
        bound && ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return connected;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds <= 0 || clients <= 0) {
        std::fprintf(stderr, "usage: loopback_churn [seconds] [client threads]\n");
        return 2;
    }
    std::uint16_t port = 0;
    const int listening = listenOnLoopback(port);
    if (listening < 0) {
        std::perror("listen");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0}, failed{0};
    std::thread acceptor(acceptAndClose, listening, std::cref(stop));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, bindFirst = i % 2 == 1] {
            while (!stop)
                (openAndReset(port, bindFirst) ? opened : failed)++;
        });
    for (int second = 1; second <= seconds; ++second) {
        const long before = opened;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (second % 10 == 0)
            std::printf("%d s: %ld connections/s, %ld failed so far\n", second, opened - before,
                        failed.load());
        std::fflush(stdout);
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    acceptor.join();
    ::close(listening);
    std::printf("%ld connections in %d s, %ld failed\n", opened.load(), seconds, failed.load());
    return 0;
}
