#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using MD5Digest = std::array<std::uint8_t, 16>;

// MD5 of a run of bytes.
MD5Digest MD5Buffer(const void* data, std::size_t length);

// 32 lowercase hexadecimal characters, high half of each byte first.
std::u16string DigestToHex(const MD5Digest& digest);

// The legacy credential digest: MD5 of the first N bytes of the text's UTF-16LE form, N being the number of
// UTF-16 code units. Only half the bytes count; it is kept because existing database files hold such
// digests. New credentials are stored with MakeCredentialHash (CredentialHash.h).
std::u16string HashCredential(const std::u16string& text);
