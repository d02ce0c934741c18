// The reader: strict about structure (line form, known letters, RFC 8866 order,
// required lines, numbers), lenient about content, which is kept as it came.
#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/number.hpp"

namespace tovrek::core::sdp {
namespace {

// Unicode White_Space, as a standard trim removes it.
bool only_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b >> 5 == 0x6) {
      cp = b & 0x1F;
      n = 2;
    } else if (b >> 4 == 0xE) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += n;
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                 cp == 0x3000;
    if (!space) return false;
  }
  return true;
}

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rank of a letter before the first m= line; -1 for an unknown letter.
int session_rank(char c) {
  switch (c) {
    case 'v': return 0;
    case 'o': return 1;
    case 's': return 2;
    case 'i': return 3;
    case 'u': return 4;
    case 'e': return 5;
    case 'p': return 6;
    case 'c': return 7;
    case 'b': return 8;
    case 't':
    case 'r': return 9;
    case 'z': return 10;
    case 'k': return 11;
    case 'a': return 12;
    default: return -1;
  }
}

// Rank inside a media section; -1 unknown, -2 a session-only letter.
int media_rank(char c) {
  switch (c) {
    case 'i': return 1;
    case 'c': return 2;
    case 'b': return 3;
    case 'k': return 4;
    case 'a': return 5;
    case 'e':
    case 'o':
    case 'p':
    case 'r':
    case 's':
    case 't':
    case 'u':
    case 'v':
    case 'z': return -2;
    default: return -1;
  }
}

