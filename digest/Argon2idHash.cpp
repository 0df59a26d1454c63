#include "digest/Argon2idHash.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

constexpr std::string_view kPrefix = "$argon2id$v=19$m=";
// Stored costs beyond these are refused unread: far above what is written, far below what would hurt.
constexpr std::uint64_t kMaxMemoryKiB = 256 * 1024;
constexpr std::uint64_t kMaxPasses = 64;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded standard base64, as PHC strings carry salt and hash.
std::string Base64Encode(const std::uint8_t* data, std::size_t length) {
    std::string out;
    out.reserve((length * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (length - i == 1) {
        const std::uint32_t v = data[i] << 16;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
    } else if (length - i == 2) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
    }
    return out;
}

bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Reads a decimal number up to `end`; false for anything but plain digits.
bool readNumber(std::string_view& text, char end, std::uint64_t& value) {
    const std::size_t stop = text.find(end);
    if (stop == 0 || stop == std::string_view::npos)
        return false;
    const auto [last, error] = std::from_chars(text.data(), text.data() + stop, value);
    if (error != std::errc() || last != text.data() + stop)
        return false;
    text.remove_prefix(stop + 1);
    return true;
}

// The memory and passes a stored string asks for stay within what any sane writer uses.
bool costsAreBounded(std::string_view stored) {
    stored.remove_prefix(kPrefix.size());
    std::uint64_t memoryKiB = 0;
    std::uint64_t passes = 0;
    if (!readNumber(stored, ',', memoryKiB) || !stored.starts_with("t="))
        return false;
    stored.remove_prefix(2);
    if (!readNumber(stored, ',', passes))
        return false;
    return memoryKiB <= kMaxMemoryKiB && passes >= 1 && passes <= kMaxPasses;
}

} // namespace

bool IsArgon2idHash(std::string_view stored) {
    return stored.starts_with(kPrefix);
}

bool IsWellFormedArgon2idHash(std::string_view stored) {
    if (!IsArgon2idHash(stored) || stored.size() >= crypto_pwhash_STRBYTES || !costsAreBounded(stored))
        return false;
    // After the costs: ",p=LANES$SALT$HASH".
    const std::size_t lanes = stored.find(",p=");
    if (lanes == std::string_view::npos)
        return false;
    std::string_view rest = stored.substr(lanes + 3);
    std::uint64_t count = 0;
    if (!readNumber(rest, '$', count) || count == 0)
        return false;
    const std::size_t split = rest.find('$');
    if (split == std::string_view::npos)
        return false;
    const auto isBase64 = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of(kBase64) == std::string_view::npos;
    };
    return isBase64(rest.substr(0, split)) && isBase64(rest.substr(split + 1));
}

// The salt comes from OpenSSL, as every other random byte of the program does; the string is the one
// crypto_pwhash_str would write, so libsodium verifies it.
std::string MakeArgon2idHash(std::string_view text) {
    if (!sodiumReady())
        throw std::runtime_error("libsodium could not start");
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes for a credential salt");
    std::array<std::uint8_t, kHashBytes> hash{};
    if (crypto_pwhash(hash.data(), hash.size(), text.data(), text.size(), salt.data(), kArgon2idPasses,
                      kArgon2idMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("credential hash failed (out of memory)");
    std::string stored = std::string(kPrefix) + std::to_string(kArgon2idMemoryBytes / 1024) +
                         ",t=" + std::to_string(kArgon2idPasses) + ",p=1$" +
                         Base64Encode(salt.data(), salt.size()) + '$' +
                         Base64Encode(hash.data(), hash.size());
    OPENSSL_cleanse(hash.data(), hash.size());
    return stored;
}

bool VerifyArgon2id(std::string_view stored, std::string_view text) {
    if (!sodiumReady() || !IsArgon2idHash(stored) || stored.size() >= crypto_pwhash_STRBYTES ||
        !costsAreBounded(stored))
        return false;
    // libsodium reads a NUL-terminated string; one inside the stored value would cut it short.
    if (stored.find('\0') != std::string_view::npos)
        return false;
    const std::string terminated(stored);
    return crypto_pwhash_str_verify(terminated.c_str(), text.data(), text.size()) == 0;
}
