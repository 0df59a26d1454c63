#pragma once

#include "core/serving/MetricsServer.h"
#include "platform/Endpoint.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ServedPort;

// Whether the desktop window serves its ports' metrics, and where. Off by default; this machine's loopback
// unless another address is typed.
struct WindowMetricsSetting {
    static constexpr const char* DefaultAddress = "127.0.0.1:9464";

    bool on = false;
    std::string address = DefaultAddress;

    bool operator==(const WindowMetricsSetting&) const = default;
};

// The stored setting; the default where none is stored or what is stored is no address.
WindowMetricsSetting loadWindowMetricsSetting();
// Stores it; a setting at its default leaves a file that never had one as it was.
void storeWindowMetricsSetting(const WindowMetricsSetting& setting);

// The Prometheus metrics of the ports the window serves, on an address of their own while the server runs
// and the setting is on. The window tells it the ports and the server's state; a scrape runs on the
// metrics thread and reads the ports as they were last told.
class WindowMetrics {
public:
    // `events`: where a failed request is reported (null: standard error).
    explicit WindowMetrics(std::shared_ptr<EventSink> events = nullptr);
    ~WindowMetrics();
    WindowMetrics(const WindowMetrics&) = delete;
    WindowMetrics& operator=(const WindowMetrics&) = delete;

    const WindowMetricsSetting& setting() const { return setting_; }
    // Takes a setting whose address reads; false with `error` saying why otherwise (nothing changes).
    bool setSetting(const WindowMetricsSetting& setting, std::string& error);
    // Listens while `serving` and the setting is on, stops otherwise; a changed address listens anew. False
    // with `error` when it cannot listen; told again that it serves, it does not try again (each port that
    // starts listening tells it) until it was stopped or given a setting.
    bool serve(bool serving, std::string& error);
    // The ports the window serves now.
    void setPorts(std::vector<std::shared_ptr<ServedPort>> ports);
    // Where it listens, with the port the system gave; nullopt while it does not.
    std::optional<platform::Endpoint> address() const;

private:
    struct Ports {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<ServedPort>> list;
        std::string render() const;
    };

    WindowMetricsSetting setting_;
    platform::Endpoint listenAt_;
    std::shared_ptr<Ports> ports_;
    std::shared_ptr<EventSink> events_;
    std::unique_ptr<MetricsServer> server_;
    bool failed_ = false;
};
