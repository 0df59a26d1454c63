#pragma once

#include "core/log/SessionLog.h"
#include "engine/activity/EventLog.h"
#include "engine/activity/PortActivity.h"

#include <cstdint>
#include <memory>

// Turns one port's ended connections into session records for the log. Set on the port's activity before its
// listener runs; what it does on the engine's threads is build a record and queue it.
class SessionLogObserver : public SessionObserver {
public:
    SessionLogObserver(std::shared_ptr<SessionLog> log, std::uint16_t port);

    void connectionEnded(const LiveConnection& connection) override;
    void refusedAtAccept(const platform::Endpoint& peer,
                         const std::optional<platform::Endpoint>& via) override;
    void refusedProxyHeader(const platform::Endpoint& sender, const std::string& reason) override;
    void listenerEvent(const ListenerEvent& event) override;

    // What an engine makes each port's observer with: every port's connections and listener events go to
    // `log` (null: to no log).
    static SessionObserverFactory factory(std::shared_ptr<SessionLog> log);

    // The record a connection gives as it ends; `now` is the moment it ended.
    static SessionRecord recordOf(const LiveConnection& connection, std::uint16_t port,
                                  std::chrono::steady_clock::time_point now);

private:
    std::shared_ptr<SessionLog> log_;
    std::uint16_t port_;
};

// Passes every event on to the program's own sink (null: standard error) and adds the exceptions caught on
// engine threads to the session log.
class SessionLogEventSink : public EventSink {
public:
    SessionLogEventSink(std::shared_ptr<EventSink> inner, std::shared_ptr<SessionLog> log);

    void event(Level level, const std::string& message) override;
    void unhandledException(const std::string& where, const std::string& what) override;

private:
    std::shared_ptr<EventSink> inner_;
    std::shared_ptr<SessionLog> log_;
};
