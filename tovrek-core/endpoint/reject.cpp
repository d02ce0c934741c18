// A request the parser refused still gets an answer when enough of its head
// can be read to address one: 513 when it was too large, 400 with a phrase
// that names the fault otherwise. Nothing is kept, so a retransmission is
// answered again the same way.
#include <fmt/format.h>

#include <string>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/header/via.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/token.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

// The length of the value of the field whose line starts at `at`, from the
// first byte after the colon that is not white space to the last one that
// is not, through folded continuation lines; none when the line has no
// token name before a colon.
std::optional<uint64_t> field_value_length(std::string_view s, size_t at) {
  if (at >= s.size()) return std::nullopt;
  size_t line_end = s.find('\n', at);
  if (line_end == std::string_view::npos) line_end = s.size();
  size_t colon = s.find(':', at);
  if (colon == std::string_view::npos || colon >= line_end || colon == at) return std::nullopt;
  size_t name_end = colon;
  while (name_end > at && (s[name_end - 1] == ' ' || s[name_end - 1] == '\t')) --name_end;
  std::string_view name = s.substr(at, name_end - at);
  if (name.empty() || has_non_token_byte(name)) return std::nullopt;
  size_t end = line_end;
  while (end < s.size() && end + 1 < s.size() && (s[end + 1] == ' ' || s[end + 1] == '\t')) {
    size_t next = s.find('\n', end + 1);
    end = next == std::string_view::npos ? s.size() : next;
  }
  size_t start = colon + 1;
  while (start < end && scan::is_value_blank(s[start])) ++start;
  while (end > start && scan::is_value_blank(s[end - 1])) --end;
  return end - start;
}

bool is_name_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '\'': case '*': case '+': case '-': case '.': case '_': case '~': return true;
    default: return false;
  }
}

// The field name at `at` as the phrase shows it, or "Header".
std::string phrase_name(std::string_view s, size_t at) {
  if (at >= s.size()) return "Header";
  size_t end = s.find_first_of("\t :", at);
  if (end == std::string_view::npos) end = s.size();
  std::string_view name = s.substr(at, end - at);
  if (name.empty() || name.size() > 64) return "Header";
  for (char c : name)
    if (!is_name_byte(c)) return "Header";
  return std::string(name);
}

std::pair<uint16_t, std::string> answer_for(const ParseError& e, std::string_view s) {
  using K = ParseError::Kind;
  switch (e.kind) {
    case K::Empty: return {400, "Empty Message"};
    case K::BadStartLine: return {400, "Malformed Request Line"};
    case K::BadHeaderLine: return {400, "Malformed Header Line"};
    case K::UnterminatedHeaders: return {400, "Headers Not Terminated"};
    case K::BodyTruncated: return {400, "Content-Length Exceeds Message"};
    case K::ConflictingContentLength: return {400, "Conflicting Content-Length"};
    case K::HeaderValueTooLong:
      return {400, fmt::format("{} Too Long (limit {} bytes)", phrase_name(s, e.at), e.limit)};
    case K::TooManyHeaders: return {400, fmt::format("Too Many Header Fields (limit {})", e.limit)};
    case K::MessageTooLarge: return {513, fmt::format("Message Too Large (limit {} bytes)", e.limit)};
    case K::MissingContentLength: return {400, "Missing Content-Length"};
  }
  return {400, "Bad Request"};
}

}  // namespace

void Endpoint::reject_unreadable_request(ByteSpan bytes, uint64_t size, const ParseError& error,
                                         const InboundOrigin& origin) {
  const std::string_view s = as_text(bytes);
  std::optional<SizeLimit> size_limit;
  if (error.kind == ParseError::Kind::MessageTooLarge) {
    size_limit = SizeLimit{size, error.limit};
  } else if (error.kind == ParseError::Kind::HeaderValueTooLong) {
    if (auto n = field_value_length(s, error.at)) size_limit = SizeLimit{*n, error.limit};
  }

  auto drop = [&] {
    Decision d(DecisionReason::MessageDroppedUnreadable);
    d.address = origin.source;
    d.protocol = origin.kind;
    d.size = size_limit;
    decisions_.record(std::nullopt, std::move(d));
  };

  std::vector<HeaderSpan> index = std::move(scratch_);
  auto restore = [&] {
    if (scratch_.capacity() < index.capacity()) scratch_ = std::move(index);
  };
  auto salvaged = RawMessage::parse_for_reply(bytes, index, config_.message_limits.header_fields);
  std::optional<Method> method = salvaged ? salvaged->request_method() : std::nullopt;
  auto via_field = salvaged ? salvaged->header(KnownName::Via) : std::nullopt;
  bool usable = salvaged && method && !(*method == Method::Tag::Ack) && via_field &&
                via_field->size() <= config_.message_limits.value_bytes;
  if (usable) {
    auto first = salvaged->header_values(KnownName::Via).next();
    usable = first && Via::parse(*first).has_value();
  }
  if (!usable) {
    restore();
    drop();
    return;
  }

  auto [code, phrase] = answer_for(error, s);
  std::string tag = random_token();
  RawMessage request = RawMessage::to_shared(*salvaged);
  Hop hop = origin.reply_hop(*salvaged);
  restore();
  OutgoingResponse response = build_response_headers(request, StatusCode(code));
  response.reason = phrase;
  add_to_tag(response, tag);
  auto written = write_status_and_headers(std::move(response));
  if (!written) {
    drop();
    return;
  }

  Decision d(DecisionReason::RequestRefusedUnreadable);
  d.message = DecisionMessage{MessageDirection::In, *method, size};
  d.address = hop.destination;
  d.protocol = origin.kind;
  d.size = size_limit;
  decisions_.record(std::nullopt, std::move(d));

  ByteSpan out = written->bytes();
  push_transmit(OutboundMessage::from_hop(hop, std::make_shared<const Bytes>(out.begin(), out.end())));
}

}  // namespace tovrek::core
