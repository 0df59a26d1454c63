#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// An association costs no thread, only its descriptors (three or four) and a few hundred bytes, so a port
// may hold many; one client address, and one IPv6 /64 (which a single host may own whole), may hold only a
// small share of them, so that a few addresses cannot fill the port.
inline constexpr std::size_t kUdpAssociationsPerPort = 4096;
inline constexpr std::size_t kUdpAssociationsPerClient = 8;
inline constexpr std::size_t kUdpAssociationsPerNetwork = 32;
// The port's bound stays within this share of the process's descriptor limit, so that associations
// alone cannot take the descriptors every other connection needs.
inline constexpr std::size_t kUdpDescriptorShare = 8;

// The UDP associations open on one port, by client address and IPv6 /64. Shared by a listener's workers.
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

    // The port's bound: kUdpAssociationsPerPort, or less when the descriptor limit is low.
    static std::size_t defaultPerPort();

    explicit UdpQuota(std::size_t perPort = defaultPerPort(),
                      std::size_t perClient = kUdpAssociationsPerClient,
                      std::size_t perNetwork = kUdpAssociationsPerNetwork);

    // A ticket, or an invalid one when the port, this client or its /64 already holds its share. `self` is
    // the shared owner of this quota (the ticket keeps it alive).
    static Ticket take(const std::shared_ptr<UdpQuota>& self, const ClientKey& client);

    std::size_t open() const;
    std::size_t perPort() const { return perPort_; }

private:
    // The /64 of an IPv6 client; IPv4 clients (all within ::ffff:0:0/96) have none.
    using NetworkKey = std::array<std::uint8_t, 8>;
    static bool hasNetwork(const ClientKey& client);
    static NetworkKey networkOf(const ClientKey& client);
    void giveBack(const ClientKey& client);

    const std::size_t perPort_;
    const std::size_t perClient_;
    const std::size_t perNetwork_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::map<ClientKey, std::size_t> byClient_;
    std::map<NetworkKey, std::size_t> byNetwork_;
};
