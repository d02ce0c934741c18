// The PIDF reader on arbitrary bytes; whatever it reads is written again and the
// written document must read back (or be refused only for its size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-ua/presence/pidf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::ua;
  auto presence = PidfReader::read(tovrek::ByteSpan(data, size));
  if (!presence) return 0;
  auto written = PidfWriter::write(*presence);
  if (!written) return 0;
  auto again = PidfReader::read(*written);
  if (!again) {
    if (again.error().kind != PresenceError::Kind::TooLarge) std::abort();
    return 0;
  }
  if (again->entity != presence->entity || again->tuples.size() != presence->tuples.size()) std::abort();
  return 0;
}
