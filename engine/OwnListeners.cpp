#include "engine/OwnListeners.h"

#include "platform/LocalAddresses.h"

#include <array>
#include <atomic>

namespace {

// How many listeners hold each port; asked for every destination, so a look needs no lock.
std::array<std::atomic<std::uint16_t>, 65536>& holders() {
    static std::array<std::atomic<std::uint16_t>, 65536> counts{};
    return counts;
}

const platform::IpAddress kUnspecified4 = platform::IpAddress::ipv4(0);
const platform::IpAddress kUnspecified6 = *platform::IpAddress::parse("::");
const platform::IpAddress kLoopback6 = *platform::IpAddress::parse("::1");

} // namespace

OwnListeners::Hold::Hold(std::uint16_t port) : port_(port) {
    holders()[port_].fetch_add(1, std::memory_order_acq_rel);
}

OwnListeners::Hold::~Hold() {
    holders()[port_].fetch_sub(1, std::memory_order_acq_rel);
}

bool OwnListeners::reachedBy(const platform::IpAddress& address, std::uint16_t port) {
    if (holders()[port].load(std::memory_order_acquire) == 0)
        return false;
    // A connect to an unspecified address reaches this machine's loopback.
    return address == kUnspecified4 || address == kUnspecified6 || address == kLoopback6 ||
           platform::isOwnAddress(address);
}
