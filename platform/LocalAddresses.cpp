#include "platform/LocalAddresses.h"

#include <ifaddrs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// False when the interfaces could not be read (no descriptor for the netlink socket, say).
bool readLocalAddresses(std::vector<IpAddress>& addresses) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        std::optional<IpAddress> address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            address = IpAddress::ipv4(
                ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&bytes))
                continue;
            address = IpAddress::ipv6(bytes);
        }
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    ::freeifaddrs(list);
    return true;
}

bool inLoopbackNetwork(const IpAddress& address) {
    return !address.isIPv6() && address.ipv4() >> 24 == 127;
}

// The last list read, shared by every thread. Each thread keeps its own copy of the pointer and takes the
// lock only when the list changed, so a check costs a clock read and a look through a few addresses.
class OwnAddressCache {
public:
    static constexpr std::chrono::seconds kReadAgainAfter{1};

    bool contains(const IpAddress& address) {
        readIfDue();
        thread_local std::shared_ptr<const std::vector<IpAddress>> copy;
        thread_local std::uint64_t copied = 0;
        if (!copy || copied != generation_.load(std::memory_order_acquire)) {
            const std::lock_guard lock(mutex_);
            copy = addresses_;
            copied = generation_.load(std::memory_order_relaxed);
        }
        return copy && std::find(copy->begin(), copy->end(), address) != copy->end();
    }

private:
    using Clock = std::chrono::steady_clock;

    void readIfDue() {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        if (now < readAgainAt_.load(std::memory_order_relaxed))
            return;
        // One thread reads while the others go on with the list they have; before the first list, all wait.
        std::unique_lock reading(reading_, std::defer_lock);
        if (generation_.load(std::memory_order_acquire) != 0) {
            if (!reading.try_lock())
                return;
        } else {
            reading.lock();
        }
        if (now < readAgainAt_.load(std::memory_order_relaxed))
            return;
        std::vector<IpAddress> addresses;
        if (!readLocalAddresses(addresses))
            return;
        readAgainAt_.store(now + std::chrono::duration_cast<Clock::duration>(kReadAgainAfter).count(),
                           std::memory_order_relaxed);
        const std::lock_guard lock(mutex_);
        if (addresses_ && *addresses_ == addresses)
            return;
        addresses_ = std::make_shared<const std::vector<IpAddress>>(std::move(addresses));
        generation_.fetch_add(1, std::memory_order_release);
    }

    std::mutex reading_;
    std::atomic<Clock::rep> readAgainAt_{0};
    std::mutex mutex_; // guards addresses_
    std::shared_ptr<const std::vector<IpAddress>> addresses_;
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace

std::vector<IpAddress> localAddresses() {
    std::vector<IpAddress> addresses;
    readLocalAddresses(addresses);
    return addresses;
}

bool isLocalAddress(const IpAddress& address) {
    // The whole of 127.0.0.0/8 is this machine's, though interfaces list only 127.0.0.1.
    if (inLoopbackNetwork(address))
        return true;
    const std::vector<IpAddress> addresses = localAddresses();
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

bool isOwnAddress(const IpAddress& address) {
    // Never destroyed: workers may still ask while the program exits.
    static OwnAddressCache* const cache = new OwnAddressCache;
    return inLoopbackNetwork(address) || cache->contains(address);
}

} // namespace platform
