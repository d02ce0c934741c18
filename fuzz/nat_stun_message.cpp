// STUN datagrams from the network: parsing never reads past the datagram, every
// lookup and check on a parsed message answers a value, and the client
// transaction takes or ignores anything without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/transaction.hpp"

using namespace tovrek;
using namespace tovrek::nat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan datagram(data, size);
  (void)classify_datagram(datagram);
  auto m = StunMessage::parse(datagram);
  if (m) {
    if (m->length() > size || m->length() < 20 || m->length() % 4 != 0) std::abort();
    (void)m->error_code();
    (void)m->has_integrity();
    (void)m->has_use_candidate();
    (void)m->username();
    (void)m->xor_mapped_address();
    (void)m->mapped_address();
    (void)m->alternate_server();
    if (auto u = m->unknown_required_attributes(); u && u->count > 8) std::abort();
    (void)check_fingerprint(*m);
    (void)is_unauthenticated_bad_request(*m);
    if (auto nonce = m->find(attr::Nonce)) (void)nonce_security_features(nonce->value);
  }
  // A transaction whose ID is the datagram's own (when it has one) gets as far as it can.
  StunTransaction t;
  TransactionId id{};
  if (size >= 20)
    for (size_t i = 0; i < 12; ++i) id[i] = data[8 + i];
  t.start(id, Instant::from_millis(0));
  TransactionOutcome o = t.receive(datagram);
  if (o.kind != TransactionOutcome::Kind::Ignored && t.state != StunTransaction::State::Done) std::abort();
  return 0;
}
