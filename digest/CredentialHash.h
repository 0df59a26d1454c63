#pragma once

#include <optional>
#include <string>
#include <string_view>

// Stored credential values come in two forms:
//  - legacy: 32 lowercase hex characters, HashCredential of the text (files written by older versions);
//  - current: a salted, deliberately slow hash in PHC string form, "$pbkdf2-sha256$i=<iterations>$<salt>$<hash>"
//    (salt and hash in unpadded standard base64), over the text's UTF-8 bytes.

// Hashes a text (its UTF-8 bytes) into the current form with a fresh random salt. Throws std::runtime_error
// when OpenSSL cannot give a random salt or the hash.
std::string MakeCredentialHash(std::string_view utf8Text);

// True when `stored` is 32 lowercase hexadecimal characters.
bool IsLegacyDigest(std::string_view stored);

// Checks received bytes (as a client sent them; UTF-8) against a stored value of either form, in constant
// time for a given stored value. An empty stored value never matches; bytes that are not valid UTF-8 never
// match a legacy digest; an unparsable stored value never matches.
bool VerifyCredential(std::string_view stored, std::string_view receivedUtf8);

// UTF-8 to UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
