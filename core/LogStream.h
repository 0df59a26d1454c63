#pragma once

#include "core/SessionLog.h"

// A reader for the session log that writes each batch to a file descriptor (the runner's standard output)
// with as few system calls as the batch allows. A descriptor that fails (a closed pipe) loses the batch;
// the program goes on (the log's thread blocks SIGPIPE).
SessionLog::Reader writeLinesTo(int fd);
