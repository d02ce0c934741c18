// The two base64url parts of a full-form PASSporT ("header.claims"): decoding
// is canonical, and header and claims objects are checked without reading
// past their input; claims that are accepted can be built and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/json/writer.hpp"
#include "tovrek-identity/passport/objects.hpp"

namespace {

void check_claims(tovrek::ByteSpan decoded, bool shaken) {
  using namespace tovrek::identity;
  auto claims = read_claims(decoded, shaken);
  if (!claims) return;
  const std::string built = to_json(build_claims(*claims, shaken));
  auto again = read_claims(tovrek::as_bytes(built), shaken);
  if (!again || again->orig != claims->orig || again->iat != claims->iat ||
      again->dest.tn.size() != claims->dest.tn.size() || again->attestation != claims->attestation)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::identity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t dot = text.find('.');
  const std::string_view parts[2] = {text.substr(0, dot), dot == std::string_view::npos ? "" : text.substr(dot + 1)};
  for (std::string_view part : parts) {
    auto decoded = base64url_decode(part);
    if (decoded && base64url_encode(*decoded) != part) std::abort();
  }
  if (auto header = base64url_decode(parts[0])) (void)read_passport_header(*header);
  if (auto claims = base64url_decode(parts[1])) {
    check_claims(*claims, false);
    check_claims(*claims, true);
  }
  // The raw input read directly as a header and as claims too.
  (void)read_passport_header(tovrek::ByteSpan(data, size));
  check_claims(tovrek::ByteSpan(data, size), true);
  return 0;
}
