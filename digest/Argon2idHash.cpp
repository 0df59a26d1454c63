#include "digest/Argon2idHash.h"

#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

constexpr std::string_view kPrefix = "$argon2id$v=19$m=";
// Stored costs beyond these are refused unread: far above what is written, far below what would hurt.
constexpr std::uint64_t kMaxMemoryKiB = 256 * 1024;
constexpr std::uint64_t kMaxPasses = 64;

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

std::string MakeArgon2idHash(std::string_view text) {
    if (!sodiumReady())
        throw std::runtime_error("libsodium could not start");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, text.data(), text.size(), kArgon2idPasses, kArgon2idMemoryBytes,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("credential hash failed (out of memory)");
    return std::string(out);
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
