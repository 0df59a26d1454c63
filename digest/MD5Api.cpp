/*
 * Hashes byte runs with MD5 and spells digests in hex; the older credential digest uses both,
 * after turning its text into UTF-16LE bytes.
 */
#include "digest/MD5Api.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <openssl/crypto.h>

#include "digest/MD5Core.h"

MD5Digest MD5Buffer(const void* data, std::size_t length) {
    MD5Context context;
    MD5Init(context);
    // MD5Update takes 32-bit lengths; longer runs go in 4 GiB pieces.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Runs once even for length 0, where MD5Update returns at once and the result is the digest of
    // no bytes.
    do {
        const auto piece = static_cast<std::uint32_t>(
            std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max()));
        MD5Update(context, bytes, piece);
        bytes += piece;
        length -= piece;
    } while (length > 0);

    std::uint8_t out[16];
    MD5Final(context, out);
    MD5Digest digest;
    std::copy(std::begin(out), std::end(out), digest.begin());
    return digest;
}

std::u16string DigestToHex(const MD5Digest& digest) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string hex;
    hex.reserve(32);
    for (std::uint8_t byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0f];
    }
    return hex;
}

std::u16string HashCredential(const std::u16string& text) {
    std::vector<std::uint8_t> utf16le;
    // Reserving the exact size keeps the bytes in one allocation, so the wipe below reaches all of
    // them.
    utf16le.reserve(text.size() * 2);
    for (char16_t unit : text) {
        // Low byte first: "abc" becomes 61 00 62 00 63 00, of which 61 00 62 are hashed.
        utf16le.push_back(std::uint8_t(unit & 0xff));
        utf16le.push_back(std::uint8_t(unit >> 8));
    }
    // Only the first N of the 2N bytes: the digests already stored were made this way.
    const MD5Digest digest = MD5Buffer(utf16le.data(), text.size());
    OPENSSL_cleanse(utf16le.data(), utf16le.size());
    return DigestToHex(digest);
}
