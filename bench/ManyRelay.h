#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct RelayResult {
    double mibps = 0;         // bytes both ways over the time until the last stream ended
    std::size_t verified = 0; // streams that got every byte back
    std::size_t failed = 0;   // streams that broke, got a wrong byte or ran out of time
};

// Sends `bytesEach` bytes on every open session to the echo target at once and checks every byte that comes
// back, from one epoll loop. Closes every descriptor.
RelayResult relayAll(const std::vector<int>& fds, std::size_t bytesEach, double seconds);

} // namespace bench
