// A received REFER as the transfer usage reads it (its Refer-To with an
// embedded Replaces, Referred-By, Refer-Sub), and a NOTIFY body's sipfrag
// status line, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/transfer/referral.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tovrek::ua::read_sipfrag_status(text);
  auto message = tovrek::core::RawMessage::from_bytes(tovrek::Bytes(data, data + size));
  if (message) {
    (void)tovrek::ua::ReferRequest::read(*message);
    (void)tovrek::ua::event_id(*message);
    (void)tovrek::ua::is_refer_event(*message);
  }
  return 0;
}
