/*
 * Keeps the window's metrics setting and runs the metrics server it asks for. setSetting() records
 * what is wanted, and serve() starts or stops the server to match. The server renders from a port
 * list it shares with this object, which setPorts() replaces under a mutex.
 */
#include "core/serving/WindowMetrics.h"

#include "core/serving/MetricsText.h"
#include "store/TextUtf.h"
#include "store/WindowSettings.h"

namespace {

const std::u16string kOnName = u"metrics";
const std::u16string kAddressName = u"metrics-address";

} // namespace

WindowMetricsSetting loadWindowMetricsSetting() {
    const WindowSettingValues stored = LoadWindowSettings();
    WindowMetricsSetting setting;
    if (const auto on = stored.find(kOnName); on != stored.end())
        setting.on = on->second == u"on";
    if (const auto address = stored.find(kAddressName); address != stored.end()) {
        std::string error;
        const std::string text = textutf::toUtf8(address->second);
        // An address that does not parse is ignored and the default stays; the parser's message is
        // dropped.
        if (parseMetricsAddress(text, error))
            setting.address = text;
    }
    return setting;
}

void storeWindowMetricsSetting(const WindowMetricsSetting& setting) {
    const std::optional<std::u16string> address = textutf::fromUtf8(setting.address);
    // An address that does not convert from UTF-8 is treated like the default one, and its text is
    // not written.
    const bool defaultAddress = !address || setting.address == WindowMetricsSetting::DefaultAddress;
    StoreWindowSettings(
        {{kOnName, setting.on ? u"on" : u""}, {kAddressName, defaultAddress ? u"" : *address}});
}

WindowMetrics::WindowMetrics(std::shared_ptr<EventSink> events)
    : ports_(std::make_shared<Ports>()), events_(std::move(events)) {
    std::string error;
    // setting_ still holds its default here, and that address must parse, because the result is
    // dereferenced directly.
    listenAt_ = *parseMetricsAddress(setting_.address, error);
}

WindowMetrics::~WindowMetrics() = default;

bool WindowMetrics::setSetting(const WindowMetricsSetting& setting, std::string& error) {
    const std::optional<platform::Endpoint> address = parseMetricsAddress(setting.address, error);
    if (!address)
        return false;
    // Nothing changes until the address has parsed, so a bad one leaves the old setting and server
    // at work. Clearing failed_ lets the next serve() try again.
    setting_ = setting;
    failed_ = false;
    // Listening elsewhere now, it moves at the next serve().
    if (server_ && address->text() != listenAt_.text())
        server_.reset();
    listenAt_ = *address;
    return true;
}

bool WindowMetrics::serve(bool serving, std::string& error) {
    if (!serving || !setting_.on) {
        server_.reset();
        failed_ = false;
        return true;
    }
    // A failed start returns false once; later calls return true without another try, until
    // setSetting() or a call that turns serving off clears failed_.
    if (server_ || failed_)
        return true;
    // The handler shares ownership of the list, so it does not depend on this object's lifetime.
    server_ = MetricsServer::start(
        listenAt_, [ports = ports_] { return ports->render(); }, error, {}, events_);
    failed_ = server_ == nullptr;
    return !failed_;
}

void WindowMetrics::setPorts(std::vector<std::shared_ptr<ServedPort>> ports) {
    const std::lock_guard lock(ports_->mutex);
    ports_->list = std::move(ports);
}

std::optional<platform::Endpoint> WindowMetrics::address() const {
    if (!server_)
        return std::nullopt;
    return server_->address();
}

std::string WindowMetrics::Ports::render() const {
    std::vector<std::shared_ptr<ServedPort>> now;
    {
        // Only the list is copied under the lock. The copied pointers keep the ports alive during
        // formatting, and setPorts() need not wait for it.
        const std::lock_guard lock(mutex);
        now = list;
    }
    return formatMetrics(servedPortMetrics(now), platform::readProcessFigures());
}
