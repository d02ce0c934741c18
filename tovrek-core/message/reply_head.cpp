// Reading just enough of a refused request to answer it: the request line and
// the fields an error response copies. Whatever the rest holds is passed over.
#include <algorithm>

#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/start_line.hpp"

namespace tovrek::core {
namespace {

bool is_reply_field(const HeaderName& n) {
  return n == KnownName::Via || n == KnownName::From || n == KnownName::To || n == KnownName::CallId ||
         n == KnownName::CSeq;
}

}  // namespace

std::optional<RawMessageView> RawMessage::parse_for_reply(ByteSpan head, std::vector<HeaderSpan>& index,
                                                          uint16_t field_limit) {
  using scan::find_byte;
  using scan::npos;
  const std::string_view s = as_text(head);
  index.clear();
  if (s.size() > UINT32_MAX) return std::nullopt;  // offsets are 32-bit
  size_t lf = find_byte(s, '\n', 0);
  if (lf == npos) return std::nullopt;
  size_t end = lf > 0 && s[lf - 1] == '\r' ? lf - 1 : lf;
  std::string_view line = s.substr(0, end);
  if (line.find('\r') != std::string_view::npos) return std::nullopt;
  auto kind = parse_start_line(line);
  if (!kind || !kind->is_request()) return std::nullopt;

  size_t pos = lf + 1;
  while (pos < s.size()) {
    lf = find_byte(s, '\n', pos);
    if (lf == npos) break;
    size_t content_end = lf > pos && s[lf - 1] == '\r' ? lf - 1 : lf;
    if (content_end == pos) {
      pos = lf + 1;
      break;
    }
    const size_t field_at = pos;
    bool stray_cr = s.substr(pos, content_end - pos).find('\r') != std::string_view::npos;
    size_t value_end = content_end;
    size_t next = lf + 1;
    bool complete = true;
    while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) {
      size_t clf = find_byte(s, '\n', next);
      if (clf == npos) {
        complete = false;
        break;
      }
      size_t cend = s[clf - 1] == '\r' ? clf - 1 : clf;
      if (s.substr(next, cend - next).find('\r') != std::string_view::npos) stray_cr = true;
      value_end = cend;
      next = clf + 1;
    }
    std::string_view content = s.substr(field_at, content_end - field_at);
    size_t colon = content.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      size_t name_end = colon;
      while (name_end > 0 && scan::is_ascii_whitespace(content[name_end - 1])) --name_end;
      auto name = HeaderName::lookup(content.substr(0, name_end));
      if (name && is_reply_field(*name)) {
        if (stray_cr) {
          if (*name == KnownName::Via) return std::nullopt;
        } else {
          if (index.size() >= field_limit) return std::nullopt;
          size_t value_start = field_at + colon + 1;
          scan::trim_value(s, value_start, value_end);
          index.push_back({static_cast<uint32_t>(field_at), static_cast<uint32_t>(field_at + name_end),
                           static_cast<uint32_t>(value_start), static_cast<uint32_t>(value_end)});
        }
      }
    }
    pos = next;
    if (!complete) break;
  }
  auto at = static_cast<uint32_t>(std::min(pos, s.size()));
  return RawMessageView(head, index, {at, at}, *kind);
}

}  // namespace tovrek::core
