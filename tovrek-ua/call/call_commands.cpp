/*
 * Turns the host's commands on calls into SIP messages, changes to the call's record, or a refusal
 * returned as an Error. Ring and answer each accept text or a built description, and both forms
 * meet in ring_with and answer_with. When a reliable ring carried a description, ring_with leaves
 * a mark on the record, and answer_with reads that mark to hold the answer back. Ring and redirect
 * build their response here and pump the context at the end, while placing, answering, rejecting
 * and hanging up hand over to CallUsage. Header fields and the focus mark are only stored, for
 * later messages to pick up.
 */
#include "tovrek-ua/call/call_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/agent/app_headers.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/answer_fields.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/call/redirect.hpp"
#include "tovrek-ua/call/renegotiate/offer_texts.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/stir/call_verification.hpp"
#include "tovrek-ua/subscription/call_subscriptions.hpp"

namespace tovrek::ua {
namespace {

// A call's keys, the one in flight included, never exceed this.
constexpr size_t kMaxPendingKeys = 64;
constexpr uint32_t kDefaultToneMs = 100;

Error dtmf_refusal(DtmfError::Kind kind, uint32_t ms = 0) { return Error(error::InvalidDtmf{DtmfError{kind, ms}}); }

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The text
// "1é" is three bytes, 31 C3 A9, and counts as 2. Nothing is validated here; send_dtmf decodes the
// keys afterwards.
size_t utf8_characters(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The pieces of a Contact's parameter text between its semicolons.
std::vector<std::string_view> contact_param_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t cut = text.find(';');
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace

Result<CallHandle, Error> CallCommands::send_invite(AccountId account, CallRequest request, Instant now) {
  UsageContext ctx = context();
  return usage().send_invite(ctx, account, std::move(request), now);
}

Result<void, Error> CallCommands::ring(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  return ring_with(call, std::move(sdp), nullptr, now);
}

Result<void, Error> CallCommands::ring(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  return ring_with(call, written_bytes(sdp), &sdp, now);
}

// A non-null `built` comes only from the overload that also writes the text, so `sdp` is set
// whenever `built` is.
Result<void, Error> CallCommands::ring_with(CallHandle call, std::optional<core::SharedBytes> sdp,
                                            const core::sdp::SessionDescription* built, Instant now) {
  UsageContext ctx = context();
  // While the caller's verification is still running the call may not ring, and the refusal names
  // Incoming without looking the record up. An unknown call is therefore told apart only after
  // this check.
  if (ctx.call_verification().waiting(call)) return make_unexpected(Error(error::WrongState{CallState::Incoming}));
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  if (!record.signalling.invite_transaction) return make_unexpected(Error(error::WrongState{record.state}));
  // Text that cannot be read leaves the description empty but does not stop the ring: the text
  // still goes out in a 183, and the record simply gets no local description from it.
  std::optional<core::sdp::SessionDescription> description = kept_description(sdp, built, ctx.sdp_limits());
  const std::string contact = usage().call_contact(ctx, call, now);
  // This runs before the response is built or sent, so a refusal leaves the record as it was.
  if (auto reachable = check_advertised(contact, record.addressing.peer_address, description); !reachable)
    return reachable;

  core::ResponseTemplate t{core::StatusCode(sdp ? 183 : 180)};
  t.contact(contact);
  t.header(core::KnownName::Allow, kAllow);
  put_app_headers(t, record.addressing.app_headers);
  if (usage().account_has_instance_id(ctx.accounts(), call)) t.header(core::KnownName::Supported, "gruu");
  if (sdp) t.body("application/sdp", *sdp);

  std::optional<core::DialogHandle> dialog;
  if (record.signalling.invite && lists_100rel(*record.signalling.invite)) {
    auto sent = ctx.endpoint().respond_reliably(*record.signalling.invite_transaction, t, now);
    if (!sent) return make_unexpected(Error(error::Respond{sent.error()}));
    dialog = sent->dialog;
    // The second value records whether a readable description went out. answer_with looks at it to
    // decide whether the final answer has to wait.
    record.signalling.unacked_provisional = CallRecord::UnackedProvisional{*sent, description.has_value()};
    // An answer held back for an earlier provisional is dropped, since this one replaces the mark
    // it was waiting on.
    record.signalling.deferred_answer.reset();
    // Filed under the provisional's own record, so that the call can be found from it later.
    state.provisionals.insert_or_assign(sent->record, call);
  } else {
    auto sent = ctx.endpoint().respond_invite(*record.signalling.invite_transaction, t, now);
    if (!sent) return make_unexpected(Error(error::Respond{sent.error()}));
    dialog = *sent;
  }
  usage().set_call_dialog(ctx, call, dialog);
  // The state moves only after the endpoint has accepted the response; a failed send returned
  // above with the old state in place.
  record.state = sdp ? CallState::EarlyMedia : CallState::Ringing;
  // For a built description the text already written is stored beside it, so the record keeps
  // exactly the bytes that were sent. For host text only the parsed description is handed over.
  if (description && built) record.set_local_sdp(std::move(*description), *sdp);
  else if (description) record.set_local_sdp(std::move(*description));
  if (dialog) state.dialogs.insert_or_assign(dialog->slot(), call);
  ctx.pump(now);
  return {};
}

Result<void, Error> CallCommands::answer(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  return answer_with(call, std::move(sdp), nullptr, now);
}

Result<void, Error> CallCommands::answer(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  return answer_with(call, written_bytes(sdp), &sdp, now);
}

Result<void, Error> CallCommands::answer_with(CallHandle call, std::optional<core::SharedBytes> sdp,
                                              const core::sdp::SessionDescription* built, Instant now) {
  UsageContext ctx = context();
  if (ctx.call_verification().waiting(call)) return make_unexpected(Error(error::WrongState{CallState::Incoming}));
  auto found = usage().tables().calls.find(call);
  if (found == usage().tables().calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  // A 2xx waiting for its ACK, or an ACK already received, means the call has been answered, and a
  // second answer is refused with the current state.
  if (record.signalling.last_invite_2xx || record.signalling.ack_received)
    return make_unexpected(Error(error::WrongState{record.state}));
  // RFC 3262 section 3: no final response before the PRACK of a reliable
  // provisional that carried a description; the answer waits for it.
  if (record.signalling.unacked_provisional && record.signalling.unacked_provisional->carried_sdp) {
    // The answer counts as accepted although nothing is sent yet. A missing or null text is stored
    // as empty bytes, so the field is still set and an answer without a description is not
    // mistaken for no answer. Only the text is kept; `built` is not.
    record.signalling.deferred_answer = sdp && *sdp ? *sdp : std::make_shared<const Bytes>();
    return {};
  }
  return usage().send_answer(ctx, call, std::move(sdp), built, now);
}

Result<void, Error> CallCommands::reject(CallHandle call, core::StatusCode status, Instant now,
                                         std::optional<std::string_view> why) {
  // A 1xx or 2xx would answer the call rather than end it.
  if (status.code() < 300) return make_unexpected(Error(error::NotARejection{status.code()}));
  // The call's own fields come first and the Warning, if there is one, follows. This lookup does
  // not fail for a missing call but gives an empty list.
  HeaderList fields = usage().call_app_headers(call);
  if (why) fields.emplace_back("Warning", refused_offer_warning(*why));
  UsageContext ctx = context();
  return usage().respond_invite(ctx, call, status, fields, now);
}

// Passes status and fields through as given: unlike reject, it does not test the status against
// 300 and does not add the call's own fields.
Result<void, Error> CallCommands::respond_invite(CallHandle call, core::StatusCode status, const HeaderList& fields,
                                                 Instant now) {
  UsageContext ctx = context();
  return usage().respond_invite(ctx, call, status, fields, now);
}

Result<void, Error> CallCommands::redirect(CallHandle call, RedirectTargets targets, Instant now) {
  // An empty target list is allowed only with 380; for another status it is refused before the
  // call is even looked up.
  if (targets.targets.empty() && targets.status != 380)
    return make_unexpected(Error(error::NotARedirection{targets.status}));
  const CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  const CallRecord& record = found->second;
  if (!record.signalling.invite_transaction) return make_unexpected(Error(error::WrongState{record.state}));

  core::ResponseTemplate t{core::StatusCode(targets.status)};
  if (!targets.targets.empty()) {
    std::string contact;
    for (const core::Uri& target : targets.targets) {
      // The targets share one Contact value in the order given, each in angle brackets: targets A
      // and B become "<A>, <B>".
      if (!contact.empty()) contact += ", ";
      contact += "<" + std::string(target.text()) + ">";
    }
    t.contact(contact);
  }
  // The new Diversion needs both a reason and the stored INVITE, since the diverted address is
  // taken from that INVITE's To. If the To cannot be had, no Diversion is written, and the earlier
  // ones are not copied either.
  if (targets.reason && record.signalling.invite) {
    if (auto to = record.signalling.invite->to_header()) {
      t.header(core::HeaderName::other("Diversion"), "<" + std::string(to->uri().text()) +
                                                         ">;reason=" + diversion_reason_value(*targets.reason) +
                                                         ";counter=1");
      // The diversions that brought the call here follow, newest first.
      const core::RawMessage& invite = *record.signalling.invite;
      for (size_t i = 0; i < invite.header_count(); ++i)
        if (ascii_iequals(invite.header_name(i), "Diversion"))
          t.header(core::HeaderName::other("Diversion"), invite.header_value(i));
    }
  }
  put_app_headers(t, record.addressing.app_headers);

  UsageContext ctx = context();
  auto sent = ctx.endpoint().respond_invite(*record.signalling.invite_transaction, t, now);
  if (!sent) return make_unexpected(Error(error::Respond{sent.error()}));
  // The call ends only after the redirect was accepted for sending. If that failed, the call stays
  // and the host can still answer or reject it.
  usage().end_call(ctx, call, CallEndReason::LocalHangup, core::StatusCode(targets.status), std::nullopt, now);
  ctx.pump(now);
  return {};
}

Result<void, Error> CallCommands::hangup(CallHandle call, Instant now) { return hangup_for(call, {}, now); }

// The call's own header fields are passed along with the reasons; hangup is this same path with an
// empty list of reasons.
Result<void, Error> CallCommands::hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now) {
  UsageContext ctx = context();
  return usage().send_bye_or_cancel(ctx, call, usage().call_app_headers(call), reasons, now);
}

Result<void, Error> CallCommands::send_dtmf(CallHandle call, std::string_view keys, bool plain, uint32_t duration_ms,
                                            Instant now) {
  // Zero is replaced before the range checks, so it is measured as 100 ms and the limits apply to
  // the duration really used.
  const uint32_t ms = duration_ms == 0 ? kDefaultToneMs : duration_ms;
  if (ms < kShortestToneMs) return make_unexpected(dtmf_refusal(DtmfError::Kind::ToneTooShort, ms));
  if (ms > kLongestToneMs) return make_unexpected(dtmf_refusal(DtmfError::Kind::ToneTooLong, ms));

  CallUsage::State& state = usage().tables();
  auto queue = state.dtmf_queues.find(call);
  // A queue that exists means one key is in flight, and that key is no longer in the deque, hence
  // the extra 1. With 3 keys waiting, pending is 4, so 60 more reach the limit of 64 and are
  // taken, while 61 are refused.
  const size_t pending = queue == state.dtmf_queues.end() ? 0 : queue->second.size() + 1;
  if (pending + utf8_characters(keys) > kMaxPendingKeys || keys.empty())
    return make_unexpected(dtmf_refusal(DtmfError::Kind::UnknownDigit));

  // All keys are decoded into a separate list first. One bad key returns from the loop with the
  // call's queue untouched, even if the keys before it were good.
  std::deque<DtmfKey> added;
  for (size_t at = 0; at < keys.size();) {
    Utf8Step step = decode_utf8_step(keys, at);
    std::optional<char> digit;
    // The scalar must be below 0x80 before it is narrowed to char; otherwise a wider character
    // could be cut down to the value of a real key. Letters are raised to upper case for the
    // lookup.
    if (step.scalar && *step.scalar < 0x80) digit = keypad_digit(ascii_upper(static_cast<char>(*step.scalar)));
    if (!digit) return make_unexpected(dtmf_refusal(DtmfError::Kind::UnknownDigit));
    added.push_back(DtmfKey{ms, *digit, plain});
    at += step.length;
  }

  // With a key already in flight the new ones are only appended. Sending here as well would put
  // two INFOs on the way at once.
  if (queue != state.dtmf_queues.end()) {
    queue->second.insert(queue->second.end(), added.begin(), added.end());
    return {};
  }
  const DtmfKey first = added.front();
  added.pop_front();
  // The rest is stored even when it is empty, because the queue's presence is what marks a key as
  // in flight. For "123", the 1 is sent and 2 and 3 are stored; for "1", an empty queue is stored.
  state.dtmf_queues.insert_or_assign(call, std::move(added));
  UsageContext ctx = context();
  if (auto sent = CallDtmf(usage()).send_dtmf_info(ctx, call, first, now); !sent) {
    // Without this the call would look as if a key were in flight, and later keys would be
    // appended behind one that was never sent.
    state.dtmf_queues.erase(call);
    return sent;
  }
  return {};
}

Result<void, Error> CallCommands::set_call_headers(CallHandle call,
                                                   std::span<const std::pair<core::HeaderName, std::string>> fields) {
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  HeaderList list;
  list.reserve(fields.size());
  // Names and values are copied into a list of their own, so what is checked is exactly what is
  // stored.
  for (const auto& [name, value] : fields) list.emplace_back(std::string(name.text()), value);
  for (const auto& [name, value] : list) {
    auto checked = check_app_headers(name, value, HeaderForm::Other);
    if (!checked) return make_unexpected(Error(error::Header{checked.error()}));
  }
  // An empty span passes the loop and so clears the call's fields. Ring, reject, redirect and
  // hangup read this list when they run, so a change affects only messages made afterwards.
  found->second.addressing.app_headers = std::move(list);
  return {};
}

Result<void, Error> CallCommands::set_focus(CallHandle call, bool on) {
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  std::string& params = found->second.addressing.contact_params;
  std::vector<std::string_view> pieces = contact_param_pieces(params);
  auto mark = std::find(pieces.begin(), pieces.end(), std::string_view("isfocus"));
  // Nothing is done when the mark is already as wanted, so switching on twice does not write it
  // twice. The comparison is exact, in letter case too.
  if ((mark != pieces.end()) == on) return {};
  if (on) {
    params += ";isfocus";
    return {};
  }
  // Only the piece that is the mark goes: ";isfocused" is another parameter.
  pieces.erase(mark);
  // The result is built in a second string because the pieces still point into `params`. Switching
  // off turns ";a;isfocus;b" into ";a;b", and ";isfocus" alone into an empty string.
  std::string rebuilt;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) rebuilt += ';';
    rebuilt.append(pieces[i]);
  }
  params = std::move(rebuilt);
  return {};
}

// The conference of the focus the call's far end named, from the call's
// account.
Result<SubscriptionHandle, Error> CallCommands::subscribe_conference(CallHandle call, Instant now) {
  const CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  UsageContext ctx = context();
  // The account may have been removed while the call went on, so it is checked here, and before
  // the focus: a call lacking both reports the missing account.
  if (!ctx.accounts().contains(found->second.account)) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!found->second.links.focus_uri) return make_unexpected(Error(error::NotAFocus{}));
  const AccountId account = found->second.account;
  // The URI and the account are copied out of the record, so the subscription request does not
  // depend on the record staying in place.
  const core::Uri focus = *found->second.links.focus_uri;
  return ctx.call_subscriptions().subscribe_conference_of(ctx, account, focus, now);
}

}  // namespace tovrek::ua
