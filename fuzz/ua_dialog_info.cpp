// The dialog-info reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tovrek-ua/subscription/dialog_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tovrek::ua::DialogInfoReader::read(tovrek::ByteSpan(data, size));
  return 0;
}
