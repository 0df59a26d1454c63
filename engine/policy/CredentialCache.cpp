#include "engine/policy/CredentialCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace {

void appendWithLength(std::vector<unsigned char>& out, std::string_view text) {
    // Length-prefixed, so ("ab", "c") and ("a", "bc") give different tags.
    const auto length = static_cast<std::uint16_t>(text.size());
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length & 0xFF));
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

CredentialCache::CredentialCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    keyed_ = RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1;
}

std::optional<CredentialCache::Tag> CredentialCache::tagOf(std::string_view userName,
                                                           std::string_view password) const {
    if (!keyed_)
        return std::nullopt;
    std::vector<unsigned char> message;
    message.reserve(4 + userName.size() + password.size());
    appendWithLength(message, userName);
    appendWithLength(message, password);

    Tag tag{};
    unsigned int tagLength = 0;
    const bool made = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), message.data(),
                           message.size(), tag.data(), &tagLength) != nullptr;
    OPENSSL_cleanse(message.data(), message.size());
    if (!made || tagLength != tag.size())
        return std::nullopt;
    return tag;
}

// The tags are keyed digests under a key no client knows, so the time an ordered look-up takes tells a client
// nothing about any pair; a port with many users needs no linear scan.
bool CredentialCache::contains(const Tag& tag) const {
    const std::lock_guard lock(mutex_);
    return known_.contains(tag);
}

void CredentialCache::remember(const Tag& tag) {
    const std::lock_guard lock(mutex_);
    if (!known_.insert(tag).second)
        return;
    if (tags_.size() < capacity_) {
        tags_.push_back(tag);
        return;
    }
    known_.erase(tags_[nextSlot_]);
    tags_[nextSlot_] = tag;
    nextSlot_ = (nextSlot_ + 1) % capacity_;
}
