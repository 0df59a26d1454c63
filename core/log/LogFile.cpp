#include "core/log/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// Client addresses and user names are for the administrators, not for every user of the machine.
constexpr mode_t kLogFileMode = 0640;

int openToAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kLogFileMode);
}

} // namespace

LogFile::LogFile(std::string path) : path_(std::move(path)) {
    const int fd = openToAppend(path_);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "Log file " + path_);
    writer_ = std::make_shared<LineWriter>(fd, true);
}

std::string LogFile::reopen() {
    const int fd = openToAppend(path_);
    if (fd < 0)
        return std::strerror(errno);
    ::close(writer_->replaceDescriptor(fd));
    return {};
}
