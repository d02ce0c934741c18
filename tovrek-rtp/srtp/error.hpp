#pragma once
// Why SRTP or SRTCP refused a packet. The caller drops the packet; a refused
// received packet has changed no receive state.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tovrek::rtp {

struct SrtpError {
  enum class Kind : uint8_t {
    BadLength,             // shorter than its layout needs, or longer than its buffer
    Malformed,             // not RTP version 2, or CSRCs or extension past the end
    BufferTooSmall,        // the protected packet would not fit
    Replayed,              // index already accepted, or 128 or more behind the highest
    AuthenticationFailed,  // tag mismatch, or the AEAD open failed
    MkiMismatch,           // the packet's MKI differs from the context's
    KeyLifetimeReached,    // the key's packet allowance is used up
    CipherRefused,         // the keystream or AEAD refused the length
    IndexNotAdvancing,     // a sent sequence number not after the last, or the ROC would wrap
    NoKeys,                // the context holds no usable keys
  };

  Kind kind = Kind::NoKeys;
  size_t length = 0;    // BadLength; BufferTooSmall: needed
  size_t capacity = 0;  // BufferTooSmall

  static SrtpError bad_length(size_t length) { return {Kind::BadLength, length, 0}; }
  static SrtpError buffer_too_small(size_t needed, size_t capacity) {
    return {Kind::BufferTooSmall, needed, capacity};
  }
  static SrtpError of(Kind kind) { return {kind, 0, 0}; }

  bool operator==(const SrtpError&) const = default;
};

std::string to_string(const SrtpError& error);

}  // namespace tovrek::rtp
