// Authenticating connectivity checks, the answers they earn, role conflicts and
// the checks and keepalives this end builds.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::tid;
using Kind = BindingAuth::Kind;

constexpr std::string_view kLocalUfrag = "LoCa";
constexpr std::string_view kLocalPwd = "localpasswordlocalpassword";

enum class Protect { None, Sha1, Sha256, Both };

Bytes check(std::optional<std::string_view> username, Protect protect, std::string_view key = kLocalPwd,
            std::optional<uint16_t> extra = std::nullopt, bool fingerprint = true) {
  StunWriter w(StunClass::Request, kMethodBinding, tid(0x42));
  if (username) {
    EXPECT_TRUE(w.add_attribute(attr::Username, as_bytes(*username)));
  }
  if (extra) {
    EXPECT_TRUE(w.add_attribute(*extra, {}));
  }
  if (protect == Protect::Sha1 || protect == Protect::Both) {
    EXPECT_TRUE(w.add_message_integrity(as_bytes(key)));
  }
  if (protect == Protect::Sha256 || protect == Protect::Both) {
    EXPECT_TRUE(w.add_message_integrity_sha256(as_bytes(key)));
  }
  if (fingerprint) {
    EXPECT_TRUE(w.finish_fingerprint());
  }
  return w.take();
}

BindingAuth auth(const Bytes& bytes) {
  auto m = StunMessage::parse_whole(bytes);
  EXPECT_TRUE(m);
  return authenticate_binding_request(*m, kLocalUfrag, as_bytes(kLocalPwd));
}

// The error code and reason of a reply, and that it carries no integrity but a good FINGERPRINT.
std::pair<uint16_t, std::string> error_of(const Bytes& reply) {
  auto m = StunMessage::parse_whole(reply);
  EXPECT_TRUE(m);
  EXPECT_EQ(m->stun_class(), StunClass::ErrorResponse);
  EXPECT_EQ(m->transaction_id(), tid(0x42));
  EXPECT_FALSE(m->has_integrity());
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
  auto ec = m->error_code();
  return {ec->code, std::string(as_text(ec->reason))};
}

using Answer = std::pair<uint16_t, std::string>;

TEST(CheckMessages, UsernameRules) {
  BindingAuth ok = auth(check("LoCa:Peer", Protect::Sha1));
  EXPECT_EQ(ok.kind, Kind::Authenticated);
  EXPECT_EQ(ok.remote_ufrag, "Peer");
  EXPECT_FALSE(ok.sha256);
  BindingAuth empty = auth(check("LoCa:", Protect::Sha1));
  EXPECT_EQ(empty.kind, Kind::Authenticated);
  EXPECT_EQ(empty.remote_ufrag, "");
  for (std::string_view bad : {"LoCa", "LoCaX:Peer", "LoC:Peer", "loca:Peer"}) {
    BindingAuth a = auth(check(bad, Protect::Sha1));
    ASSERT_EQ(a.kind, Kind::Reply) << bad;
    EXPECT_EQ(error_of(a.reply), (Answer{401, "unknown username"})) << bad;
  }
}

TEST(CheckMessages, CredentialFailures) {
  EXPECT_EQ(error_of(auth(check("LoCa:Peer", Protect::None)).reply), (Answer{401, "integrity check failed"}));
  EXPECT_EQ(error_of(auth(check("LoCa:Peer", Protect::Sha1, "wrongpasswordwrongpassword")).reply),
            (Answer{401, "integrity check failed"}));
  EXPECT_EQ(error_of(auth(check(std::nullopt, Protect::Sha1)).reply), (Answer{401, "missing username"}));
  EXPECT_EQ(error_of(auth(check(std::nullopt, Protect::None)).reply), (Answer{400, "missing credentials"}));
}

TEST(CheckMessages, UnknownAttributeComesFirstAndFingerprintGatesAll) {
  BindingAuth a = auth(check("x:y", Protect::Sha1, "wrongpasswordwrongpassword", 0x7001));
  ASSERT_EQ(a.kind, Kind::Reply);
  EXPECT_EQ(error_of(a.reply), (Answer{420, "unknown attribute"}));
  auto m = StunMessage::parse_whole(a.reply);
  auto list = m->find(attr::UnknownAttributes);
  ASSERT_TRUE(list);
  EXPECT_EQ(hex_lower(list->value), "7001");

  Bytes good = check("LoCa:Peer", Protect::Sha1);
  good.back() ^= 1;
  EXPECT_EQ(auth(good).kind, Kind::Ignore);
  EXPECT_EQ(auth(check("LoCa:Peer", Protect::Sha1, kLocalPwd, std::nullopt, false)).kind, Kind::Authenticated);

  StunWriter ind(StunClass::Indication, kMethodBinding, tid(0x42));
  EXPECT_EQ(auth(ind.bytes()).kind, Kind::Ignore);
}

