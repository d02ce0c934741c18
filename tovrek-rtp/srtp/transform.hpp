#pragma once
// The byte work of SRTP and SRTCP on one packet under one set of session keys,
// in place in the caller's buffer: encryption, the MKI and the tag on the way
// out; the MKI check, authentication and decryption on the way in. Indexes,
// replay and key choice are the context's and the receiver's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-rtp/srtp/cipher.hpp"
#include "tovrek-rtp/srtp/error.hpp"
#include "tovrek-rtp/srtp/keys.hpp"

namespace tovrek::rtp {

inline constexpr size_t kSrtcpTagLength = 10;  // HMAC suites
inline constexpr size_t kAeadTagLength = 16;

// 12 + 4 x CC (+ 4 + 4 x extension words): none when not version 2 or past the end.
std::optional<size_t> srtp_header_length(ByteSpan packet);

// The SRTP tag of the suite: 16 for AEAD, the suite's tag with authentication, else 0.
size_t srtp_tag_length(const SrtpParams& params);
// What protect adds to an RTP packet: the tag and the MKI.
size_t srtp_overhead(const SrtpParams& params);
// What protect adds to an RTCP packet: the index word, the tag and the MKI.
size_t srtcp_overhead(const SrtpParams& params);

// Protects the clear packet in buffer[0, length) (header_len bytes of header)
// with the ROC; the caller has checked the room. Answers the new length.
Result<size_t, SrtpError> seal_rtp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> buffer,
                                   size_t length, size_t header_len, uint32_t roc);
// Checks and decrypts a whole received packet with the estimated ROC. Answers
// the clear length; on a refusal the packet's bytes are as they came.
Result<size_t, SrtpError> open_rtp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> packet,
                                   size_t header_len, uint32_t roc);

Result<size_t, SrtpError> seal_rtcp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> buffer,
                                    size_t length, uint32_t index);

// Where a received SRTCP packet's parts lie.
struct SrtcpLayout {
  size_t clear_len = 0;  // the RTCP packet: up to the index word (HMAC) or the tag (AEAD)
  size_t word_at = 0;
  uint32_t index = 0;
  bool encrypted = false;
};
Result<SrtcpLayout, SrtpError> srtcp_layout(const SrtpParams& params, ByteSpan packet);
Result<size_t, SrtpError> open_rtcp(SrtpCipher& cipher, const SrtpParams& params, std::span<uint8_t> packet,
                                    const SrtcpLayout& layout);

}  // namespace tovrek::rtp
