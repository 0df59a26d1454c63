/*
 * Turns a listen address given as text into an endpoint and serves one rendered text over HTTP
 * from a single thread. start() binds the socket before it makes the thread, so run() begins with
 * a socket that listens. run() accepts a client and answer() reads its request head and sends one
 * response before the next accept. The render function is called on the server's thread, so
 * whatever it reads must allow that.
 */
#include "core/MetricsServer.h"

#include "core/MetricsText.h"
#include "core/StoredPort.h"
#include "engine/EventLog.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// A scraper's request is a few hundred bytes; one that is longer or slower than this is no scraper's.
constexpr std::size_t kLongestRequest = 8192;
constexpr std::chrono::seconds kRequestDeadline{5};

std::string response(const std::string& status, const std::string& contentType, const std::string& body,
                     bool withBody) {
    // The length is that of the body even when the body is left out: a HEAD answer carries the
    // headers a GET would get.
    std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (withBody)
        text += body;
    return text;
}

bool sendText(platform::Socket& socket, const std::string& text) {
    return socket.sendAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace

std::optional<platform::Endpoint> parseMetricsAddress(std::string_view text, std::string& error) {
    std::string_view host = "127.0.0.1";
    std::string_view portText = text;
    // The last colon splits the text. "9180" has none and keeps the default host; "[::1]:9180"
    // gives "[::1]", which loses its brackets, and "9180". A bare "::1" splits into ":" and "1",
    // and the colon left in the host shows that the brackets are missing.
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
        error = "\"" + std::string(text) + "\" is neither PORT nor ADDRESS:PORT with a numeric address";
        return std::nullopt;
    }
    return platform::Endpoint(*address, *port);
}

std::unique_ptr<MetricsServer> MetricsServer::start(const platform::Endpoint& address, Render render,
                                                    std::string& error, std::shared_ptr<EventSink> events) {
    platform::Socket listening = platform::Socket::createTcp(address.family());
    const bool listens = listening.valid() && listening.setReuseAddress() &&
                         (!address.isIPv6() || listening.setIPv6Only(true)) && listening.bind(address) &&
                         listening.listen(16);
    // Read back from the socket, since after binding port 0 only the system knows the number.
    const auto bound = listens ? listening.localEndpoint() : std::nullopt;
    if (!bound) {
        error = "The metrics cannot listen on " + address.text() + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(listening), *bound, std::move(render), std::move(events)));
    // The thread uses the object through a plain pointer; this holds because the destructor joins
    // the thread before the members go.
    server->thread_ = std::thread([raw = server.get()] { raw->run(); });
    return server;
}

MetricsServer::MetricsServer(platform::Socket listening, platform::Endpoint address, Render render,
                             std::shared_ptr<EventSink> events)
    : listening_(std::move(listening)), address_(address), render_(std::move(render)), events_(std::move(events)) {
}

MetricsServer::~MetricsServer() {
    // Shutting the socket down wakes the accept; it closes after the thread ended, so no number is reused
    // under it.
    listening_.shutdown(SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
}

void MetricsServer::run() {
    for (;;) {
        platform::Socket client = listening_.accept();
        if (client.valid()) {
            try {
                // An exception that left the thread's function would end the program; caught here,
                // it costs one request.
                answer(client);
            } catch (const std::exception& e) {
                reportEvent(events_.get(), EventSink::Level::Warning,
                            std::string("A metrics request failed: ") + e.what());
            }
            continue;
        }
        // These failures pass. An interrupted call or a connection its client dropped is tried
        // again at once, but a lack of descriptors or memory gets a pause, as the connection still
        // waiting would make accept fail again immediately.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM) {
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        return; // shut down, or a listening socket that no longer accepts
    }
}

void MetricsServer::answer(platform::Socket& client) {
    // One deadline covers the whole request head: each receive gets only the time left, so a
    // client that sends a byte every second is dropped after five seconds instead of renewing its
    // wait.
    const auto endsAt = std::chrono::steady_clock::now() + kRequestDeadline;
    std::string request;
    std::array<std::uint8_t, 1024> buffer{};
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::ceil<std::chrono::microseconds>(endsAt - std::chrono::steady_clock::now());
        // Checked before each receive of up to 1024 bytes: 8192 bytes held still allow one more,
        // while 9216 without the blank line end the request unanswered.
        if (request.size() > kLongestRequest || left.count() <= 0 || !client.setReceiveTimeout(left))
            return;
        const std::ptrdiff_t received = client.receive(buffer);
        if (received <= 0)
            return;
        request.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(received));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t methodEnd = line.find(' ');
    const std::string method = line.substr(0, methodEnd);
    // "GET /metrics HTTP/1.1" gives the path between the two spaces. Without a second space the
    // count becomes huge and substr stops at the end of the line, so "GET /metrics" works too.
    const std::size_t pathEnd = line.find(' ', methodEnd + 1);
    const std::string path =
        methodEnd == std::string::npos ? "" : line.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    const bool withBody = method != "HEAD";
    if (method != "GET" && method != "HEAD") {
        sendText(client, response("405 Method Not Allowed", "text/plain", "Only GET is served.\n", true));
        return;
    }
    // A query string (as some scrapers add) does not change what is served.
    if (path.substr(0, path.find('?')) != "/metrics") {
        sendText(client, response("404 Not Found", "text/plain", "The metrics are at /metrics.\n", withBody));
        return;
    }
    // A HEAD request renders as well, because its Content-Length needs the finished text.
    sendText(client, response("200 OK", kMetricsContentType, render_(), withBody));
}
