#include "tovrek-identity/base64url.hpp"

#include "tovrek-base/base64.hpp"

namespace tovrek::identity {
namespace {

std::optional<Bytes> decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  auto size = base64_decoded_size(text, padding);
  if (!size) return std::nullopt;
  Bytes out(*size);
  if (!base64_decode_into(text, out, alphabet, padding)) {
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64url_encode(ByteSpan bytes) { return base64_encode(bytes, Base64Alphabet::Url, false); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode(text, Base64Alphabet::Url, Base64Padding::Absent);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  return decode(text, Base64Alphabet::Standard, Base64Padding::Required);
}

std::optional<SecretBytes> base64_decode_secret(std::string_view text) {
  auto size = base64_decoded_size(text, Base64Padding::Required);
  if (!size) return std::nullopt;
  SecretBytes out(*size);
  if (!base64_decode_into(text, out.mutable_span(), Base64Alphabet::Standard, Base64Padding::Required))
    return std::nullopt;  // SecretBytes wipes itself
  return out;
}

}  // namespace tovrek::identity
