#include "platform/ProcessFigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// A "Name:   value kB" line of /proc/self/status, as a plain number.
std::optional<std::uint64_t> statusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ':', 0) != 0)
            continue;
        std::istringstream value(line.substr(name.size() + 1));
        std::uint64_t number = 0;
        if (value >> number)
            return number;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> countDescriptors() {
    DIR* const directory = ::opendir("/proc/self/fd");
    if (!directory)
        return std::nullopt;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    // The directory's own descriptor is not the process's.
    return count > 0 ? count - 1 : 0;
}

// Field 22 of /proc/self/stat, in clock ticks since boot, made a time since the epoch with the boot time.
std::optional<double> startTime() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields after it start past the last ')'.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i != 22)
            continue;
        std::ifstream global("/proc/stat");
        for (std::string line; std::getline(global, line);) {
            if (line.rfind("btime ", 0) == 0) {
                const double boot = std::stod(line.substr(6));
                return boot + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            }
        }
    }
    return std::nullopt;
}

} // namespace

ProcessFigures readProcessFigures() {
    ProcessFigures figures;
    std::ifstream statusFile("/proc/self/status");
    std::ostringstream status;
    status << statusFile.rdbuf();
    figures.threads = statusField(status.str(), "Threads");
    if (const auto kib = statusField(status.str(), "VmRSS"))
        figures.residentBytes = *kib * 1024;
    figures.openDescriptors = countDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.descriptorLimit = limit.rlim_cur;
    try {
        figures.startTimeSeconds = startTime();
    } catch (const std::exception&) {
        // A number /proc did not give as one: the figure stays out.
    }
    return figures;
}

} // namespace platform
