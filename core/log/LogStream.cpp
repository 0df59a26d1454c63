#include "core/log/LogStream.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/activity/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Without a way to be woken, a waiting write looks for a bound this often.
constexpr int kUnwokenPollMs = 100;

std::int64_t steadyNanos(SteadyClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

} // namespace

LineWriter::LineWriter(int fd, bool ownsDescriptor, std::shared_ptr<EventSink> events)
    : fd_(fd), ownsDescriptor_(ownsDescriptor), events_(std::move(events)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
}

LineWriter::~LineWriter() {
    if (ownsDescriptor_ && fd_ >= 0)
        ::close(fd_);
    if (wake_ >= 0)
        ::close(wake_);
}

void LineWriter::write(const std::vector<std::string>& lines) {
    std::unique_lock lock(mutex_);
    buffer_.clear();
    for (const std::string& line : lines) {
        buffer_ += line;
        buffer_ += '\n';
    }
    int error = 0;
    if (writeBuffer(error) == Result::Failed)
        reportFailure(error, lock);
}

void LineWriter::write(const std::string& line) {
    std::unique_lock lock(mutex_);
    buffer_.assign(line);
    buffer_ += '\n';
    int error = 0;
    if (writeBuffer(error) == Result::Failed)
        reportFailure(error, lock);
}

void LineWriter::stopWaitingAfter(std::chrono::milliseconds bound) {
    // Never 0, which means no bound.
    deadline_.store(std::max<std::int64_t>(steadyNanos(SteadyClock::now() + bound), 1));
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }
}

std::uint64_t LineWriter::linesGivenUp() const {
    return givenUp_.load();
}

int LineWriter::replaceDescriptor(int fd) {
    const std::lock_guard lock(mutex_);
    const int previous = fd_;
    fd_ = fd;
    failed_ = false;
    return previous;
}

LineWriter::Result LineWriter::writeBuffer(int& error) {
    std::size_t written = 0;
    const auto giveUp = [&] {
        gaveUp_ = true;
        givenUp_ += static_cast<std::uint64_t>(
            std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(written), buffer_.end(), '\n'));
        return Result::GaveUp;
    };
    // A line cut when the bound passed would be joined to the next one: after it, nothing more is written.
    if (gaveUp_)
        return giveUp();
    while (written < buffer_.size()) {
        pollfd ready[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const int count = ::poll(ready, wake_ >= 0 ? 2 : 1, pollTimeout());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = errno;
            return Result::Failed;
        }
        if (count == 0)
            return giveUp();
        if (ready[1].revents & POLLIN) {
            // A bound was set: the next poll waits by it.
            std::uint64_t value = 0;
            [[maybe_unused]] const auto read = ::read(wake_, &value, sizeof value);
        }
        if (ready[0].revents == 0)
            continue;
        // poll() promises room for PIPE_BUF bytes on a pipe (a free buffer page) and on a socket (a quarter
        // of its send buffer), so a write this size returns at once; an error or hang-up shows in write().
        const std::size_t chunk = std::min<std::size_t>(buffer_.size() - written, PIPE_BUF);
        const ssize_t n = ::write(fd_, buffer_.data() + written, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return Result::Failed;
        }
        written += static_cast<std::size_t>(n);
    }
    return Result::Written;
}

int LineWriter::pollTimeout() const {
    const std::int64_t deadline = deadline_.load();
    if (deadline == 0)
        return wake_ >= 0 ? -1 : kUnwokenPollMs;
    const std::int64_t left = deadline - steadyNanos(SteadyClock::now());
    if (left <= 0)
        return 0;
    // Rounded up, so the wait does not end just short of the bound and poll once more for nothing.
    return static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, INT_MAX));
}

// Once, as a closed pipe fails every write after it; told with the lock released, so a sink that writes
// here too cannot wait on itself.
void LineWriter::reportFailure(int error, std::unique_lock<std::mutex>& lock) {
    if (failed_)
        return;
    failed_ = true;
    lock.unlock();
    reportEvent(events_.get(), EventSink::Level::Warning,
                std::string("Log lines are being lost: writing them failed: ") + std::strerror(error));
}

SessionLog::Reader writeLinesTo(std::shared_ptr<LineWriter> writer) {
    return [writer = std::move(writer)](SessionLog::Lines& lines) { writer->write(lines); };
}

SessionLog::Reader writeLinesTo(int fd) {
    return writeLinesTo(std::make_shared<LineWriter>(fd));
}
