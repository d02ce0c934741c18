// The SIP message parser over arbitrary bytes, in both line-end modes, with
// the reply-head reader and a shared copy of what parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

void check_within(const RawMessageView& m, size_t size) {
  for (const HeaderSpan& h : m.headers())
    if (h.name_start > h.name_end || h.name_end > size || h.value_start > h.value_end || h.value_end > size) abort();
  if (m.body().start > m.body().end || m.body().end > size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan bytes(data, size);
  std::vector<HeaderSpan> index;
  for (bool strict : {true, false}) {
    auto m = RawMessage::parse_default(bytes, index, strict);
    if (m) {
      check_within(*m, size);
      for (size_t i = 0; i < m->header_count(); ++i) {
        auto name = HeaderName::lookup(m->header_name(i));
        if (!name) abort();  // the parser admits only token names
        (void)to_string(*name);
      }
      RawMessage kept = RawMessage::to_shared(*m);
      (void)debug_string(kept);
      if (kept.header_count() != m->header_count() || kept.body_text() != m->body_text()) abort();
    } else {
      (void)to_string(m.error());
    }
  }
  if (auto r = RawMessage::parse_for_reply(bytes, index, 16)) check_within(*r, size);
  auto written = RawMessage::from_bytes(Bytes(data, data + size));
  if (!written) (void)to_string(written.error());
  return 0;
}
