/*
 * Turns Reason header values into Reason records and back. Reading runs from the message's header
 * elements through parse, which splits the protocol from its parameters and trims the text;
 * writing makes one value per Reason, and join strings them into a list. Reading a message and
 * joining a list drop repeated protocols by the same check, so both follow one rule. Control bytes
 * inside a text are dealt with only on writing.
 */
#include "tovrek-ua/call/reason.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/token.hpp"
#include "tovrek-core/sdp/number.hpp"

namespace tovrek::ua {
namespace {

// Unicode white space at either end of a UTF-8 text.
size_t reason_leading_space(std::string_view s) {
  // The entries are two or three bytes long, the lengths reason_trailing_space tries; a longer
  // entry would need its loop widened as well.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
  for (std::string_view w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t reason_trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')) return 1;
  // A suffix counts only when one white space character fills it whole. The suffix " x" begins
  // with a space of length 1, not 2, so it is not cut.
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n)
    if (reason_leading_space(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Takes one character off per pass until the measured length is 0; a text of nothing but white
// space ends up empty.
std::string reason_trim_space(std::string_view s) {
  while (size_t n = reason_leading_space(s)) s.remove_prefix(n);
  while (size_t n = reason_trailing_space(s)) s.remove_suffix(n);
  return std::string(s);
}


// Kind and name must both match, and the name is compared byte for byte, so two Other protocols
// that differ only in case count as two.
bool reason_protocol_seen(const std::vector<Reason>& kept, const ReasonProtocol& p) {
  for (const Reason& r : kept)
    if (r.protocol == p) return true;
  return false;
}

Reason reason_with_protocol(ReasonProtocol::Kind kind, uint16_t cause, std::string_view text) {
  Reason r;
  r.protocol.kind = kind;
  r.cause = cause;
  if (!text.empty()) r.text = std::string(text);
  return r;
}

}  // namespace

Reason Reason::sip(uint16_t cause, std::string_view text) {
  return reason_with_protocol(ReasonProtocol::Kind::Sip, cause, text);
}

Reason Reason::q850(uint16_t cause, std::string_view text) {
  return reason_with_protocol(ReasonProtocol::Kind::Q850, cause, text);
}

std::optional<Reason> Reason::parse(std::string_view value) {
  // A semicolon within quotes does not split. With none at all, substr takes the whole value as
  // the protocol and the parameters stay empty.
  size_t semi = core::find_outside_quotes(value, ';');
  std::string_view protocol = core::trim_blank(value.substr(0, semi));
  std::string_view params = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  Reason r;
  if (ascii_iequals(protocol, "SIP")) {
    r.protocol.kind = ReasonProtocol::Kind::Sip;
  } else if (ascii_iequals(protocol, "Q.850")) {
    r.protocol.kind = ReasonProtocol::Kind::Q850;
  } else {
    // Another protocol's name must be a non-empty token, because write puts it out unquoted.
    if (protocol.empty() || core::has_non_token_byte(protocol)) return std::nullopt;
    r.protocol.kind = ReasonProtocol::Kind::Other;
    r.protocol.other = std::string(protocol);
  }
  if (auto cause = core::Params::find(params, "cause"); cause && is_utf8(cause->view()))
    r.cause = core::sdp::read_unsigned<uint16_t>(cause->view());  // "+16", "0016"
  if (auto text = core::Params::find(params, "text"); text && is_utf8(text->view()))
    r.text = reason_trim_space(text->view());
  return r;
}

std::vector<Reason> Reason::read_all(const core::RawMessage& message) {
  std::vector<Reason> kept;
  core::HeaderValues values = message.header_values(core::HeaderName::other("Reason"));
  while (auto element = values.next()) {
    // An element that does not parse leaves no trace, so a later good one of the same protocol is
    // still kept.
    std::optional<Reason> r = parse(*element);
    if (r && !reason_protocol_seen(kept, r->protocol)) kept.push_back(std::move(*r));
  }
  return kept;
}

std::string Reason::write(const Reason& reason) {
  std::string out;
  switch (reason.protocol.kind) {
    case ReasonProtocol::Kind::Sip: out = "SIP"; break;
    case ReasonProtocol::Kind::Q850: out = "Q.850"; break;
    case ReasonProtocol::Kind::Other: out = reason.protocol.other; break;
  }
  if (reason.cause) out += ";cause=" + std::to_string(*reason.cause);
  if (reason.text) {
    out += ";text=\"";
    for (char ch : *reason.text) {
      // The cast matters: where char is signed, the bytes of a multi-byte UTF-8 character would be
      // negative and fail the test against 0x20 below.
      auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c == '\t') {
        out += ' ';
      } else if (c >= 0x20 && c != 0x7F) {
        out += ch;
      }
    }
    out += '"';
  }
  return out;
}

std::optional<std::string> Reason::join(const std::vector<Reason>& reasons) {
  std::vector<Reason> written;
  std::string out;
  for (const Reason& r : reasons) {
    if (reason_protocol_seen(written, r.protocol)) continue;
    // The comma depends on what was written, not on the position in the list: SIP, SIP, Q.850
    // gives two values with one comma.
    if (!written.empty()) out += ", ";
    out += write(r);
    written.push_back(r);
  }
  if (written.empty()) return std::nullopt;
  return out;
}

}  // namespace tovrek::ua
