#pragma once

#include "core/log/SessionLog.h"

#include <QObject>

#include <chrono>
#include <memory>

class LogLinesModel;

// How long the session log gathers lines for the window: under load the UI thread gets a few batches a
// second rather than a call per line.
inline constexpr std::chrono::milliseconds kWindowLogGather{100};

// Brings the session log's lines to the window: each batch becomes one queued call on the UI thread that
// appends it to the model. The log may outlive the window (connections still relaying hold it); once this
// object is gone, batches are dropped.
class LogFeed : public QObject {
    Q_OBJECT
public:
    explicit LogFeed(QObject* parent = nullptr);
    ~LogFeed() override;

    LogLinesModel* model() const { return model_; }
    // For the session log's thread.
    SessionLog::Reader reader();
    // A session log whose lines come here; its own failures go to `events` (null: standard error).
    std::shared_ptr<SessionLog> makeLog(std::shared_ptr<EventSink> events = nullptr);

private:
    struct Gate;
    std::shared_ptr<Gate> gate_;
    LogLinesModel* model_;
};
