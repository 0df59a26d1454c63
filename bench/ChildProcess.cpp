/*
 * Forks a helper and ties its life to two pipes: one carries its readiness report up, the other
 * tells it to end when closed.
 */
#include "bench/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const Body& body, void* report, std::size_t size) {
    int control[2], reportPipe[2];
    if (pipe2(control, O_CLOEXEC) != 0)
        return false;
    if (pipe2(reportPipe, O_CLOEXEC) != 0) {
        close(control[0]);
        close(control[1]);
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(control[1]);
        close(reportPipe[0]);
        body(control[0], reportPipe[1]);
        _exit(1);
    }
    // If the parent kept the report's write end open, a child that died silently would leave the
    // read below waiting forever.
    close(control[0]);
    close(reportPipe[1]);
    control_ = control[1];
    const bool ready = pid_ > 0 && read(reportPipe[0], report, size) == static_cast<ssize_t>(size);
    close(reportPipe[0]);
    if (!ready)
        stop();
    return ready;
}

void ChildProcess::stop() {
    // Must come before waitpid: this close is what tells the child to end.
    if (control_ >= 0)
        close(control_);
    control_ = -1;
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

} // namespace bench
