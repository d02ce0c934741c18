#include "tovrek-dtls/handshake/fragment.hpp"

#include <algorithm>

namespace tovrek::dtls {

void write_handshake_header(const HandshakeHeader& h, Bytes& out) {
  ByteWriter(out).u8(h.msg_type).u24(h.length).u16(h.message_seq).u24(h.fragment_offset).u24(h.fragment_length);
}

std::optional<HandshakeHeader> read_handshake_header(ByteReader& r) {
  if (r.remaining() < kHandshakeHeaderSize) return std::nullopt;
  HandshakeHeader h;
  h.msg_type = *r.u8();
  h.length = *r.u24();
  h.message_seq = *r.u16();
  h.fragment_offset = *r.u24();
  h.fragment_length = *r.u24();
  return h;
}

DtlsResult<std::vector<Bytes>> fragment_handshake_message(uint8_t msg_type, uint16_t message_seq, ByteSpan body,
                                                          size_t space) {
  if (body.size() >= (1u << 24)) return tl::unexpected(DtlsError::TooLong);
  size_t limit = std::min<size_t>(space, 16384);
  if (limit <= kHandshakeHeaderSize) return tl::unexpected(DtlsError::MtuTooSmall);
  size_t room = limit - kHandshakeHeaderSize;
  HandshakeHeader h{msg_type, static_cast<uint32_t>(body.size()), message_seq, 0, 0};
  std::vector<Bytes> out;
  if (body.empty()) {
    out.emplace_back();
    write_handshake_header(h, out.back());
    return out;
  }
  for (size_t off = 0; off < body.size(); off += room) {
    size_t n = std::min(room, body.size() - off);
    h.fragment_offset = static_cast<uint32_t>(off);
    h.fragment_length = static_cast<uint32_t>(n);
    Bytes f;
    f.reserve(kHandshakeHeaderSize + n);
    write_handshake_header(h, f);
    f.insert(f.end(), body.begin() + static_cast<ptrdiff_t>(off), body.begin() + static_cast<ptrdiff_t>(off + n));
    out.push_back(std::move(f));
  }
  return out;
}

DtlsResult<void> add_to_transcript(Sha256Hasher& transcript, uint8_t msg_type, uint16_t message_seq, ByteSpan body) {
  if (body.size() >= (1u << 24)) return tl::unexpected(DtlsError::TooLong);
  Bytes header;
  uint32_t len = static_cast<uint32_t>(body.size());
  write_handshake_header({msg_type, len, message_seq, 0, len}, header);
  transcript.update(header);
  transcript.update(body);
  return {};
}

}  // namespace tovrek::dtls
