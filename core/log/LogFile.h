#pragma once

#include "core/log/LogStream.h"

#include <memory>
#include <string>

// A file the runner appends its output to, which logrotate may move away: reopen() (on SIGUSR2) goes on in a
// new file at the same path. The writer takes the new descriptor between two writes, so every line lands
// whole in the old file or in the new one, never in neither.
class LogFile {
public:
    // Opens `path` to append to, creating it (rw-r-----) when missing; throws std::system_error saying why
    // it cannot.
    explicit LogFile(std::string path);

    const std::string& path() const { return path_; }
    // Writes to the file open now, and closes it when the last holder lets go.
    const std::shared_ptr<LineWriter>& writer() const { return writer_; }
    // Opens the path anew and writes there from now on. Empty when done; otherwise why not, and the lines
    // go on to the file open before.
    std::string reopen();

private:
    const std::string path_;
    std::shared_ptr<LineWriter> writer_;
};
