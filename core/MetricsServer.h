#pragma once

#include "engine/EventLog.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// Where `serve --metrics` listens: "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPv6]:PORT". nullopt with
// `error` saying why for another text.
std::optional<platform::Endpoint> parseMetricsAddress(std::string_view text, std::string& error);

// A minimal HTTP server on a thread of its own that answers GET /metrics with what `render` gives, for a
// Prometheus scrape. One request per connection, one connection at a time: a scraper comes every few seconds.
class MetricsServer {
public:
    using Render = std::function<std::string()>;

    // Listens at `address` (port 0: the system picks one); null with `error` set when it cannot. A request
    // that fails is reported to `events` (null: standard error).
    static std::unique_ptr<MetricsServer> start(const platform::Endpoint& address, Render render,
                                                std::string& error, std::shared_ptr<EventSink> events = nullptr);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The address it listens on, with the port the system gave.
    const platform::Endpoint& address() const { return address_; }

private:
    MetricsServer(platform::Socket listening, platform::Endpoint address, Render render,
                  std::shared_ptr<EventSink> events);
    void run();
    void answer(platform::Socket& client);

    platform::Socket listening_;
    platform::Endpoint address_;
    Render render_;
    std::shared_ptr<EventSink> events_;
    std::thread thread_;
};
