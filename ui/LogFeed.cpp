#include "ui/LogFeed.h"

#include "ui/LogWindow.h"

#include <QMetaObject>
#include <QStringList>

#include <mutex>

struct LogFeed::Gate {
    std::mutex mutex;
    LogFeed* feed = nullptr; // null once the feed is gone
};

LogFeed::LogFeed(QObject* parent)
    : QObject(parent), gate_(std::make_shared<Gate>()), model_(new LogLinesModel(kLogWindowLines, this)) {
    gate_->feed = this;
}

LogFeed::~LogFeed() {
    const std::lock_guard lock(gate_->mutex);
    gate_->feed = nullptr;
}

SessionLog::Reader LogFeed::reader() {
    return [gate = gate_](SessionLog::Lines& lines) {
        // Converted here, off the UI thread.
        QStringList batch;
        batch.reserve(static_cast<qsizetype>(lines.size()));
        for (const std::string& line : lines)
            batch.append(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
        const std::lock_guard lock(gate->mutex);
        if (!gate->feed)
            return;
        LogLinesModel* model = gate->feed->model_;
        // Posted to the feed: a call still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            gate->feed, [model, batch = std::move(batch)] { model->append(batch); }, Qt::QueuedConnection);
    };
}

std::shared_ptr<SessionLog> LogFeed::makeLog(std::shared_ptr<EventSink> events) {
    SessionLog::Options options;
    options.gather = kWindowLogGather;
    options.events = std::move(events);
    return std::make_shared<SessionLog>(reader(), options);
}
