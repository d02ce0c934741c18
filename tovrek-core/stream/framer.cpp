#include "tovrek-core/stream/framer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {
namespace {

using scan::find_byte;
using scan::npos;

// Where a framed message's head ends and what its Content-Length says, read
// without the parser, for a message the parser refused.
struct Extent {
  enum class Status { NeedMore, Found, Error } status;
  uint64_t total = 0;
  size_t head_len = 0;
  ParseError error;
};

Extent measure(std::string_view s) {
  Extent need{Extent::Status::NeedMore, 0, 0, {}};
  size_t lf = find_byte(s, '\n', 0);
  if (lf == npos) return need;
  size_t pos = lf + 1;
  std::optional<uint32_t> length;
  for (;;) {
    lf = find_byte(s, '\n', pos);
    if (lf == npos) return need;
    size_t content_end = lf > pos && s[lf - 1] == '\r' ? lf - 1 : lf;
    if (content_end == pos) {
      pos = lf + 1;
      break;
    }
    const size_t at = pos;
    size_t value_end = content_end;
    size_t next = lf + 1;
    while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) {
      size_t clf = find_byte(s, '\n', next);
      if (clf == npos) return need;
      value_end = s[clf - 1] == '\r' ? clf - 1 : clf;
      next = clf + 1;
    }
    std::string_view content = s.substr(at, content_end - at);
    size_t colon = content.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      size_t name_end = colon;
      while (name_end > 0 && scan::is_ascii_whitespace(content[name_end - 1])) --name_end;
      std::string_view name = content.substr(0, name_end);
      if (!name.empty() && !has_non_token_byte(name) && is_content_length_name(name)) {
        size_t value_start = at + colon + 1;
        scan::trim_value(s, value_start, value_end);
        auto n = scan::parse_content_length(s.substr(value_start, value_end - value_start));
        if (!n) return {Extent::Status::Error, 0, 0, ParseError::bad_header_line(scan::sat32(at))};
        if (length && *length != *n)
          return {Extent::Status::Error, 0, 0, ParseError::conflicting_content_length(*length, *n)};
        length = n;
      }
    }
    pos = next;
  }
  if (!length) return {Extent::Status::Error, 0, 0, ParseError::missing_content_length()};
  return {Extent::Status::Found, uint64_t{pos} + *length, pos, {}};
}

bool has_content_length(const RawMessageView& m) {
  for (size_t i = 0; i < m.header_count(); ++i) {
    auto name = HeaderName::lookup(m.header_name(i));
    if (name && *name == KnownName::ContentLength) return true;
  }
  return false;
}

}  // namespace

size_t StreamFramer::search_from() const {
  // Three bytes back so a terminator split across pushes is found; never
  // before the unread bytes, where a terminator belongs to nothing.
  return std::max(read_, scan_ >= 3 ? scan_ - 3 : 0);
}

size_t StreamFramer::find_head_end() const {
  std::string_view s = as_text(buffer_);
  size_t from = search_from();
  if (from >= s.size()) return npos;
  std::string_view rest = s.substr(from);
  size_t p = rest.find("\r\n\r\n");
  if (p == std::string_view::npos) p = rest.find("\n\n");
  return p == std::string_view::npos ? npos : from + p;
}

Result<void, ParseError> StreamFramer::push(ByteSpan bytes) {
  size_t drop = static_cast<size_t>(std::min<uint64_t>(bytes.size(), discard_));
  bytes = bytes.subspan(drop);
  discard_ -= drop;
  if (read_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(read_));
    scan_ = scan_ > read_ ? scan_ - read_ : 0;
    read_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (unread() <= limits_.message_bytes) return {};
  size_t end = find_head_end();
  if (end == npos) {
    scan_ = buffer_.size();
    return make_unexpected(ParseError::message_too_large(limits_.message_bytes));
  }
  scan_ = end;
  if (end - read_ < limits_.message_bytes) return {};
  return make_unexpected(ParseError::message_too_large(limits_.message_bytes));
}

Result<FrameOutcome, ParseError> RawMessage::frame(StreamFramer& f, bool strict) {
  using Outcome = FrameOutcome;
  const std::string_view buf = as_text(f.buffer_);

  // Keep-alives: a double CRLF is a ping, a single one a pong.
  uint64_t count = 0;
  while (buf.size() - f.read_ >= 2 && buf[f.read_] == '\r' && buf[f.read_ + 1] == '\n') {
    f.read_ += 2;
    ++count;
  }
  f.scan_ = std::max(f.scan_, f.read_);
  bool was_pending = f.pending_crlf_;
  uint64_t c = count + (was_pending ? 1 : 0);
  f.pings_ += static_cast<uint32_t>(c / 2);
  if (c % 2 == 1) {
    if (!was_pending) ++f.pongs_;
    f.pending_crlf_ = f.read_ == buf.size() || buf[f.read_] == '\r';
  } else {
    f.pending_crlf_ = false;
  }

  const uint64_t unread = buf.size() - f.read_;
  if (f.state_ == StreamFramer::State::Body) {
    if (unread < f.needed_) return Outcome{Outcome::NeedMore{}};
  } else {
    size_t end = f.find_head_end();
    if (end == npos) {
      f.scan_ = buf.size();
      if (unread > f.limits_.message_bytes)
        return make_unexpected(ParseError::message_too_large(f.limits_.message_bytes));
      return Outcome{Outcome::NeedMore{}};
    }
    f.scan_ = end;
  }

  ByteSpan message = ByteSpan(f.buffer_).subspan(f.read_, std::min<uint64_t>(unread, f.limits_.message_bytes));
  auto parsed = parse(message, f.index_, strict, f.limits_);
  if (parsed) {
    if (!has_content_length(*parsed)) return make_unexpected(ParseError::missing_content_length());
    f.read_ += parsed->body().end;
    f.scan_ = f.read_;
    f.state_ = StreamFramer::State::Head;
    return Outcome{Outcome::Framed{*parsed}};
  }

  // The parser refused it: find its extent so only this message is lost.
  Extent ext = measure(buf.substr(f.read_));
  if (ext.status == Extent::Status::NeedMore) return Outcome{Outcome::NeedMore{}};
  if (ext.status == Extent::Status::Error) return make_unexpected(ext.error);
  ParseError error = parsed.error();
  if (ext.total > f.limits_.message_bytes) {
    error = ParseError::message_too_large(f.limits_.message_bytes);
  } else if (ext.total > unread) {
    f.state_ = StreamFramer::State::Body;
    f.needed_ = ext.total;
    return Outcome{Outcome::NeedMore{}};
  }
  uint64_t consumed = std::min(ext.total, unread);
  ByteSpan head = ByteSpan(f.buffer_).subspan(f.read_, ext.head_len);
  f.discard_ = ext.total - consumed;
  f.read_ += static_cast<size_t>(consumed);
  f.scan_ = f.read_;
  f.state_ = StreamFramer::State::Head;
  return Outcome{Outcome::Rejected{head, ext.total, error}};
}

}  // namespace tovrek::core
