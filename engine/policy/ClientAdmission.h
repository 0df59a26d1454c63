#pragma once

#include "platform/IpPrefix.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The brake on password guessing: this many failed checks from one client within the window lock that
// client out of the port for the lock time. A client is an IPv4 address or an IPv6 /64, the share one
// site or one host is given and can pick addresses from at will.
inline constexpr int kGuessesBeforeLock = 5;
inline constexpr std::chrono::seconds kGuessWindow{60};
inline constexpr std::chrono::seconds kGuessLockTime{60};
// Entries the brake remembers per port and per level (clients, then wider networks); a flood of addresses
// cannot grow it past this.
inline constexpr std::size_t kGuessTableLimit = 4096;

struct AdmissionSettings {
    using Clock = std::chrono::steady_clock;
    Clock::duration guessWindow = kGuessWindow;
    Clock::duration lockTime = kGuessLockTime;
    std::size_t tableLimit = kGuessTableLimit;
    std::function<Clock::time_point()> now = &Clock::now;
};

class ClientAdmission;

// One credential check the brake let start. finish() gives its verdict; dropped unfinished, it frees its
// turn without counting as a failure.
class GuessTurn {
public:
    GuessTurn(GuessTurn&& other) noexcept;
    GuessTurn& operator=(GuessTurn&& other) noexcept;
    ~GuessTurn();

    void finish(bool passed);

private:
    friend class ClientAdmission;
    GuessTurn(ClientAdmission* admission, std::size_t level, const platform::IpAddress& key)
        : admission_(admission), level_(level), key_(key) {}

    ClientAdmission* admission_;
    std::size_t level_;
    platform::IpAddress key_;
};

// The brake on password guessing of one port (the networks it admits are its policy's, see PortPolicy).
// Shared by a listener and its workers; asked on the listener's thread right after each accept and by a
// worker right before each credential check.
//
// Failures count against the client: its IPv4 address, or the /64 its IPv6 address lies in. When the table
// of clients is full of locked ones, they count against the IPv4 /24 or IPv6 /48 network instead, and
// when that table is full of locked networks too, against all other clients together: the brake gets coarser
// under a flood but never stops, and its memory stays bounded. A locked network locks every address in it.
class ClientAdmission {
public:
    using Clock = AdmissionSettings::Clock;

    // Before the listener is resumed.
    void setSettings(AdmissionSettings settings);

    // True while this address, or the network it is counted in, is locked out.
    bool lockedOut(const platform::IpAddress& clientAddress);

    // Right before a credential check: a turn to run it, or nothing when the address is locked out (or
    // becomes locked while waiting, or `patience` runs out). An address gets at most as many turns at once
    // as it has failures left before the lock, so a burst of checks cannot overshoot it; the others wait
    // for a turn to finish.
    std::optional<GuessTurn> startCheck(const platform::IpAddress& clientAddress,
                                        std::chrono::milliseconds patience);
    // A failed check outside a turn.
    void credentialsFailed(const platform::IpAddress& clientAddress);

    // The same for an IPv4 client (host byte order).
    bool lockedOut(std::uint32_t clientAddress) {
        return lockedOut(platform::IpAddress::ipv4(clientAddress));
    }
    std::optional<GuessTurn> startCheck(std::uint32_t clientAddress, std::chrono::milliseconds patience) {
        return startCheck(platform::IpAddress::ipv4(clientAddress), patience);
    }
    void credentialsFailed(std::uint32_t clientAddress) {
        credentialsFailed(platform::IpAddress::ipv4(clientAddress));
    }

    // Entries the brake currently remembers (addresses and networks).
    std::size_t trackedAddresses();
    // Turns given since the start: the credential checks the brake let run.
    std::uint64_t checksStarted();

private:
    friend class GuessTurn;

    struct Guesses {
        std::array<Clock::time_point, kGuessesBeforeLock> failures{}; // a ring of the latest failures
        std::size_t count = 0;
        std::size_t next = 0;
        Clock::time_point lockedUntil{};
        int underWay = 0; // checks with a turn; the entry stays while any runs

        Clock::time_point latest() const { return failures[(next + failures.size() - 1) % failures.size()]; }
    };
    using Table = std::unordered_map<platform::IpAddress, Guesses, platform::IpAddressHash>;
    // The prefix an entry of the level covers, per family.
    struct Level {
        int ipv4Prefix;
        int ipv6Prefix;
        Table entries;

        platform::IpAddress keyOf(const platform::IpAddress& address) const {
            return address.masked(address.isIPv6() ? ipv6Prefix : ipv4Prefix);
        }
    };
    struct Charge {
        std::size_t level;
        Table::iterator entry;
    };

    bool lockedAt(const platform::IpAddress& clientAddress, Clock::time_point now) const;
    Charge chargeFor(const platform::IpAddress& clientAddress, Clock::time_point now);
    int failuresLeft(const Guesses& guesses, Clock::time_point now) const;
    void recordFailure(Guesses& guesses, Clock::time_point now);
    void finish(std::size_t level, const platform::IpAddress& key, bool passed);
    bool makeRoom(Table& table, Clock::time_point now);
    bool forgettable(const Guesses& guesses, Clock::time_point now) const;

    AdmissionSettings settings_;

    std::mutex mutex_;
    std::condition_variable turnFreed_;
    // Clients (IPv4 addresses, IPv6 /64s), networks (IPv4 /24, IPv6 /48: one site), everyone else.
    std::array<Level, 3> levels_{{{32, 64, {}}, {24, 48, {}}, {0, 0, {}}}};
    Clock::time_point lastLockEnd_{};
    std::uint64_t checksStarted_ = 0;
    // False while no address is locked out, so the accept check needs neither the lock nor the clock.
    std::atomic<bool> anyLocked_{false};
};
