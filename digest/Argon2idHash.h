#pragma once

#include <string>
#include <string_view>

// Argon2id (libsodium's crypto_pwhash_str) in PHC string form: "$argon2id$v=19$m=19456,t=2,p=1$salt$hash".
// The form every password is hashed in from now on; CredentialHash.h reads the older forms as well.

// At least 19 MiB and 2 passes: each guess costs a GPU or a botnet real memory, while one check stays in
// the tens of milliseconds on a small machine.
inline constexpr std::size_t kArgon2idMemoryBytes = 19u * 1024 * 1024;
inline constexpr unsigned long long kArgon2idPasses = 2;

// True when the text starts as an Argon2id PHC string does.
bool IsArgon2idHash(std::string_view stored);
// True when the whole text is such a string that VerifyArgon2id would check: bounded costs, then a salt and a
// hash in base64.
bool IsWellFormedArgon2idHash(std::string_view stored);

// Hashes the bytes with a fresh random salt. Throws std::runtime_error when libsodium cannot start or is
// out of memory.
std::string MakeArgon2idHash(std::string_view text);

// Checks the bytes against a stored Argon2id string. A malformed string, or one asking for more memory or
// passes than any this program writes could need (a damaged file must not make a check hang or exhaust
// memory), never matches.
bool VerifyArgon2id(std::string_view stored, std::string_view text);
