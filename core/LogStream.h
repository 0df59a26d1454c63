#pragma once

#include "core/SessionLog.h"

#include <chrono>

// A reader for the session log that writes each batch to a file descriptor (the runner's standard output)
// with as few system calls as the batch allows. A descriptor that fails (a closed pipe) loses the batch;
// the program goes on (the log's thread blocks SIGPIPE).
SessionLog::Reader writeLinesTo(int fd);

// How long a log written to a stream gathers lines: under load one write (and one wake-up of the journal)
// carries many lines, at a delay nobody reading a journal notices.
inline constexpr std::chrono::milliseconds kStreamLogGather{100};
