// The publication usage's side of the pump, the sweeps and the tick: each
// PUBLISH it sends, how each ends, and its refresh and expiry.
#include <algorithm>
#include <vector>

#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/client_transaction.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/publish/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/timing.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;
namespace pe = publication_event;

// RFC 3261 token characters.
bool is_etag_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// The response's entity tag: 1 to 128 token characters once trimmed.
std::optional<std::string> read_etag(const core::RawMessage& response) {
  std::optional<std::string_view> field = response.header(*core::HeaderName::lookup("SIP-ETag"));
  if (!field) return std::nullopt;
  std::string_view v = *field;
  constexpr std::string_view kBlank = " \t\r\n\f";
  const size_t first = v.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(kBlank) - first + 1);
  if (v.empty() || v.size() > 128 || !std::all_of(v.begin(), v.end(), is_etag_char)) return std::nullopt;
  return std::string(v);
}

std::optional<Duration> read_expires(const core::RawMessage& response) {
  auto e = response.expires();
  if (!e || !e->fits) return std::nullopt;
  return Duration::from_secs(e->value);
}

std::optional<uint64_t> read_min_expires(const core::RawMessage& response) {
  std::optional<std::string_view> field = response.header(core::KnownName::MinExpires);
  if (!field) return std::nullopt;
  auto d = core::parse_delta_seconds(*field);
  if (!d || !d->fits) return std::nullopt;
  return d->value;
}

void apply_publish_request(const PublishRequest& request, core::RequestTemplate& t) {
  t.header(core::KnownName::Event, request.event);
  t.header(core::KnownName::Expires, std::to_string(request.expires.secs()));
  if (request.if_match) t.header(core::HeaderName::other("SIP-If-Match"), *request.if_match);
  if (request.body)
    t.body(request.body->content_type,
           std::make_shared<const Bytes>(request.body->body.begin(), request.body->body.end()));
}

void drop_publication_transactions(Table<core::TransactionId, PublicationHandle>& index, PublicationHandle id) {
  for (auto it = index.begin(); it != index.end();) it = it->second == id ? index.erase(it) : std::next(it);
}

}  // namespace

void PublicationUsage::remove_publication(PublicationHandle publication) {
  state_->publications.erase(publication);
  state_->timers.disarm(publication);
  drop_publication_transactions(state_->transactions, publication);
}

Passed PublicationUsage::on_event(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  std::optional<core::TransactionId> transaction = client_transaction_of(event);
  if (!transaction) return event;
  auto owner = state_->transactions.find(*transaction);
  if (owner == state_->transactions.end()) return event;
  const PublicationHandle id = owner->second;
  auto found = state_->publications.find(id);

  if (const auto* ended = event.get<ee::TransactionTerminated>()) {
    // A failed transaction's RequestFailed may come after its end.
    if (found == state_->publications.end() || ended->reason == core::TransactionEnd::Completed)
      state_->transactions.erase(owner);
  } else if (found == state_->publications.end()) {
    // The publication went while its request was out.
  } else if (event.get<ee::Challenged>() || event.get<ee::TokenChallenged>()) {
    // Without credentials the kept challenge ends the request after the pump.
    ChallengeResend resent = ctx.resend_challenged(found->second.account, *transaction, now);
    if (resent.transaction)
      move_request(id, *transaction, *resent.transaction);
    else if (resent.held) {
      hold_publication_retry(id, *transaction);
    }
  } else if (const auto* response = event.get<ee::Response>()) {
    const uint16_t code = response->status.code();
    if (code == 401 || code == 407) {
      found->second.pending_failure = response->status;
      state_->challenged.insert(id);
    } else if (code >= 200) {
      found->second.pending_failure.reset();
      on_publish_response(id, response->response, now);
      send_publish(ctx, id, now);
    }
  } else if (event.get<ee::RequestFailed>()) {
    state_->transactions.erase(owner);
    end_publish_request(id, pe::Failed{PublishFailure::Unreachable, std::nullopt});
    send_publish(ctx, id, now);
  }
  return std::nullopt;
}

void PublicationUsage::end_publish_request(PublicationHandle publication, pe::Failed failure) {
  auto found = state_->publications.find(publication);
  if (found == state_->publications.end()) return;
  PublicationRecord& p = found->second;
  p.pending_failure.reset();
  if (!p.in_flight) return;
  p.in_flight.reset();
  p.queue_event(failure);
  p.apply_queued();
}

