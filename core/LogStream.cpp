/*
 * Each write gathers its lines, ended by newlines, in a buffer kept between calls and pushes it
 * out until the descriptor has taken all of it. The mutex covers both filling and writing, so two
 * callers never share the buffer. A failed write gives up the rest of that buffer, and the next
 * call starts with a fresh one.
 */
#include "core/LogStream.h"

#include <unistd.h>

#include "engine/EventLog.h"

#include <cerrno>
#include <cstring>

void LineWriter::write(const std::vector<std::string>& lines) {
    std::unique_lock lock(mutex_);
    buffer_.clear();
    for (const std::string& line : lines) {
        buffer_ += line;
        buffer_ += '\n';
    }
    reportFailure(writeBuffer(), lock);
}

void LineWriter::write(const std::string& line) {
    std::unique_lock lock(mutex_);
    buffer_.assign(line);
    buffer_ += '\n';
    reportFailure(writeBuffer(), lock);
}

int LineWriter::writeBuffer() {
    std::size_t written = 0;
    while (written < buffer_.size()) {
        // A pipe may take only a part: with 60 of 100 bytes taken, the next turn offers the 40
        // from offset 60. A result of 0 ends the loop as EIO, so it cannot spin.
        const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Once, as a closed pipe fails every write after it; told with the lock released, so a sink that writes
// here too cannot wait on itself.
void LineWriter::reportFailure(int error, std::unique_lock<std::mutex>& lock) {
    if (error == 0 || failed_)
        return;
    failed_ = true;
    lock.unlock();
    reportEvent(EventSink::Level::Warning,
                std::string("Log lines are being lost: writing them failed: ") + std::strerror(error));
}

SessionLog::Reader writeLinesTo(std::shared_ptr<LineWriter> writer) {
    return [writer = std::move(writer)](SessionLog::Lines& lines) { writer->write(lines); };
}

SessionLog::Reader writeLinesTo(int fd) {
    return writeLinesTo(std::make_shared<LineWriter>(fd));
}
