/*
 * Screens an application's header field in one pass: the name is looked up, the value scanned byte
 * by byte, and the name then compared with the reserved lists. The first failing check decides the
 * error, which to_string turns into a sentence. Nothing is kept between calls.
 */
#include "tovrek-ua/agent/app_headers.hpp"

#include <array>
#include <span>

#include "fmt/format.h"

namespace tovrek::ua {
namespace {

using core::KnownName;

constexpr std::array kAlways = {
    KnownName::Via,         KnownName::From,        KnownName::To,          KnownName::CallId,
    KnownName::CSeq,        KnownName::MaxForwards, KnownName::Contact,     KnownName::Route,
    KnownName::RecordRoute, KnownName::ContentType, KnownName::ContentLength,
};
// Adds to kAlways for one form only, so Expires is refused on a REGISTER but passes on other
// requests, while Allow does the reverse.
constexpr std::array kOnRegister = {KnownName::Expires, KnownName::Authorization, KnownName::ProxyAuthorization};
constexpr std::array kOnOther = {
    KnownName::Allow,  KnownName::Supported, KnownName::Require,       KnownName::RSeq,
    KnownName::SessionExpires, KnownName::MinSe, KnownName::Authorization, KnownName::ProxyAuthorization,
};

std::optional<KnownName> reserved(const core::HeaderName& name, std::span<const KnownName> list) {
  for (KnownName k : list)
    if (name == k) return k;
  return std::nullopt;
}

}  // namespace

std::string to_string(const AppHeaderError& error) {
  switch (error.kind) {
    case AppHeaderError::Kind::NotAName: return "the name is not a token";
    case AppHeaderError::Kind::ControlByte:
      return fmt::format(
          "the value carries a control byte at offset {}, and a line break there would start a field nobody wrote",
          error.offset);
    case AppHeaderError::Kind::WrittenByTheStack:
      return fmt::format(
          "{} is written by the stack itself, and a second line of it is a message the two ends read differently",
          error.name);
  }
  // Reached only if `kind` holds a value outside the enum.
  return "the header field is refused";
}

Result<core::HeaderName, AppHeaderError> check_app_headers(std::string_view name, std::string_view value,
                                                            HeaderForm form) {
  std::optional<core::HeaderName> header = core::HeaderName::lookup(name);
  if (!header) return make_unexpected(AppHeaderError{AppHeaderError::Kind::NotAName, 0, {}});
  for (size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
    // lets UTF-8 text through. For "a\r\nb" the loop stops at offset 1; a tab passes, as does an
    // empty value.
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte == 0x7F || (byte < 0x20 && byte != '\t'))
      return make_unexpected(AppHeaderError{AppHeaderError::Kind::ControlByte, i, {}});
  }
  std::optional<KnownName> hit = reserved(*header, kAlways);
  // The arrays differ in length and so in type; the conditional needs both as spans.
  if (!hit) hit = reserved(*header, form == HeaderForm::Register ? std::span<const KnownName>(kOnRegister)
                                                                  : std::span<const KnownName>(kOnOther));
  if (hit) return make_unexpected(AppHeaderError{AppHeaderError::Kind::WrittenByTheStack, 0, core::canonical_text(*hit)});
  return *header;
}

}  // namespace tovrek::ua
