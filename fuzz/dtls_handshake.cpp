// Handshake bodies, hello extensions, fragment headers and reassembly.
#include <cstddef>
#include <cstdint>

#include "tovrek-dtls/handshake/fragment.hpp"
#include "tovrek-dtls/handshake/messages.hpp"
#include "tovrek-dtls/handshake/reassembly.hpp"

using namespace tovrek;
using namespace tovrek::dtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteSpan body(data + 1, size - 1);
  // First byte: the msg_type of the body that follows.
  if (auto m = parse_handshake_body(data[0], body)) {
    Bytes out;
    if (auto* ch = std::get_if<ClientHello>(&*m)) (void)write_client_hello(out, *ch);
    if (auto* sh = std::get_if<ServerHello>(&*m)) (void)write_server_hello(out, *sh);
  }
  (void)parse_hello_extensions(body);
  // The same bytes as a run of fragments into a small reassembly buffer.
  ReassemblyBuffer r({4096, 4, 8192, 8});
  ByteReader reader(body);
  while (auto h = read_handshake_header(reader)) {
    auto d = reader.bytes(std::min<size_t>(h->fragment_length, reader.remaining()));
    HandshakeFragment f{h->msg_type, h->length, h->message_seq, h->fragment_offset, h->fragment_length, *d};
    (void)r.insert(f);
    while (auto m = r.take_next()) (void)parse_handshake_body(m->msg_type, m->body);
  }
  return 0;
}
