/*
 * Runs a program with pipes on its three standard streams and gathers what it writes. The
 * constructor spawns it, readSome moves waiting output into the two strings for both awaitLines
 * and finish, and finish reaps the child once its outputs have ended. A descriptor of -1 stands
 * for a closed stream, and reaped_ tells the destructor whether there is still a process to kill.
 */
#include "ProcessSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

extern char** environ;

namespace apptest {
namespace {

void makePipe(int fds[2]) {
    // Without close-on-exec the child would inherit the write end of its own input pipe and never
    // see end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, since poll takes a negative timeout as a wait without end.
    return static_cast<int>(std::max<long long>(left, 0));
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    // The parent then closes its copies of the child's ends: while it held a write end, reading
    // the outputs would never reach their end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1], outFd_ = out[0], errFd_ = err[0];
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    // Through syscall(): the C library header of this release lacks C++ linkage.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // A reader that has gone must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled
    // after that.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFd(in_);
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(pidfd_);
}

void ChildProcess::writeInputAndClose(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // With SIGPIPE ignored, writing to a child that has closed its input returns -1 and ends
        // the loop.
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    closeFd(in_);
}

void ChildProcess::signal(int number) const {
    ::kill(pid_, number);
}

bool ChildProcess::running() const {
    // A pidfd turns readable when its process ends, so a poll result of 0 means the child still
    // runs.
    pollfd exited{pidfd_, POLLIN, 0};
    return !reaped_ && ::poll(&exited, 1, 0) == 0;
}

bool ChildProcess::endsWithin(int timeoutMs) const {
    pollfd exited{pidfd_, POLLIN, 0};
    return ::poll(&exited, 1, timeoutMs) == 1;
}

// One poll over the open outputs; false when both have ended or nothing came in time.
bool ChildProcess::readSome(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0)
        return false;
    if (::poll(fds, 2, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    int* owners[2] = {&outFd_, &errFd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP can come with data still in the pipe, so the output is closed only when a read
        // brings nothing more.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0)
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        else
            closeFd(*owners[i]);
    }
    return true;
}

bool ChildProcess::awaitLines(const std::string& prefix, std::size_t count) {
    const auto deadline = Clock::now() + kBound;
    auto matching = [&] {
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = out_.find(prefix, at)) != std::string::npos; ++at) {
            // A match counts at the start of a line and once its newline has come: for the prefix
            // "ready", the lines "ready 1", "not ready" and an unfinished "ready" count as 1.
            const bool startsLine = at == 0 || out_[at - 1] == '\n';
            if (startsLine && out_.find('\n', at) != std::string::npos)
                ++lines;
        }
        return lines;
    };
    while (matching() < count) {
        if (!readSome(remainingMs(deadline)))
            return false;
    }
    return true;
}

std::optional<int> ChildProcess::finish() {
    const auto deadline = Clock::now() + kBound;
    closeFd(in_);
    // Draining comes before the wait for the exit, as a child blocked on a full pipe would not
    // end. Both share one deadline.
    while (readSome(remainingMs(deadline))) {
    }
    pollfd exited{pidfd_, POLLIN, 0};
    if (::poll(&exited, 1, remainingMs(deadline)) != 1)
        return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // A child ended by a signal gives 128 plus the signal's number, as in a shell: SIGKILL, 9,
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
    ChildProcess child(argv);
    child.writeInputAndClose(input);
    const std::optional<int> status = child.finish();
    // When the bound passed, the output so far is copied here before the destructor kills the
    // child.
    return {status.value_or(-1), child.out(), child.err()};
}

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

} // namespace apptest
