/*
 * Reads memory, thread and descriptor figures of other processes from /proc and raises this
 * process's own descriptor limit. The tree figure first takes a snapshot of parent and child
 * links, then sums readStatus() over the root and its descendants.
 */
#include "bench/ProcessInfo.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace bench {

// Fields keep their -1 when the process is gone or its status lacks the line.
ProcStatus readStatus(pid_t pid) {
    ProcStatus st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // atoll() skips the padding and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
        auto value = [&line] { return std::atoll(line.c_str() + line.find(':') + 1); };
        if (line.rfind("VmRSS:", 0) == 0)
            st.rssKiB = value();
        else if (line.rfind("VmHWM:", 0) == 0)
            st.peakKiB = value();
        else if (line.rfind("Threads:", 0) == 0)
            st.threads = value();
    }
    return st;
}

std::int64_t countDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    std::int64_t count = 0;
    // Skips the "." and ".." entries, which are not descriptors.
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

std::int64_t treeRssKiB(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* e = readdir(proc)) {
        // Names that are not numbers give 0 and are passed over.
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        auto close = text.rfind(')'); // the command name may hold spaces and parentheses
        if (close == std::string::npos)
            continue;
        // Skips the parenthesis and the space after it: from "42 (a b) S 7" the rest reads as
        // state S and parent 7.
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, pid);
    }
    closedir(proc);

    std::int64_t total = 0;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        std::int64_t rss = readStatus(pid).rssKiB;
        // A process that ended since the scan reports -1 and must not lower the sum.
        total += rss > 0 ? rss : 0;
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it)
            todo.push_back(it->second);
    }
    return total;
}

std::int64_t raiseDescriptorLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<std::int64_t>(lim.rlim_cur);
}

} // namespace bench
