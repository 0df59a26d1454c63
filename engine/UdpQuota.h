#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// Each UDP association holds two or three sockets and a thread; these bound what one port and one client
// address can hold at once.
inline constexpr std::size_t kUdpAssociationsPerPort = 256;
inline constexpr std::size_t kUdpAssociationsPerClient = 8;

// The UDP associations open on one port, by client address. Shared by a listener's workers.
class UdpQuota {
public:
    // A client address in one form for both families: IPv4 as ::ffff:a.b.c.d.
    using ClientKey = std::array<std::uint8_t, 16>;

    // A place held while an association lives; given back when it goes.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        bool valid() const { return quota_ != nullptr; }

    private:
        friend class UdpQuota;
        Ticket(std::shared_ptr<UdpQuota> quota, const ClientKey& client)
            : quota_(std::move(quota)), client_(client) {}
        void release();

        std::shared_ptr<UdpQuota> quota_;
        ClientKey client_{};
    };

    explicit UdpQuota(std::size_t perPort = kUdpAssociationsPerPort,
                      std::size_t perClient = kUdpAssociationsPerClient);

    // A ticket, or an invalid one when the port or this client already holds its share. `self` is the
    // shared owner of this quota (the ticket keeps it alive).
    static Ticket take(const std::shared_ptr<UdpQuota>& self, const ClientKey& client);

    std::size_t open() const;

private:
    void giveBack(const ClientKey& client);

    const std::size_t perPort_;
    const std::size_t perClient_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::map<ClientKey, std::size_t> byClient_;
};
