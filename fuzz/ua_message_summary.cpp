// The message-summary reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tovrek-ua/subscription/message_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto summary = tovrek::ua::MessageSummaryReader::read(tovrek::ByteSpan(data, size));
  if (summary) (void)summary->voice_messages();
  return 0;
}
