// Reading multipart bodies. The limits are tested before the work they bound:
// the size before reading, the depth on entry, the parts budget before each
// part, the field count before each field.
#include "tovrek-core/multipart.hpp"

#include <fmt/format.h>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::core {
namespace {

using MultipartErrorKind = MultipartError::Kind;
MultipartError err(MultipartErrorKind k, std::string_view detail = {}, uint32_t limit = 0) {
  return {k, detail, limit};
}

bool is_bchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '\'': case '(': case ')': case '+': case '_': case ',': case '-': case '.': case '/': case ':': case '=':
    case '?': case ' ':
      return true;
    default:
      return false;
  }
}

struct Delimiter {
  size_t start;    // where the delimiter (its CRLF, when it has one) begins
  size_t end;      // past the line's CRLF (or the body's end)
  bool close;
};

// The next delimiter line at or after `from`. `dash` is "--" and the boundary.
std::optional<Delimiter> next_delimiter(std::string_view b, std::string_view dash, size_t from, bool allow_start) {
  for (;;) {
    size_t at;
    size_t after;
    if (allow_start && from == 0 && b.starts_with(dash)) {
      at = 0;
      after = dash.size();
      allow_start = false;
    } else {
      size_t p = b.find("\r\n", from);
      if (p == std::string_view::npos) return std::nullopt;
      from = p + 1;
      if (b.substr(p + 2, dash.size()) != dash) continue;
      at = p;
      after = p + 2 + dash.size();
    }
    bool close = b.substr(after, 2) == "--";
    size_t i = close ? after + 2 : after;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
    if (b.substr(i, 2) == "\r\n") return Delimiter{at, i + 2, close};
    if (close && i == b.size()) return Delimiter{at, i, true};
  }
}

Result<Multipart, MultipartError> parse_level(const MediaType& type, ByteSpan bytes, uint32_t depth,
                                              uint32_t& budget);

Result<void, MultipartError> parse_part_headers(Part& part, std::string_view block) {
  uint32_t fields = 0;
  bool has_type = false, has_disp = false, has_id = false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = pos;
    for (;;) {
      size_t crlf = block.find("\r\n", end);
      if (crlf == std::string_view::npos) {
        end = block.size();
        break;
      }
      end = crlf;
      if (crlf + 2 < block.size() && (block[crlf + 2] == ' ' || block[crlf + 2] == '\t')) {
        end = crlf + 2;
        continue;
      }
      break;
    }
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2 > block.size() ? block.size() : end + 2;
    if (fields >= MultipartLimits::part_fields)
      return make_unexpected(err(MultipartErrorKind::TooManyHeaders, {}, MultipartLimits::part_fields));
    ++fields;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return make_unexpected(err(MultipartErrorKind::BadPartHeader, "a field without a colon"));
    std::string_view name = line.substr(0, colon);
    if (name.empty()) return make_unexpected(err(MultipartErrorKind::BadPartHeader, "a field name"));
    for (char c : name)
      if (c < 0x21 || c > 0x7E) return make_unexpected(err(MultipartErrorKind::BadPartHeader, "a field name"));
    std::string_view value = line.substr(colon + 1);
    if (ascii_iequals(name, "Content-Type")) {
      if (has_type) return make_unexpected(err(MultipartErrorKind::DuplicateHeader, "Content-Type"));
      has_type = true;
      auto m = MediaType::parse(value);
      if (!m) return make_unexpected(err(MultipartErrorKind::BadPartHeader, "Content-Type"));
      part.content_type = *m;
    } else if (ascii_iequals(name, "Content-Disposition")) {
      if (has_disp) return make_unexpected(err(MultipartErrorKind::DuplicateHeader, "Content-Disposition"));
      has_disp = true;
      ParamsSplit s = split_params(value);
      if (s.main.empty() || s.main.find_first_of(" \t\r\n") != std::string_view::npos)
        return make_unexpected(err(MultipartErrorKind::BadPartHeader, "Content-Disposition"));
      part.disposition = Disposition{s.main, s.params};
    } else if (ascii_iequals(name, "Content-ID")) {
      if (has_id) return make_unexpected(err(MultipartErrorKind::DuplicateHeader, "Content-ID"));
      has_id = true;
      std::string_view id = trim_blank(value);
      if (id.empty()) return make_unexpected(err(MultipartErrorKind::BadPartHeader, "Content-ID"));
      if (id.size() >= 2 && id.front() == '<' && id.back() == '>') {
        id = id.substr(1, id.size() - 2);
        if (id.empty()) return make_unexpected(err(MultipartErrorKind::BadPartHeader, "Content-ID"));
      }
      part.content_id = id;
    }
  }
  return {};
}

