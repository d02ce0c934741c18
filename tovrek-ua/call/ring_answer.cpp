// The 200 that answers a received call, with the session timer's fields
// (RFC 4028), whether the host's answer sends it at once or it waited for
// a PRACK; the end of the call an answered Replaces names (RFC 3891); and
// what a ring or an answer puts in its response, and whether a ring goes
// reliably.
#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/answer_fields.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/agent/contact_reachable.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {
namespace {

using core::KnownName;

// Missing bytes, a null pointer and text that does not parse all come back as none, so a caller
// cannot tell an absent body from an unreadable one.
std::optional<core::sdp::SessionDescription> parsed_sdp(const std::optional<core::SharedBytes>& sdp,
                                                       const core::sdp::SdpLimits& limits) {
  if (!sdp || !*sdp) return std::nullopt;
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(**sdp), limits);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Looks through Require and then Supported, value by value, ignoring case and surrounding blanks.
// One match in either is enough, so "Supported: timer, 100REL" gives true.
bool lists_100rel(const core::RawMessage& invite) {
  for (core::KnownName name : {core::KnownName::Require, core::KnownName::Supported}) {
    core::HeaderValues values = invite.header_values(name);
    while (auto v = values.next())
      if (ascii_iequals(core::trim_blank(*v), "100rel")) return true;
  }
  return false;
}

// A name that HeaderName::lookup does not accept is left out without an error; the others keep the
// list's order.
void put_app_headers(core::ResponseTemplate& t, const HeaderList& fields) {
  for (const auto& [name, value] : fields)
    if (std::optional<core::HeaderName> known = core::HeaderName::lookup(name)) t.header(*known, value);
}

// With no known peer there is nothing to compare against and the check passes. The URI is cut from
// between the angle brackets, so <sip:a@host>;x=1 is checked as sip:a@host. A contact that does
// not parse skips its own check, but the SDP addresses are still checked.
Result<void, Error> check_advertised(const std::string& contact, const std::optional<SocketAddress>& peer,
                                     const std::optional<core::sdp::SessionDescription>& sdp) {
  if (!peer) return {};
  std::string_view uri = contact;
  if (size_t open = uri.find('<'); open != std::string_view::npos) {
    size_t close = uri.find('>', open);
    if (close != std::string_view::npos) uri = uri.substr(open + 1, close - open - 1);
  }
  if (auto parsed = core::Uri::parse(core::trim_blank(uri)))
    if (auto ok = check_contact_reachable(*parsed, *peer); !ok) return ok;
  if (sdp) return check_sdp_addresses(*sdp, *peer);
  return {};
}

std::optional<core::sdp::SessionDescription> kept_description(const std::optional<core::SharedBytes>& sdp,
                                                              const core::sdp::SessionDescription* built,
                                                              const core::sdp::SdpLimits& limits) {
  if (built) return *built;
  return parsed_sdp(sdp, limits);
}

// Checks first, then builds and sends the 200, and updates the call's dialog, transactions and
// descriptions once the send has succeeded. The session timer is the exception: negotiation can
// change it before the send, so its old values are saved and put back on failure.
Result<void, Error> CallUsage::send_answer(UsageContext& ctx, CallHandle call, std::optional<core::SharedBytes> sdp,
                                           const core::sdp::SessionDescription* built, Instant now) {
  CallRecord& record = state_->calls.at(call);
  // A successful answer clears invite_transaction further down, so a second answer to the same
  // INVITE ends here with WrongState.
  if (!record.signalling.invite_transaction) return make_unexpected(Error(error::WrongState{record.state}));
  std::optional<core::sdp::SessionDescription> description = kept_description(sdp, built, ctx.sdp_limits());
  const std::string contact = call_contact(ctx, call, now);
  if (auto reachable = check_advertised(contact, record.addressing.peer_address, description); !reachable)
    return reachable;

  core::ResponseTemplate t{core::StatusCode(200)};
  t.contact(contact);
  t.header(KnownName::Allow, kAllow);
  t.header(KnownName::Supported, account_has_instance_id(ctx.accounts(), call) ? "timer, gruu" : "timer");
  const std::optional<SessionTimer> timer_before = record.refresh.session_timer;
  const std::optional<Instant> due_before = state_->session_timers.at(call);
  if (record.signalling.invite) {
    // A copy, so the message stays valid whatever negotiation does to the record.
    const core::RawMessage invite = *record.signalling.invite;
    if (auto negotiated = session_refresh().negotiate_session_timer(ctx, call, invite, now)) {
      t.header(KnownName::SessionExpires, negotiated->first);
      // Require is added just when the far end is the refresher, since the timer then depends on
      // that end supporting it.
      if (negotiated->second == Refresher::OtherEnd) t.header(KnownName::Require, "timer");
    }
  }
  CallRecord& r = state_->calls.at(call);
  put_app_headers(t, r.addressing.app_headers);
  if (sdp) t.body("application/sdp", *sdp);

  auto sent = ctx.endpoint().respond_invite(*r.signalling.invite_transaction, t, now);
  if (!sent) {
    session_refresh().set_session_timer(call, timer_before, due_before);
    return make_unexpected(Error(error::Respond{sent.error()}));
  }
  if (*sent) set_call_dialog(ctx, call, *sent);
  r.state = CallState::Ringing;
  // Must be copied before invite_transaction is reset below. The map entry leads from the answered
  // transaction back to its call.
  r.signalling.last_invite_2xx = r.signalling.invite_transaction;
  state_->server_invite_calls.insert_or_assign(core::TransactionId(*r.signalling.last_invite_2xx), call);
  r.signalling.invite_transaction.reset();
  if (description) {
    // If the INVITE brought no offer, the description in the 200 is the offer and its answer is
    // due in the ACK. With a remote description already held, the flag is false.
    r.offer_answer.answer_in_ack = !r.offer_answer.remote_sdp.has_value();
    if (built) r.set_local_sdp(std::move(*description), *sdp);
    else r.set_local_sdp(std::move(*description));
  }
  if (*sent) state_->dialogs.insert_or_assign((*sent)->slot(), call);
  // Runs after the 200 has gone out, so a failed answer leaves the replaced call up.
  on_replaced(ctx, call, now);
  ctx.pump(now);
  return {};
}

void CallUsage::on_replaced(UsageContext& ctx, CallHandle call, Instant now) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end() || !found->second.links.replaces) return;
  // Taking the link out of the record makes this happen once: a later pass finds no link and
  // returns.
  const CallHandle replaced = *std::exchange(found->second.links.replaces, std::nullopt);
  ctx.push_event(event::CallReplaced{call, replaced});
  end_call_with(ctx, replaced, now);
}

}  // namespace tovrek::ua
