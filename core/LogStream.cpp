#include "core/LogStream.h"

#include <unistd.h>

#include <cerrno>

SessionLog::Reader writeLinesTo(int fd) {
    return [fd, buffer = std::string()](SessionLog::Lines& lines) mutable {
        buffer.clear();
        for (const std::string& line : lines) {
            buffer += line;
            buffer += '\n';
        }
        std::size_t written = 0;
        while (written < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + written, buffer.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            written += static_cast<std::size_t>(n);
        }
    };
}
