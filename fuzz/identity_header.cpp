// Identity header field values from received INVITEs: the parser stays within
// its input and bound, and what it accepts is consistent with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-identity/passport/identity_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::identity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto header = parse_identity_header(text);
  if (!header) return 0;
  if (size > kIdentityMaxLength || header->signature.empty() || !is_absolute_uri(header->info)) std::abort();
  if (header->header.empty() != header->claims.empty()) std::abort();
  // Written back, the PASSporT and info read the same.
  auto again = parse_identity_header(header->fmt());
  if (again && (again->signature != header->signature || again->info != header->info)) std::abort();
  return 0;
}
