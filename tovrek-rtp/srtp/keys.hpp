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

  Uint128 value() const { return Uint128{high_} << 64 | low_; }
  uint8_t len() const { return len_; }
  void write(uint8_t* out) const;
  bool matches(const uint8_t* wire) const;
  bool operator==(const SrtpMki&) const = default;

 private:
  SrtpMki(Uint128 value, uint8_t len)
      : high_(static_cast<uint64_t>(value >> 64)), low_(static_cast<uint64_t>(value)), len_(len) {}
  uint8_t byte(uint8_t i) const { return static_cast<uint8_t>(value() >> (8 * (len_ - 1 - i))); }
  // In halves: a 128-bit member would align the parameters, and the context
  // that leads with them, to 16 bytes and spread them over a second line.
  uint64_t high_ = 0;
  uint64_t low_ = 0;
  uint8_t len_ = 0;
};

// Small members first: every packet reads the flags, the suite, the lifetime
// and the MKI's length, which then share one line.
struct SrtpParams {
  bool encrypt_rtp = true;       // clear for UNENCRYPTED_SRTP
  bool encrypt_rtcp = true;      // clear for UNENCRYPTED_SRTCP
  bool authenticate_rtp = true;  // clear for UNAUTHENTICATED_SRTP
  SrtpSuite suite = SrtpSuite::AesCm80;
  std::optional<uint8_t> kdr;        // key derivation rate 2^n
  std::optional<uint64_t> lifetime;  // packets
  std::optional<SrtpMki> mki;

  size_t mki_len() const { return mki ? mki->len() : 0; }
};

}  // namespace tovrek::rtp
