// Reading a received REFER and the small texts of the refer package: the
// Event's type and id, the escaped Replaces of an attended transfer, and
// the sipfrag status lines of its NOTIFYs.
#include <charconv>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/transfer/referral.hpp"

namespace tovrek::ua {
namespace {

using core::KnownName;

// A decimal with an optional "+" that fits `T`; a lone sign is no number.
template <class T>
std::optional<T> refer_decimal(std::string_view text) {
  // One "+" is removed here because from_chars does not accept it. "+5" reads as 5, while "++5"
  // fails on the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the text and fit the type: "12a" stops early and is refused, and 70000 is
  // out of range for 16 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A byte the far end's parser would read as the end of a field.
bool refer_control_byte(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as control bytes.
    auto byte = static_cast<unsigned char>(c);
    if (byte == 0x7F || (byte < 0x20 && byte != '\t')) return true;
  }
  return false;
}

}  // namespace

std::optional<ReferRequest> ReferRequest::read(const core::RawMessage& refer) {
  core::HeaderValues values = refer.header_values(KnownName::ReferTo);
  // The first next() must find a value and the second must not: exactly one Refer-To.
  if (!values.next() || values.next()) return std::nullopt;
  std::optional<std::string_view> value = refer.header(KnownName::ReferTo);
  if (!value) return std::nullopt;
  std::string_view uri = *value;
  size_t open = uri.find('<');
  size_t close = uri.rfind('>');
  // Without a pair of angle brackets in this order the whole field value is taken as the URI.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    uri = uri.substr(open + 1, close - open - 1);

  std::optional<Bytes> replaces;
  if (size_t q = uri.find('?'); q != std::string_view::npos) {
    std::string_view headers = uri.substr(q + 1);
    uri = uri.substr(0, q);
    // Walks the "&"-separated fields up to the first Replaces; other fields are skipped and do not
    // reach the INVITE.
    while (!replaces) {
      size_t amp = headers.find('&');
      std::string_view piece = headers.substr(0, amp);
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos && ascii_iequals(piece.substr(0, eq), "replaces")) {
        core::CowText decoded = core::percent_decode(piece.substr(eq + 1));
        // Checked after decoding, since a line break may arrive as the harmless-looking "%0D%0A".
        // The decoded bytes later become a header field of the INVITE.
        if (refer_control_byte(decoded.view())) return std::nullopt;
        ByteSpan bytes = as_bytes(decoded.view());
        replaces = Bytes(bytes.begin(), bytes.end());
      }
      // The last piece has no "&" after it. Going on would remove npos + 1, which is 0 bytes, and
      // read the same piece forever.
      if (amp == std::string_view::npos) break;
      headers.remove_prefix(amp + 1);
    }
  }
  auto target = core::Uri::parse_bytes(as_bytes(uri));
  if (!target) return std::nullopt;

  ReferRequest out{std::move(*target), std::move(replaces), std::nullopt, false};
  core::HeaderValues by = refer.header_values(KnownName::ReferredBy);
  if (by.next() && !by.next())
    if (std::optional<std::string_view> v = refer.header(KnownName::ReferredBy))
      out.referred_by = std::string(core::unfold(*v).view());
  std::vector<std::string_view> sub = refer.values_of("Refer-Sub");
  // Parameters after the value are ignored. A missing or repeated field leaves the subscription
  // on.
  out.refer_sub_false = sub.size() == 1 && ascii_iequals(core::split_params(sub[0]).main, "false");
  return out;
}

bool is_refer_event(const core::RawMessage& message) {
  std::optional<std::string_view> value = message.header(KnownName::Event);
  return value && ascii_iequals(core::split_params(*value).main, "refer");
}

// None stands for a missing Event, a missing id and an unreadable one alike; 4294967296, one past
// 32 bits, is unreadable.
std::optional<uint32_t> event_id(const core::RawMessage& message) {
  std::optional<std::string_view> value = message.header(KnownName::Event);
  if (!value) return std::nullopt;
  std::optional<core::CowText> id = core::Params::find(core::split_params(*value).params, "id");
  if (!id) return std::nullopt;
  return refer_decimal<uint32_t>(id->view());
}

// "a@b;to-tag=1" becomes "a%40b%3Bto-tag%3D1", so a Replaces value can stand inside a URI without
// its "@", ";" or "=" being read as the URI's own.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: ";" is 0x3B and gives "3", then "B". The unsigned byte keeps both indexes
      // within 0 to 15.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string sipfrag_line(core::StatusCode status) {
  return "SIP/2.0 " + std::to_string(status.code()) + " " +
         std::string(status.reason_phrase().value_or("Unknown")) + "\r\n";
}

// Reads the first line only and takes its first two space-separated pieces: "SIP/2.0 200 OK" gives
// 200. Any version after "SIP/" will do, and the phrase is not looked at.
std::optional<core::StatusCode> read_sipfrag_status(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  std::string_view pieces[2];
  size_t found = 0;
  while (found < 2 && !line.empty()) {
    size_t space = line.find(' ');
    std::string_view piece = line.substr(0, space);
    // Runs of spaces yield empty pieces, which are not counted.
    if (!piece.empty()) pieces[found++] = piece;
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (found < 2 || pieces[0].size() < 4 || !pieces[0].starts_with("SIP/")) return std::nullopt;
  if (!is_utf8(pieces[1])) return std::nullopt;
  std::optional<uint16_t> code = refer_decimal<uint16_t>(pieces[1]);
  // Checked before a StatusCode is built, so callers can sort the result by code alone.
  if (!code || *code < 100 || *code > 699) return std::nullopt;
  return core::StatusCode(*code);
}

}  // namespace tovrek::ua
