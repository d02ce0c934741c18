// Arbitrary text around planted credentials and keys: no input may crash the
// redactor or let a planted secret through, in either mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tovrek-diag/redact/message.hpp"
#include "tovrek-diag/redact/redact.hpp"

namespace {

constexpr std::string_view kSecret = "PLANTEDSECRET";
constexpr std::string_view kKey = "PLANTEDKEYMATERIAL";

tovrek::diag::Redactor& redactor() {
  static tovrek::diag::Redactor r(*tovrek::diag::pseudonym_key_material(std::vector<uint8_t>(16, 7)));
  return r;
}

void check(const std::string& out) {
  if (out.find(kSecret) != std::string::npos || out.find(kKey) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::diag;
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)redact_log_line(redactor(), input);
  (void)scrub_log_line(input);
  (void)scrub_sip_message(tovrek::as_bytes(input));
  (void)redact_sip_message(redactor(), tovrek::as_bytes(input));
  if (input.find("PLANTED") != std::string::npos) return 0;
  const size_t half = input.size() / 2;
  std::string planted = input.substr(0, half) + "\nProxy-Authorization: Digest response=" + std::string(kSecret) +
                        "\r\n a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey) + "|2^20\n" +
                        input.substr(half);
  check(redact_log_line(redactor(), planted));
  check(scrub_log_line(planted));
  auto scrubbed = scrub_sip_message(tovrek::as_bytes(planted));
  check(std::string(scrubbed.begin(), scrubbed.end()));
  // A traced message with the input in a header field and in its body.
  std::string field = input.substr(0, half);
  for (char& c : field)
    if (c == '\r' || c == '\n') c = ' ';
  std::string body = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey) + "|2^20\r\n" + input.substr(half);
  std::string message = "INVITE sip:bob@example.com SIP/2.0\r\nProxy-Authorization: Digest response=" +
                        std::string(kSecret) + "\r\nSubject: " + field + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  if (auto traced = redact_sip_message(redactor(), tovrek::as_bytes(message))) check(std::string(traced->begin(), traced->end()));
  auto scrubbed_message = scrub_sip_message(tovrek::as_bytes(message));
  check(std::string(scrubbed_message.begin(), scrubbed_message.end()));
  return 0;
}
