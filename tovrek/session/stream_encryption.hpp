#pragma once
// How one stream of a call is protected, as the host is told.
#include <cstdint>
#include <string>

namespace tovrek::session {

struct StreamEncryption {
  static constexpr uint8_t kNoSuite = 255;
  enum KeyExchange : uint8_t { Sdes = 0, DtlsSrtp = 1, None = 2 };

  std::string media = "audio";
  uint8_t suite = kNoSuite;  // the SRTP suite in use, while encrypted
  uint8_t key_exchange = None;
  uint8_t encrypted = 0;
  uint8_t authenticated = 0;  // DTLS-SRTP once keyed; never SDES
  uint8_t awaiting_keys = 0;
  bool operator==(const StreamEncryption&) const = default;
};

}  // namespace tovrek::session
