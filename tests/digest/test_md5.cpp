/*
 * Compares this MD5 with two outside references, the RFC 1321 suite and OpenSSL, through both the
 * one-shot MD5Buffer and the streaming calls. Streaming runs MD5Init, then MD5Update for each
 * piece, then MD5Final, which writes 16 bytes and clears the context. HashCredential is tested on
 * top of that: it digests the first half of a text's UTF-16LE bytes and returns 32 lowercase hex
 * digits, also when four threads call it at once.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "digest/MD5Api.h"
#include "digest/MD5Core.h"

namespace {

// Writes the high four bits first: 0x9c gives 9, then 12, which is c. It does not go through
// DigestToHex, so checks that use it do not depend on that function.
std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string OracleMD5(const std::uint8_t* data, std::size_t length) {
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    // EVP_Digest returns 1 on success. Where OpenSSL is set up to refuse MD5, this reports it at
    // the source and not just as a mismatch in the caller.
    EXPECT_EQ(EVP_Digest(data, length, out, &outLength, EVP_md5(), nullptr), 1);
    return Hex(out, outLength);
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

std::string CoreMD5(const std::string& message) {
    MD5Context context;
    MD5Init(context);
    MD5Update(context, message.data(), static_cast<std::uint32_t>(message.size()));
    std::uint8_t digest[16];
    MD5Final(context, digest);
    return Hex(digest, 16);
}

struct KnownDigest {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const KnownDigest kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5Core, MatchesRfc1321TestSuite) {
    for (const auto& known : kRfc1321Suite) {
        EXPECT_EQ(CoreMD5(known.message), known.digest) << '"' << known.message << '"';
        EXPECT_EQ(Narrow(DigestToHex(MD5Buffer(known.message, std::strlen(known.message)))), known.digest);
    }
}

// Every length across the block and padding boundaries, in one piece and in uneven pieces.
TEST(MD5Core, MatchesOpenSslForRandomMessagesAndChunkings) {
    // The fixed seed gives the same messages and pieces on each run, so a failing length can be
    // reproduced.
    std::mt19937 random(1321);
    for (std::size_t length = 0; length <= 300; ++length) {
        std::vector<std::uint8_t> message(length);
        std::generate(message.begin(), message.end(), [&] { return std::uint8_t(random()); });
        // At length 0 the vector's data() may be null, so both sides have to cope with a null
        // pointer and no bytes.
        const std::string expected = OracleMD5(message.data(), message.size());

        EXPECT_EQ(Narrow(DigestToHex(MD5Buffer(message.data(), message.size()))), expected) << length;

        MD5Context context;
        MD5Init(context);
        std::size_t fed = 0;
        while (fed < length) {
            // Gives 0 to 129 bytes, capped at what is left. A piece of 0 must leave the context
            // unchanged, and one of 129 is longer than two 64-byte blocks.
            const std::size_t piece = std::min<std::size_t>(length - fed, random() % 130);
            MD5Update(context, message.data() + fed, static_cast<std::uint32_t>(piece));
            fed += piece;
        }
        std::uint8_t digest[16];
        MD5Final(context, digest);
        EXPECT_EQ(Hex(digest, 16), expected) << length << " bytes in pieces";
    }
}

TEST(MD5Core, ByteCountCarriesIntoHighWord) {
    MD5Context context;
    MD5Init(context);
    // The count is in bytes, low word first. Setting it by hand avoids feeding 4 GiB: 0xfffffff0 +
    // 32 is 0x100000010, so the low word becomes 0x10 and 1 carries into the high word.
    context.count = {0xfffffff0u, 0};
    const std::uint8_t block[32] = {};
    MD5Update(context, block, sizeof block);
    EXPECT_EQ(context.count[0], 0x10u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST(MD5Core, FinalWipesTheWholeContext) {
    MD5Context context;
    MD5Init(context);
    MD5Update(context, "secret", 6);
    std::uint8_t digest[16];
    MD5Final(context, digest);

    MD5Context zero;
    // memset clears padding bytes too, which memcmp below also compares. An all-zero context is
    // not MD5's starting state, so MD5Init has to run again before reuse.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

TEST(MD5Api, DigestToHexIsLowercaseHighHalfFirst) {
    const MD5Digest digest = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xf0, 0x0f, 0xa5, 0x5a, 0x00, 0xff, 0x10, 0x9c};
    EXPECT_EQ(DigestToHex(digest), u"0123456789abcdeff00fa55a00ff109c");
}

struct CredentialExample {
    std::u16string text;
    const char16_t* digest;
};

// "abc" is 61 00 62 00 63 00 in UTF-16LE and three units digest three bytes, 61 00 62, hence a
// value other than the RFC one. For "a" the single byte is 61, so both agree.
TEST(MD5Api, HashCredentialWorkedExamples) {
    const CredentialExample examples[] = {
        {u"", u"d41d8cd98f00b204e9800998ecf8427e"},
        {u"a", u"0cc175b9c0f1b6a831c399e269772661"},
        {u"abc", u"7086e5d0f252afb02533aa568ca88533"},
        {u"\u20ac", u"20a7f30fb9f8e145422b66b3d4f4da70"},
    };
    for (const auto& example : examples)
        EXPECT_EQ(HashCredential(example.text), example.digest) << Narrow(example.digest);
}

// N code units digest the first N bytes of the UTF-16LE form; 55 bytes still fit one block with the padding,
// 56 push the length into a second block.
TEST(MD5Api, HashCredentialDigestsFirstHalfOfUtf16LeAcrossBlockBoundaries) {
    // Six code units, as the character above U+FFFF takes two. A text of 64 units ends on index 63
    // % 6 = 3, half of that pair, and must still be digested.
    const std::u16string units = u"x\u20ac\u00e9\U0001d11ez";
    for (std::size_t n : {54, 55, 56, 57, 63, 64, 65, 119, 120}) {
        std::u16string text;
        for (std::size_t i = 0; i < n; ++i)
            text += units[i % units.size()];
        std::vector<std::uint8_t> utf16le;
        // Low byte first, built by hand. The text gives 2n bytes, of which the reference digests
        // n; an odd n splits a code unit.
        for (char16_t unit : text) {
            utf16le.push_back(std::uint8_t(unit));
            utf16le.push_back(std::uint8_t(unit >> 8));
        }
        const std::u16string digest = HashCredential(text);
        EXPECT_EQ(Narrow(digest), OracleMD5(utf16le.data(), n)) << n << " code units";
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_TRUE(std::all_of(digest.begin(), digest.end(), [](char16_t c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        }));
    }
}

// Every worker digests on its own thread at the same time as the window does.
TEST(MD5Api, HashCredentialIsSafeFromManyThreads) {
    std::vector<std::thread> threads;
    // One counter for each thread, so no two threads write the same element. The counters are read
    // only after the joins, and the expectation runs on the main thread.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&mismatches, t] {
            for (int i = 0; i < 200; ++i)
                if (HashCredential(u"abc") != u"7086e5d0f252afb02533aa568ca88533")
                    ++mismatches[t];
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

} // namespace
