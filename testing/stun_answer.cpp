/*
 * Builds a server's replies from the client's own request: the request is parsed, and its method
 * and transaction ID go into the answer so that the client can match the two. The challenge and
 * success answers both go through stun_answer, handing it a callback for the attributes that are
 * theirs. A write that fails throws.
 */
#include "testing/stun_answer.hpp"

#include <stdexcept>

#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/turn/client.hpp"

namespace tovrek::testing {
namespace {

template <class R>
void must(const R& written, const char* what) {
  if (!written) throw std::runtime_error(std::string("cannot write the answer's ") + what);
}

}  // namespace

Bytes stun_answer(ByteSpan request, nat::StunClass cls, const StunBody& body, const nat::LongTermKey* key,
                  bool fingerprint) {
  auto m = nat::StunMessage::parse_whole(request);
  if (!m) throw std::invalid_argument("the request to answer is no STUN message");
  nat::StunWriter w(cls, m->method(), m->transaction_id());
  if (body) body(w);
  // Integrity covers the attributes before it and FINGERPRINT has to come last, so the body is
  // written first and this order must stay.
  if (key) {
    if (key->algorithm == nat::PasswordAlgorithm::Sha256)
      must(w.add_message_integrity_sha256(key->bytes()), "MESSAGE-INTEGRITY-SHA256");
    else
      must(w.add_message_integrity(key->bytes()), "MESSAGE-INTEGRITY");
  }
  if (fingerprint) must(w.finish_fingerprint(), "FINGERPRINT");
  return w.take();
}

StunBody stun_challenge(uint16_t code, std::string_view realm, std::string_view nonce) {
  // The closure owns copies of both strings, since it may run after the views' storage is gone.
  return [code, realm = std::string(realm), nonce = std::string(nonce)](nat::StunWriter& w) {
    must(w.add_error_code(code, code == 401 ? "Unauthorized" : "Stale Nonce"), "ERROR-CODE");
    must(w.add_attribute(nat::attr::Realm, as_bytes(realm)), "REALM");
    must(w.add_attribute(nat::attr::Nonce, as_bytes(nonce)), "NONCE");
  };
}

Bytes TurnServerAnswers::challenge(ByteSpan request) const {
  return stun_answer(request, nat::StunClass::ErrorResponse, stun_challenge(401, realm, nonce));
}

Bytes TurnServerAnswers::success(ByteSpan request, const nat::LongTermKey& key) const {
  auto m = nat::StunMessage::parse_whole(request);
  // A request that does not parse leaves this false, and stun_answer then throws for it.
  const bool allocate = m && m->method() == nat::turn_method::Allocate;
  StunBody body;
  if (allocate) body = [this](nat::StunWriter& w) { must(w.add_xor_address(nat::attr::XorRelayedAddress, relayed), "XOR-RELAYED-ADDRESS"); };
  return stun_answer(request, nat::StunClass::SuccessResponse, body, &key);
}

}  // namespace tovrek::testing
