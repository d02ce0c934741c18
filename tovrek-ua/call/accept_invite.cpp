// An INVITE outside any dialog: refused by the first check it fails, or
// filed as an Incoming call that the host then rings, answers, rejects or
// redirects. A refused INVITE leaves nothing behind.
#include <algorithm>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/media_type.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/admission.hpp"
#include "tovrek-ua/agent/input_context.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/call/caller_identity.hpp"
#include "tovrek-ua/call/field_presence.hpp"
#include "tovrek-ua/call/replaces_policy.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"

namespace tovrek::ua {
namespace {

using core::KnownName;
using core::ResponseTemplate;
using core::StatusCode;

// Any non-empty body counts here, whatever its type; accept_encoding_and_identity judges the type.
bool has_offer_body(const core::RawMessage& message) { return !message.body_bytes().empty(); }

// "0", "0." or "0." and only zeros: the range is refused.
bool is_zero_qvalue(std::string_view q) {
  // "0" and "0.000" give true; "0.001" does not, and neither does a malformed "00", so such a
  // range still counts as accepting.
  if (q.empty() || q[0] != '0') return false;
  if (q.size() == 1) return true;
  if (q[1] != '.') return false;
  return std::all_of(q.begin() + 2, q.end(), [](char c) { return c == '0'; });
}

// Whether application/sdp is an acceptable answer under the Accept fields:
// the most specific range covering it decides (RFC 7231 section 5.3.2).
bool sdp_acceptable(const core::RawMessage& request) {
  struct Verdict {
    int rank;
    size_t detail;
    bool accepts;
  };
  // Stays empty when no element parses or covers application/sdp, and the request then counts as
  // not accepting it.
  std::optional<Verdict> verdict;
  core::HeaderValues values = request.header_values(KnownName::Accept);
  while (auto element = values.next()) {
    auto type = core::MediaType::parse(core::trim_blank(*element));
    if (!type) continue;
    int rank = -1;
    if (type->is("application", "sdp")) rank = 2;
    else if (type->is("application", "*")) rank = 1;
    else if (type->is("*", "*")) rank = 0;
    if (rank < 0) continue;
    size_t detail = 0;
    bool accepts = true;
    core::Params params(type->params_text);
    while (auto p = params.next()) {
      // Only parameters before q make a range more specific, so the loop stops at q.
      // "application/sdp;level=1;q=0" has rank 2 and detail 1, and refuses.
      if (ascii_iequals(p->name, "q")) {
        accepts = !(p->value && is_zero_qvalue(*p->value));
        break;
      }
      if (detail != SIZE_MAX) ++detail;
    }
    const Verdict next{rank, detail, accepts};
    if (!verdict || rank > verdict->rank || (rank == verdict->rank && detail > verdict->detail))
      verdict = next;
    else if (rank == verdict->rank && detail == verdict->detail)
      verdict->accepts = verdict->accepts || accepts;
  }
  return verdict && verdict->accepts;
}

// The "sip:" URI of the address a transport is reached at.
std::string transport_contact(const BoundTransport& bound) {
  // The brackets keep the transport parameter inside the URI. A transport outside the cases below
  // gets no parameter.
  std::string out = "<sip:" + to_string(bound.local);
  switch (static_cast<core::Transport>(bound.protocol)) {
    case core::Transport::Tcp: out += ";transport=tcp"; break;
    case core::Transport::Tls: out += ";transport=tls"; break;
    case core::Transport::Ws: out += ";transport=ws"; break;
    case core::Transport::Wss: out += ";transport=wss"; break;
    default: break;
  }
  return out + ">";
}

}  // namespace

// Returns the 415 to send, or none when the body may be processed. A request without a body, or
// one whose disposition marks the body optional, passes without its coding or type being looked
// at. The 415 names what would be accepted: Accept-Encoding for a coding other than identity,
// Accept for a wrong type.
std::optional<ResponseTemplate> CallUsage::accept_encoding_and_identity(CallHandle /*call*/,
                                                                        const core::RawMessage& request) const {
  if (!has_offer_body(request) || disposition_is_optional(request)) return std::nullopt;
  core::HeaderValues encodings = request.header_values(KnownName::ContentEncoding);
  while (auto coding = encodings.next_trimmed())
    if (!ascii_iequals(core::trim_blank(*coding), "identity")) {
      ResponseTemplate t{StatusCode(415)};
      t.header(core::HeaderName::other("Accept-Encoding"), "identity");
      return t;
    }
  auto type = request.content_type();
  // A body with no Content-Type, or with the field repeated, is refused like one of a wrong type.
  if (request.count(KnownName::ContentType) != 1 || !type || !type->is("application", "sdp")) {
    ResponseTemplate t{StatusCode(415)};
    t.header(KnownName::Accept, "application/sdp");
    return t;
  }
  return std::nullopt;
}

// Each check answers the transaction and returns at once, so the order of the checks decides which
// status a request with several faults gets. No call is filed until all of them have passed. An
// INVITE that matches no account is still taken, as an accountless call.
void CallUsage::accept_invite(UsageContext& ctx, core::InviteServerHandle transaction, const core::RawMessage& invite,
                              Instant now) {
  auto refuse = [&](ResponseTemplate t) { (void)ctx.endpoint().respond_invite(transaction, t, now); };
  auto refuse_with = [&](uint16_t status) { refuse(ResponseTemplate{StatusCode(status)}); };

  // The INVITE's fields are found once; the readers below skip what it lacks.
  const FieldPresence present(invite);
  const std::optional<AccountId> account = ctx.account_for_request(invite);
  const AccountConfig* config = account ? ctx.account(*account) : nullptr;

  std::vector<std::string_view> unsupported;
  if (present.has(KnownName::Require))
    unsupported = unsupported_requirements(invite, config && config->instance_id.has_value());
  if (!unsupported.empty()) {
    ResponseTemplate t{StatusCode(420)};
    t.header(KnownName::Unsupported, join_option_tags(unsupported));
    return refuse(std::move(t));
  }
  // No call exists yet, and the handle is not read, so 0 is passed.
  if (std::optional<ResponseTemplate> refusal = accept_encoding_and_identity(0, invite)) return refuse(*refusal);
  if (present.has(KnownName::Accept) && !sdp_acceptable(invite)) return refuse_with(406);

  // Stays empty unless the input came from a socket address; without it no asserted identity is
  // believed below.
  std::optional<SocketAddress> source;
  if (ctx.admission().source)
    if (const auto* address = std::get_if<SocketAddress>(&*ctx.admission().source)) source = *address;

  // Replaces (RFC 3891 section 3).
  std::optional<CallHandle> replaced;
  if (present.has(KnownName::Replaces)) {
    std::vector<std::string_view> elements;
    core::HeaderValues values = invite.header_values(KnownName::Replaces);
    while (auto v = values.next_trimmed()) elements.push_back(*v);
    // Several Replaces values make the request malformed, whether they share one field or are
    // spread over many.
    if (elements.size() != 1) return refuse_with(400);
    core::ParamsSplit split = core::split_params(elements.front());
    auto to_tag = core::Params::find(split.params, "to-tag");
    auto from_tag = core::Params::find(split.params, "from-tag");
    if (!to_tag || !from_tag) return refuse_with(400);
    const bool early_only = core::Params::has(split.params, "early-only");
    const std::vector<CallHandle> named =
        calls_of_dialog_identity(ctx.endpoint(), split.main, to_tag->view(), from_tag->view());
    // No match and an ambiguous match are answered alike, so past this point exactly one call is
    // named.
    if (named.size() != 1) return refuse_with(481);
    const std::optional<CallHandle> match = named.front();
    const CallRecord& target = state_->calls.at(*match);
    // The source is judged before the call's state, so a refused sender gets the same status
    // whatever the call is doing. Of these refusals only a 403 is counted.
    if (std::optional<StatusCode> refusal = replaces_refusal(target.addressing.peer_address, source)) {
      if (refusal->code() == 403) ctx.count_replaces_refusal();
      return refuse(ResponseTemplate{*refusal});
    }
    // A call that is ending cannot be taken over (603). An answered one can, unless early-only
    // asked for an unanswered call (486). A call in any other state can be replaced only if this
    // end placed it; an incoming one that is still unanswered gives 481.
    switch (target.state) {
      case CallState::Terminating:
      case CallState::Terminated:
        return refuse_with(603);
      case CallState::Confirmed:
      case CallState::Consulting:
        if (early_only) return refuse_with(486);
        break;
      default:
        if (!target.placed) return refuse_with(481);
        break;
    }
    replaced = match;
  }

  // An interval equal to the minimum passes; only a shorter one is refused, with Min-SE telling
  // the caller what to ask for.
  if (std::optional<SessionExpires> asked =
          present.has(KnownName::SessionExpires) ? read_session_expires(invite, false) : std::nullopt;
      asked && Duration::from_secs(asked->seconds) < kMinSessionInterval) {
    ResponseTemplate t{StatusCode(422)};
    t.header(KnownName::MinSe, "90");
    return refuse(std::move(t));
  }

  // Nothing below refuses the INVITE, so the record can be built and filed without having to be
  // undone.
  CallRecord record;
  record.state = CallState::Incoming;
  record.placed = false;
  record.accountless = !config;
  if (config) record.account = *account;
  record.signalling.invite_transaction = transaction;
  // With neither an account nor a known local side, the contact is left unset.
  if (config)
    record.addressing.local_contact = contact_value(*config, nullptr, false);
  else if (ctx.input().local_side)
    record.addressing.local_contact = transport_contact(*ctx.input().local_side);

  // RFC 3325: asserted identities count only from the account's trusted peers.
  const bool trusted = config && source &&
                       std::find(config->trusted_peers.begin(), config->trusted_peers.end(), source->ip()) !=
                           config->trusted_peers.end();
  // The trust decided above compares the IP address alone, so a listed peer may send from any
  // port.
  std::optional<CallIdentity> identity = read_caller_identity(invite, trusted, present);
  // The identity holds the To URI as written; without one the To is read here.
  if (identity)
    record.addressing.local_address = "<" + std::string(as_text(ByteSpan(identity->to_uri))) + ">";
  else if (auto to = invite.to_header())
    record.addressing.local_address = "<" + std::string(to->uri().text()) + ">";

  const CallHandle call = insert_call(ctx, std::move(record));
  // Filed so that later events on this server transaction can be traced back to the call.
  state_->server_invite_calls.insert_or_assign(core::TransactionId(transaction), call);
  CallRecord& stored = state_->calls.at(call);
  stored.signalling.invite = invite;
  stored.links.replaces = replaced;
  if (identity) stored.verification.identity = std::make_shared<const CallIdentity>(std::move(*identity));
  // A later INVITE with Replaces aimed at this call has its own source judged against this
  // address.
  stored.addressing.peer_address = source;
  focus().contact_isfocus(call, invite, present);
  if (has_offer_body(invite)) {
    ByteSpan body = invite.body_bytes();
    // The body is copied into shared storage, so it does not depend on how long the message lives.
    // This runs before the call is handed on, so the offer has been applied by then.
    apply_remote_sdp(ctx, call, std::make_shared<const Bytes>(body.begin(), body.end()), now);
  }
  // Comes last, once the record holds its identity, peer address and remote description. The
  // account is passed only when its configuration was found.
  ctx.call_verification().verify_or_offer(ctx, call, account && config ? account : std::nullopt, invite, now);
}

}  // namespace tovrek::ua
