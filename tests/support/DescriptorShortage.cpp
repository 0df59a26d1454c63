/*
 * Lowers the process's descriptor limit and fills the room below it with copies of stderr.
 */
#include "DescriptorShortage.h"

#include "LoopbackSupport.h"

#include <unistd.h>

namespace loopback {

DescriptorExhaustion::DescriptorExhaustion(std::size_t spare) {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    // The limit caps descriptor numbers: with 10 counted it becomes 26, and dup fails once 0 to 25
    // are taken.
    lowered.rlim_cur = openDescriptorCount() + 16;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {
        const int fd = ::dup(STDERR_FILENO);
        if (fd < 0)
            break;
        held_.push_back(fd);
    }
    for (; spare > 0 && !held_.empty(); --spare) {
        ::close(held_.back());
        held_.pop_back();
    }
}

void DescriptorExhaustion::release() {
    setrlimit(RLIMIT_NOFILE, &original_);
    for (const int fd : held_)
        ::close(fd);
    held_.clear();
}

} // namespace loopback
