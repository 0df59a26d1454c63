#pragma once

#include <optional>
#include <string>
#include <string_view>

// Stored credential values come in three forms:
//  - legacy: 32 lowercase hex characters, HashCredential of the text (files written by older versions);
//  - PBKDF2: "$pbkdf2-sha256$i=<iterations>$<salt>$<hash>" (salt and hash in unpadded standard base64), over
//    the text's UTF-8 bytes (files written by the versions before Argon2id);
//  - current: Argon2id in PHC string form, "$argon2id$v=19$m=...,t=...,p=...$<salt>$<hash>" (Argon2idHash.h).
// All three keep verifying; only the current form is written.

// Hashes a text (its UTF-8 bytes) into the current form with a fresh random salt. Throws std::runtime_error
// when no random salt or hash can be made.
std::string MakeCredentialHash(std::string_view utf8Text);

// A stored value of the current form that matches no known text: checking a name that has no stored value
// against it costs what checking a real one does, so the time taken does not tell names apart. Made once.
const std::string& DummyCredentialHash();

// True when `stored` is a whole value of one of the three forms (not merely one's prefix): what a stored list
// may hold where a password in clear must never stand.
bool IsCredentialHashForm(std::string_view stored);

// True when `stored` is 32 lowercase hexadecimal characters.
bool IsLegacyDigest(std::string_view stored);

// Checks received bytes (as a client sent them; UTF-8) against a stored value of either form, in constant
// time for a given stored value. An empty stored value never matches; bytes that are not valid UTF-8 never
// match a legacy digest; an unparsable stored value never matches.
bool VerifyCredential(std::string_view stored, std::string_view receivedUtf8);

// True when `stored` is of a form older than Argon2id (a legacy digest or PBKDF2), which costs a guesser far
// less than Argon2id does.
bool IsOlderCredentialForm(std::string_view stored);

// The checks VerifyCredential has run on this thread, by the stored value's form: a test's way to see that
// two paths do the same work without timing them.
struct CredentialWorkForTesting {
    unsigned long long argon2id = 0;
    unsigned long long older = 0;
    bool operator==(const CredentialWorkForTesting&) const = default;
};
CredentialWorkForTesting CredentialWorkOnThisThreadForTesting();

// UTF-8 to UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
