#pragma once

#include "core/SessionLog.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Whole lines to one file descriptor (the runner's standard output) from several threads: each call writes
// its lines under one lock with as few system calls as they allow, so no line is ever cut by another's. A
// descriptor that fails (a closed pipe) loses the lines, which the event sink is told once; the program goes
// on.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    void write(const std::vector<std::string>& lines);
    void write(const std::string& line);

private:
    // 0, or the errno that ended the write.
    int writeBuffer();
    void reportFailure(int error, std::unique_lock<std::mutex>& lock);

    const int fd_;
    std::mutex mutex_;
    std::string buffer_;
    bool failed_ = false; // under mutex_
};

// A reader for the session log that hands each batch to the writer (the log's thread blocks SIGPIPE).
SessionLog::Reader writeLinesTo(std::shared_ptr<LineWriter> writer);
// The same with a writer of its own for the descriptor.
SessionLog::Reader writeLinesTo(int fd);

// How long a log written to a stream gathers lines: under load one write (and one wake-up of the journal)
// carries many lines, at a delay nobody reading a journal notices.
inline constexpr std::chrono::milliseconds kStreamLogGather{100};
