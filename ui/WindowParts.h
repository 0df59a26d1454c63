#pragma once

#include "ui/LogFeed.h"

#include <memory>

class Engine;
class EventSink;

// What the window program builds once at its start: the session log the window shows, and the engine whose
// ports report to it. Events go to `events` (null: standard error), and the exceptions caught on the
// engine's threads to the session log as well.
struct WindowParts {
    std::unique_ptr<LogFeed> logFeed;
    std::shared_ptr<SessionLog> sessionLog;
    std::shared_ptr<Engine> engine;

    static WindowParts make(std::shared_ptr<EventSink> events);
};
