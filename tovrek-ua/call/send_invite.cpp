// Placing a call: the checks, the record it starts with, and the INVITE
// every send of it writes the same way.
#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/agent/contact_reachable.hpp"
#include "tovrek-ua/call/recording/body.hpp"
#include "tovrek-ua/call/sign_invite.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek-ua/subscription/request.hpp"

namespace tovrek::ua {
namespace {

// RFC 3323 section 4.1.1.3.
constexpr std::string_view kAnonymousFrom = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";

// True if at least one flag is set. It decides both the anonymous From and whether build_invite
// considers adding privacy fields.
bool asks_for_privacy(const Privacy& p) { return p.header || p.session || p.user || p.id || p.critical; }

// The set flags joined by ";" in RFC 3323 order.
std::string privacy_value(const Privacy& p) {
  // The separator goes in before each name but the first, so header and id set together give
  // "header;id". No flags give an empty string.
  std::string out;
  auto add = [&](bool on, std::string_view name) {
    if (!on) return;
    if (!out.empty()) out += ';';
    out += name;
  };
  add(p.header, "header");
  add(p.session, "session");
  add(p.user, "user");
  add(p.id, "id");
  add(p.critical, "critical");
  return out;
}

// Header names compare without regard to case. Callers use this to let a field the request already
// has take the place of one they would add.
bool request_names_field(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return true;
  return false;
}

// The two identity fields build_invite holds back from a peer that is not among the account's
// trusted ones.
bool is_asserted_identity(std::string_view name) {
  return ascii_iequals(name, "P-Asserted-Identity") || ascii_iequals(name, "P-Preferred-Identity");
}

// With any privacy flag set, the account's own From value is replaced by the anonymous one.
std::string call_from_value(const AccountConfig& account) {
  return asks_for_privacy(account.privacy) ? std::string(kAnonymousFrom) : from_value(account);
}

// The request's destination, else the account's located server.
Result<CallRoute, Error> invite_destination(const AccountConfig& account, const CallRequest& request) {
  // Transport and destination are taken as a pair from the same source, so a transport set on the
  // request without a destination has no effect. On success the route has a destination, which
  // lets callers dereference it.
  if (request.destination) return CallRoute{request.transport, request.destination};
  if (!account.destination) return make_unexpected(Error(error::NotLocated{}));
  return CallRoute{account.transport, account.destination};
}

SharedText shared_call_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace

// The dialog is taken out of the record before it is stored and then set through set_call_dialog,
// which therefore runs with the call already in the map under its new handle.
CallHandle CallUsage::insert_call(UsageContext& ctx, CallRecord record) {
  CallHandle id = ctx.next_call_handle();
  const std::optional<core::DialogHandle> dialog = std::exchange(record.signalling.dialog, std::nullopt);
  state_->calls.emplace(id, std::move(record));
  if (dialog) set_call_dialog(ctx, id, dialog);
  return id;
}

// Everything that can be refused up front is checked before the call is stored, so those errors
// leave no record behind. The record is then stored, build_invite sends from it, and a failure
// there removes it again.
Result<CallHandle, Error> CallUsage::send_invite(UsageContext& ctx, AccountId account_id, CallRequest&& request,
                                                Instant now) {
  const AccountConfig* acc = ctx.account(account_id);
  if (!acc) return make_unexpected(Error(error::NoSuchAccount{}));
  // One refused header fails the whole call, before a handle is taken.
  for (const auto& [name, value] : request.headers)
    if (auto checked = check_app_headers(name, value, HeaderForm::Other); !checked)
      return make_unexpected(Error(error::Header{checked.error()}));
  auto route = invite_destination(*acc, request);
  if (!route) return make_unexpected(route.error());
  if (auto reachable = check_contact_reachable(acc->contact, *route->destination); !reachable)
    return make_unexpected(reachable.error());
  // A built offer is taken as it is; a given text is read once here.
  std::optional<core::sdp::SessionDescription> sdp = std::exchange(request.description, std::nullopt);
  // Noted now because it later decides whether the record also gets the offer's text bytes along
  // with the description.
  const bool built = sdp.has_value();
  // Text that does not parse does not fail the call: the address check is skipped and the record
  // gets no local description, while build_invite still sends the text as given.
  if (!sdp && request.sdp)
    if (auto parsed = core::sdp::SessionDescription::parse(*request.sdp, ctx.sdp_limits())) sdp = std::move(*parsed);
  if (sdp)
    if (auto addresses = check_sdp_addresses(*sdp, *route->destination); !addresses)
      return make_unexpected(addresses.error());

  CallRecord record;
  record.placed = true;
  record.state = CallState::Calling;
  record.account = account_id;
  record.addressing.call_id = shared_call_text(ctx.endpoint().random_token());
  record.addressing.local_address = call_from_value(*acc);
  record.addressing.local_contact = contact_value(*acc, nullptr, false);
  // Parameters are appended, so a focus that also records ends up with ";isfocus;+sip.src".
  if (request.focus) record.addressing.contact_params += ";isfocus";
  if (request.recording_metadata) record.addressing.contact_params += ";+sip.src";
  // Stored as requested, not as resolved: an empty destination here tells build_invite that the
  // call goes to the account's server.
  record.addressing.route = CallRoute{request.transport, request.destination};
  // Identity is hidden if either the request's headers or the account's settings ask for it.
  record.addressing.hide_identity = privacy_from_headers(request.headers) || asks_for_privacy(acc->privacy);
  record.addressing.keep_all_forks = request.keep_all_forks;
  record.refresh.requested_interval = acc->session_interval;
  record.addressing.recording_metadata = request.recording_metadata;
  if (sdp && built && request.sdp)
    record.set_local_sdp(std::move(*sdp), std::make_shared<const Bytes>(request.sdp->begin(), request.sdp->end()));
  else if (sdp)
    record.set_local_sdp(std::move(*sdp));
  record.signalling.cseq = 1;
  // Signing comes before the record is stored, so a failure needs no cleanup. It is also told
  // whether the request already has a Date field.
  auto signed_call = signed_identity(ctx.wall_clock(), *acc, request.target, request_names_field(request.headers, "Date"), now);
  if (!signed_call) return make_unexpected(signed_call.error());
  record.verification.identity_header = std::move(*signed_call);
  // The request is moved into the record here, so its fields must be read before this point; later
  // code uses the stored copy through "kept".
  record.addressing.request.emplace(std::move(request));

  // Stored before sending because build_invite looks the record up by its handle.
  CallHandle id = insert_call(ctx, std::move(record));
  const CallRequest& kept = *state_->calls.at(id).addressing.request;
  // Undoes the insert: the call is unfiled while its record still exists, and then the record is
  // erased.
  if (auto sent = build_invite(ctx, account_id, kept, id, now); !sent) {
    unfile_call(id);
    state_->calls.erase(id);
    return make_unexpected(sent.error());
  }
  ctx.pump(now);
  return id;
}

// Writes the INVITE from the stored record and request. Account and route are looked up again on
// each send, so a changed account server is followed when the request names no destination of its
// own. The call must already be in the map, or NoSuchCall is returned.
Result<void, Error> CallUsage::build_invite(UsageContext& ctx, AccountId account_id, const CallRequest& request,
                                            CallHandle call, Instant now) {
  const AccountConfig* acc = ctx.account(account_id);
  if (!acc) return make_unexpected(Error(error::NoSuchAccount{}));
  auto route = invite_destination(*acc, request);
  if (!route) return make_unexpected(route.error());
  const SocketAddress destination = *route->destination;
  const std::string from = call_from_value(*acc);

  // Trust goes by IP address alone; the port plays no part.
  bool trusted = false;
  for (const IpAddress& peer : acc->trusted_peers) trusted = trusted || peer == destination.ip();
  // An empty trusted list drops nothing. With one trusted peer listed and the call going to a
  // different address, the asserted identity fields of the request are left out.
  const bool drop_asserted = !acc->trusted_peers.empty() && !trusted;
  std::optional<std::string> privacy, asserted;
  // A Privacy field in the request takes precedence over the account's flags. The account's real
  // identity is added as P-Asserted-Identity just for a trusted peer, and not when the request has
  // an identity field of its own, since From is anonymous here.
  if (asks_for_privacy(acc->privacy)) {
    if (!request_names_field(request.headers, "Privacy")) {
      std::string value = privacy_value(acc->privacy);
      if (!value.empty()) privacy = std::move(value);
    }
    if (trusted && !request_names_field(request.headers, "P-Asserted-Identity") &&
        !request_names_field(request.headers, "P-Preferred-Identity"))
      asserted = from_value(*acc);
  }

  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  const CallRecord& record = found->second;

  // A target on the record replaces the Request-URI, while To below keeps the target the call was
  // placed with.
  core::RequestTemplate t(core::Method(core::Method::Tag::Invite), record.addressing.target.value_or(request.target),
                          route->transport, destination);
  t.to("<" + std::string(request.target.text()) + ">");
  t.from(from);
  t.contact(call_contact(ctx, call, now));
  t.header(core::KnownName::Allow, kAllow);
  t.cseq(record.signalling.cseq);
  t.call_id(record.addressing.call_id);
  // Stays none when the call goes to the account's server; is_account_server gets it to judge
  // whether the registration's service route applies.
  std::optional<RequestDestination> own;
  if (record.addressing.route.destination)
    own = RequestDestination{record.addressing.route.transport, *record.addressing.route.destination};
  // Service-Route entries become Route entries in the order the registrar info holds them.
  if (const RegistrarInfo* info = ctx.registrations().is_account_server(ctx.accounts(), account_id, own, now))
    for (const Bytes& entry : info->service_route) t.route(as_text(ByteSpan(entry)));
  // supported_value gets these fields before they are copied into the template, so this order must
  // stay.
  auto timer_fields = SessionTimer::request_headers(record, record.refresh.requested_interval);
  supported_value(ctx.accounts(), call, timer_fields);
  for (const auto& [name, value] : timer_fields) t.header(name, value);
  // Metadata goes out just along with an offer: the two are joined in a multipart body and Require
  // names siprec. Metadata without an offer puts no body on the INVITE.
  if (request.sdp) {
    if (request.recording_metadata) {
      auto body = recording_multipart_body(*request.sdp, *request.recording_metadata);
      if (!body) return make_unexpected(Error(error::Recording{RecordingMetadataError::of_multipart(body.error())}));
      t.header(core::KnownName::Require, "siprec");
      t.body(body->content_type, std::make_shared<const Bytes>(std::move(body->body)));
    } else {
      t.body("application/sdp", std::make_shared<const Bytes>(request.sdp->begin(), request.sdp->end()));
    }
  }
  if (privacy) t.header(core::HeaderName::other("Privacy"), *privacy);
  if (asserted) t.header(core::HeaderName::other("P-Asserted-Identity"), *asserted);
  // The Identity value was made once, when the call was placed, and is repeated on each send
  // together with its Date, if it has one.
  if (record.verification.identity_header) {
    if (record.verification.identity_header->date)
      t.header(core::KnownName::Date, *record.verification.identity_header->date);
    t.header(core::KnownName::Identity, record.verification.identity_header->identity);
  }
  // The request's own fields come last and in their order. A name the lookup does not accept is
  // skipped without an error, as are asserted identities when drop_asserted is set.
  for (const auto& [name, value] : request.headers) {
    std::optional<core::HeaderName> known = core::HeaderName::lookup(name);
    if (!known || (drop_asserted && is_asserted_identity(name))) continue;
    t.header(*known, value);
  }

  // The record and the transaction map are updated after this succeeds, so a failed send leaves
  // the call's earlier INVITE and peer address in place.
  auto sent = ctx.endpoint().send_invite(t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));
  set_call_invite(call, *sent);
  CallRecord& stored = state_->calls.at(call);
  stored.addressing.peer_address = destination;
  // Files the new transaction under the call, so that its later events can be led back to it.
  state_->invite_transactions.insert_or_assign(core::TransactionId(*sent), call);
  return {};
}

}  // namespace tovrek::ua