Result<Multipart, MultipartError> parse_level(const MediaType& type, ByteSpan bytes, uint32_t depth,
                                              uint32_t& budget) {
  if (bytes.size() > MultipartLimits::body_bytes)
    return make_unexpected(err(MultipartErrorKind::TooLarge, {}, MultipartLimits::body_bytes));
  if (depth > MultipartLimits::depth)
    return make_unexpected(err(MultipartErrorKind::TooDeep, {}, MultipartLimits::depth));
  if (!ascii_iequals(type.type, "multipart")) return make_unexpected(err(MultipartErrorKind::NotMultipart));
  Multipart mp;
  mp.subtype = type.subtype;
  if (ascii_iequals(type.subtype, "mixed")) mp.kind = Multipart::Kind::Mixed;
  else if (ascii_iequals(type.subtype, "alternative")) mp.kind = Multipart::Kind::Alternative;
  bool digest = ascii_iequals(type.subtype, "digest");

  // Boundary: the first boundary parameter.
  std::optional<Param> bp;
  Params params(type.params_text);
  while (auto p = params.next())
    if (ascii_iequals(p->name, "boundary")) {
      bp = p;
      break;
    }
  if (!bp) return make_unexpected(err(MultipartErrorKind::NoBoundary));
  if (!bp->value) return make_unexpected(err(MultipartErrorKind::BadBoundary));
  std::string_view raw = *bp->value;
  if (!raw.empty() && raw.front() == '"' && (raw.size() < 2 || raw.back() != '"'))
    return make_unexpected(err(MultipartErrorKind::NoBoundary));
  CowText boundary = unquote(raw);
  std::string_view bv = boundary.view();
  if (bv.empty() || bv.size() > 70 || bv.back() == ' ') return make_unexpected(err(MultipartErrorKind::BadBoundary));
  for (char c : bv)
    if (!is_bchar(c)) return make_unexpected(err(MultipartErrorKind::BadBoundary));
  mp.boundary = std::string(bv);

  std::string_view b = as_text(bytes);
  std::string dash = "--" + mp.boundary;
  auto first = next_delimiter(b, dash, 0, true);
  if (!first) return make_unexpected(err(MultipartErrorKind::NoFirstBoundary));
  if (first->close) return make_unexpected(err(MultipartErrorKind::NoParts));
  size_t start = first->end;
  for (;;) {
    auto next = next_delimiter(b, dash, start, false);
    if (!next) return make_unexpected(err(MultipartErrorKind::Unterminated));
    if (budget == 0) return make_unexpected(err(MultipartErrorKind::TooManyParts, {}, MultipartLimits::parts));
    --budget;
    std::string_view content = b.substr(start, next->start - start);
    Part part;
    part.in_digest = digest;
    std::string_view block, body;
    if (content.starts_with("\r\n")) {
      body = content.substr(2);
    } else {
      size_t blank = content.find("\r\n\r\n");
      if (blank == std::string_view::npos) {
        block = content;
      } else {
        block = content.substr(0, blank);
        body = content.substr(blank + 4);
      }
    }
    part.headers = block;
    part.body = as_bytes(body);
    TOVREK_TRY(parse_part_headers(part, block));
    if (part.content_type && ascii_iequals(part.content_type->type, "multipart")) {
      auto nested = parse_level(*part.content_type, part.body, depth + 1, budget);
      if (!nested) return make_unexpected(nested.error());
      part.nested = std::make_shared<const Multipart>(std::move(*nested));
    }
    mp.parts.push_back(std::move(part));
    if (next->close) break;
    start = next->end;
  }
  return mp;
}

bool part_matches(const Part& p, std::string_view type, std::string_view subtype) {
  if (p.content_type) return p.content_type->is(type, subtype);
  if (p.in_digest) return ascii_iequals(type, "message") && ascii_iequals(subtype, "rfc822");
  return ascii_iequals(type, "text") && ascii_iequals(subtype, "plain");
}

}  // namespace

std::string to_string(const MultipartError& e) {
  switch (e.kind) {
    case MultipartErrorKind::NotMultipart: return "not a multipart media type";
    case MultipartErrorKind::NoBoundary: return "multipart media type without a boundary";
    case MultipartErrorKind::BadBoundary: return "boundary is not one RFC 2046 allows";
    case MultipartErrorKind::NoFirstBoundary: return "no delimiter opens the first part";
    case MultipartErrorKind::Unterminated: return "multipart body has no close delimiter";
    case MultipartErrorKind::NoParts: return "multipart body has no part";
    case MultipartErrorKind::BadPartHeader: return fmt::format("malformed part header: {}", e.detail);
    case MultipartErrorKind::DuplicateHeader: return fmt::format("{} appears twice in one part", e.detail);
    case MultipartErrorKind::TooManyHeaders: return fmt::format("more than {} fields in one part", e.limit);
    case MultipartErrorKind::TooManyParts: return fmt::format("more than {} parts", e.limit);
    case MultipartErrorKind::TooDeep: return fmt::format("multipart nested deeper than {}", e.limit);
    case MultipartErrorKind::TooLarge: return fmt::format("multipart body larger than {} bytes", e.limit);
    case MultipartErrorKind::IllegalValue: return fmt::format("illegal value: {}", e.detail);
    case MultipartErrorKind::NoBoundaryAvailable: return "no boundary the parts do not contain";
  }
  return {};
}

Result<Multipart, MultipartError> Multipart::parse(const MediaType& type, ByteSpan body) {
  uint32_t budget = MultipartLimits::parts;
  return parse_level(type, body, 1, budget);
}

const Part* Part::find(std::string_view type, std::string_view subtype) const {
  if (part_matches(*this, type, subtype)) return this;
  return nested ? nested->find(type, subtype) : nullptr;
}

const Part* Multipart::find(std::string_view type, std::string_view subtype) const {
  for (const Part& p : parts)
    if (const Part* found = p.find(type, subtype)) return found;
  return nullptr;
}

}  // namespace tovrek::core
