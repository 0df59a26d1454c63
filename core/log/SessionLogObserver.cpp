/*
 * Translates what happens to connections and listeners into records for the session log. An
 * observer serves one port and shares the log with the others its factory makes. Each callback
 * copies what it needs into a record that owns its data, so nothing in the log refers to a
 * connection that is gone. The event sink at the end passes events on to another sink and also
 * writes unhandled exceptions to the log.
 */
#include "core/log/SessionLogObserver.h"

#include <arpa/inet.h>

namespace {

std::string addressText(const platform::Endpoint& peer) {
    return peer.address().text();
}

} // namespace

SessionLogObserver::SessionLogObserver(std::shared_ptr<SessionLog> log, std::uint16_t port)
    : log_(std::move(log)), port_(port) {
}

SessionRecord SessionLogObserver::recordOf(const LiveConnection& connection, std::uint16_t port,
                                           std::chrono::steady_clock::time_point now) {
    SessionRecord record;
    record.port = port;
    record.clientAddress = addressText(connection.peer());
    record.clientPort = connection.peer().port();
    if (connection.via())
        record.via = connection.via()->text();
    // An end from outside takes precedence over the outcome the session had reached itself.
    // connectionEnded() applies the same test, so a health check ended from outside still gets its
    // line.
    record.outcome = connection.endedFromOutside() ? connection.endedAs() : connection.outcome();
    record.reason = reasonText(connection.reason());
    connection.destination(record.destinationHost, record.destinationPort);
    record.rule = connection.refusingRule();
    record.udp = connection.kind() == SessionKind::UdpAssociate;
    record.datagramsDropped = connection.datagramsDropped();
    connection.user(record.user);
    record.bytesToClient = connection.traffic().toClient.value();
    record.bytesFromClient = connection.traffic().fromClient.value();
    // Both times come from the steady clock, so setting the system time cannot distort the
    // duration. The cast drops fractions: 1.9 ms is logged as 1.
    record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - connection.started());
    return record;
}

void SessionLogObserver::connectionEnded(const LiveConnection& connection) {
    // A balancer checks every few seconds; the figures count its checks, a line each would bury the rest.
    if (connection.outcome() == SessionOutcome::HealthCheck && !connection.endedFromOutside())
        return;
    log_->session(recordOf(connection, port_, std::chrono::steady_clock::now()));
}

void SessionLogObserver::refusedAtAccept(const platform::Endpoint& peer,
                                         const std::optional<platform::Endpoint>& via) {
    // There is no LiveConnection to read here, so the remaining fields keep their defaults and the
    // line shows destination "-", zero bytes and zero duration.
    SessionRecord record;
    record.port = port_;
    record.clientAddress = addressText(peer);
    record.clientPort = peer.port();
    if (via)
        record.via = via->text();
    record.outcome = SessionOutcome::RefusedAtAccept;
    log_->session(std::move(record));
}

void SessionLogObserver::refusedProxyHeader(const platform::Endpoint& sender, const std::string& reason) {
    SessionRecord record;
    record.port = port_;
    record.clientAddress = addressText(sender);
    record.clientPort = sender.port();
    record.outcome = SessionOutcome::RefusedProxyHeader;
    record.reason = reason;
    log_->session(std::move(record));
}

void SessionLogObserver::listenerEvent(const ListenerEvent& event) {
    log_->listener({port_, event});
}

SessionObserverFactory SessionLogObserver::factory(std::shared_ptr<SessionLog> log) {
    // Without a log the factory itself is null, so callers must test it before calling it.
    if (!log)
        return nullptr;
    // The captured pointer keeps the log alive as long as the factory or one of its observers
    // exists.
    return [log](std::uint16_t port) { return std::make_shared<SessionLogObserver>(log, port); };
}

SessionLogEventSink::SessionLogEventSink(std::shared_ptr<EventSink> inner, std::shared_ptr<SessionLog> log)
    : inner_(std::move(inner)), log_(std::move(log)) {
}

void SessionLogEventSink::event(Level level, const std::string& message) {
    reportEvent(inner_.get(), level, message);
}

void SessionLogEventSink::unhandledException(const std::string& where, const std::string& what) {
    // Port 0 stands for unknown and leaves the key out of the line.
    log_->exception({where, 0, what});
    if (inner_)
        inner_->unhandledException(where, what);
    else
        EventSink::unhandledException(where, what);
}
