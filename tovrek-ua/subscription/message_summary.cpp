#include "tovrek-ua/subscription/message_summary.hpp"

#include <array>

#include "tovrek-base/text.hpp"

namespace tovrek::ua {

std::string to_string(const SummaryError& e) {
  switch (e.kind) {
    case SummaryError::Kind::NotUtf8: return "NotUtf8";
    case SummaryError::Kind::TooLarge: return "TooLarge(" + quoted(e.text) + ")";
    case SummaryError::Kind::Malformed: return "Malformed(" + quoted(e.text) + ")";
  }
  return "NotUtf8";
}

namespace {

using tl::make_unexpected;

// White_Space characters beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

SummaryError malformed_summary(std::string_view t) { return {SummaryError::Kind::Malformed, t}; }
SummaryError summary_too_large(std::string_view t) { return {SummaryError::Kind::TooLarge, t}; }

struct Field {
  std::string_view name;
  std::string_view value;
};

Result<Field, SummaryError> split_field(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return make_unexpected(malformed_summary("a line with no colon"));
  std::string_view name = trim_unicode_space(line.substr(0, colon));
  if (name.empty()) return make_unexpected(malformed_summary("a line with no field name"));
  return Field{name, line.substr(colon + 1)};
}

// The next line of `rest` without its line end; `rest` moves past it.
std::string_view take_line(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  if (lf == std::string_view::npos) {
    rest = {};
    return line;
  }
  rest.remove_prefix(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<uint32_t> count(std::string_view text) {
  std::string_view digits = trim_unicode_space(text);
  if (digits.empty() || digits.size() > MessageSummaryReader::kMaxCountDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

const MessageClass* MessageSummary::voice_messages() const {
  const MessageClass* found = nullptr;
  for (const auto& c : classes)
    if (ascii_iequals(c.name, "voice-message")) found = &c;
  return found;
}

Result<MessageCounts, SummaryError> MessageSummaryReader::counts(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return make_unexpected(malformed_summary("counts need a slash"));
  auto fresh = count(text.substr(0, slash));
  if (!fresh) return make_unexpected(malformed_summary("not a message count"));
  auto old = count(text.substr(slash + 1));
  if (!old) return make_unexpected(malformed_summary("not a message count"));
  return MessageCounts{*fresh, *old};
}

Result<MessageSummary, SummaryError> MessageSummaryReader::read(ByteSpan bytes) {
  if (bytes.size() > kMaxBody) return make_unexpected(summary_too_large("document"));
  std::string_view body = as_text(bytes);
  if (!is_utf8(body)) return make_unexpected(SummaryError{SummaryError::Kind::NotUtf8, {}});
  if (body.empty()) return make_unexpected(malformed_summary("empty body"));

  std::string_view rest = body;
  std::string_view status = take_line(rest);
  if (status.size() > kMaxLine) return make_unexpected(summary_too_large("line"));
  auto status_field = split_field(status);
  if (!status_field) return make_unexpected(status_field.error());
  if (!ascii_iequals(status_field->name, "Messages-Waiting"))
    return make_unexpected(malformed_summary("the first line is not Messages-Waiting"));
  std::string_view msg_status = trim_unicode_space(status_field->value);
  MessageSummary summary;
  if (ascii_iequals(msg_status, "yes")) summary.waiting = true;
  else if (!ascii_iequals(msg_status, "no"))
    return make_unexpected(malformed_summary("msg-status is neither yes nor no"));

  size_t lines = 0;
  while (!rest.empty()) {
    std::string_view line = take_line(rest);
    if (lines == kMaxLines) return make_unexpected(summary_too_large("lines"));
    ++lines;
    if (trim_unicode_space(line).empty()) break;  // extension headers after a blank line are not read
    if (line.size() > kMaxLine) return make_unexpected(summary_too_large("line"));
    auto field = split_field(line);
    if (!field) return make_unexpected(field.error());
    if (ascii_iequals(field->name, "Message-Account")) {
      std::string_view account = trim_unicode_space(field->value);
      if (account.size() > kMaxAccount) return make_unexpected(summary_too_large("Message-Account"));
      summary.account = std::string(account);
      continue;
    }
    if (field->name.size() > kMaxClassName) return make_unexpected(summary_too_large("message-context-class"));
    std::string_view value = trim_unicode_space(field->value);
    MessageClass cls{std::string(field->name), {}, {}};
    size_t paren = value.find('(');
    if (paren == std::string_view::npos) {
      auto c = counts(value);
      if (!c) return make_unexpected(c.error());
      cls.counts = *c;
    } else {
      std::string_view after = value.substr(paren + 1);
      while (size_t n = trailing_space(after)) after.remove_suffix(n);
      if (after.empty() || after.back() != ')')
        return make_unexpected(malformed_summary("the urgent counts never close"));
      auto c = counts(trim_unicode_space(value.substr(0, paren)));
      if (!c) return make_unexpected(c.error());
      auto u = counts(trim_unicode_space(after.substr(0, after.size() - 1)));
      if (!u) return make_unexpected(u.error());
      cls.counts = *c;
      cls.urgent = *u;
    }
    summary.classes.push_back(std::move(cls));
  }
  return summary;
}

}  // namespace tovrek::ua
