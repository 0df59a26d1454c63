#include "engine/policy/OwnListeners.h"

#include "platform/LocalAddresses.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace {

const platform::IpAddress kUnspecified6 = *platform::IpAddress::parse("::");
const platform::IpAddress kLoopback6 = *platform::IpAddress::parse("::1");

class Held {
public:
    void add(const std::vector<platform::Endpoint>& endpoints) {
        const std::lock_guard lock(mutex_);
        for (const platform::Endpoint& endpoint : endpoints) {
            held_.push_back(endpoint);
            ports_[endpoint.port()].fetch_add(1, std::memory_order_release);
        }
    }

    void remove(const std::vector<platform::Endpoint>& endpoints) {
        const std::lock_guard lock(mutex_);
        for (const platform::Endpoint& endpoint : endpoints) {
            const auto found = std::find_if(held_.begin(), held_.end(), [&](const platform::Endpoint& one) {
                return one.port() == endpoint.port() && one.address() == endpoint.address();
            });
            if (found != held_.end())
                held_.erase(found);
            ports_[endpoint.port()].fetch_sub(1, std::memory_order_release);
        }
    }

    bool reachedBy(const platform::IpAddress& address, std::uint16_t port) {
        // Asked for every destination: a port no listener holds needs no lock.
        if (ports_[port].load(std::memory_order_acquire) == 0)
            return false;
        // A connect to an unspecified address goes to the loopback address of its family.
        const bool unspecified = address == (address.isIPv6() ? kUnspecified6 : platform::IpAddress());
        const platform::IpAddress dialled = !unspecified       ? address
                                            : address.isIPv6() ? kLoopback6
                                                               : platform::IpAddress::ipv4(0x7F000001);
        const std::lock_guard lock(mutex_);
        return std::any_of(held_.begin(), held_.end(), [&](const platform::Endpoint& listening) {
            if (listening.port() != port || listening.address().isIPv6() != dialled.isIPv6())
                return false;
            const bool everyAddress =
                listening.address() == (dialled.isIPv6() ? kUnspecified6 : platform::IpAddress());
            if (!everyAddress)
                return listening.address() == dialled;
            return dialled == kLoopback6 || platform::isOwnAddress(dialled);
        });
    }

private:
    std::mutex mutex_; // guards held_; ports_ is changed under it too
    std::vector<platform::Endpoint> held_;
    // How many held endpoints have each port.
    std::array<std::atomic<std::uint16_t>, 65536> ports_{};
};

// Never destroyed: a listener may still let go of its port while the program exits.
Held& held() {
    static Held* const all = new Held;
    return *all;
}

} // namespace

OwnListeners::Hold::Hold(std::vector<platform::Endpoint> listening) : listening_(std::move(listening)) {
    held().add(listening_);
}

OwnListeners::Hold::~Hold() {
    held().remove(listening_);
}

bool OwnListeners::reachedBy(const platform::IpAddress& address, std::uint16_t port) {
    return held().reachedBy(address, port);
}
