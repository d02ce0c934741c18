// The conference-info reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tovrek-ua/conference/conference_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tovrek::ua::ConferenceInfoReader::read(tovrek::ByteSpan(data, size));
  return 0;
}
