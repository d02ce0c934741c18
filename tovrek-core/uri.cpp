// Reading a URI: one pass for the character check, then byte searches for
// the parts; the text is kept as it came.
#include "tovrek-core/uri.hpp"

#include <algorithm>
#include <cstring>

#include "tovrek-base/text.hpp"

namespace tovrek::core {

class UriReader {
 public:
  static Result<Uri, UriError> read(std::string_view text, bool borrow = false);
  // Points the Uri at `text` without owning it (an empty owner aliasing it).
  static void borrow(Uri& u, std::string_view text) {
    u.text_ = std::shared_ptr<const char[]>(std::shared_ptr<const char[]>(), text.data());
    u.size_ = static_cast<uint32_t>(text.size());
  }
  static void keep(Uri& u, std::string_view text) {
    auto buf = std::make_shared_for_overwrite<char[]>(text.size());
    if (!text.empty()) std::memcpy(buf.get(), text.data(), text.size());
    u.text_ = std::move(buf);
    u.size_ = static_cast<uint32_t>(text.size());
  }
};

namespace {

constexpr bool is_illegal(unsigned char c) { return c < 0x21 || c == '"' || c == '<' || c == '>' || c == 0x7F; }
constexpr bool is_scheme_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

Scheme Scheme::classify(std::string_view text) {
  if (ascii_iequals(text, "sip")) return {Kind::Sip, {}};
  if (ascii_iequals(text, "sips")) return {Kind::Sips, {}};
  if (ascii_iequals(text, "tel")) return {Kind::Tel, {}};
  return {Kind::Other, text};
}

bool Scheme::operator==(const Scheme& b) const {
  return kind == b.kind && (kind != Kind::Other || ascii_iequals(other, b.other));
}

std::string to_string(const Scheme& scheme) {
  switch (scheme.kind) {
    case Scheme::Kind::Sip: return "sip";
    case Scheme::Kind::Sips: return "sips";
    case Scheme::Kind::Tel: return "tel";
    case Scheme::Kind::Other: return std::string(scheme.other);
  }
  return {};
}

Result<Uri, UriError> UriReader::read(std::string_view in, bool borrowed) {
  if (in.size() > UINT32_MAX) return make_unexpected(UriError::TooLong);
  for (char c : in)
    if (is_illegal(static_cast<unsigned char>(c))) return make_unexpected(UriError::IllegalByte);
  Uri u;
  if (borrowed)
    borrow(u, in);
  else
    keep(u, in);
  std::string_view t = u.text();
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return make_unexpected(UriError::BadScheme);
  for (size_t i = 0; i < colon; ++i)
    if (!is_scheme_byte(t[i])) return make_unexpected(UriError::BadScheme);
  Scheme scheme = Scheme::classify(t.substr(0, colon));
  u.colon_ = static_cast<uint32_t>(colon);
  u.scheme_kind_ = scheme.kind;
  if (scheme.kind != Scheme::Kind::Sip && scheme.kind != Scheme::Kind::Sips) return u;

  u.sip_layout_ = true;
  u.sips_ = scheme.kind == Scheme::Kind::Sips;
  auto off = [](size_t v) { return static_cast<uint32_t>(v); };
  size_t rest = colon + 1;
  size_t at = t.find('@', rest);
  size_t host_from = rest;
  if (at != std::string_view::npos) {
    size_t pw = t.find(':', rest);
    u.has_user_ = true;
    if (pw != std::string_view::npos && pw < at) {
      u.user_ = {off(rest), off(pw)};
      u.has_password_ = true;
      u.password_ = {off(pw + 1), off(at)};
    } else {
      u.user_ = {off(rest), off(at)};
    }
    host_from = at + 1;
  }
  size_t end = t.size();
  size_t q = t.find('?', host_from);
  if (q != std::string_view::npos) {
    u.headers_ = {off(q + 1), off(t.size())};
    end = q;
  } else {
    u.headers_ = {off(t.size()), off(t.size())};
  }
  size_t semi = t.substr(0, end).find(';', host_from);
  if (semi != std::string_view::npos) {
    u.params_ = {off(semi + 1), off(end)};
    end = semi;
  } else {
    u.params_ = {off(end), off(end)};
  }
  auto hp = parse_hostport(t.substr(host_from, end - host_from));
  if (!hp) return make_unexpected(hp.error());
  u.host_kind_ = hp->host.kind;
  u.ip_ = hp->host.address;
  u.host_ = {off(host_from + hp->host_start), off(host_from + hp->host_end)};
  u.has_port_ = hp->port.has_value();
  u.port_ = hp->port.value_or(0);
  return u;
}

Result<Uri, UriError> Uri::parse(std::string_view text) {
  if (text.size() > UINT32_MAX) return make_unexpected(UriError::TooLong);
  return UriReader::read(text);
}

Result<Uri, UriError> Uri::parse_bytes(ByteSpan bytes) {
  std::string_view text = as_text(bytes);
  if (!is_utf8(text)) return make_unexpected(UriError::NotUtf8);
  return parse(text);
}

Result<Uri, UriError> Uri::from_owned_text(std::string text) { return UriReader::read(text); }

Result<Uri, UriError> Uri::read_in_place(std::string_view text) { return UriReader::read(text, true); }

Result<Uri, UriError> Uri::read_in_place_bytes(ByteSpan bytes) {
  std::string_view text = as_text(bytes);
  if (!is_utf8(text)) return make_unexpected(UriError::NotUtf8);
  return read_in_place(text);
}

Uri Uri::opaque_fallback(std::string_view text) {
  Uri u;
  UriReader::keep(u, text.substr(0, std::min<size_t>(text.size(), UINT32_MAX)));
  size_t colon = u.text().find(':');
  u.colon_ = static_cast<uint32_t>(colon == std::string::npos ? 0 : colon);
  u.scheme_kind_ = Scheme::Kind::Other;
  return u;
}

Scheme Uri::scheme() const {
  if (sip_layout_) return {sips_ ? Scheme::Kind::Sips : Scheme::Kind::Sip, {}};
  if (scheme_kind_ == Scheme::Kind::Other) return {Scheme::Kind::Other, text().substr(0, colon_)};
  return {scheme_kind_, {}};
}

std::optional<SipUri> Uri::parts() const {
  if (!sip_layout_) return std::nullopt;
  SipUri p;
  p.sips = sips_;
  if (has_user_) p.user = at(user_);
  if (has_password_) p.password = at(password_);
  p.host.kind = host_kind_;
  if (host_kind_ == UriHost::Kind::Name)
    p.host.name = at(host_);
  else
    p.host.address = ip_;
  if (has_port_) p.port = port_;
  p.params = at(params_);
  p.headers = at(headers_);
  return p;
}

UriParts Uri::split() const {
  if (auto p = parts()) return *p;
  std::string_view t = text();
  return OpaqueUri{scheme(), colon_ < t.size() ? t.substr(colon_ + 1) : std::string_view{}};
}

std::string to_string(const Uri& uri) { return std::string(uri.text()); }

std::string debug_string(const Uri& uri) { return "Uri(" + quoted(uri.text()) + ")"; }

}  // namespace tovrek::core
