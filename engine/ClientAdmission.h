#pragma once

#include "engine/ClientNetwork.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The brake on password guessing: this many failed checks from one address within the window lock that
// address out of the port for the lock time.
inline constexpr int kGuessesBeforeLock = 5;
inline constexpr std::chrono::seconds kGuessWindow{60};
inline constexpr std::chrono::seconds kGuessLockTime{60};
// Addresses the brake remembers per port; a flood of addresses cannot grow it past this.
inline constexpr std::size_t kGuessTableLimit = 4096;

struct AdmissionSettings {
    using Clock = std::chrono::steady_clock;
    Clock::duration guessWindow = kGuessWindow;
    Clock::duration lockTime = kGuessLockTime;
    std::size_t tableLimit = kGuessTableLimit;
    std::function<Clock::time_point()> now = &Clock::now;
};

// Who may open a session on one port: the allowed client networks and the brake on password guessing.
// Shared by a listener and its workers; asked on the listener's thread right after each accept.
class ClientAdmission {
public:
    using Clock = AdmissionSettings::Clock;

    // Both setters run before the listener is resumed; the accept check then reads them without a lock.
    // Only clients inside one of these networks are admitted; an empty list admits every client.
    void setAllowedNetworks(std::vector<ClientNetwork> networks);
    // The same from stored texts. A text that is no network matches no client but still restricts the port,
    // so a damaged rule never opens the port to everyone.
    void setAllowedNetworks(const std::vector<std::string>& texts);
    void setSettings(AdmissionSettings settings);

    // True when a client at this address may be served now.
    bool admits(const platform::IpAddress& clientAddress);
    // A worker's report that this client failed the username/password check.
    void credentialsFailed(const platform::IpAddress& clientAddress);
    // The same for an IPv4 client (host byte order).
    bool admits(std::uint32_t clientAddress) { return admits(platform::IpAddress::ipv4(clientAddress)); }
    void credentialsFailed(std::uint32_t clientAddress) {
        credentialsFailed(platform::IpAddress::ipv4(clientAddress));
    }
    // Whether the port admits only the listed networks.
    bool restricted() const { return restricted_; }

    // Addresses the brake currently remembers.
    std::size_t trackedAddresses();

private:
    struct Guesses {
        std::array<Clock::time_point, kGuessesBeforeLock> failures{}; // a ring of the latest failures
        std::size_t count = 0;
        std::size_t next = 0;
        Clock::time_point lockedUntil{};

        Clock::time_point latest() const { return failures[(next + failures.size() - 1) % failures.size()]; }
    };

    bool allowedNetwork(const platform::IpAddress& clientAddress) const;
    bool lockedOut(const platform::IpAddress& clientAddress);
    bool makeRoom(Clock::time_point now);
    bool forgettable(const Guesses& guesses, Clock::time_point now) const;

    std::vector<ClientNetwork> allowed_;
    bool restricted_ = false;
    AdmissionSettings settings_;

    std::mutex mutex_;
    std::unordered_map<platform::IpAddress, Guesses, platform::IpAddressHash> guesses_;
    Clock::time_point lastLockEnd_{};
    // False while no address is locked out, so the accept check needs neither the lock nor the clock.
    std::atomic<bool> anyLocked_{false};
};