Attribute split_attribute(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return Attribute{std::string(value), std::nullopt};
  return Attribute{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

Result<Connection, SdpError> read_connection(std::string_view value, size_t line) {
  std::array<std::string_view, 3> f;
  size_t n = 0;
  for_each_field(value, [&](std::string_view field) {
    f[n++] = field;
    return n < f.size();
  });
  if (n < 3) return make_unexpected(SdpError::at_line(SdpErrorKind::Incomplete, line));
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

Result<Origin, SdpError> read_origin(std::string_view value, size_t line) {
  std::array<std::string_view, 6> f;
  size_t n = 0;
  for_each_field(value, [&](std::string_view field) {
    f[n++] = field;
    return n < f.size();
  });
  if (n < 6) return make_unexpected(SdpError::at_line(SdpErrorKind::Incomplete, line));
  auto id = read_unsigned<uint64_t>(f[1]);
  auto version = read_unsigned<uint64_t>(f[2]);
  if (!id || !version) return make_unexpected(SdpError::at_line(SdpErrorKind::BadNumber, line));
  return Origin{std::string(f[0]), *id, *version, std::string(f[3]), std::string(f[4]), std::string(f[5])};
}

Result<Time, SdpError> read_time(std::string_view value, size_t line) {
  std::array<std::string_view, 2> f;
  size_t n = 0;
  for_each_field(value, [&](std::string_view field) {
    f[n++] = field;
    return n < f.size();
  });
  if (n < 2) return make_unexpected(SdpError::at_line(SdpErrorKind::Incomplete, line));
  auto start = read_unsigned<uint64_t>(f[0]);
  auto stop = read_unsigned<uint64_t>(f[1]);
  if (!start || !stop) return make_unexpected(SdpError::at_line(SdpErrorKind::BadNumber, line));
  return Time{*start, *stop, {}};
}

Result<MediaDescription, SdpError> read_media(std::string_view value, size_t line, const SdpLimits& limits) {
  MediaDescription m;
  size_t n = 0;
  std::string_view port_field;
  bool too_many = false;
  for_each_field(value, [&](std::string_view field) {
    switch (n++) {
      case 0: m.media = std::string(field); break;
      case 1: port_field = field; break;
      case 2: m.protocol = std::string(field); break;
      default:
        if (m.formats.size() >= limits.max_formats) {
          too_many = true;
          return false;
        }
        m.formats.emplace_back(field);
    }
    return true;
  });
  if (n < 3) return make_unexpected(SdpError::at_line(SdpErrorKind::Incomplete, line));
  size_t slash = port_field.find('/');
  auto port = read_unsigned<uint16_t>(port_field.substr(0, slash));
  if (!port) return make_unexpected(SdpError::at_line(SdpErrorKind::BadNumber, line));
  m.port = *port;
  if (slash != std::string_view::npos) {
    auto count = read_unsigned<uint16_t>(port_field.substr(slash + 1));
    if (!count) return make_unexpected(SdpError::at_line(SdpErrorKind::BadNumber, line));
    m.port_count = *count;
  }
  if (too_many) return make_unexpected(SdpError::over_limit(SdpErrorKind::TooManyFormats, limits.max_formats));
  return m;
}

}  // namespace

Result<SessionDescription, SdpError> SdpLimits::default_parse(std::string_view body) {
  return SessionDescription::parse(body, SdpLimits{});
}

Result<SessionDescription, SdpError> SdpLimits::default_parse(ByteSpan body) {
  return SessionDescription::parse(as_text(body), SdpLimits{});
}

Result<SessionDescription, SdpError> SessionDescription::parse(std::string_view body, const SdpLimits& limits) {
  uint64_t size = body.size();
  if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
  if (size > limits.body_bytes) return make_unexpected(SdpError::over_limit(SdpErrorKind::BodyTooLarge, limits.body_bytes));
  if (!is_utf8(body)) return make_unexpected(SdpError::of(SdpErrorKind::NotUtf8));
  if (only_white_space(body)) return make_unexpected(SdpError::of(SdpErrorKind::Empty));

  SessionDescription s;
  bool seen_v = false, seen_o = false, seen_s = false;
  bool in_media = false;
  int rank = 0;
  size_t all_attributes = 0, section_attributes = 0;

  size_t line_no = 0;
  size_t pos = 0;
  bool more = true;
  while (more) {
    size_t nl = body.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = body.substr(pos);
      more = false;
    } else {
      line = body.substr(pos, nl - pos);
      pos = nl + 1;
    }
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > limits.line_bytes)
      return make_unexpected(SdpError::over_limit(SdpErrorKind::LineTooLong, limits.line_bytes, line_no));
    if (line.size() < 2 || !is_ascii_letter(line[0]) || line[1] != '=')
      return make_unexpected(SdpError::at_line(SdpErrorKind::BadLine, line_no));
    char type = line[0];
    std::string_view value = line.substr(2);

    if (type == 'm') {
      if (s.media.size() >= limits.max_media)
        return make_unexpected(SdpError::over_limit(SdpErrorKind::TooManyStreams, limits.max_media));
      section_attributes = 0;
      auto m = read_media(value, line_no, limits);
      if (!m) return make_unexpected(m.error());
      s.media.push_back(std::move(*m));
      in_media = true;
      rank = 0;
      continue;
    }
    if (type == 'a') {
      if (++all_attributes > limits.max_attributes)
        return make_unexpected(SdpError::over_limit(SdpErrorKind::TooManyAttributes, limits.max_attributes));
      if (++section_attributes > limits.max_section_attributes)
        return make_unexpected(
            SdpError::over_limit(SdpErrorKind::TooManyAttributesInSection, limits.max_section_attributes));
    }

    int r = in_media ? media_rank(type) : session_rank(type);
    if (r == -1) return make_unexpected(SdpError::letter_at(SdpErrorKind::UnknownType, type, line_no));
    if (r == -2 || r < rank) return make_unexpected(SdpError::letter_at(SdpErrorKind::OutOfOrder, type, line_no));
    rank = r;

    if (in_media) {
      MediaDescription& m = s.media.back();
      switch (type) {
        case 'i': m.title = std::string(value); break;
        case 'c': {
          auto c = read_connection(value, line_no);
          if (!c) return make_unexpected(c.error());
          m.connection = std::move(*c);
          break;
        }
        case 'b': m.bandwidths.emplace_back(value); break;
        case 'k': m.key = std::string(value); break;
        case 'a': m.attributes.push_back(split_attribute(value)); break;
      }
      continue;
    }

    switch (type) {
      case 'v':
        if (value != "0") return make_unexpected(SdpError::of(SdpErrorKind::UnsupportedVersion));
        seen_v = true;
        break;
      case 'o': {
        auto o = read_origin(value, line_no);
        if (!o) return make_unexpected(o.error());
        s.origin = std::move(*o);
        seen_o = true;
        break;
      }
      case 's':
        s.session_name = std::string(value);
        seen_s = true;
        break;
      case 'i': s.information = std::string(value); break;
      case 'u': s.uri = std::string(value); break;
      case 'e': s.emails.emplace_back(value); break;
      case 'p': s.phones.emplace_back(value); break;
      case 'c': {
        auto c = read_connection(value, line_no);
        if (!c) return make_unexpected(c.error());
        s.connection = std::move(*c);
        break;
      }
      case 'b': s.bandwidths.emplace_back(value); break;
      case 't': {
        auto t = read_time(value, line_no);
        if (!t) return make_unexpected(t.error());
        s.times.push_back(std::move(*t));
        break;
      }
      case 'r':
        if (s.times.empty()) return make_unexpected(SdpError::letter_at(SdpErrorKind::OutOfOrder, 'r', line_no));
        s.times.back().repeats.emplace_back(value);
        break;
      case 'z': s.zone = std::string(value); break;
      case 'k': s.key = std::string(value); break;
      case 'a': s.attributes.push_back(split_attribute(value)); break;
    }
  }

  if (!seen_o) return make_unexpected(SdpError::missing_line("o="));
  if (!seen_s) return make_unexpected(SdpError::missing_line("s="));
  if (!seen_v) return make_unexpected(SdpError::missing_line("v="));
  if (s.times.empty()) return make_unexpected(SdpError::missing_line("t="));
  return s;
}

}  // namespace tovrek::core::sdp
