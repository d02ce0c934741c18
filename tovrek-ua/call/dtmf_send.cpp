// A host's keys sent as INFO requests in the call's dialog, strictly one at
// a time: the next goes once the previous one's 2xx came back, and any
// other outcome drops the rest.
#include <string>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {
namespace {

// A call's keys, the one in flight included, never exceed this.
constexpr size_t kMaxPendingKeys = 64;
constexpr uint32_t kDefaultToneMs = 100;

Error dtmf_refusal(DtmfError::Kind kind, uint32_t ms = 0) { return Error(error::InvalidDtmf{DtmfError{kind, ms}}); }

size_t utf8_characters(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Result<void, Error> CallDtmf::send_dtmf(UsageContext& ctx, CallHandle call, std::string_view keys, bool plain,
                                         uint32_t duration_ms, Instant now) {
  const uint32_t ms = duration_ms == 0 ? kDefaultToneMs : duration_ms;
  if (ms < kShortestToneMs) return make_unexpected(dtmf_refusal(DtmfError::Kind::ToneTooShort, ms));
  if (ms > kLongestToneMs) return make_unexpected(dtmf_refusal(DtmfError::Kind::ToneTooLong, ms));

  auto queue = state_.dtmf_queues.find(call);
  const size_t pending = queue == state_.dtmf_queues.end() ? 0 : queue->second.size() + 1;
  if (pending + utf8_characters(keys) > kMaxPendingKeys || keys.empty())
    return make_unexpected(dtmf_refusal(DtmfError::Kind::UnknownDigit));

  std::deque<DtmfKey> added;
  for (size_t at = 0; at < keys.size();) {
    Utf8Step step = decode_utf8_step(keys, at);
    std::optional<char> digit;
    if (step.scalar && *step.scalar < 0x80) digit = keypad_digit(ascii_upper(static_cast<char>(*step.scalar)));
    if (!digit) return make_unexpected(dtmf_refusal(DtmfError::Kind::UnknownDigit));
    added.push_back(DtmfKey{ms, *digit, plain});
    at += step.length;
  }

  if (queue != state_.dtmf_queues.end()) {
    queue->second.insert(queue->second.end(), added.begin(), added.end());
    return {};
  }
  const DtmfKey first = added.front();
  added.pop_front();
  state_.dtmf_queues.insert_or_assign(call, std::move(added));
  if (auto sent = send_dtmf_info(ctx, call, first, now); !sent) {
    state_.dtmf_queues.erase(call);
    return sent;
  }
  return {};
}

Result<void, Error> CallDtmf::send_dtmf_info(UsageContext& ctx, CallHandle call, DtmfKey key, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  if (!found->second.signalling.dialog) return make_unexpected(Error(error::WrongState{found->second.state}));

  std::string body(1, key.digit);
  if (!key.plain) body = "Signal=" + body + "\r\nDuration=" + std::to_string(key.duration_ms) + "\r\n";
  core::DialogRequestTemplate info{core::Method(core::Method::Tag::Info)};
  info.body(key.plain ? "application/dtmf" : "application/dtmf-relay",
            std::make_shared<const Bytes>(body.begin(), body.end()));
  auto sent = ctx.endpoint().send_in_dialog(*found->second.signalling.dialog, info, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  const core::TransactionId transaction(*sent);
  calls_.track_call_request(call, transaction, CallRequestKind::Info);
  state_.info_transactions.insert_or_assign(transaction, key.digit);
  ctx.pump(now);
  return {};
}

void CallDtmf::on_dtmf_info_response(UsageContext& ctx, core::TransactionId transaction, CallHandle call,
                                      core::StatusCode status, Instant now) {
  auto entry = state_.info_transactions.find(transaction);
  if (entry == state_.info_transactions.end()) return;
  const char digit = entry->second;
  state_.info_transactions.erase(entry);
  ctx.push_event(event::DtmfSent{call, digit, status});

  auto queue = state_.dtmf_queues.find(call);
  if (queue == state_.dtmf_queues.end()) return;
  const uint16_t code = status.code();
  if (code < 200 || code > 299 || queue->second.empty()) {
    state_.dtmf_queues.erase(queue);
    return;
  }
  const DtmfKey next = queue->second.front();
  queue->second.pop_front();
  if (!send_dtmf_info(ctx, call, next, now)) {
    state_.dtmf_queues.erase(call);
    ctx.push_event(event::DtmfSent{call, next.digit, core::StatusCode(503)});
  }
}

}  // namespace tovrek::ua
