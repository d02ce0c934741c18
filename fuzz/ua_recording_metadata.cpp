// The recording metadata reader on arbitrary bytes; whatever it reads and the
// writer accepts must read back equal (or be refused only for its size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-ua/call/recording/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::ua;
  auto metadata = RecordingMetadataReader::read(tovrek::ByteSpan(data, size));
  if (!metadata) return 0;
  auto written = RecordingMetadataWriter::write(*metadata);
  if (!written) return 0;
  auto again = RecordingMetadataReader::read(*written);
  if (!again) {
    if (again.error().kind != RecordingMetadataError::Kind::TooLarge) std::abort();
    return 0;
  }
  if (!(*again == *metadata)) std::abort();
  return 0;
}
