// Session descriptions from the network: reading never crashes, and what reads
// writes back to text that reads to the same fields. Every stream is then
// negotiated against itself and answered, which walks the typed readers,
// the crypto lines and the answer builder over the same untrusted input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/negotiate.hpp"
#include "tovrek-core/sdp/offer_answer.hpp"

using namespace tovrek::core::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = SdpLimits::default_parse(body);
  if (!parsed) {
    (void)to_string(parsed.error());
    return 0;
  }
  const SessionDescription& s = *parsed;
  std::string written = s.to_string();
  auto again = SessionDescription::parse(written, SdpLimits{.body_bytes = 0xFFFFFFFFu, .line_bytes = 0xFFFFFFFFu});
  if (!again || !(*again == s)) std::abort();

  std::vector<std::optional<StreamAnswer>> answers;
  for (size_t i = 0; i < s.media.size(); ++i) {
    const MediaDescription& m = s.media[i];
    (void)MediaDescription::negotiated(s, s, i);
    (void)crypto_attributes(m);
    (void)xr_voip_metrics(s, m);
    (void)m.attribute_or_session(s, "ice-ufrag", "ice-pwd");
    answers.emplace_back(MediaDescription::answer_with_formats(m, 9, m.formats));
  }
  auto answer = SessionDescription::answer(s, s.origin, s.connection, std::move(answers));
  if (answer) (void)answer->to_string();
  return 0;
}
