/*
 * Checks how passwords become stored strings and how those strings later answer yes or no, over
 * three stored forms: Argon2id PHC strings, PBKDF2-SHA256 PHC strings and bare 32-digit digests.
 * MakeCredentialHash writes the first form and its output goes straight back into
 * VerifyCredential; the other two come from fixed strings or HashCredential. Damaged PHC strings
 * are tried with the password that belongs to their salt and hash, so a parser that is too lenient
 * shows up as a match. IsLegacyDigest and IsCredentialHashForm judge a string's form without a
 * password, and Utf8ToUtf16 is tested apart from hashing.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "digest/CredentialHash.h"
#include "digest/MD5Api.h"

namespace {

// Keeps the low 8 bits of each code unit, which loses nothing for the ASCII hex of a digest. It is
// no UTF-8 conversion: U+20AC would come out as the single byte 0xAC.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// PBKDF2-HMAC-SHA256 published vector: P="passwordPASSWORDpassword",
// S="saltSALTsaltSALTsaltSALTsaltSALTsalt", c=4096; the hash field is the first 32 bytes of
// 348c89db...dd53e1.
const std::string kKnownPhc = "$pbkdf2-sha256$i=4096$c2FsdFNBTFRzYWx0U0FMVHNhbHRTQUxUc2FsdFNBTFRzYWx0$"
                              "NIyJ28vTKy8y2BS4EW6EzysXNH68GAAYHE4qH7jdU+E";

// The pattern's last two fields follow from unpadded base64: 16 bytes are 128 bits, so 22
// characters, and 32 bytes are 256 bits, so 43. The costs are captured instead of spelled out, so
// raising them does not break the test.
TEST(CredentialHash, NewFormIsArgon2idPhcStringAndRoundTrips) {
    // At least 19 MiB and 2 passes, one lane, a 16-byte salt and a 32-byte hash.
    const std::regex phc(
        R"(\$argon2id\$v=19\$m=([0-9]+),t=([0-9]+),p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
    // The text with a NUL needs its length given (3 + 1 + 6 = 10), or the string would be built
    // from "nul" alone. The last text is as long as a one-byte length can express.
    const std::string texts[] = {"",
                                 "hunter22",
                                 "p\xc3\xa4ssw\xc3\xb6rd",
                                 "\xf0\x9f\x94\x91 key",
                                 std::string("nul\0inside", 10),
                                 std::string(255, 'q')};
    for (const std::string& text : texts) {
        const std::string stored = MakeCredentialHash(text);
        std::smatch costs;
        // Must stop the test on failure: without a match the captures are empty and std::stoul
        // below would throw. regex_match covers the whole string, so extra characters at either
        // end fail too.
        ASSERT_TRUE(std::regex_match(stored, costs, phc)) << stored;
        // The m field counts KiB, so 19 MiB is 19 * 1024 = 19456.
        EXPECT_GE(std::stoul(costs[1]), 19u * 1024);
        EXPECT_GE(std::stoul(costs[2]), 2u);
        EXPECT_FALSE(IsLegacyDigest(stored));
        EXPECT_TRUE(VerifyCredential(stored, text)) << text;
        EXPECT_FALSE(VerifyCredential(stored, text + "x")) << text;
    }
    // The NUL counts: the text is not cut at it.
    EXPECT_FALSE(VerifyCredential(MakeCredentialHash(std::string("nul\0inside", 10)), "nul"));
}

TEST(CredentialHash, DummyHashIsTheCurrentFormAndMatchesNothingTyped) {
    const std::string& dummy = DummyCredentialHash();
    EXPECT_TRUE(dummy.starts_with("$argon2id$v=19$m="));
    // Equal addresses mean that both calls return the same string object, not one built per call.
    EXPECT_EQ(&dummy, &DummyCredentialHash());
    for (const char* typed : {"", "a", "hunter22"})
        EXPECT_FALSE(VerifyCredential(dummy, typed)) << typed;
}

// A damaged or hostile file must not make one check take gigabytes or minutes: costs beyond what any
// writer uses are refused unread, as are strings libsodium would read differently.
TEST(CredentialHash, Argon2idStringsOutsideTheBoundsNeverMatch) {
    const std::string good = MakeCredentialHash("hunter22");
    // The control for the table below: the salt and hash cut from this string do belong to this
    // password.
    ASSERT_TRUE(VerifyCredential(good, "hunter22"));
    // Runs from the '$' after p=1 to the end, that is "$salt$hash", so each entry can put a header
    // of its own in front of a genuine salt and hash.
    const std::string tail = good.substr(good.find("$", good.find("p=1")));
    // 4194304 KiB would be 4 GiB of memory. The NUL is appended as a std::string of length 1,
    // because a reader of C strings would stop there and could take what comes before it for a
    // whole value.
    const std::string malformed[] = {
        "$argon2id$v=19$m=4194304,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=100000,p=1" + tail,
        "$argon2id$v=19$m=19456,t=0,p=1" + tail,
        "$argon2id$v=19$m=,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=-2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=2,p=1" + tail + std::string(1, '\0'),
        "$argon2id$v=19$m=19456,t=2,p=1" + tail + "AA",
        "$argon2id$v=19$m=19456,t=2,p=1",
        "$argon2id$v=19$m=",
        "$argon2i$v=19$m=19456,t=2,p=1" + tail,
    };
    for (const auto& stored : malformed)
        EXPECT_FALSE(VerifyCredential(stored, "hunter22")) << stored;
}

// Values written before Argon2id (PBKDF2, 10,000 iterations) keep verifying.
TEST(CredentialHash, Pbkdf2ValuesOfEarlierVersionsStillVerify) {
    // Written out as a fixed string because MakeCredentialHash produces Argon2id and cannot supply
    // this form.
    const std::string earlier = "$pbkdf2-sha256$i=10000$AAECAwQFBgcICQoLDA0ODw$"
                                "5fyHR/WacjnEWZoSCYTLRh28l2HW325884G2oKjvU6o";
    EXPECT_TRUE(VerifyCredential(earlier, "hunter22"));
    EXPECT_FALSE(VerifyCredential(earlier, "hunter23"));
}

TEST(CredentialHash, VerifiesKnownVectorWithTheCountItCarries) {
    EXPECT_TRUE(VerifyCredential(kKnownPhc, "passwordPASSWORDpassword"));
    EXPECT_FALSE(VerifyCredential(kKnownPhc, "passwordPASSWORDpasswore"));

    // Only the count changes; salt and hash stay. A verifier that ignored the i field and ran a
    // built-in 4096 rounds would still say yes, while one that runs 4097 derives another hash and
    // says no.
    std::string otherCount = kKnownPhc;
    otherCount.replace(otherCount.find("4096"), 4, "4097");
    EXPECT_FALSE(VerifyCredential(otherCount, "passwordPASSWORDpassword"));
}

// The legacy digest only covers the first half of an ASCII text, so it lets a half-right password in.
TEST(CredentialHash, NewFormRejectsHalfRightPasswordThatLegacyDigestAccepts) {
    // Eight code units make 16 bytes of UTF-16LE, of which the digest covers the first 8: the four
    // letters "hunt". "huntXXXX" has the same length and the same first four letters, so it gives
    // the same digest.
    const std::string legacy = Narrow(HashCredential(u"hunter22"));
    EXPECT_TRUE(VerifyCredential(legacy, "huntXXXX"));

    const std::string current = MakeCredentialHash("hunter22");
    for (const char* wrong : {"huntXXXX", "hunter2", "hunter222", "Hunter22", ""})
        EXPECT_FALSE(VerifyCredential(current, wrong)) << wrong;
}

TEST(CredentialHash, EachHashGetsItsOwnSalt) {
    const std::string first = MakeCredentialHash("same text");
    const std::string second = MakeCredentialHash("same text");
    // Cutting at the last '$' drops the hash and leaves header and salt. With equal costs in both
    // headers, the difference has to be in the salt; comparing whole strings would not show where
    // they differ.
    EXPECT_NE(first.substr(0, first.rfind('$')), second.substr(0, second.rfind('$')));
    EXPECT_TRUE(VerifyCredential(first, "same text"));
    EXPECT_TRUE(VerifyCredential(second, "same text"));
}

// received holds raw bytes as a client would send them, which need not be valid UTF-8.
struct LegacyCase {
    const char* stored;
    std::string received;
    bool matches;
};

TEST(CredentialHash, LegacyDigestsStillVerify) {
    // U+20AC is AC 20 in UTF-16LE and one code unit digests one byte, so its digest is that of the
    // byte AC. Received as a raw "\xac" it must still fail, which it would not if undecodable
    // bytes were hashed directly. Likewise "\xc0" is set against the digest of no input, which a
    // failed conversion treated as empty text would match.
    const LegacyCase cases[] = {
        {"0cc175b9c0f1b6a831c399e269772661", "a", true},
        {"70350f6027bce3713f6b76473084309b", "abc", true},
        {"20a7f30fb9f8e145422b66b3d4f4da70", "\xe2\x82\xac", true},
        {"d41d8cd98f00b204e9800998ecf8427e", "", true},
        {"0cc175b9c0f1b6a831c399e269772661", "b", false},
        {"70350f6027bce3713f6b76473084309b", "ab", false},
        // Bytes that are not UTF-8 fail to match rather than being digested as something else.
        {"d41d8cd98f00b204e9800998ecf8427e", "\xc0", false},
        {"20a7f30fb9f8e145422b66b3d4f4da70", "\xac", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VerifyCredential(c.stored, c.received), c.matches) << c.stored << " / " << c.received;
}

// The empty password is refused as well, so an empty stored field never works as a login without a
// password.
TEST(CredentialHash, EmptyStoredValueNeverMatches) {
    for (const char* received : {"", "a", "hunter22"})
        EXPECT_FALSE(VerifyCredential("", received)) << received;
}

struct FormCase {
    const char* stored;
    bool legacy;
};

TEST(CredentialHash, LegacyFormIsExactlyThirtyTwoLowercaseHex) {
    // The near misses differ from a good value in one respect each: uppercase digits, 31 digits,
    // 33 digits, and a g in the last place.
    const FormCase cases[] = {
        {"0cc175b9c0f1b6a831c399e269772661", true},
        {"0123456789abcdef0123456789abcdef", true},
        {"0C9A8074F8640985DA6ABE73BA57ACCD", false},
        {"0cc175b9c0f1b6a831c399e26977266", false},
        {"0cc175b9c0f1b6a831c399e2697726610", false},
        {"0cc175b9c0f1b6a831c399e26977266g", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLegacyDigest(c.stored), c.legacy) << c.stored;
    // Uppercase hex is not the legacy form, and it is no PHC string either.
    EXPECT_FALSE(VerifyCredential("0C9A8074F8640985DA6ABE73BA57ACCD", "a"));
}

TEST(CredentialHash, MalformedPhcStringsNeverMatch) {
    // The salt and hash of kKnownPhc, so joining them undamaged behind "$pbkdf2-sha256$i=4096$"
    // gives a string that verifies with the password used below.
    const std::string salt = "c2FsdFNBTFRzYWx0U0FMVHNhbHRTQUxUc2FsdFNBTFRzYWx0";
    const std::string hash = "NIyJ28vTKy8y2BS4EW6EzysXNH68GAAYHE4qH7jdU+E";
    // Several entries would decode to the right values in a lenient reader. 04096 is still 4096.
    // The 43 hash characters carry 258 bits for 256, so the last one has two spare bits: E is
    // 000100 and F is 000101, which differ only there and give the same 32 bytes. The 20-digit
    // count exceeds 64 bits and must not wrap into range. The salts of 6 and 88 characters, 4 and
    // 66 bytes, are refused for their length.
    const std::string malformed[] = {
        "$pbkdf2-sha512$i=4096$" + salt + "$" + hash,
        "$pbkdf2-sha256$4096$" + salt + "$" + hash,
        "pbkdf2-sha256$i=4096$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=0$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=04096$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=+4096$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=-4096$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=4096x$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=10000001$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=99999999999999999999$" + salt + "$" + hash,
        "$pbkdf2-sha256$i=4096$" + salt,
        "$pbkdf2-sha256$i=4096$" + salt + "$",
        "$pbkdf2-sha256$i=4096$$" + hash,
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash + "$",
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash + "=",
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash.substr(0, 42),
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash + "AA",
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash.substr(0, 42) + "F",
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash.substr(0, 20) + "-" + hash.substr(21),
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash.substr(0, 20) + "_" + hash.substr(21),
        "$pbkdf2-sha256$i=4096$c2FsdA$" + hash,
        "$pbkdf2-sha256$i=4096$" + std::string(88, 'A') + "$" + hash,
        "$pbkdf2-sha256$i=4096$" + salt + "A$" + hash,
        "$pbkdf2-sha256$i=4096$" + salt + "$" + hash + std::string(1, '\0'),
        "$pbkdf2-sha256$",
        "$",
        "not a hash",
    };
    for (const auto& stored : malformed)
        EXPECT_FALSE(VerifyCredential(stored, "passwordPASSWORDpassword")) << stored;
}

// An empty optional means the input is refused, which is different from the empty text that empty
// input converts to.
struct Utf8Case {
    std::string utf8;
    std::optional<std::u16string> utf16;
};

TEST(CredentialHash, Utf8ToUtf16AcceptsOnlyWellFormedUtf8) {
    // Accepted values sit on the edges of each sequence length (7F and 80, 7FF and 800, FFFF and
    // 10000) and on both sides of the surrogates (D7FF and E000). Just past the top, F4 90 80 80
    // would decode to 0x110000. ED A0 BD ED B2 A9 spells the halves D83D and DCA9 as three bytes
    // each; they would form a valid UTF-16 pair, so each half has to be refused during decoding.
    const Utf8Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\x7f", u"\u007f"},
        {"\xc2\x80", u"\u0080"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"\xdf\xbf", u"\u07ff"},
        {"\xe0\xa0\x80", u"\u0800"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xed\x9f\xbf", u"\ud7ff"},
        {"\xee\x80\x80", u"\ue000"},
        {"\xef\xbf\xbf", u"\uffff"},
        {"\xf0\x90\x80\x80", u"\U00010000"},
        {"\xf0\x9f\x94\x91", u"\U0001f511"},
        {"\xf4\x8f\xbf\xbf", u"\U0010ffff"},
        // Stray or missing continuation bytes.
        {"\x80", std::nullopt},
        {"a\xbf", std::nullopt},
        {"\xc3", std::nullopt},
        {"\xe2\x82", std::nullopt},
        {"\xf0\x9f\x94", std::nullopt},
        {"\xc3(", std::nullopt},
        {"\xe2\x28\xac", std::nullopt},
        // Overlong forms.
        {"\xc0\x80", std::nullopt},
        {"\xc1\xbf", std::nullopt},
        {"\xe0\x80\xaf", std::nullopt},
        {"\xe0\x9f\xbf", std::nullopt},
        {"\xf0\x8f\xbf\xbf", std::nullopt},
        // Surrogates, beyond U+10FFFF, bytes that never start a sequence.
        {"\xed\xa0\x80", std::nullopt},
        {"\xed\xbf\xbf", std::nullopt},
        {"\xed\xa0\xbd\xed\xb2\xa9", std::nullopt},
        {"\xf4\x90\x80\x80", std::nullopt},
        {"\xf5\x80\x80\x80", std::nullopt},
        {"\xf8\x88\x80\x80\x80", std::nullopt},
        {"\xfe", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << ::testing::PrintToString(c.utf8);
}

// What a stored list may hold where a password must never stand in clear: a whole value of a known form.
TEST(CredentialHash, OnlyWholeValuesOfAKnownFormAreHashForms) {
    const std::string argon2id = MakeCredentialHash("pw");
    // The last '$' stands before the hash: cutting at it removes the hash field, and cutting one
    // character later leaves the field there but empty.
    const std::size_t lastDollar = argon2id.rfind('$');
    struct Case {
        std::string stored;
        bool hashForm;
    };
    // In kKnownPhc the count starts at index 17, so find('$', 17) lands on the '$' after it, and
    // the last entry has a zero count before a genuine salt and hash. No password is involved
    // here, so costs out of bounds must already fail on form.
    const Case cases[] = {
        {argon2id, true},
        {kKnownPhc, true},
        {"0123456789abcdef0123456789abcdef", true},
        {"", false},
        {"hunter22", false},
        {"0123456789ABCDEF0123456789ABCDEF", false},
        {"$argon2id$v=19$m=19456,t=2,p=1$", false},
        {argon2id.substr(0, lastDollar), false},
        {argon2id.substr(0, lastDollar + 1), false},
        {argon2id + "!", false},
        {"$argon2id$v=19$m=999999999,t=2,p=1" + argon2id.substr(argon2id.find('$', argon2id.find("p=1"))),
         false},
        {"$pbkdf2-sha256$i=4096$c2FsdA$", false},
        {"$pbkdf2-sha256$i=0" + kKnownPhc.substr(kKnownPhc.find('$', 17)), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsCredentialHashForm(c.stored), c.hashForm) << c.stored;
}

} // namespace
