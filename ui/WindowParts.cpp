/*
 * Builds the session log first, then an engine that receives it as both event sink and observer.
 */
#include "ui/WindowParts.h"

#include "core/log/SessionLogObserver.h"
#include "engine/runtime/Engine.h"
#include "ui/LogFeed.h"

WindowParts WindowParts::make(std::shared_ptr<EventSink> events) {
    WindowParts parts;
    parts.logFeed = std::make_unique<LogFeed>();
    parts.sessionLog = parts.logFeed->makeLog(events);
    Engine::Parts engineParts;
    // events is moved only here, because makeLog above still needs it.
    engineParts.events = std::make_shared<SessionLogEventSink>(std::move(events), parts.sessionLog);
    engineParts.observers = SessionLogObserver::factory(parts.sessionLog);
    parts.engine = std::make_shared<Engine>(std::move(engineParts));
    return parts;
}
