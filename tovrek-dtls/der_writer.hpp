#pragma once
// A small DER encoder (ITU-T X.690 distinguished encoding), enough to build
// the self-signed ECDSA P-256 certificate of a DTLS identity. Each operation
// appends one complete element; on an error the output is left as it was.
// Constructed elements are built by writing their content into a separate
// buffer first and handing that to write_tlv.

#include <cstdint>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

class DerWriter {
 public:
  static constexpr uint8_t kInteger = 0x02, kBitString = 0x03, kObjectIdentifier = 0x06, kUtf8String = 0x0C,
                           kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31;

  explicit DerWriter(Bytes& out) : out_(out) {}

  // TooLong for content over 4294967295 bytes.
  DtlsResult<void> write_tlv(uint8_t tag, ByteSpan content);
  // An unsigned big-endian magnitude as a positive INTEGER (minimal form).
  DtlsResult<void> write_integer(ByteSpan magnitude);
  // BIT STRING with no unused bits.
  DtlsResult<void> write_bit_string(ByteSpan bytes);
  // AlgorithmIdentifier of ecdsa-with-SHA256, without parameters.
  DtlsResult<void> write_signature_algorithm();
  // Name with one commonName attribute as UTF8String; text taken as given.
  DtlsResult<void> write_common_name(std::string_view text);
  // UTCTime for 1970..2049, GeneralizedTime for 2050..9999 (RFC 5280);
  // TimeOutOfRange from the year 10000 on.
  DtlsResult<void> write_time(uint64_t unix_seconds);

 private:
  Bytes& out_;
};

}  // namespace tovrek::dtls
