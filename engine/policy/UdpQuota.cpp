/*
 * Counts the open UDP associations of a port in total, per client and per IPv6 /64, and refuses
 * one that would pass a bound. A successful take returns a Ticket that owns one place in each
 * count that applies; its end, or a move assignment over it, returns that place through giveBack.
 * The counts change only under mutex_, so tickets may end on different threads.
 */
#include "engine/policy/UdpQuota.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

UdpQuota::Ticket::Ticket(Ticket&& other) noexcept : quota_(std::move(other.quota_)), client_(other.client_) {
}

UdpQuota::Ticket& UdpQuota::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before the other ticket's is taken over; without the
        // self check, a self-move would give up its own place.
        release();
        quota_ = std::move(other.quota_);
        client_ = other.client_;
    }
    return *this;
}

UdpQuota::Ticket::~Ticket() {
    release();
}

void UdpQuota::Ticket::release() {
    // quota_ is emptied first, so a second release does nothing, and the temporary pointer keeps
    // the quota alive until giveBack has returned and unlocked its mutex.
    if (quota_)
        std::exchange(quota_, nullptr)->giveBack(client_);
}

std::size_t UdpQuota::defaultPerPort() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kUdpAssociationsPerPort;
    // A limit of 1024 descriptors gives 128 associations; a limit of 40 gives 5, raised to the 8
    // one client may hold.
    const auto share = static_cast<std::size_t>(limit.rlim_cur) / kUdpDescriptorShare;
    return std::clamp<std::size_t>(share, kUdpAssociationsPerClient, kUdpAssociationsPerPort);
}

UdpQuota::UdpQuota(std::size_t perPort, std::size_t perClient, std::size_t perNetwork)
    : perPort_(perPort), perClient_(perClient), perNetwork_(perNetwork) {
}

bool UdpQuota::hasNetwork(const ClientKey& client) {
    static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), client.begin());
}

UdpQuota::NetworkKey UdpQuota::networkOf(const ClientKey& client) {
    NetworkKey network{};
    std::copy_n(client.begin(), network.size(), network.begin());
    return network;
}

UdpQuota::Ticket UdpQuota::take(const std::shared_ptr<UdpQuota>& self, const ClientKey& client) {
    {
        const std::lock_guard lock(self->mutex_);
        // Every bound is checked before any count goes up, so a refusal leaves nothing to undo.
        if (self->open_ >= self->perPort_)
            return {};
        const auto clientFound = self->byClient_.find(client);
        if (clientFound != self->byClient_.end() && clientFound->second >= self->perClient_)
            return {};
        const bool counted = hasNetwork(client);
        if (counted) {
            const auto networkFound = self->byNetwork_.find(networkOf(client));
            if (networkFound != self->byNetwork_.end() && networkFound->second >= self->perNetwork_)
                return {};
            ++self->byNetwork_[networkOf(client)];
        }
        ++self->byClient_[client];
        ++self->open_;
    }
    return Ticket(self, client);
}

std::size_t UdpQuota::open() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

void UdpQuota::giveBack(const ClientKey& client) {
    const std::lock_guard lock(mutex_);
    --open_;
    // Entries that reach zero are erased, so the maps hold only clients and networks with open
    // associations.
    if (const auto found = byClient_.find(client); found != byClient_.end() && --found->second == 0)
        byClient_.erase(found);
    if (!hasNetwork(client))
        return;
    if (const auto found = byNetwork_.find(networkOf(client));
        found != byNetwork_.end() && --found->second == 0)
        byNetwork_.erase(found);
}