void PublicationUsage::on_publish_response(PublicationHandle publication, const core::RawMessage& response, Instant now) {
  auto found = state_->publications.find(publication);
  if (found == state_->publications.end()) return;
  PublicationRecord& p = found->second;
  const core::StatusCode status = response.status().value_or(core::StatusCode(500));
  const uint16_t code = status.code();
  if (code < 200) return;
  const std::optional<std::string> etag = read_etag(response);
  const std::optional<Duration> expires = read_expires(response);
  const std::optional<uint64_t> min_expires = read_min_expires(response);
  if (!p.in_flight) return;
  const PublishRequest request = std::move(*p.in_flight);
  p.in_flight.reset();

  // A document asked for while the withdrawal was out outlives it: the
  // publication stays and starts over with an Initial.
  const bool document_queued = p.queued && *p.queued;
  if (code < 300 && request.kind == PublishKind::Remove) {
    p.forget_state();
    p.body.reset();
    if (!document_queued) p.queue_event(pe::Removed{});
  } else if (code < 300) {
    const Duration granted = expires.value_or(request.expires);
    if (granted.secs() == 0) {
      p.forget_state();
      p.queue_event(pe::Expired{});
    } else if (!etag) {
      p.forget_state();
      p.queue_event(pe::Failed{PublishFailure::NoEntityTag, std::nullopt});
    } else {
      const Duration whole = Duration::from_secs(granted.secs());
      const Duration refresh_in = refresh_after(whole, std::nullopt);
      p.etag = *etag;
      p.refresh_at = now + refresh_in;
      p.expires_at = now + granted;
      p.queue_event(pe::Published{*etag, granted, refresh_in});
    }
  } else if (code == 412) {
    if (!request.if_match) {
      p.queue_event(pe::Failed{PublishFailure::Refused, status});
    } else {
      p.forget_state();
      const bool removal_queued = p.queued && !*p.queued;
      if (request.kind == PublishKind::Remove) {
        p.body.reset();
        if (!document_queued) p.queue_event(pe::Removed{});
      } else if (removal_queued) {
        // The queued removal reports Removed below.
      } else if (p.body) {
        // The compositor lost our state: publish it again in full, with
        // the latest document.
        if (p.queued) {
          p.body = std::move(**p.queued);
          p.queued.reset();
        }
        p.queue_request(PublishKind::Initial, std::nullopt, p.body);
        return;
      } else if (!p.queued) {
        p.queue_event(pe::Expired{});
      }
    }
  } else if (code == 423) {
    if (min_expires && *min_expires > request.expires.secs() && request.kind != PublishKind::Remove) {
      p.expires = Duration::from_secs(std::min<uint64_t>(*min_expires, UINT32_MAX));
      p.queue_request(request.kind, request.if_match, request.body);
      return;
    }
    p.queue_event(pe::Failed{PublishFailure::IntervalTooBrief, status});
  } else if (code == 489) {
    p.forget_state();
    p.queued.reset();
    p.queue_event(pe::Failed{PublishFailure::BadEvent, status});
  } else {
    p.queue_event(pe::Failed{PublishFailure::Refused, status});
  }
  p.apply_queued();
}

void PublicationUsage::publication_refresh(PublicationHandle publication, Instant now) {
  auto found = state_->publications.find(publication);
  if (found == state_->publications.end()) return;
  PublicationRecord& p = found->second;
  const auto due = [now](const std::optional<Instant>& at) { return at && !(now < *at); };
  if (due(p.expires_at)) {
    p.forget_state();
    p.queue_event(pe::Expired{});
  } else if (!p.in_flight && due(p.refresh_at)) {
    if (p.etag)
      p.queue_request(PublishKind::Refresh, p.etag, std::nullopt);
    else
      p.refresh_at.reset();
  }
}

void PublicationUsage::send_publish(UsageContext& ctx, PublicationHandle publication, Instant now) {
  for (;;) {
    auto found = state_->publications.find(publication);
    if (found == state_->publications.end() || found->second.requests.empty()) break;
    PublicationRecord& p = found->second;
    PublishRequest request = std::move(p.requests.front());
    p.requests.pop_front();

    const AccountConfig* account = ctx.account(p.account);
    if (!account || !account->destination) {
      end_publish_request(publication, pe::Failed{PublishFailure::Unreachable, std::nullopt});
      continue;
    }
    const AccountConfig& a = *account;
    core::RequestTemplate t(core::Method(core::Method::Tag::Publish), p.target, a.transport, *a.destination);
    t.to("<" + std::string(p.target.text()) + ">");
    t.from(from_value(a));
    apply_publish_request(request, t);
    auto sent = a.credentials ? ctx.endpoint().send_request_with(t, *a.credentials, now)
                               : ctx.endpoint().send_request(t, now);
    if (sent)
      state_->transactions.insert_or_assign(core::TransactionId(*sent), publication);
    else
      end_publish_request(publication, pe::Failed{PublishFailure::Unreachable, std::nullopt});
  }

  auto found = state_->publications.find(publication);
  if (found == state_->publications.end()) return;
  std::vector<PublicationEvent> ready;
  for (PublicationEvent& e : found->second.events)
    if (!std::holds_alternative<pe::Challenged>(e)) ready.push_back(std::move(e));
  found->second.events.clear();
  const AccountId account = found->second.account;
  const bool removed = std::any_of(ready.begin(), ready.end(),
                                   [](const PublicationEvent& e) { return std::holds_alternative<pe::Removed>(e); });
  if (removed)
    remove_publication(publication);
  else
    publication_timers_changed(publication);
  for (PublicationEvent& e : ready) ctx.push_event(event::Publication{publication, account, std::move(e)});
}

void PublicationUsage::sweep(UsageContext& ctx, Instant now) {
  for (PublicationHandle id : unanswered_challenges(state_->challenged, state_->publications)) {
    auto found = state_->publications.find(id);
    if (found == state_->publications.end() || !found->second.pending_failure || found->second.held_retry) continue;
    const core::StatusCode status = *found->second.pending_failure;
    drop_publication_transactions(state_->transactions, id);
    end_publish_request(id, pe::Failed{PublishFailure::Refused, status});
    send_publish(ctx, id, now);
  }
}

// As for messages: only a publication noted as challenged holds a resend.
void PublicationUsage::give_up_held(UsageContext& ctx, const std::string& /*failure*/, Instant now) {
  std::vector<std::pair<PublicationHandle, core::TransactionId>> held;
  for (PublicationHandle id : state_->challenged)
    if (auto p = state_->publications.find(id); p != state_->publications.end() && p->second.held_retry)
      held.emplace_back(id, *p->second.held_retry);
  std::sort(held.begin(), held.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [id, key] : held) {
    (void)ctx.endpoint().drop_pending_challenge(key);
    state_->publications.at(id).held_retry.reset();
    drop_publication_transactions(state_->transactions, id);
    end_publish_request(id, pe::Failed{PublishFailure::Unreachable, core::StatusCode(513)});
    send_publish(ctx, id, now);
  }
}

}  // namespace tovrek::ua
