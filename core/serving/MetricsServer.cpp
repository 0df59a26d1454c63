/*
 * Serves the metrics over HTTP from one thread that multiplexes its listener, its clients and a
 * wake descriptor with poll(). start() sets up the sockets and launches run(), which drops expired
 * clients, polls, serves those that are ready and then takes newcomers. Each client first gathers
 * a request, then sends its answer, with a fresh deadline for the second phase. The client list is
 * local to run(), so it needs no lock; the destructor signals the wake descriptor and joins the
 * thread before the members go.
 */
#include "core/serving/MetricsServer.h"

#include "core/list/StoredPort.h"
#include "core/serving/MetricsText.h"
#include "engine/activity/EventLog.h"
#include "platform/JoinedText.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// A scraper's request is a few hundred bytes; one that is longer than this is no scraper's.
constexpr std::size_t kLongestRequest = 8192;

std::string response(const std::string& status, const std::string& contentType, const std::string& body,
                     bool withBody) {
    // The length is that of the body even when the body is left out, as HEAD calls for the headers
    // GET would give.
    std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (withBody)
        text += body;
    return text;
}

} // namespace

std::optional<platform::Endpoint> parseMetricsAddress(std::string_view text, std::string& error) {
    std::string_view host = "127.0.0.1";
    std::string_view portText = text;
    // Splits at the last colon: "[::1]:9180" gives the host "[::1]" and the port 9180, while
    // "9180" alone keeps 127.0.0.1. A bare "::1" splits into ":" and "1", and the colon left in
    // the host brings the error about brackets.
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string_view::npos) {
            error = "an IPv6 address goes in brackets: [::1]:9180";
            return std::nullopt;
        }
    }
    // Port 0 lets the system pick one, which `serve` then prints.
    const auto port = parsePortNumber(portText);
    const auto address = platform::IpAddress::parse(host);
    if (!address || !port) {
        error =
            platform::joinedText({"\"", text, "\" is neither PORT nor ADDRESS:PORT with a numeric address"});
        return std::nullopt;
    }
    return platform::Endpoint(*address, *port);
}

// One connection: what it sent so far, then what is left of its answer.
struct MetricsServer::Client {
    platform::Socket socket;
    std::string request;
    std::string answer;
    // Bytes of `answer` already handed to the kernel; the next send goes on from here.
    std::size_t sent = 0;
    // Decides whether the client is polled for reading or writing, and whether it can be put out
    // for a newcomer.
    bool answering = false;
    // First the end of the time to ask, then, once the answer is ready, the end of the time to
    // take it.
    std::chrono::steady_clock::time_point deadline;
};

std::unique_ptr<MetricsServer> MetricsServer::start(const platform::Endpoint& address, Render render,
                                                    std::string& error, const MetricsLimits& limits,
                                                    std::shared_ptr<EventSink> events) {
    platform::Socket listening = platform::Socket::createTcp(address.family());
    // The chain stops at the first step that fails, so that later steps do not overwrite the errno
    // reported below. IPv6-only keeps an IPv6 listener off IPv4. Non-blocking matters because a
    // connection can vanish between poll() and accept(), which would then hold up the whole
    // thread.
    const bool listens = listening.valid() && listening.setReuseAddress() &&
                         (!address.isIPv6() || listening.setIPv6Only(true)) && listening.bind(address) &&
                         listening.listen(16) && listening.setNonBlocking(true);
    const auto bound = listens ? listening.localEndpoint() : std::nullopt;
    if (!bound) {
        error = "The metrics cannot listen on " + address.text() + ": " + std::strerror(errno);
        return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = std::string("The metrics cannot start: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<MetricsServer> server(
        new MetricsServer(std::move(listening), *bound, std::move(render), limits, std::move(events), wake));
    // Started once the object is fully built. The raw pointer stays good because the object is on
    // the heap and its destructor joins the thread.
    server->thread_ = std::thread([raw = server.get()] { raw->run(); });
    return server;
}

MetricsServer::MetricsServer(platform::Socket listening, platform::Endpoint address, Render render,
                             const MetricsLimits& limits, std::shared_ptr<EventSink> events, int wake)
    : listening_(std::move(listening)), address_(address), render_(std::move(render)), limits_(limits),
      events_(std::move(events)), wake_(wake) {
}

MetricsServer::~MetricsServer() {
    // The thread never blocks but in poll(), which this ends; the clients' sockets close with it, whatever
    // they still had to send or read.
    const std::uint64_t one = 1;
    // run() returns on this without reading the counter, so the descriptor stays readable and a
    // wake sent before the thread reaches poll() is not lost.
    [[maybe_unused]] const ssize_t written = ::write(wake_.fd(), &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
}

void MetricsServer::run() {
    std::vector<Client> clients;
    std::vector<pollfd> waits;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(clients, [&](Client& client) { return now >= client.deadline; });
        waits.clear();
        waits.push_back({wake_.fd(), POLLIN, 0});
        // Without room the listener is left out; a connection waiting in its queue would otherwise
        // make every poll() return at once.
        if (roomFor(clients))
            waits.push_back({listening_.fd(), POLLIN, 0});
        auto earliest = std::chrono::steady_clock::time_point::max();
        for (const Client& client : clients) {
            waits.push_back({client.socket.fd(), static_cast<short>(client.answering ? POLLOUT : POLLIN), 0});
            earliest = std::min(earliest, client.deadline);
        }
        int timeout = -1;
        if (!clients.empty())
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count());
        const int ready = ::poll(waits.data(), waits.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            reportEvent(events_.get(), EventSink::Level::Warning,
                        std::string("The metrics stopped answering: ") + std::strerror(errno));
            return;
        }
        // A timeout or a signal: the next turn removes whoever has expired.
        if (ready <= 0)
            continue;
        if (waits.front().revents != 0)
            return;
        // The clients' waits follow the wake and, when it was asked, the listener's.
        const std::size_t first = waits.size() - clients.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // Any event leads to serve(), a hang-up or error included, where the receive or send
            // shows what happened. Clients that go on are moved down over those that are done,
            // keeping their order.
            const bool goesOn = waits[first + i].revents == 0 || serve(clients[i]);
            if (goesOn) {
                if (kept != i)
                    clients[kept] = std::move(clients[i]);
                ++kept;
            }
        }
        clients.resize(kept);
        // Newcomers come last: taking one may add or erase a client, which would break the match
        // between `clients` and `waits` used above.
        if (first == 2 && waits[1].revents != 0)
            acceptClients(clients);
    }
}

