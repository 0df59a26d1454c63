/*
 * Makes and checks stored password hashes. VerifyCredential looks at the shape of the stored value
 * and picks one of three checkers: Argon2id by its prefix, the MD5-based digest for 32 lowercase
 * hex characters, and PBKDF2 for whatever is left, where ParsePhc turns away text it cannot read.
 * New hashes come from the Argon2id code alone. The one changing state kept between calls is a
 * per-thread count of the checks made.
 */
#include "digest/CredentialHash.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "digest/Argon2idHash.h"
#include "digest/MD5Api.h"

namespace {

// Ends in "i=", so once it is removed the text begins with the iteration count.
constexpr std::string_view kPrefix = "$pbkdf2-sha256$i=";
// A stored count outside this range is damage or an attempt to make a check hang; it never matches.
constexpr std::uint32_t kMaxIterations = 10'000'000;
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 64;
// The length of a SHA-256 output. ParsePhc refuses any other length, which lets VerifyPhc compare
// without a size check.
constexpr std::size_t kHashBytes = 32;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Unpadded and canonical only: leftover bits of the last character must be zero, so each byte string has
// exactly one spelling.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    // Four characters carry three bytes, so a single character left over would hold 6 bits, less
    // than a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        const int value = Base64Value(c);
        if (value < 0)
            return std::nullopt;
        // At most 6 bits wait here before the shift, so the value stays within 12 bits and cannot
        // overflow.
        bits = (bits << 6) | std::uint32_t(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(std::uint8_t(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    // "QQ" gives 16 and 16, which make the byte 65 and four zero bits: accepted. "QR" ends in 17
    // and leaves a 1 behind: refused.
    if (bits != 0)
        return std::nullopt;
    return out;
}

struct PhcHash {
    std::uint32_t iterations;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// Cuts the text at the first two '$' after the prefix. A further '$' ends up in the hash part and
// fails there, as it is no base64 character.
std::optional<PhcHash> ParsePhc(std::string_view stored) {
    if (!stored.starts_with(kPrefix))
        return std::nullopt;
    stored.remove_prefix(kPrefix.size());

    const std::size_t countEnd = stored.find('$');
    if (countEnd == std::string_view::npos)
        return std::nullopt;
    const std::string_view countText = stored.substr(0, countEnd);
    // Plain decimal digits, no sign, no leading zero: one spelling per count.
    if (countText.empty() || countText[0] == '0')
        return std::nullopt;
    PhcHash phc{};
    const auto [end, error] =
        std::from_chars(countText.data(), countText.data() + countText.size(), phc.iterations);
    // Comparing `end` refuses trailing text: "1000x" reads as 1000 but stops before the x. A count
    // of zero has already failed the leading-zero test.
    if (error != std::errc() || end != countText.data() + countText.size() || phc.iterations > kMaxIterations)
        return std::nullopt;
    stored.remove_prefix(countEnd + 1);

    const std::size_t saltEnd = stored.find('$');
    if (saltEnd == std::string_view::npos)
        return std::nullopt;
    auto salt = Base64Decode(stored.substr(0, saltEnd));
    auto hash = Base64Decode(stored.substr(saltEnd + 1));
    if (!salt || !hash || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes ||
        hash->size() != kHashBytes)
        return std::nullopt;
    phc.salt = std::move(*salt);
    phc.hash = std::move(*hash);
    return phc;
}

using Hash = std::array<std::uint8_t, kHashBytes>;

// Fails only when OpenSSL is out of memory, or for a text longer than its int lengths allow.
std::optional<Hash> Pbkdf2(std::string_view text, const std::vector<std::uint8_t>& salt,
                           std::uint32_t iterations) {
    if (text.size() > std::size_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    Hash out;
    // The cast of the iterations cannot overflow, since ParsePhc caps them at ten million.
    if (PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        return std::nullopt;
    return out;
}

// The caller must have passed `stored` through IsLegacyDigest: the comparison reads 32 characters
// from it without looking at its size.
bool VerifyLegacy(std::string_view stored, std::string_view receivedUtf8) {
    std::optional<std::u16string> text = Utf8ToUtf16(receivedUtf8);
    if (!text)
        return false;
    const std::u16string digest = HashCredential(*text);
    OPENSSL_cleanse(text->data(), text->size() * sizeof(char16_t));
    std::array<char, 32> ascii;
    std::transform(digest.begin(), digest.end(), ascii.begin(), [](char16_t c) { return char(c); });
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much of the digest matched.
    return CRYPTO_memcmp(ascii.data(), stored.data(), ascii.size()) == 0;
}

bool VerifyPhc(std::string_view stored, std::string_view receivedUtf8) {
    const std::optional<PhcHash> phc = ParsePhc(stored);
    if (!phc)
        return false;
    const std::optional<Hash> computed = Pbkdf2(receivedUtf8, phc->salt, phc->iterations);
    return computed && CRYPTO_memcmp(computed->data(), phc->hash.data(), computed->size()) == 0;
}

// One copy per thread, so counting needs no lock.
thread_local CredentialWorkForTesting work;

} // namespace

std::string MakeCredentialHash(std::string_view utf8Text) {
    return MakeArgon2idHash(utf8Text);
}

// The first caller makes the value from 32 random bytes while concurrent callers wait for it. If
// making it throws, the static stays unset and the next call tries again.
const std::string& DummyCredentialHash() {
    static const std::string dummy = [] {
        std::array<std::uint8_t, 32> secret{};
        if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
            throw std::runtime_error("no random bytes for a credential hash");
        std::string hash =
            MakeArgon2idHash(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
        OPENSSL_cleanse(secret.data(), secret.size());
        return hash;
    }();
    return dummy;
}

bool IsLegacyDigest(std::string_view stored) {
    return stored.size() == 32 && std::all_of(stored.begin(), stored.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool IsCredentialHashForm(std::string_view stored) {
    return IsLegacyDigest(stored) || ParsePhc(stored).has_value() || IsWellFormedArgon2idHash(stored);
}

bool VerifyCredential(std::string_view stored, std::string_view receivedUtf8) {
    if (stored.empty())
        return false;
    if (IsArgon2idHash(stored)) {
        ++work.argon2id;
        return VerifyArgon2id(stored, receivedUtf8);
    }
    // Text of no known form is counted here too; it goes on to VerifyPhc, which fails at the
    // prefix.
    ++work.older;
    if (IsLegacyDigest(stored))
        return VerifyLegacy(stored, receivedUtf8);
    return VerifyPhc(stored, receivedUtf8);
}

// PBKDF2 is told by its prefix alone, so a damaged value of that form still counts as older
// although it can never verify.
bool IsOlderCredentialForm(std::string_view stored) {
    return IsLegacyDigest(stored) || stored.starts_with(kPrefix);
}

CredentialWorkForTesting CredentialWorkOnThisThreadForTesting() {
    return work;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // No sequence yields more UTF-16 units than it has bytes, so the string does not reallocate as
    // it grows.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        std::size_t trail;
        char32_t cp;
        char32_t min;
        if (lead < 0x80) {
            out += char16_t(lead);
            ++i;
            continue;
        }
        // The high bits of the lead byte tell how many bytes follow; `min` is the smallest code
        // point that needs that length.
        if ((lead & 0xe0) == 0xc0) {
            trail = 1;
            cp = lead & 0x1f;
            min = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            trail = 2;
            cp = lead & 0x0f;
            min = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            trail = 3;
            cp = lead & 0x07;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        // The bytes left include the lead byte, so two trailing bytes need at least three left.
        if (utf8.size() - i <= trail)
            return std::nullopt;
        for (std::size_t k = 1; k <= trail; ++k) {
            const auto byte = static_cast<std::uint8_t>(utf8[i + k]);
            if ((byte & 0xc0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (byte & 0x3f);
        }
        // Refuses overlong spellings (c0 80 gives 0, below 0x80), values past the end of Unicode,
        // and surrogates, which are no characters.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return std::nullopt;
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xf600 here: its upper bits, 0x3d, give 0xd83d and its lower ten,
            // 0x200, give 0xde00.
            cp -= 0x10000;
            out += char16_t(0xd800 + (cp >> 10));
            out += char16_t(0xdc00 + (cp & 0x3ff));
        } else {
            out += char16_t(cp);
        }
        i += trail + 1;
    }
    return out;
}
