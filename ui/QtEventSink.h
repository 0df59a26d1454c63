#pragma once

#include "engine/activity/EventLog.h"

// Hands the engine's and the core's events to Qt's message handler (qWarning, qInfo), where the desktop's
// session log or a terminal picks them up.
class QtEventSink : public EventSink {
public:
    void event(Level level, const std::string& message) override;
};
