#include "core/log/SessionLog.h"

#include "engine/activity/EventLog.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

SessionLog::SessionLog(Reader reader) : SessionLog(std::move(reader), Options{}) {
}

SessionLog::SessionLog(Reader reader, Options options)
    : reader_(std::move(reader)), options_(std::move(options)),
      bound_(options_.linesPerClient, options_.boundInterval, options_.boundEntries) {
    queue_.reserve(64);
    thread_ = std::thread([this] { run(); });
}

SessionLog::~SessionLog() {
    close(kLogEndWait);
    thread_.join();
}

void SessionLog::session(SessionRecord record) {
    // Connections that end without service cost a sender next to nothing, so a flood of them is summed up.
    if (SessionLineBound::bounds(record.outcome)) {
        std::vector<SessionSummaryRecord> summaries;
        const bool own = bound_.pass(record.clientAddress, record.outcome, now(), summaries);
        enqueueSummaries(summaries);
        if (!own)
            return;
    }
    enqueue(std::move(record));
}

void SessionLog::listener(ListenerRecord record) {
    enqueue(std::move(record));
}

void SessionLog::exception(ExceptionRecord record) {
    enqueue(std::move(record));
}

void SessionLog::list(ListRecord record) {
    enqueue(std::move(record));
}

void SessionLog::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t asked = ++flushesAsked_;
    wake_.notify_one();
    delivered_.wait(lock, [&] { return flushesDone_ >= asked || finished_ || abandoned_; });
}

std::uint64_t SessionLog::close(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (closed_)
        return 0;
    closed_ = true;
    stopping_ = true;
    wake_.notify_one();
    if (delivered_.wait_for(lock, wait, [&] { return finished_; }))
        return 0;
    // The reader is stuck: what it holds now is its own to count; the rest is dropped here.
    abandoned_ = true;
    std::uint64_t lost = queue_.size() + (droppedSinceLine_ > 0 ? 1 : 0);
    queue_.clear();
    droppedSinceLine_ = 0;
    lock.unlock();
    wake_.notify_one();
    std::vector<SessionSummaryRecord> summaries;
    bound_.expire(now(), summaries, true);
    return lost + summaries.size();
}

std::uint64_t SessionLog::droppedTotal() const {
    const std::lock_guard lock(mutex_);
    return droppedTotal_;
}

void SessionLog::enqueue(Record record) {
    const auto time = wallNow();
    bool wasEmpty = false;
    {
        const std::lock_guard lock(mutex_);
        // After the end nobody takes the record.
        if (queue_.size() >= options_.capacity || finished_ || abandoned_) {
            ++droppedSinceLine_;
            ++droppedTotal_;
            return;
        }
        wasEmpty = queue_.empty();
        queue_.push_back(Item{time, std::move(record)});
    }
    // The log's thread sleeps only on an empty queue; later records find it awake or about to look.
    if (wasEmpty)
        wake_.notify_one();
}

void SessionLog::enqueueSummaries(std::vector<SessionSummaryRecord>& summaries) {
    for (SessionSummaryRecord& summary : summaries)
        enqueue(std::move(summary));
}

void SessionLog::run() {
    // A reader writing to a pipe nobody reads any more gets EPIPE on this thread, rather than a signal that
    // would end the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::vector<Item> batch;
    Lines lines;
    std::vector<SessionSummaryRecord> summaries;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, options_.tick,
                       [&] { return !queue_.empty() || stopping_ || flushesAsked_ > flushesDone_; });
        if (abandoned_)
            break;
        const bool stopping = stopping_;
        const std::uint64_t flushes = flushesAsked_;
        const std::uint64_t dropped = std::exchange(droppedSinceLine_, 0);
        batch.swap(queue_);
        lock.unlock();

        lines.clear();
        lines.reserve(batch.size() + 2);
        for (const Item& item : batch)
            lines.push_back(std::visit(
                [&](const auto& record) { return sessionlog::formatLine(item.time, record); }, item.record));
        batch.clear();
        summaries.clear();
        bound_.expire(now(), summaries, stopping);
        if (!summaries.empty() || dropped > 0) {
            const auto time = wallNow();
            for (const SessionSummaryRecord& summary : summaries)
                lines.push_back(sessionlog::formatLine(time, summary));
            if (dropped > 0)
                lines.push_back(sessionlog::formatLine(time, DroppedRecord{dropped}));
        }
        if (!lines.empty()) {
            // A reader that fails loses this batch only; the log goes on. The first failure goes to the
            // program's event sink (this log's reader is what failed); later ones would repeat it.
            try {
                reader_(lines);
            } catch (...) {
                if (!readerFailed_) {
                    readerFailed_ = true;
                    reportReaderFailure(std::current_exception(), lines.size());
                }
            }
        }

        lock.lock();
        flushesDone_ = flushes;
        delivered_.notify_all();
        // At the end, a session reported during the last pass may have gone into a summary: one more pass.
        if (abandoned_ || (stopping && queue_.empty() && droppedSinceLine_ == 0 && bound_.followed() == 0))
            break;
        if (options_.gather.count() > 0 && !stopping_)
            wake_.wait_for(lock, options_.gather, [&] { return stopping_ || flushesAsked_ > flushesDone_; });
    }
    finished_ = true;
    delivered_.notify_all();
}

void SessionLog::reportReaderFailure(std::exception_ptr error, std::size_t lost) noexcept {
    try {
        reportEvent(options_.events.get(), EventSink::Level::Warning,
                    "The session log lost " + std::to_string(lost) + " lines: its reader failed: " +
                        exceptionText(error) + " (later failures are not reported)");
    } catch (...) {
        // No memory for the message.
    }
}

sessionlog::WallClock::time_point SessionLog::wallNow() const {
    return options_.wallClock ? options_.wallClock() : sessionlog::WallClock::now();
}

SessionLog::Clock::time_point SessionLog::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}
