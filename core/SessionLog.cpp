/*
 * Queues log records from callers and has one thread of its own format them as text lines and hand
 * them to the reader in batches. The entry methods end in enqueue(), which stamps the time and
 * drops the record when the queue is full. run() swaps the whole queue out under mutex_, then
 * formats and delivers it with the mutex released, so a slow reader doesn't block callers on that
 * mutex. Early refusals pass through bound_ first, which may sum them up. flush() and the
 * destructor steer run() through flushesAsked_ and stopping_, guarded by the same mutex.
 */
#include "core/SessionLog.h"

#include "engine/EventLog.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

SessionLog::SessionLog(Reader reader) : SessionLog(std::move(reader), Options{}) {
}

SessionLog::SessionLog(Reader reader, Options options)
    : reader_(std::move(reader)), options_(std::move(options)),
      bound_(options_.refusedLinesPerAddress, options_.refusedInterval, options_.refusedAddressesFollowed) {
    queue_.reserve(64);
    // Started last, in the body, because run() uses the other members at once.
    thread_ = std::thread([this] { run(); });
}

SessionLog::~SessionLog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SessionLog::session(SessionRecord record) {
    // Refusals before a byte is read cost a sender nothing, so a flood of them is summed up.
    if (record.outcome == SessionOutcome::RefusedAtAccept ||
        record.outcome == SessionOutcome::RefusedProxyHeader) {
        std::vector<RefusedSummaryRecord> summaries;
        const bool own = bound_.pass(record.clientAddress, now(), summaries);
        // Queued ahead of the record itself, so summaries precede its line; they are queued even
        // when the record gets no line.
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
    // A ticket: if this makes it 5, the wait ends once run() has delivered a batch taken at 5 or
    // later, which includes what was queued before. Calling this from the reader would deadlock,
    // since the reader runs on the thread being waited for.
    const std::uint64_t asked = ++flushesAsked_;
    wake_.notify_one();
    delivered_.wait(lock, [&] { return flushesDone_ >= asked; });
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
        // When full, the new record is lost and the older ones stay.
        if (queue_.size() >= options_.capacity) {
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

void SessionLog::enqueueSummaries(std::vector<RefusedSummaryRecord>& summaries) {
    for (RefusedSummaryRecord& summary : summaries)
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
    std::vector<RefusedSummaryRecord> summaries;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A timeout is no error: the pass goes on with an empty batch so that bound_ can still
        // expire its summaries.
        wake_.wait_for(lock, options_.tick,
                       [&] { return !queue_.empty() || stopping_ || flushesAsked_ > flushesDone_; });
        // Copied in the same locked section as the swap, so the flush number and drop count match
        // this batch. A stop set during delivery leads to one more pass, in which expire() is told
        // of it.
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
            for (const RefusedSummaryRecord& summary : summaries)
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
        // The copy, not flushesAsked_: if a flush raised it from 5 to 6 while the reader ran, that
        // caller waits for the next batch. It counts after a failed reader too, so flush() doesn't
        // hang.
        flushesDone_ = flushes;
        delivered_.notify_all();
        if (stopping && queue_.empty() && droppedSinceLine_ == 0)
            return;
        // Lets records pile up into a larger batch. New records don't end this pause; a stop or a
        // flush does.
        if (options_.gather.count() > 0 && !stopping_)
            wake_.wait_for(lock, options_.gather, [&] { return stopping_ || flushesAsked_ > flushesDone_; });
    }
}

void SessionLog::reportReaderFailure(std::exception_ptr error, std::size_t lost) noexcept {
    try {
        reportEvent(EventSink::Level::Warning, "The session log lost " + std::to_string(lost) +
                                                   " lines: its reader failed: " + exceptionText(error) +
                                                   " (later failures are not reported)");
    } catch (...) {
        // No memory for the message.
    }
}

sessionlog::WallClock::time_point SessionLog::wallNow() const {
    return options_.wallClock ? options_.wallClock() : sessionlog::WallClock::now();
}

// Feeds bound_ with the time for its intervals, while wallNow() stamps the lines; an empty
// function in the options means the real clock.
SessionLog::Clock::time_point SessionLog::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}
