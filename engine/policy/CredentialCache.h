#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

// Remembers which username/password pairs have already passed the slow check, so a browser's burst of
// connections pays it once. It holds only an HMAC-SHA256 of each pair under a random key of its own that
// never leaves memory, never the credentials themselves. Shared by the workers that check against the same
// credentials (PortCredentials).
class CredentialCache {
public:
    using Tag = std::array<std::uint8_t, 32>;

    // Holds up to `capacity` pairs, the oldest making room for a newer one.
    explicit CredentialCache(std::size_t capacity = kDefaultCapacity);

    // The keyed digest of a pair; nullopt when the cache has no key (randomness failed) and so never hits.
    std::optional<Tag> tagOf(std::string_view userName, std::string_view password) const;
    bool contains(const Tag& tag) const;
    void remember(const Tag& tag);

    static constexpr std::size_t kDefaultCapacity = 16;

private:
    std::size_t capacity_;

    std::array<std::uint8_t, 32> key_{};
    bool keyed_ = false;
    mutable std::mutex mutex_;
    std::vector<Tag> tags_; // in a ring once full
    std::set<Tag> known_;
    std::size_t nextSlot_ = 0;
};
