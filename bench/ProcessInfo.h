#pragma once

#include <cstdint>
#include <sys/types.h>

// What /proc tells about a server process.
namespace bench {

struct ProcStatus {
    std::int64_t rssKiB = -1;  // VmRSS
    std::int64_t peakKiB = -1; // VmHWM
    std::int64_t threads = -1;
};

ProcStatus readStatus(pid_t pid);
// Open descriptors of the process; -1 when unreadable.
std::int64_t countDescriptors(pid_t pid);
// VmRSS summed over the process and all its descendants (servers that fork, as dante does).
std::int64_t treeRssKiB(pid_t pid);

// Soft descriptor limit up to the hard one; returns the new soft limit.
std::int64_t raiseDescriptorLimit();

} // namespace bench
