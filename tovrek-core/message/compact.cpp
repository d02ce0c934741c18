// Rewriting a written message more tightly for a datagram that is too large:
// compact names, no space after the colon, option-tag lists without spaces.
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

// The ten compact forms of RFC 3261 section 7.3.3.
char compact_letter(const HeaderName& n) {
  auto k = n.known();
  if (!k) return 0;
  switch (*k) {
    case KnownName::CallId: return 'i';
    case KnownName::Contact: return 'm';
    case KnownName::ContentEncoding: return 'e';
    case KnownName::ContentLength: return 'l';
    case KnownName::ContentType: return 'c';
    case KnownName::From: return 'f';
    case KnownName::Subject: return 's';
    case KnownName::Supported: return 'k';
    case KnownName::To: return 't';
    case KnownName::Via: return 'v';
    default: return 0;
  }
}

bool is_option_list(const HeaderName& n) {
  return n == KnownName::Allow || n == KnownName::ProxyRequire || n == KnownName::Require ||
         n == KnownName::Supported || n == KnownName::Unsupported;
}

}  // namespace

Result<RawMessage, BuildError> RawMessage::compact(std::span<const HeaderName> drop) const {
  std::string_view all = as_text(bytes());
  size_t crlf = all.find("\r\n");
  if (crlf == std::string_view::npos) return make_unexpected(BuildError::missing_field("start line"));
  std::string out;
  out.reserve(all.size());
  out.append(all.substr(0, crlf + 2));
  for (size_t i = 0; i < header_count(); ++i) {
    std::string_view written = header_name(i);
    auto name = HeaderName::lookup(written);
    if (name) {
      bool dropped = false;
      for (const HeaderName& d : drop)
        if (d == *name) dropped = true;
      if (dropped) continue;
    }
    char letter = name ? compact_letter(*name) : 0;
    if (letter) out.push_back(letter);
    else out.append(written);
    out.push_back(':');
    std::string_view value = header_value(i);
    if (name && is_option_list(*name)) {
      bool first = true;
      size_t pos = 0;
      while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string_view piece = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        piece = trim_blank(piece);
        if (!piece.empty()) {
          if (!first) out.push_back(',');
          first = false;
          TOVREK_TRY(write_field_text(out, piece));
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
    } else if (auto r = write_field_text(out, value); !r) {
      return make_unexpected(r.error());
    }
    out.append("\r\n");
  }
  out.append("\r\n");
  Bytes b(out.begin(), out.end());
  ByteSpan body = body_bytes();
  b.insert(b.end(), body.begin(), body.end());
  return from_bytes(std::move(b));
}

}  // namespace tovrek::core
