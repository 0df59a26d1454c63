#include "core/LogStream.h"

#include <unistd.h>

#include <cerrno>

void LineWriter::write(const std::vector<std::string>& lines) {
    const std::lock_guard lock(mutex_);
    buffer_.clear();
    for (const std::string& line : lines) {
        buffer_ += line;
        buffer_ += '\n';
    }
    writeBuffer();
}

void LineWriter::write(const std::string& line) {
    const std::lock_guard lock(mutex_);
    buffer_.assign(line);
    buffer_ += '\n';
    writeBuffer();
}

void LineWriter::writeBuffer() {
    std::size_t written = 0;
    while (written < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

SessionLog::Reader writeLinesTo(std::shared_ptr<LineWriter> writer) {
    return [writer = std::move(writer)](SessionLog::Lines& lines) { writer->write(lines); };
}

SessionLog::Reader writeLinesTo(int fd) {
    return writeLinesTo(std::make_shared<LineWriter>(fd));
}
