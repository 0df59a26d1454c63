/*
 * Shuts down the socket on which a process listens at an IPv4 port, from outside that process's
 * code. It walks the descriptors listed under /proc, duplicates each into this process and tests
 * the copy. A copy refers to the same open socket, so shutting it down reaches the owner, while
 * closing it leaves the owner's descriptor open.
 */
#include "tests/support/BreakListener.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Connections accepted from a listener share its local port, so SO_ACCEPTCONN is needed to tell
// them apart. Descriptors that are no sockets fail the first call.
bool isListeningOn(int fd, std::uint16_t port) {
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
           address.sin_family == AF_INET && ntohs(address.sin_port) == port;
}

} // namespace

bool breakListeningSocket(pid_t pid, std::uint16_t port) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    bool broken = false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* fds = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.')
                continue;
            const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
            // The process may have closed this descriptor since the folder was read.
            if (copy < 0)
                continue;
            if (!broken && isListeningOn(copy, port))
                broken = ::shutdown(copy, SHUT_RDWR) == 0;
            ::close(copy);
        }
        ::closedir(fds);
    }
    ::close(pidfd);
    return broken;
}
