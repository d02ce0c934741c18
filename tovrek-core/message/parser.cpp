// The message parser: one pass over the bytes, recording spans only.
#include <algorithm>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/start_line.hpp"
#include "tovrek-core/message/token.hpp"
#include "tovrek-core/message/header_name.hpp"

namespace tovrek::core {

using scan::find_byte;
using scan::npos;

Result<RawMessageView, ParseError> RawMessage::parse(ByteSpan bytes, std::vector<HeaderSpan>& index, bool strict,
                                                     const MessageLimits& limits) {
  const std::string_view s = as_text(bytes);
  if (s.empty()) return make_unexpected(ParseError::empty());
  // Compared at full width, so that no length beyond 32 bits slips under a
  // saturated comparison.
  if (s.size() > limits.message_bytes) return make_unexpected(ParseError::message_too_large(limits.message_bytes));
  index.clear();

  // Start line.
  size_t lf = find_byte(s, '\n', 0);
  if (lf == npos) return make_unexpected(ParseError::bad_start_line(0));
  bool cr = lf > 0 && s[lf - 1] == '\r';
  if (strict && !cr) return make_unexpected(ParseError::bad_start_line(0));
  std::string_view line = s.substr(0, cr ? lf - 1 : lf);
  if (line.find('\r') != std::string_view::npos) return make_unexpected(ParseError::bad_start_line(0));
  auto kind = parse_start_line(line);
  if (!kind) return make_unexpected(kind.error());

  // Header section.
  std::optional<uint32_t> content_length;
  size_t pos = lf + 1;
  size_t body_start;
  for (;;) {
    lf = find_byte(s, '\n', pos);
    if (lf == npos) return make_unexpected(ParseError::unterminated_headers());
    cr = lf > pos && s[lf - 1] == '\r';
    if (strict && !cr) return make_unexpected(ParseError::unterminated_headers());
    size_t content_end = cr ? lf - 1 : lf;
    if (content_end == pos) {
      body_start = lf + 1;
      break;
    }
    const auto at = static_cast<uint32_t>(pos);
    std::string_view content = s.substr(pos, content_end - pos);
    if (content.find('\r') != std::string_view::npos) return make_unexpected(ParseError::bad_header_line(at));
    size_t colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0) return make_unexpected(ParseError::bad_header_line(at));
    size_t name_end = colon;
    while (name_end > 0 && scan::is_ascii_whitespace(content[name_end - 1])) --name_end;
    std::string_view name = content.substr(0, name_end);
    if (name.empty() || has_non_token_byte(name)) return make_unexpected(ParseError::bad_header_line(at));

    size_t value_start = pos + colon + 1;
    size_t value_end = content_end;
    size_t next = lf + 1;
    while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) {
      size_t clf = find_byte(s, '\n', next);
      if (clf == npos) return make_unexpected(ParseError::unterminated_headers());
      bool ccr = s[clf - 1] == '\r';  // clf > next: the line begins with a blank
      if (strict && !ccr) return make_unexpected(ParseError::unterminated_headers());
      size_t cend = ccr ? clf - 1 : clf;
      if (s.substr(next, cend - next).find('\r') != std::string_view::npos)
        return make_unexpected(ParseError::bad_header_line(at));
      value_end = cend;
      next = clf + 1;
    }
    scan::trim_value(s, value_start, value_end);
    if (value_end - value_start > limits.value_bytes)
      return make_unexpected(ParseError::header_value_too_long(at, limits.value_bytes));
    if (index.size() >= limits.header_fields) return make_unexpected(ParseError::too_many_headers(limits.header_fields));
    if (is_content_length_name(name)) {
      auto n = scan::parse_content_length(s.substr(value_start, value_end - value_start));
      if (!n) return make_unexpected(ParseError::bad_header_line(at));
      if (content_length && *content_length != *n)
        return make_unexpected(ParseError::conflicting_content_length(*content_length, *n));
      content_length = n;
    }
    index.push_back({at, static_cast<uint32_t>(pos + name_end), static_cast<uint32_t>(value_start),
                     static_cast<uint32_t>(value_end)});
    pos = next;
  }

  // Body: by Content-Length, else the rest of the bytes.
  size_t body_end = s.size();
  if (content_length) {
    size_t available = s.size() - body_start;
    if (available < *content_length)
      return make_unexpected(ParseError::body_truncated(*content_length, scan::sat32(available)));
    body_end = body_start + *content_length;
  }
  return RawMessageView(bytes, index, {static_cast<uint32_t>(body_start), static_cast<uint32_t>(body_end)}, *kind);
}

RawMessage RawMessage::to_shared(const RawMessageView& view) {
  size_t keep = std::min<size_t>(view.body().end, view.bytes().size());
  auto bytes = std::make_shared<const Bytes>(view.bytes().begin(), view.bytes().begin() + static_cast<ptrdiff_t>(keep));
  auto headers = std::make_shared<const std::vector<HeaderSpan>>(view.headers().begin(), view.headers().end());
  return RawMessage(std::move(bytes), std::move(headers), view.body(), view.kind());
}

Result<RawMessage, BuildError> RawMessage::from_bytes(Bytes bytes) {
  auto shared = std::make_shared<const Bytes>(std::move(bytes));
  std::vector<HeaderSpan> index;
  auto parsed = parse(*shared, index, true, MessageLimits::written());
  if (!parsed) return make_unexpected(BuildError::not_well_formed(parsed.error()));
  TextSpan body = parsed->body();
  MessageKind kind = parsed->kind();
  return RawMessage(std::move(shared), std::make_shared<const std::vector<HeaderSpan>>(std::move(index)), body, kind);
}

}  // namespace tovrek::core
