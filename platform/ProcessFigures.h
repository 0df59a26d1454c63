#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// What the system tells about this process right now, from /proc; a figure it could not read is empty.
struct ProcessFigures {
    std::optional<std::uint64_t> threads;
    std::optional<std::uint64_t> openDescriptors;
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> descriptorLimit; // the soft limit
    std::optional<double> startTimeSeconds;       // since the Unix epoch
};

ProcessFigures readProcessFigures();

} // namespace platform
