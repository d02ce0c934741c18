#pragma once
// The answers a STUN or TURN server gives, written for a client under test
// (unit tests, fuzz targets, benchmarks) that has no real server.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"

namespace tovrek::testing {

// Adds attributes to an answer.
using StunBody = std::function<void(nat::StunWriter&)>;

// The answer of class `cls` to `request`: its method and transaction ID,
// what `body` adds, MESSAGE-INTEGRITY with `key` (the SHA-256 form for a
// SHA-256 key; none without a key), then FINGERPRINT when `fingerprint`.
// Throws when `request` is no STUN message or an attribute does not fit:
// a broken fixture, not a result.
Bytes stun_answer(ByteSpan request, nat::StunClass cls, const StunBody& body = {}, const nat::LongTermKey* key = nullptr,
                  bool fingerprint = true);

// The body of a long-term credential challenge: ERROR-CODE (401
// Unauthorized, or 438 Stale Nonce), REALM and NONCE.
StunBody stun_challenge(uint16_t code, std::string_view realm, std::string_view nonce);

// A TURN server that challenges the first Allocate and then grants
// everything: the answers a client needs to reach an allocation and bind
// channels.
struct TurnServerAnswers {
  std::string realm;
  std::string nonce = "nonce";
  SocketAddress relayed = SocketAddress(IpAddress::v4({192, 0, 2, 50}), 50000);

  // The 401 with this realm and nonce, unsigned.
  Bytes challenge(ByteSpan request) const;
  // The success to any request, signed with `key`; an Allocate's carries
  // the relayed address.
  Bytes success(ByteSpan request, const nat::LongTermKey& key) const;
};

}  // namespace tovrek::testing