bool MetricsServer::roomFor(const std::vector<Client>& clients) const {
    const auto asking = [](const Client& client) { return !client.answering; };
    return clients.size() < limits_.mostClients || std::any_of(clients.begin(), clients.end(), asking);
}

void MetricsServer::acceptClients(std::vector<Client>& clients) {
    // Into a full house one newcomer a turn, so the one before has its turn to ask before it may be put out.
    for (bool first = true; roomFor(clients) && (first || clients.size() < limits_.mostClients);
         first = false) {
        platform::Socket socket = listening_.accept();
        if (!socket.valid()) {
            // EAGAIN: no one else waits. Out of descriptors or memory: the next turn tries again after a
            // pause, while the clients already taken are served.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        if (!socket.setNonBlocking(true))
            continue;
        if (clients.size() >= limits_.mostClients) {
            // The client that has been asking longest gives way: clients that are slow to ask cannot keep
            // a scrape out. Those being answered keep their place until their deadline.
            auto oldest = clients.end();
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                // Every asking client got the same allowance when accepted, so the earliest
                // deadline marks the longest wait. One is sure to be found: in a full house
                // roomFor() is true only if a client is still asking.
                if (!it->answering && (oldest == clients.end() || it->deadline < oldest->deadline))
                    oldest = it;
            }
            clients.erase(oldest);
        }
        Client& client = clients.emplace_back();
        client.socket = std::move(socket);
        client.deadline = std::chrono::steady_clock::now() + limits_.receiveDeadline;
    }
}

bool MetricsServer::serve(Client& client) {
    if (!client.answering) {
        std::array<std::uint8_t, 1024> buffer{};
        const std::ptrdiff_t received = client.socket.receive(buffer, MSG_DONTWAIT);
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // The peer closed its side before the request was complete, so there is nothing to answer.
        if (received == 0)
            return false;
        client.request.append(reinterpret_cast<const char*>(buffer.data()),
                              static_cast<std::size_t>(received));
        // The request may come in pieces, so the whole text is searched each time. The limit
        // applies while the blank line is missing: 8000 bytes followed by 1024 more without it
        // make 9024, and the client is dropped unanswered.
        if (client.request.find("\r\n\r\n") == std::string::npos)
            return client.request.size() <= kLongestRequest;
        // The render callback may throw, and an exception that left the thread would end the
        // program. Here it costs just this client its answer.
        try {
            client.answer = answer(client.request);
        } catch (const std::exception& e) {
            reportEvent(events_.get(), EventSink::Level::Warning,
                        std::string("A metrics request failed: ") + e.what());
            return false;
        }
        client.answering = true;
        client.deadline = std::chrono::steady_clock::now() + limits_.sendDeadline;
    }
    // Runs straight on from the request, without another poll(), and sends until the socket takes
    // no more. If 60000 of 100000 bytes have gone, the next turn resumes at offset 60000.
    while (client.sent < client.answer.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(client.socket.fd(), client.answer.data() + client.sent,
                                    client.answer.size() - client.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.sent += static_cast<std::size_t>(sent);
    }
    // The whole answer is handed over; false makes run() drop the client, which closes the
    // connection as the header announced.
    return false;
}

std::string MetricsServer::answer(const std::string& request) {
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t methodEnd = line.find(' ');
    const std::string method = line.substr(0, methodEnd);
    // In "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the path is the 12 characters
    // between them. Without a second space the path runs to the line's end, as substr() cuts an
    // overlong count.
    const std::size_t pathEnd = line.find(' ', methodEnd + 1);
    const std::string path =
        methodEnd == std::string::npos ? "" : line.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    const bool withBody = method != "HEAD";
    if (method != "GET" && method != "HEAD")
        return response("405 Method Not Allowed", "text/plain", "Only GET is served.\n", true);
    // A query string (as some scrapers add) does not change what is served.
    if (path.substr(0, path.find('?')) != "/metrics")
        return response("404 Not Found", "text/plain", "The metrics are at /metrics.\n", withBody);
    // render_ runs on the server's thread, once for each such request, HEAD included, and other
    // clients wait while it does.
    return response("200 OK", kMetricsContentType, render_(), withBody);
}
