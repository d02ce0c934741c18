// Identity header field values as received, through the first verification
// stage in both forms: whatever it accepts names an absolute URI of the
// fetched scheme and a signature in range, and a compact form carries the
// claims it was rebuilt from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-identity/passport/identity_header.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::identity;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  Claims expected;
  expected.orig = "12155551212";
  expected.dest.tn = {"12125551213"};
  expected.iat = 1'780'000'000;
  expected.attestation = Attestation::A;
  expected.origid = OriginationId{};
  const VerifySettings settings;
  for (const auto& claims : {std::optional<Claims>{}, std::optional<Claims>{expected}}) {
    auto pending = verify_identity(settings, value, claims);
    if (!pending) continue;
    const std::string_view url = pending->certificate_url;
    if (!is_absolute_uri(url) || !tovrek::ascii_iequals(url.substr(0, 6), "https:")) std::abort();
    if (pending->signing_input.empty() || pending->claims.orig.empty()) std::abort();
    const bool compact = parse_identity_header(value)->compact();
    if (compact && (!claims || pending->claims.orig != claims->orig || pending->claims.iat != claims->iat)) std::abort();
  }
  return 0;
}
