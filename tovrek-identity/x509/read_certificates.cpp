#include "tovrek-identity/x509/read_certificates.hpp"

#include <optional>
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/numbers/unicode_case.hpp"
#include "tovrek-identity/x509/certificate.hpp"

namespace tovrek::identity {
namespace {

using Certificates = std::vector<Bytes>;

bool is_ascii_space(uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

Result<Certificates, InfoReason> read_der(ByteSpan input, size_t max_count) {
  Certificates out;
  size_t pos = 0;
  while (pos < input.size()) {
    const size_t start = pos;
    auto element = read_short_tlv(input, pos);
    if (!element || input[start] != 0x30) return make_unexpected(InfoReason::UnreadableCertificate);
    if (out.size() >= max_count) return make_unexpected(InfoReason::TooManyCertificates);
    out.emplace_back(element->encoded.begin(), element->encoded.end());
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Result<Certificates, InfoReason> read_pem(std::string_view text, size_t max_count) {
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view end = "-----END ";
  Certificates out;
  std::optional<std::string_view> label;  // set while inside a block
  std::string body;
  size_t body_characters = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t stop = text.find('\n', pos);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view line = trim_unicode_white_space(text.substr(pos, stop - pos));
    pos = stop + 1;
    if (!label) {
      if (starts_with(line, begin)) {
        label = line.substr(begin.size());
        body.clear();
        body_characters = 0;
      }
      continue;
    }
    if (starts_with(line, end)) {
      if (line.substr(end.size()) != *label) return make_unexpected(InfoReason::UnreadableCertificate);
      if (*label == "CERTIFICATE-----") {
        if (out.size() >= max_count) return make_unexpected(InfoReason::TooManyCertificates);
        if (body.size() % 4 != 0) return make_unexpected(InfoReason::UnreadableCertificate);
        auto der = base64_decode(body);
        if (!der) return make_unexpected(InfoReason::UnreadableCertificate);
        out.push_back(std::move(*der));
      }
      label.reset();
      continue;
    }
    for (char c : line) {
      if (is_ascii_space(static_cast<uint8_t>(c))) continue;
      // Characters, not bytes: a UTF-8 continuation byte begins none.
      body_characters += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
      if (body_characters > kPemBodyMaxLength) return make_unexpected(InfoReason::TooLarge);
      body.push_back(c);
    }
  }
  if (label) return make_unexpected(InfoReason::UnreadableCertificate);
  if (out.empty()) return make_unexpected(InfoReason::NoCertificate);
  return out;
}

}  // namespace

Result<std::vector<Bytes>, InfoReason> read_certificates(ByteSpan input, size_t max_len, size_t max_count) {
  if (input.size() > max_len) return make_unexpected(InfoReason::TooLarge);
  size_t skip = 0;
  while (skip < input.size() && is_ascii_space(input[skip])) ++skip;
  const ByteSpan rest = input.subspan(skip);
  if (!rest.empty() && rest[0] == 0x30) return read_der(rest, max_count);
  const std::string_view text = as_text(input);
  if (!is_utf8(text)) return make_unexpected(InfoReason::UnreadableCertificate);
  return read_pem(text, max_count);
}

}  // namespace tovrek::identity
