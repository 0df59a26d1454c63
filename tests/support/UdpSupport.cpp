/*
 * Gives tests a UDP socket with bounded receives, and an echo server that runs one on a thread of
 * its own. That thread does the receiving and answering, while seen() copies its record under the
 * mutex that guards it.
 */
#include "UdpSupport.h"

#include <poll.h>
#include <sys/socket.h>

namespace loopback {

UdpSocket::UdpSocket(std::uint32_t hostOrderAddress)
    : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
    // Port 0 lets the system choose, so the number is read back from the bound socket.
    socket_.bind(platform::makeIPv4Address(hostOrderAddress, 0));
    if (const auto local = socket_.localAddress())
        port_ = ntohs(local->sin_port);
}

bool UdpSocket::sendTo(const Bytes& data, std::uint16_t port, std::uint32_t hostOrderAddress) {
    const sockaddr_in to = platform::makeIPv4Address(hostOrderAddress, port);
    return ::sendto(socket_.fd(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(data.size());
}

std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds patience) {
    if (platform::pollOne(socket_.fd(), POLLIN, static_cast<int>(patience.count())) <= 0)
        return std::nullopt;
    Datagram datagram;
    // This is more than the 65507 bytes a UDP datagram over IPv4 can carry, so nothing is cut off.
    datagram.data.resize(65536);
    socklen_t length = sizeof datagram.from;
    const ssize_t received = ::recvfrom(socket_.fd(), datagram.data.data(), datagram.data.size(), 0,
                                        reinterpret_cast<sockaddr*>(&datagram.from), &length);
    // An empty datagram, where received is 0, is returned like the others and not taken for a
    // failure.
    if (received < 0)
        return std::nullopt;
    datagram.data.resize(static_cast<std::size_t>(received));
    return datagram;
}

UdpEchoServer::UdpEchoServer() {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            // The short wait brings the loop back to stop_ about every 20 ms when nothing arrives,
            // so the destructor's join ends soon.
            auto datagram = socket_.receive(std::chrono::milliseconds(20));
            if (!datagram)
                continue;
            // Kept before it is answered, so a client that has its answer finds it here.
            {
                const std::lock_guard lock(mutex_);
                seen_.push_back(*datagram);
            }
            ::sendto(socket_.fd(), datagram->data.data(), datagram->data.size(), 0,
                     reinterpret_cast<const sockaddr*>(&datagram->from), sizeof datagram->from);
        }
    });
}

UdpEchoServer::~UdpEchoServer() {
    stop_.store(true);
    thread_.join();
}

std::vector<Datagram> UdpEchoServer::seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
}

} // namespace loopback
