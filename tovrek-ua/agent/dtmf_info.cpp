#include "tovrek-ua/agent/dtmf_info.hpp"

#include <charconv>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"

namespace tovrek::ua {
namespace {

std::optional<char> single_keypad_digit(std::string_view text) {
  if (text.size() != 1) return std::nullopt;
  return keypad_digit(text[0]);
}

Result<DtmfInfo, DtmfBodyError> read_relay_body(std::string_view body) {
  std::optional<char> signal;
  std::optional<uint32_t> held;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    const std::string_view line = core::trim_blank(body.substr(0, end));
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = core::trim_blank(line.substr(0, eq));
    const std::string_view value = core::trim_blank(line.substr(eq + 1));
    if (ascii_iequals(name, "Signal")) {
      // The signal's character is checked once the body is read.
      if (signal || value.size() != 1) return make_unexpected(DtmfBodyError::Malformed);
      signal = value[0];
    } else if (ascii_iequals(name, "Duration")) {
      uint32_t ms = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (held || value.empty() || ec != std::errc() || p != value.data() + value.size() || ms > kLongestToneMs)
        return make_unexpected(DtmfBodyError::Malformed);
      held = ms;
    }
  }
  std::optional<char> digit = signal ? keypad_digit(*signal) : std::nullopt;
  if (!digit) return make_unexpected(DtmfBodyError::Malformed);
  return DtmfInfo{*digit, held};
}

}  // namespace

std::optional<char> keypad_digit(char c) {
  const char k = c >= 'a' && c <= 'd' ? ascii_upper(c) : c;
  if ((k >= '0' && k <= '9') || k == '*' || k == '#' || (k >= 'A' && k <= 'D')) return k;
  return std::nullopt;
}

bool is_dtmf_info_type(const core::MediaType& type) {
  return type.is("application", "dtmf") || type.is("application", "dtmf-relay");
}

Result<DtmfInfo, DtmfBodyError> on_dtmf_info(std::string_view content_type, std::string_view body) {
  auto type = core::MediaType::parse(content_type);
  if (!type) return make_unexpected(DtmfBodyError::UnreadableType);
  if (body.size() > kMaxDtmfBody) return make_unexpected(DtmfBodyError::Malformed);
  if (ascii_iequals(type->subtype, "dtmf-relay")) return read_relay_body(body);
  if (!ascii_iequals(type->subtype, "dtmf")) return make_unexpected(DtmfBodyError::UnreadableType);
  std::optional<char> digit = single_keypad_digit(core::trim_blank(body));
  if (!digit) return make_unexpected(DtmfBodyError::Malformed);
  return DtmfInfo{*digit, std::nullopt};
}

Passed CallDtmf::dtmf_info_stage(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  const auto* e = event.get<core::endpoint_event::IncomingInDialog>();
  if (!e) return event;
  if (auto m = e->request.request_method(); !m || *m != core::Method::Tag::Info) return event;
  std::optional<CallHandle> call = calls_.call_of_dialog(e->dialog.slot());
  if (!call) return event;
  auto type = e->request.content_type();
  if (!type || !is_dtmf_info_type(*type)) return event;

  Result<DtmfInfo, DtmfBodyError> info = on_dtmf_info(type->value, e->request.body_text());
  if (!info) {
    ctx.respond_status(e->transaction, core::StatusCode(info.error() == DtmfBodyError::Malformed ? 400 : 415), now);
    return std::nullopt;
  }
  ctx.respond_status(e->transaction, core::StatusCode(200), now);
  ctx.push_event(event::DtmfReceived{*call, info->digit, info->held_ms});
  return std::nullopt;
}

}  // namespace tovrek::ua
