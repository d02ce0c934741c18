#include "tovrek-nat/ice/check_messages.hpp"

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"

namespace tovrek::nat {

namespace {

constexpr uint16_t kBindingErrorType = 0x0111;

std::optional<Bytes> unprotected_error(const StunMessage& request, uint16_t code, std::string_view reason) {
  StunWriter w(StunClass::ErrorResponse, kMethodBinding, request.transaction_id());
  if (!w.add_error_code(code, reason) || !w.finish_fingerprint()) return std::nullopt;
  return w.take();
}

bool protect_and_finish(StunWriter& w, ByteSpan key, bool sha256) {
  auto ok = sha256 ? w.add_message_integrity_sha256(key) : w.add_message_integrity(key);
  return ok && w.finish_fingerprint();
}

BindingAuth reply(std::optional<Bytes> bytes) {
  if (!bytes) return {};
  return BindingAuth{BindingAuth::Kind::Reply, std::move(*bytes), {}, false};
}

}  // namespace

static_assert(stun_message_type(StunClass::ErrorResponse, kMethodBinding) == kBindingErrorType);

BindingAuth authenticate_binding_request(const StunMessage& request, std::string_view local_ufrag,
                                         ByteSpan local_pwd) {
  if (request.method() != kMethodBinding || request.stun_class() != StunClass::Request) return {};
  if (check_fingerprint(request) == IntegrityCheck::Invalid) return {};

  if (auto unknown = request.unknown_required_attributes()) {
    StunWriter w(StunClass::ErrorResponse, kMethodBinding, request.transaction_id());
    if (!w.add_error_code(420, "unknown attribute") || !w.add_unknown_attributes(unknown->list()) ||
        !w.finish_fingerprint())
      return {};
    return reply(w.take());
  }

  auto username = request.username();
  if (!username) {
    if (request.has_integrity()) return reply(build_auth_error(request));
    return reply(unprotected_error(request, 400, "missing credentials"));
  }
  std::string_view name = as_text(*username);
  if (name.size() <= local_ufrag.size() || !name.starts_with(local_ufrag) || name[local_ufrag.size()] != ':')
    return reply(unprotected_error(request, 401, "unknown username"));

  bool sha256 = request.find(attr::MessageIntegritySha256).has_value();
  IntegrityCheck verdict = sha256 ? verify_message_integrity_sha256(request, local_pwd)
                                  : verify_message_integrity_sha1(request, local_pwd);
  if (verdict != IntegrityCheck::Valid) return reply(unprotected_error(request, 401, "integrity check failed"));

  return BindingAuth{BindingAuth::Kind::Authenticated, {}, std::string(name.substr(local_ufrag.size() + 1)), sha256};
}

std::optional<Bytes> build_auth_error(const StunMessage& request) {
  return unprotected_error(request, 401, "missing username");
}

std::optional<Bytes> build_binding_error(const StunMessage& request, uint16_t code, std::string_view reason,
                                         ByteSpan key, bool sha256) {
  StunWriter w(StunClass::ErrorResponse, kMethodBinding, request.transaction_id());
  if (!w.add_error_code(code, reason) || !protect_and_finish(w, key, sha256)) return std::nullopt;
  return w.take();
}

std::optional<Bytes> build_binding_success(const StunMessage& request, const SocketAddress& source, ByteSpan key,
                                           bool sha256) {
  StunWriter w(StunClass::SuccessResponse, kMethodBinding, request.transaction_id());
  if (!w.add_xor_address(attr::XorMappedAddress, source) || !protect_and_finish(w, key, sha256)) return std::nullopt;
  return w.take();
}

bool check_role_conflict(IceRole& role, uint64_t tie_breaker, const StunMessage& request, bool never_switch) {
  if (auto a = request.find(attr::IceControlling); a && a->value.size() == 8) {
    if (role == IceRole::Controlled) return false;
    uint64_t theirs = load_be64(a->value.data());
    if (!never_switch && tie_breaker >= theirs) return true;
    role = IceRole::Controlled;
    return false;
  }
  if (auto a = request.find(attr::IceControlled); a && a->value.size() == 8) {
    if (role == IceRole::Controlling) return false;
    if (never_switch) return true;
    uint64_t theirs = load_be64(a->value.data());
    if (tie_breaker < theirs) return true;
    role = IceRole::Controlling;
    return false;
  }
  return false;
}

std::optional<Bytes> build_check_request(const TransactionId& transaction_id, const IceCredentials& remote,
                                         std::string_view local_ufrag, uint32_t priority, bool use_candidate,
                                         bool controlling, uint64_t tie_breaker) {
  StunWriter w(StunClass::Request, kMethodBinding, transaction_id);
  std::string username;
  username.reserve(remote.ufrag.size() + 1 + local_ufrag.size());
  username.append(remote.ufrag).append(":").append(local_ufrag);
  uint8_t prio[4];
  store_be32(prio, priority);
  uint8_t tie[8];
  store_be64(tie, tie_breaker);
  if (!w.add_attribute(attr::Username, as_bytes(username)) || !w.add_attribute(attr::Priority, prio)) return std::nullopt;
  if (use_candidate && !w.add_attribute(attr::UseCandidate, {})) return std::nullopt;
  if (!w.add_attribute(controlling ? attr::IceControlling : attr::IceControlled, tie)) return std::nullopt;
  if (!w.add_message_integrity(remote.pwd.span()) || !w.finish_fingerprint()) return std::nullopt;
  return w.take();
}

std::optional<Bytes> build_keepalive_indication(const TransactionId& transaction_id) {
  StunWriter w(StunClass::Indication, kMethodBinding, transaction_id);
  if (!w.finish_fingerprint()) return std::nullopt;
  return w.take();
}

}  // namespace tovrek::nat
