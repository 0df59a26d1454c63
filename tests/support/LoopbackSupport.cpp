/*
 * Gives tests loopback sockets, reads with a time limit, small servers and ready-made SOCKS5
 * messages. The readers poll against one deadline and return what arrived, so a caller sees a
 * timeout or an early close as a short result. TcpServer accepts on one thread and runs each
 * session on another; a mutex guards the peers and sessions it records, and its destructor waits
 * for them all. An environment registered before main ends the parked threads after the last test.
 */
#include "LoopbackSupport.h"

#include "platform/ParkedThreads.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll() takes a negative timeout as endless. A deadline that has passed
// gives 0, which still picks up data already there.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

// Keeps the low 8 bits of each value, so 0x1234 becomes 0x34.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (const int value : values)
        out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

platform::Socket listenOnLoopback(std::uint16_t& port) {
    platform::Socket listening = platform::Socket::createTcp();
    if (!listening.bind(platform::makeIPv4Address(INADDR_LOOPBACK, 0)) || !listening.listen(64))
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(listening.localAddress()->sin_port);
    return listening;
}

platform::Socket connectTo(std::uint16_t port) {
    platform::Socket socket = platform::Socket::createTcp();
    socket.setNoDelay();
    if (!socket.connect(platform::makeIPv4Address(INADDR_LOOPBACK, port)))
        return {};
    return socket;
}

platform::Socket connectFrom(std::uint32_t hostOrderSource, std::uint16_t port) {
    platform::Socket socket = platform::Socket::createTcp();
    socket.setNoDelay();
    // Port 0 fixes only the source address and leaves the source port to the system.
    if (!socket.bind(platform::makeIPv4Address(hostOrderSource, 0)) ||
        !socket.connect(platform::makeIPv4Address(INADDR_LOOPBACK, port)))
        return {};
    return socket;
}

bool hasIPv6Loopback() {
    platform::Socket probe = platform::Socket::createTcp(AF_INET6);
    // Creating the socket can succeed where ::1 is not configured; binding to it is the real test.
    return probe.valid() && probe.bind(ipv6LoopbackEndpoint(0));
}

platform::Endpoint loopbackEndpoint(std::uint32_t hostOrderAddress, std::uint16_t port) {
    return platform::Endpoint(platform::IpAddress::ipv4(hostOrderAddress), port);
}

platform::Endpoint ipv6LoopbackEndpoint(std::uint16_t port) {
    return platform::Endpoint(platform::IpAddress::ipv6(in6addr_loopback), port);
}

platform::Socket connectToEndpoint(const platform::Endpoint& to, const platform::Endpoint* from) {
    platform::Socket socket = platform::Socket::createTcp(to.family());
    socket.setNoDelay();
    // The socket has the family of `to`, so `from` must be of the same one.
    if ((from && !socket.bind(*from)) || !socket.connect(to))
        return {};
    return socket;
}

Connection connectedPair() {
    std::uint16_t port = 0;
    platform::Socket listening = listenOnLoopback(port);
    Connection pair;
    // The kernel completes the connection into the listener's queue, so one thread can connect
    // first and accept afterwards.
    pair.client = connectTo(port);
    pair.accepted = listening.accept();
    return pair;
}

Bytes receiveUpTo(platform::Socket& socket, std::size_t count, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    Bytes out(count);
    std::size_t filled = 0;
    while (filled < count) {
        if (platform::pollOne(socket.fd(), POLLIN, remainingMs(deadline)) <= 0)
            break;
        // Does not block even if the readiness was false, so the deadline holds. When 12 bytes are
        // wanted and the peer closes after 7, the caller gets those 7.
        const auto received = socket.receive(std::span(out).subspan(filled), MSG_DONTWAIT);
        if (received <= 0)
            break;
        filled += static_cast<std::size_t>(received);
    }
    out.resize(filled);
    return out;
}

