#pragma once
// The 12-byte DTLS handshake header, cutting a message into fragments that
// fit one record, and the transcript entry of a message.

#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

inline constexpr size_t kHandshakeHeaderSize = 12;

struct HandshakeHeader {
  uint8_t msg_type = 0;
  uint32_t length = 0;  // 24 bits: the whole body
  uint16_t message_seq = 0;
  uint32_t fragment_offset = 0;
  uint32_t fragment_length = 0;
};

void write_handshake_header(const HandshakeHeader& header, Bytes& out);
// nullopt when fewer than 12 bytes are left.
std::optional<HandshakeHeader> read_handshake_header(ByteReader& reader);

// Fragments (each header and data) of a body for records with `space` bytes
// of payload: TooLong for a body of 2^24 bytes or more, MtuTooSmall when no
// fragment data fits.
DtlsResult<std::vector<Bytes>> fragment_handshake_message(uint8_t msg_type, uint16_t message_seq, ByteSpan body,
                                                          size_t space);

using crypto::Sha256Hasher;

// Enters a message as its unfragmented header and body.
DtlsResult<void> add_to_transcript(Sha256Hasher& transcript, uint8_t msg_type, uint16_t message_seq, ByteSpan body);

}  // namespace tovrek::dtls
