// Received messages through the transaction key readers: the server key (both
// forms), the client key, the merge key and the merged-request check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::core;
  std::vector<HeaderSpan> index;
  auto m = RawMessage::parse(tovrek::ByteSpan(data, size), index, false, MessageLimits::defaults());
  if (!m) return 0;
  auto key = transaction_key_of(*m, Method(Method::Tag::Invite));
  if (auto method = m->method()) {
    auto own = transaction_key_of(*m, *method);
    if (key && own) (void)key->same_but_method(*own);
  }
  (void)request_key(*m);
  (void)merge_key_of(*m);
  MergedIndex merged({1, 2});
  merged.record(*m);
  (void)merged.seen(*m);
  merged.forget(*m);
  return 0;
}