TEST(CheckMessages, Sha256IsVerifiedAndAnsweredInKind) {
  BindingAuth only = auth(check("LoCa:Peer", Protect::Sha256));
  EXPECT_EQ(only.kind, Kind::Authenticated);
  EXPECT_TRUE(only.sha256);
  BindingAuth both = auth(check("LoCa:Peer", Protect::Both));
  EXPECT_EQ(both.kind, Kind::Authenticated);
  EXPECT_TRUE(both.sha256);

  auto request = StunMessage::parse_whole(check("LoCa:Peer", Protect::Sha256));
  SocketAddress source = *SocketAddress::parse("[2001:db8::5]:6000");
  auto answer = build_binding_success(*request, source, as_bytes(kLocalPwd), true);
  ASSERT_TRUE(answer);
  auto m = StunMessage::parse_whole(*answer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stun_class(), StunClass::SuccessResponse);
  EXPECT_EQ(m->xor_mapped_address(), source);
  EXPECT_EQ(m->integrity_kind(), IntegrityKind::Sha256);
  EXPECT_EQ(verify_message_integrity_sha256(*m, as_bytes(kLocalPwd)), IntegrityCheck::Valid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);

  auto conflict = build_binding_error(*request, 487, "role conflict", as_bytes(kLocalPwd), false);
  auto c = StunMessage::parse_whole(*conflict);
  EXPECT_EQ(load_be16(conflict->data()), 0x0111);
  EXPECT_EQ(c->error_code()->code, 487);
  EXPECT_EQ(verify_message_integrity_sha1(*c, as_bytes(kLocalPwd)), IntegrityCheck::Valid);
}

Bytes with_role(uint16_t type, uint64_t tie) {
  StunWriter w(StunClass::Request, kMethodBinding, tid(1));
  uint8_t v[8];
  store_be64(v, tie);
  EXPECT_TRUE(w.add_attribute(type, v));
  return w.take();
}

TEST(CheckMessages, RoleConflicts) {
  struct Case {
    IceRole role;
    uint16_t attribute;
    uint64_t ours, theirs;
    bool never_switch;
    bool conflict;
    IceRole after;
  };
  const Case cases[] = {
      {IceRole::Controlling, attr::IceControlling, 5, 5, false, true, IceRole::Controlling},
      {IceRole::Controlling, attr::IceControlling, 4, 5, false, false, IceRole::Controlled},
      {IceRole::Controlling, attr::IceControlling, 9, 5, true, false, IceRole::Controlled},
      {IceRole::Controlled, attr::IceControlling, 9, 5, false, false, IceRole::Controlled},
      {IceRole::Controlled, attr::IceControlled, 5, 5, false, false, IceRole::Controlling},
      {IceRole::Controlled, attr::IceControlled, 6, 5, false, false, IceRole::Controlling},
      {IceRole::Controlled, attr::IceControlled, 4, 5, false, true, IceRole::Controlled},
      {IceRole::Controlled, attr::IceControlled, 9, 5, true, true, IceRole::Controlled},
      {IceRole::Controlling, attr::IceControlled, 1, 5, false, false, IceRole::Controlling},
  };
  for (const Case& c : cases) {
    IceRole role = c.role;
    Bytes bytes = with_role(c.attribute, c.theirs);
    auto m = StunMessage::parse_whole(bytes);
    EXPECT_EQ(check_role_conflict(role, c.ours, *m, c.never_switch), c.conflict);
    EXPECT_EQ(role, c.after);
  }
  IceRole role = IceRole::Controlled;
  StunWriter none(StunClass::Request, kMethodBinding, tid(1));
  EXPECT_FALSE(check_role_conflict(role, 0, *StunMessage::parse_whole(none.bytes()), true));
}

std::vector<uint16_t> attribute_types(const Bytes& bytes) {
  std::vector<uint16_t> out;
  for (size_t off = 20; off + 4 <= bytes.size();) {
    out.push_back(load_be16(bytes.data() + off));
    off += 4 + ((load_be16(bytes.data() + off + 2) + 3u) & ~3u);
  }
  return out;
}

TEST(CheckMessages, CheckRequestsAndKeepalives) {
  IceCredentials remote = IceCredentials::make("ReMo", as_bytes("remotepasswordremotepass"));
  auto nominating = build_check_request(tid(7), remote, "LoCa", 0x6e0001ff, true, true, 0x0102030405060708);
  ASSERT_TRUE(nominating);
  EXPECT_EQ(attribute_types(*nominating), (std::vector<uint16_t>{0x0006, 0x0024, 0x0025, 0x802A, 0x0008, 0x8028}));
  auto m = StunMessage::parse_whole(*nominating);
  ASSERT_TRUE(m);
  EXPECT_EQ(as_text(*m->username()), "ReMo:LoCa");
  EXPECT_EQ(load_be64(m->find(attr::IceControlling)->value.data()), 0x0102030405060708u);
  EXPECT_EQ(verify_message_integrity_sha1(*m, remote.pwd.span()), IntegrityCheck::Valid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
  // The peer authenticates it with its own credentials.
  BindingAuth a = authenticate_binding_request(*m, "ReMo", remote.pwd.span());
  EXPECT_EQ(a.kind, Kind::Authenticated);
  EXPECT_EQ(a.remote_ufrag, "LoCa");

  auto plain = build_check_request(tid(7), remote, "LoCa", 1, false, false, 0);
  EXPECT_EQ(attribute_types(*plain), (std::vector<uint16_t>{0x0006, 0x0024, 0x8029, 0x0008, 0x8028}));

  auto keepalive = build_keepalive_indication(tid(8));
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->size(), 28u);
  EXPECT_EQ(load_be16(keepalive->data()), 0x0011);
  EXPECT_EQ(check_fingerprint(*StunMessage::parse_whole(*keepalive)), IntegrityCheck::Valid);
}

}  // namespace
}  // namespace tovrek::nat
