// The integrity checks and the responders over received datagrams: SHA-1 and
// SHA-256 verification, long-term keys, Binding request authentication and the
// ICE lite responder. Whatever arrives, the answer is a value, and every
// answer we produce parses back with a good FINGERPRINT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/lite.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"

using namespace tovrek;
using namespace tovrek::nat;

namespace {

void answer_is_sound(const Bytes& answer) {
  auto m = StunMessage::parse_whole(answer);
  if (!m || check_fingerprint(*m) != IntegrityCheck::Valid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan datagram(data, size);
  static const ByteSpan kPwd = as_bytes("fuzzpasswordfuzzpassword");
  auto m = StunMessage::parse(datagram);
  if (m) {
    (void)verify_message_integrity_sha1(*m, kPwd);
    (void)verify_message_integrity_sha256(*m, kPwd);
    LongTermKey key = long_term_key(as_bytes("user"), as_bytes("realm"), as_bytes("pass"), PasswordAlgorithm::Sha256);
    (void)verify_message_integrity(*m, key);
    BindingAuth auth = authenticate_binding_request(*m, "FuZz", kPwd);
    if (auth.kind == BindingAuth::Kind::Reply) answer_is_sound(auth.reply);
    IceRole role = IceRole::Controlling;
    (void)check_role_conflict(role, 12345, *m, size % 2 == 0);
  }
  static IceLite lite(*IceCredentials::parse_local("FuZz", "fuzzpasswordfuzzpassword"), 99, IceRole::Controlled);
  LiteReply r = lite.serve_check(1, SocketAddress(IpAddress::v4({192, 0, 2, 1}), 5000),
                                 SocketAddress(IpAddress::v4({198, 51, 100, 1}), 6000), datagram);
  if (r.kind != LiteReply::Kind::Ignored) answer_is_sound(r.bytes);
  return 0;
}
