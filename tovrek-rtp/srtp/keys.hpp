#pragma once
// What one direction of SRTP is keyed with: the master key and salt (the SDES
// key record, wiped when dropped), the optional master key identifier, and the
// parameters of the crypto attribute or DTLS-SRTP profile.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovrek-core/sdp/crypto.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"

namespace tovrek::rtp {

using core::SrtpSuite;
using core::sdp::Uint128;

// The master key followed by the master salt; SrtpMasterKey::make(key, salt) copies both.
using SrtpMasterKey = core::sdp::SdesKey;

// A master key identifier: its `len` low-order bytes, most significant first, on the wire.
class SrtpMki {
 public:
  // None when len is outside 1..16, or when the value does not fit in len bytes.
  static std::optional<SrtpMki> make(Uint128 value, uint8_t len);

  Uint128 value() const { return value_; }
  uint8_t len() const { return len_; }
  void write(uint8_t* out) const;
  bool matches(const uint8_t* wire) const;
  bool operator==(const SrtpMki&) const = default;

 private:
  SrtpMki(Uint128 value, uint8_t len) : value_(value), len_(len) {}
  Uint128 value_ = 0;
  uint8_t len_ = 0;
};

struct SrtpParams {
  std::optional<SrtpMki> mki;
  std::optional<uint64_t> lifetime;  // packets
  std::optional<uint8_t> kdr;        // key derivation rate 2^n
  bool encrypt_rtp = true;           // clear for UNENCRYPTED_SRTP
  bool encrypt_rtcp = true;          // clear for UNENCRYPTED_SRTCP
  bool authenticate_rtp = true;      // clear for UNAUTHENTICATED_SRTP
  SrtpSuite suite = SrtpSuite::AesCm80;

  size_t mki_len() const { return mki ? mki->len() : 0; }
};

}  // namespace tovrek::rtp
