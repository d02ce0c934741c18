// The challenge reader and cache over arbitrary challenge fields: each input
// line becomes one WWW-Authenticate or Proxy-Authenticate field of a 401.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/diag/record_mask.hpp"
#include "tovrek-core/endpoint/auth_challenges.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

RawMessage parse(const std::string& text) {
  static std::vector<HeaderSpan> index;
  auto v = RawMessage::parse_default(as_bytes(text), index, false);
  if (!v) abort();
  return RawMessage::to_shared(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto field = AuthHeader::parse(input)) {
    (void)parse_challenge(*field, false);
    (void)parse_bearer_challenge(*field, true);
  }

  std::string response = "SIP/2.0 401 Unauthorized\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n";
  bool proxy = false;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find('\r') == std::string_view::npos && line.find('\0') == std::string_view::npos) {
      response += proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
      response += line;
      response += "\r\n";
    }
    proxy = !proxy;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  response += "\r\n";

  std::vector<HeaderSpan> index;
  auto resp = RawMessage::parse_default(as_bytes(response), index, false);
  if (!resp) return 0;
  auto request = parse(
      "REGISTER sip:example.com SIP/2.0\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n"
      "Authorization: Digest realm=\"r\", nonce=\"n\"\r\nProxy-Authorization: Bearer tok\r\n\r\n");
  ChallengeCache cache;
  ChallengeRecord& record = cache.insert("sip:bob@example.com");
  (void)record.absorb(*resp, request.view(), "0123456789abcdef0123456789abcdef");
  (void)record.absorb(*resp, request.view(), "fedcba9876543210fedcba9876543210");
  Credentials credentials(as_bytes(std::string_view("alice")), as_bytes(std::string_view("pw")));
  auto with_token = credentials.with_access_token("tok2");
  auto fields = record.authorization_fields(*with_token, Method::Tag::Register, "sip:example.com", "c");
  for (const auto& f : fields.fields)
    if (f.value.empty()) abort();
  cache.count_nonces("sip:bob@example.com", fields.used);
  record.reject(*resp);

  std::string copy(input);
  SecretMask mask;
  mask.apply(copy);
  if (copy.size() != input.size()) abort();
  return 0;
}
