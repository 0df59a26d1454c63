#pragma once

#include <array>
#include <cstdint>

// RFC 1321 MD5, kept in-house: the stored legacy credential digests depend on exactly this routine.
struct MD5Context {
    std::array<std::uint32_t, 4> state;
    std::array<std::uint32_t, 2> count; // bytes fed in so far, low word first
    std::array<std::uint8_t, 64> buffer;
};

void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const void* input, std::uint32_t length);
// Writes the digest, then wipes the whole context.
void MD5Final(MD5Context& context, std::uint8_t (&digest)[16]);
void MD5Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block);
