#pragma once

#include "engine/activity/EventLog.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Where `serve --metrics` listens: "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPv6]:PORT". nullopt with
// `error` saying why for another text.
std::optional<platform::Endpoint> parseMetricsAddress(std::string_view text, std::string& error);

// How long a metrics client may take and how many are served at once.
struct MetricsLimits {
    // To send its whole request, from its connect.
    std::chrono::milliseconds receiveDeadline{5000};
    // To take the whole answer, from the moment it was ready.
    std::chrono::milliseconds sendDeadline{5000};
    // Clients served at once. A newcomer to a full house puts out the client that has been asking longest;
    // while all are being answered, it waits in the listening socket's queue.
    std::size_t mostClients = 16;
};

// A minimal HTTP server on a thread of its own that answers GET /metrics with what `render` gives, for a
// Prometheus scrape. One request per connection. The thread waits on every client at once (poll), so a
// client that is slow to ask or never reads its answer holds only its own place until its deadline, and
// stopping never waits on a client.
class MetricsServer {
public:
    using Render = std::function<std::string()>;

    // Listens at `address` (port 0: the system picks one); null with `error` set when it cannot. A request
    // that fails is reported to `events` (null: standard error).
    static std::unique_ptr<MetricsServer> start(const platform::Endpoint& address, Render render,
                                                std::string& error, const MetricsLimits& limits = {},
                                                std::shared_ptr<EventSink> events = nullptr);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The address it listens on, with the port the system gave.
    const platform::Endpoint& address() const { return address_; }

private:
    struct Client;

    MetricsServer(platform::Socket listening, platform::Endpoint address, Render render,
                  const MetricsLimits& limits, std::shared_ptr<EventSink> events, int wake);
    void run();
    // Room for a newcomer: a free place, or a client still asking that can give way.
    bool roomFor(const std::vector<Client>& clients) const;
    void acceptClients(std::vector<Client>& clients);
    // False when the client is done with, answered or not.
    bool serve(Client& client);
    std::string answer(const std::string& request);

    platform::Socket listening_;
    platform::Endpoint address_;
    Render render_;
    const MetricsLimits limits_;
    std::shared_ptr<EventSink> events_;
    // An eventfd that ends the thread's wait when the server stops.
    platform::Socket wake_;
    std::thread thread_;
};
