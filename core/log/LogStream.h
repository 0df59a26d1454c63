#pragma once

#include "core/log/SessionLog.h"
#include "engine/activity/EventLog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Whole lines to one file descriptor (the runner's standard output) from several threads: each call writes
// its lines under one lock with as few system calls as they allow, so no line is ever cut by another's. A
// descriptor that fails (a closed pipe) loses the lines, which the event sink is told once; the program goes
// on.
//
// A reader that stops reading (a pipe nobody drains) holds up the writing thread only until the program
// ends: after stopWaitingAfter() no write waits past its bound, and what the descriptor did not take by then
// is dropped and counted. The descriptor itself stays blocking, as others may share it: each write is at
// most what the descriptor said it would take at once, after poll() said so.
class LineWriter {
public:
    // `ownsDescriptor`: the writer closes it (and each one that replaces it) when it goes. `events`: told
    // once when writing fails (null: standard error).
    explicit LineWriter(int fd, bool ownsDescriptor = false, std::shared_ptr<EventSink> events = nullptr);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(const std::vector<std::string>& lines);
    void write(const std::string& line);

    // Any thread, also while a write waits: from now on writes wait for the descriptor at most until `bound`
    // from this call, and after it only write what the descriptor takes at once. Once a write gives up, its
    // remaining lines and every later one are dropped (a cut line must not be joined to the next).
    void stopWaitingAfter(std::chrono::milliseconds bound);
    // Lines dropped, whole or cut, since a write first gave up.
    std::uint64_t linesGivenUp() const;
    // From the next write on, lines go to `fd`. Returns the descriptor written before, which no write uses
    // any more: the caller may close it now. A writer that failed on the old descriptor writes again.
    int replaceDescriptor(int fd);

private:
    enum class Result { Written, GaveUp, Failed };

    // Writes buffer_; on failure `error` is the errno.
    Result writeBuffer(int& error);
    // How long poll() may wait now: -1 without a bound, else the milliseconds left to it (0 once past).
    int pollTimeout() const;
    void reportFailure(int error, std::unique_lock<std::mutex>& lock);

    int fd_; // under mutex_
    const bool ownsDescriptor_;
    const std::shared_ptr<EventSink> events_;
    // Wakes a write that waits, when its bound is set.
    const int wake_;
    // steady_clock nanoseconds of the bound; 0: none.
    std::atomic<std::int64_t> deadline_{0};
    std::atomic<std::uint64_t> givenUp_{0};
    std::mutex mutex_;
    std::string buffer_;
    bool failed_ = false; // under mutex_
    bool gaveUp_ = false; // under mutex_: the descriptor took nothing in time once; the rest is dropped
};

// A reader for the session log that hands each batch to the writer (the log's thread blocks SIGPIPE).
SessionLog::Reader writeLinesTo(std::shared_ptr<LineWriter> writer);
// The same with a writer of its own for the descriptor.
SessionLog::Reader writeLinesTo(int fd);

// How long a log written to a stream gathers lines: under load one write (and one wake-up of the journal)
// carries many lines, at a delay nobody reading a journal notices.
inline constexpr std::chrono::milliseconds kStreamLogGather{100};
// How long an ending program waits for a reader to take what is left to write: a journal takes it at once,
// a pipe nobody reads must not keep the program from ending.
inline constexpr std::chrono::milliseconds kExitOutputWait{1000};
