#pragma once
// The P-256 group and constant-time checks on 32-byte big-endian scalars.
#include <array>
#include <cstdint>

#include <openssl/ec.h>

namespace tovrek::crypto::detail {

// The order n of the P-256 group (SEC 2, FIPS 186-4), big-endian.
inline constexpr std::array<uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Whether 1 <= v < n, without branching on v.
bool is_p256_scalar(const uint8_t* v);

// The curve group, built once per process and shared read-only.
const EC_GROUP* p256_group();

}  // namespace tovrek::crypto::detail