Bytes receiveAll(platform::Socket& socket, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    Bytes out;
    std::array<std::uint8_t, 65536> chunk;
    // The deadline covers the whole read: a peer that keeps sending cannot extend it.
    while (platform::pollOne(socket.fd(), POLLIN, remainingMs(deadline)) > 0) {
        const auto received = socket.receive(chunk, MSG_DONTWAIT);
        if (received <= 0)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + received);
    }
    return out;
}

bool closesWithoutData(platform::Socket& socket, std::chrono::milliseconds patience) {
    if (platform::pollOne(socket.fd(), POLLIN, static_cast<int>(patience.count())) <= 0)
        return false;
    std::uint8_t byte = 0;
    // An orderly close gives 0 and a reset a negative result; both pass, while a single byte of
    // data fails.
    return socket.receive(std::span(&byte, 1), MSG_DONTWAIT) <= 0;
}

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char chunk[65536];
    for (std::size_t read = 0; (read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.output.append(chunk, read);
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    // Checked before the time, so a condition that already holds passes even with no patience.
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 5);
    }
    return true;
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    // Reading the folder takes a descriptor that is listed too: with 10 open the result is 11.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

namespace {

// Parked threads would otherwise outlive the tests and meet the libraries' clean-up at exit (OpenSSL frees
// state a worker once used); ending them first gives the process the orderly end of a program whose
// threads have all finished.
class EndParkedThreads : public testing::Environment {
public:
    void TearDown() override {
        platform::ParkedThreads::instance().closeForExit();
        // Only the main thread should be left. The result is ignored, so a thread that stays costs
        // two seconds and fails no test.
        waitUntil([] { return threadCount() == 1; }, std::chrono::seconds(2));
    }
};

// Exists for its initialiser, which registers the environment before main runs; GoogleTest owns
// and deletes the object.
[[maybe_unused]] testing::Environment* const endParkedThreads =
    testing::AddGlobalTestEnvironment(new EndParkedThreads);

} // namespace

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TcpServer::TcpServer(Session session) : session_(std::move(session)), listening_(listenOnLoopback(port_)) {
    // Started in the body, when the session and the listening socket it uses are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpServer::TcpServer(Session session, const platform::Endpoint& address)
    : session_(std::move(session)), listening_(platform::Socket::createTcp(address.family())) {
    // Has to come before bind, and keeps the socket from taking IPv4 clients as well.
    if (address.isIPv6())
        listening_.setIPv6Only(true);
    if (!listening_.bind(address) || !listening_.listen(64))
        throw std::runtime_error("cannot listen on " + address.text());
    // Read back because the address may ask for port 0.
    port_ = listening_.localEndpoint()->port();
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() {
    // Set before the shutdown, so an accept loop retrying during a descriptor shortage stops too.
    stopping_ = true;
    listening_.shutdown(SHUT_RDWR);
    // The acceptor goes first: it adds to sessions_, which can be walked without the lock only
    // once it has ended. Each session must end by itself, or this waits for it.
    acceptor_.join();
    for (std::thread& session : sessions_)
        session.join();
}

std::vector<sockaddr_in> TcpServer::peers() const {
    const std::lock_guard lock(mutex_);
    std::vector<sockaddr_in> peers;
    for (const platform::Endpoint& peer : peers_)
        peers.push_back(peer.asIPv4());
    return peers;
}

std::vector<platform::Endpoint> TcpServer::peerEndpoints() const {
    const std::lock_guard lock(mutex_);
    return peers_;
}

void TcpServer::acceptLoop() {
    for (;;) {
        platform::Endpoint peer;
        platform::Socket accepted = listening_.accept(&peer);
        if (!accepted.valid()) {
            // Linux takes the new descriptor's number before it waits: a test that uses up the process's
            // descriptors fails an idle accept too, and the server must outlive the shortage.
            const bool passing =
                errno == EMFILE || errno == ENFILE || errno == EINTR || errno == ECONNABORTED;
            if (stopping_ || !passing)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Held over both steps, so a peer is on record before its session starts: a test that has
        // received an answer will find it in the list.
        const std::lock_guard lock(mutex_);
        peers_.push_back(peer);
        // The bare descriptor passes to the session's thread, whose Socket then owns it. Sessions
        // run at the same time on one shared session_, so that function must allow it.
        sessions_.emplace_back([this, fd = accepted.release()] { session_(platform::Socket(fd)); });
    }
}

void echoSession(platform::Socket socket) {
    std::array<std::uint8_t, 65536> chunk;
    // The patience starts anew with each chunk, so only a client silent for that long ends the
    // session.
    while (platform::pollOne(socket.fd(), POLLIN, static_cast<int>(kPatience.count())) > 0) {
        const auto received = socket.receive(chunk, MSG_DONTWAIT);
        if (received <= 0 || !socket.sendAll(std::span(chunk).first(static_cast<std::size_t>(received))))
            return;
    }
}

TcpServer::Session httpSession(std::string body, std::string contentType) {
    return [body, contentType](platform::Socket socket) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            // Reads byte by byte to stop right after the blank line; nothing received means the
            // client closed or stalled, and it gets no answer.
            const Bytes chunk = receiveUpTo(socket, 1);
            if (chunk.empty())
                return;
            request.push_back(static_cast<char>(chunk[0]));
        }
        const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: " + contentType +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        socket.sendAll(bytes(response));
        socket.shutdown(SHUT_WR);
        // Wait for the client's close, so the last bytes are not lost to a reset.
        receiveAll(socket);
    };
}

// A connect request without the greeting. The port goes high byte first: 1080 becomes 0x04, 0x38.
Bytes connectIPv4(std::uint16_t port, std::array<std::uint8_t, 4> address) {
    return bytes(
        {0x05, 0x01, 0x00, 0x01, address[0], address[1], address[2], address[3], port >> 8, port & 0xFF});
}

Bytes connectHost(const std::string& host, std::uint16_t port) {
    // The name's length is a single byte, so names over 255 characters cannot be expressed.
    return concat({bytes({0x05, 0x01, 0x00, 0x03, static_cast<int>(host.size())}), bytes(host),
                   bytes({port >> 8, port & 0xFF})});
}

Bytes connectIPv6(std::uint16_t port, const platform::Endpoint& address) {
    Bytes message = bytes({0x05, 0x01, 0x00, 0x04});
    const auto raw = address.address().ipv6();
    message.insert(message.end(), raw.begin(), raw.end());
    message.push_back(static_cast<std::uint8_t>(port >> 8));
    message.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return message;
}

Bytes userPass(const std::string& userName, const std::string& password) {
    // Each part is preceded by its length in one byte, which limits both to 255 bytes.
    return concat({bytes({0x01, static_cast<int>(userName.size())}), bytes(userName),
                   bytes({static_cast<int>(password.size())}), bytes(password)});
}

bool connectThrough(platform::Socket& client, std::uint16_t destinationPort, const Bytes& early) {
    // Greeting, request and early data leave in one send, without waiting for the method reply.
    // The greeting offers only "no authentication", so a port that demands credentials makes this
    // return false.
    if (!client.sendAll(concat({bytes({0x05, 0x01, 0x00}), connectIPv4(destinationPort), early})))
        return false;
    // Two bytes of method reply and ten of an IPv4 connect reply. Reading no more leaves the
    // destination's first data in the socket for the caller.
    const Bytes reply = receiveUpTo(client, 12);
    const Bytes expectedHead = bytes({0x05, 0x00, 0x05, 0x00, 0x00, 0x01});
    // Compares only the first six bytes; the other six carry the bound address and port, which
    // vary.
    return reply.size() == 12 && std::equal(expectedHead.begin(), expectedHead.end(), reply.begin());
}

} // namespace loopback
