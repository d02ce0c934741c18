// JSON from PASSporTs: the reader never reads past its input, and what it
// accepts writes out in a deterministic form that reads back to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-identity/json/reader.hpp"
#include "tovrek-identity/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::identity;
  auto value = parse_json_document(tovrek::ByteSpan(data, size));
  if (!value) return 0;
  const std::string written = to_json(*value);
  auto again = parse_json_document(tovrek::as_bytes(written));
  if (!again || to_json(*again) != written) std::abort();
  return 0;
}
