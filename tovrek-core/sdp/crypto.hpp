#pragma once
// SDES (RFC 4568, with the GCM suites of RFC 7714): the a=crypto attribute as
// typed keys and back. Keys are secrets: they live in wiping storage and their
// only text form is "REDACTED"; the SDP writer alone puts them on the wire.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"

namespace tovrek::core::sdp {

__extension__ typedef unsigned __int128 Uint128;

// One inline key: the master key followed by the master salt, and the length
// of the key part. Equality compares in constant time.
class SdesKey {
 public:
  SdesKey() = default;
  static SdesKey make(ByteSpan key, ByteSpan salt);
  // Takes over bytes already joined (key then salt).
  static SdesKey from_joined(SecretBytes key_and_salt, size_t key_len);

  ByteSpan bytes() const { return bytes_.span(); }
  ByteSpan key() const { return bytes().first(key_len_); }
  ByteSpan salt() const { return bytes().subspan(key_len_); }
  size_t key_len() const { return key_len_; }

  bool operator==(const SdesKey& o) const { return key_len_ == o.key_len_ && bytes_.equals(o.bytes()); }

 private:
  SecretBytes bytes_;
  size_t key_len_ = 0;
};

// The media layer calls the same record its SDES key material.
using SdesKeyMaterial = SdesKey;

inline std::string to_string(const SdesKey&) { return "REDACTED"; }

// A master key identifier: a value of up to 128 bits and its length in bytes (1 to 128).
struct Mki {
  Uint128 value = 0;
  uint8_t length = 0;
  bool operator==(const Mki&) const = default;
};

// One "inline:" entry.
struct KeyParam {
  std::optional<Mki> mki;
  std::optional<uint64_t> lifetime;  // packets, 1 to 2^31
  SdesKey key;
  bool operator==(const KeyParam&) const = default;
};

struct SessionParams {
  std::optional<uint8_t> kdr;   // key derivation rate exponent, 0 to 24
  std::optional<uint32_t> wsh;  // window size hint, at least 64
  bool unencrypted_srtp = false;
  bool unencrypted_srtcp = false;
  bool unauthenticated_srtp = false;
  bool operator==(const SessionParams&) const = default;
};

// The value as text fields, the form offers carry their keys in. The key-params
// text holds the inline keys, so it is kept in wiping storage.
struct CryptoFields {
  std::string suite;
  SecretBytes key_params;
  std::vector<std::string> session_params;
  uint32_t tag = 0;

  std::string_view key_params_text() const { return key_params.text(); }
  // "<tag> <suite> <key-params>[ <session-param>...]", keys in the clear: for the wire only.
  std::string to_value() const;
};

// The value with every key replaced by REDACTED.
std::string to_string(const CryptoFields& fields);

struct CryptoAttribute {
  std::vector<KeyParam> key_params;  // never empty
  SessionParams session_params;
  uint32_t tag = 0;
  SrtpSuite suite = SrtpSuite::AesCm80;

  static std::optional<CryptoFields> split(std::string_view value);
  static std::optional<CryptoAttribute> parse(const CryptoFields& fields);
  // split then parse: an unreadable line is simply not a crypto attribute.
  static std::optional<CryptoAttribute> read(std::string_view value);
  // One key parameter with this key, no MKI, no lifetime, no session parameters.
  static CryptoAttribute make(uint32_t tag, SrtpSuite suite, SdesKey key);

  CryptoFields to_value() const;
  static Attribute to_attribute(const CryptoFields& fields);

  bool operator==(const CryptoAttribute&) const = default;
};

// The attribute with every key replaced by REDACTED.
std::string to_string(const CryptoAttribute& attribute);

// The decimal text of a 128-bit number.
std::string to_decimal(Uint128 value);

}  // namespace tovrek::core::sdp
