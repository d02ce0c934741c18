// The bytes of a TCP or TLS connection to a TURN server, cut into reads of
// sizes the input chooses: framing never reads past what arrived, a framing
// error is final, and every message handed on lies within the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-nat/turn/client.hpp"

using namespace tovrek;
using namespace tovrek::nat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  ByteSpan stream(data + 1, size - 1);

  TurnStreamBuffer buffer;
  size_t fed = 0;
  size_t taken = 0;
  for (size_t off = 0; off < stream.size(); off += chunk) {
    ByteSpan piece = stream.subspan(off, std::min(chunk, stream.size() - off));
    buffer.append(piece);
    fed += piece.size();
    for (;;) {
      auto m = buffer.next_message();
      if (!m) {
        if (buffer.pending() != 0 || buffer.next_message().error() != m.error()) std::abort();
        break;
      }
      if (!*m) break;
      taken += (*m)->size();
      if (taken > fed || (*m)->empty()) std::abort();
    }
  }

  TurnSettings s;
  s.stream = true;
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(std::string_view("secret"));
  TurnClient c(std::move(s));
  for (uint8_t i = 0; i < 8; ++i) {
    TransactionId id{};
    id[11] = i;
    c.push_transaction_id(id);
  }
  (void)c.allocate(Instant::from_millis(0));
  Bytes out;
  for (size_t off = 0; off < stream.size(); off += chunk) {
    c.stream_receive(stream.subspan(off, std::min(chunk, stream.size() - off)));
    for (int guard = 0; guard < 1 << 16; ++guard) {
      auto r = c.process_stream(out, Instant::from_millis(1));
      if (!r) {
        if (c.state() != TurnState::Closed) std::abort();
        break;
      }
      if (!*r) break;
      const TurnInput& in = **r;
      if (in.kind == TurnInput::Kind::Data && (in.offset > out.size() || in.length > out.size() - in.offset))
        std::abort();
    }
  }
  return 0;
}
