#pragma once

#include <sys/types.h>

#include <cstdint>

// Makes a running listener's accept fail for real, the way no stop does: takes a copy of the process's
// listening socket on `port` (pidfd_getfd, so it works on another process as on this one) and shuts it
// down. The listener's next accept fails with EINVAL while its stop was never asked for. Returns false when
// no such socket was found or could be reached.
bool breakListeningSocket(pid_t pid, std::uint16_t port);
