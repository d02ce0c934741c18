#pragma once
// The message-level rules of ICE connectivity checks (RFC 8445 with short-term
// credentials): authenticating an incoming Binding request and the error that
// refuses it, success and error responses, role conflicts, and this end's own
// checks and keepalives. No state of its own: the full agent and the lite
// responder pass their credentials, role and tie-breaker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek-nat/ice/role.hpp"
#include "tovrek-nat/stun/message.hpp"

namespace tovrek::nat {

// The verdict on an incoming request.
struct BindingAuth {
  enum class Kind : uint8_t { Ignore, Reply, Authenticated };
  Kind kind = Kind::Ignore;
  Bytes reply;               // Reply: the error response to send, unprotected
  std::string remote_ufrag;  // Authenticated: USERNAME after our fragment and the colon
  bool sha256 = false;       // Authenticated: protected by MESSAGE-INTEGRITY-SHA256
};

BindingAuth authenticate_binding_request(const StunMessage& request, std::string_view local_ufrag,
                                         ByteSpan local_pwd);

// 401 "missing username", unprotected.
std::optional<Bytes> build_auth_error(const StunMessage& request);
// An error response protected with the key (SHA-256 or SHA-1 integrity), then FINGERPRINT.
std::optional<Bytes> build_binding_error(const StunMessage& request, uint16_t code, std::string_view reason,
                                         ByteSpan key, bool sha256);
// A success response whose XOR-MAPPED-ADDRESS is the request's source address.
std::optional<Bytes> build_binding_success(const StunMessage& request, const SocketAddress& source, ByteSpan key,
                                           bool sha256);

// True when the answer must be 487 "role conflict"; may switch `role`.
bool check_role_conflict(IceRole& role, uint64_t tie_breaker, const StunMessage& request, bool never_switch);

// USERNAME "remote:local", PRIORITY, USE-CANDIDATE when asked, ICE-CONTROLLING
// or ICE-CONTROLLED, MESSAGE-INTEGRITY keyed with the remote password, FINGERPRINT.
std::optional<Bytes> build_check_request(const TransactionId& transaction_id, const IceCredentials& remote,
                                         std::string_view local_ufrag, uint32_t priority, bool use_candidate,
                                         bool controlling, uint64_t tie_breaker);
// A Binding indication with FINGERPRINT only (28 bytes).
std::optional<Bytes> build_keepalive_indication(const TransactionId& transaction_id);

}  // namespace tovrek::nat
