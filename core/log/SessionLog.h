#pragma once

#include "core/log/SessionLineBound.h"
#include "core/log/SessionLogLine.h"
#include "engine/activity/EventLog.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

// Records waiting for the log's thread; past this, new ones are dropped and counted rather than making a
// worker wait on a reader that fell behind.
inline constexpr std::size_t kLogQueueCapacity = 8192;
// How often the log's thread looks for bound intervals that are over while nothing else happens.
inline constexpr std::chrono::milliseconds kLogTick{1000};
// How long the log's end waits for its reader to take what is left: a journal takes it at once, a reader
// that stopped reading must not keep the program from ending.
inline constexpr std::chrono::milliseconds kLogEndWait{1000};

// The session log: threads report records, which only queues them; the log's own thread formats them and
// hands the lines to the reader in batches. A reader that blocks (a full pipe, a busy window) holds up no one
// but the log: records past the queue's capacity are dropped and a line says how many. Sessions that end in
// anything but service pass SessionLineBound first.
class SessionLog {
public:
    using Lines = std::vector<std::string>;
    // Runs on the log's thread with one batch, oldest line first, and may keep the strings.
    using Reader = std::function<void(Lines& lines)>;
    using Clock = SessionLineBound::Clock;

    struct Options {
        std::size_t capacity = kLogQueueCapacity;
        // After each batch the log waits this long to gather the next one: a reader that pays per batch (a
        // window's thread) is then called a few times a second under load, not once per line.
        std::chrono::milliseconds gather{0};
        std::chrono::milliseconds tick = kLogTick;
        std::size_t linesPerClient = kLinesPerClient;
        Clock::duration boundInterval = kLineBoundInterval;
        std::size_t boundEntries = kLineBoundEntries;
        // Injected by tests: the time the lines show, and the one the bound's intervals are measured on.
        std::function<sessionlog::WallClock::time_point()> wallClock;
        std::function<Clock::time_point()> clock;
        // Told when the reader fails (null: standard error); not the log itself, which may be what fails.
        std::shared_ptr<EventSink> events;
    };

    explicit SessionLog(Reader reader);
    SessionLog(Reader reader, Options options);
    // Closes the log unless that was done (close(kLogEndWait)) and ends its thread, which may first have to
    // wait for a reader call under way to return.
    ~SessionLog();
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    // Any thread; none of them waits for the reader.
    void session(SessionRecord record);
    void listener(ListenerRecord record);
    void exception(ExceptionRecord record);
    void list(ListRecord record);

    // Returns once everything reported before the call reached the reader, with the bound's intervals over
    // by then summed up. For tests. Returns at once after close().
    void flush();
    // The end: hands the reader what is queued and every summary still open, waiting at most `wait` for it to
    // take them. What the reader was not handed by then is dropped; returns how many lines that is. Records
    // reported after the end are dropped. Later calls return 0.
    std::uint64_t close(std::chrono::milliseconds wait);
    // Records dropped since the start.
    std::uint64_t droppedTotal() const;

private:
    using Record =
        std::variant<SessionRecord, ListenerRecord, ExceptionRecord, SessionSummaryRecord, ListRecord>;
    struct Item {
        sessionlog::WallClock::time_point time;
        Record record;
    };

    void enqueue(Record record);
    void enqueueSummaries(std::vector<SessionSummaryRecord>& summaries);
    void run();
    void reportReaderFailure(std::exception_ptr error, std::size_t lost) noexcept;
    sessionlog::WallClock::time_point wallNow() const;
    Clock::time_point now() const;

    Reader reader_;
    Options options_;
    SessionLineBound bound_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable delivered_;
    std::vector<Item> queue_;
    std::uint64_t droppedSinceLine_ = 0;
    std::uint64_t droppedTotal_ = 0;
    std::uint64_t flushesAsked_ = 0;
    std::uint64_t flushesDone_ = 0;
    bool stopping_ = false;
    bool closed_ = false;       // close() was called
    bool abandoned_ = false;    // close() gave up waiting: the thread hands the reader nothing more
    bool finished_ = false;     // the thread has handed over its last batch
    bool readerFailed_ = false; // the log's thread only
    std::thread thread_;
};
