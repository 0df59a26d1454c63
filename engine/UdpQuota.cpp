/*
 * Counts the UDP associations open on a port and per client address, and hands out places as
 * move-only tickets. take() counts under the mutex and returns a ticket, whose destruction or
 * replacement leads through release() to giveBack(), which undoes both counts.
 */
#include "engine/UdpQuota.h"

#include <utility>

UdpQuota::Ticket::Ticket(Ticket&& other) noexcept : quota_(std::move(other.quota_)), client_(other.client_) {
}

UdpQuota::Ticket& UdpQuota::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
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
    // Emptying quota_ first makes a second release() do nothing, while the temporary pointer keeps
    // the quota alive through giveBack().
    if (quota_)
        std::exchange(quota_, nullptr)->giveBack(client_);
}

UdpQuota::UdpQuota(std::size_t perPort, std::size_t perClient) : perPort_(perPort), perClient_(perClient) {
}

UdpQuota::Ticket UdpQuota::take(const std::shared_ptr<UdpQuota>& self, const ClientKey& client) {
    {
        const std::lock_guard lock(self->mutex_);
        // Tested before the map is touched, so a full port adds no entry for the client it
        // refuses.
        if (self->open_ >= self->perPort_)
            return {};
        std::size_t& ofClient = self->byClient_[client];
        if (ofClient >= self->perClient_)
            return {};
        ++ofClient;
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
    if (const auto found = byClient_.find(client); found != byClient_.end() && --found->second == 0)
        byClient_.erase(found);
}
