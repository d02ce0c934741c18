#include "tovrek-core/endpoint/dialog.hpp"

#include <algorithm>

#include "tovrek-core/endpoint/dialog_fields.hpp"

namespace tovrek::core {
namespace {

using DialogErrorKind = DialogError::Kind;

DialogError error(DialogErrorKind k) { return DialogError::of(k); }

std::optional<DialogState> creating_state(StatusCode status) {
  uint16_t c = status.code();
  if (c >= 200 && c <= 299) return DialogState::Confirmed;
  if (c >= 101 && c <= 199) return DialogState::Early;
  return std::nullopt;
}

// Whether the request went or came over TLS or WSS with a sips Request-URI.
bool secure_of(const RawMessageView& request, bool secure_transport) {
  if (!secure_transport) return false;
  auto uri = request.request_uri();
  return uri && *uri && (*uri)->scheme().kind == Scheme::Kind::Sips;
}

std::string bracketed(const Uri& uri) { return "<" + std::string(uri.text()) + ">"; }

bool refreshes_target(const Method& m) {
  return m == Method::Tag::Invite || m == Method::Tag::Subscribe || m == Method::Tag::Notify ||
         m == Method::Tag::Update;
}

}  // namespace

std::string to_string(DialogState state) {
  switch (state) {
    case DialogState::Early: return "early";
    case DialogState::Confirmed: return "confirmed";
    case DialogState::Terminated: return "terminated";
  }
  return {};
}

std::string canonical_uri_text(const Uri& uri) { return to_string(uri.split()); }

Result<Dialog, DialogError> Dialog::new_uac(const RawMessageView& request, const RawMessageView& response,
                                            bool secure_transport) {
  auto status = response.status();
  if (!status) return make_unexpected(error(DialogErrorKind::WrongKind));
  auto state = creating_state(*status);
  if (!state) return make_unexpected(error(DialogErrorKind::NotDialogCreating));
  auto routes = dialog_fields::record_route(response);
  if (!routes) return make_unexpected(routes.error());
  std::reverse(routes->begin(), routes->end());
  auto call_id = dialog_fields::call_id(request);
  if (!call_id) return make_unexpected(call_id.error());
  auto from = dialog_fields::address(request, KnownName::From);
  if (!from) return make_unexpected(from.error());
  auto local_tag = from->tag();
  if (!local_tag) return make_unexpected(error(DialogErrorKind::MissingTag));
  auto response_to = dialog_fields::address(response, KnownName::To);
  if (!response_to) return make_unexpected(response_to.error());
  auto to = dialog_fields::address(request, KnownName::To);
  if (!to) return make_unexpected(to.error());
  auto target = dialog_fields::remote_target(response);
  if (!target) return make_unexpected(target.error());
  if (!*target) return make_unexpected(error(DialogErrorKind::NoRemoteTarget));
  auto cseq = dialog_fields::cseq(request);
  if (!cseq) return make_unexpected(cseq.error());

  DialogId id{std::string(*call_id), std::string(local_tag->view()), std::nullopt};
  if (auto t = response_to->tag()) id.remote_tag = std::string(t->view());
  return Dialog{cseq->number,
                std::nullopt,
                from->uri(),
                to->uri(),
                std::move(**target),
                std::move(id),
                std::move(*routes),
                secure_of(request, secure_transport),
                *state,
                std::nullopt};
}

Result<Dialog, DialogError> dialog_from_request(const RawMessageView& request, std::string_view local_tag,
                                                StatusCode status, bool secure_transport) {
  auto state = creating_state(status);
  if (!state) return make_unexpected(error(DialogErrorKind::NotDialogCreating));
  auto call_id = dialog_fields::call_id(request);
  if (!call_id) return make_unexpected(call_id.error());
  auto from = dialog_fields::address(request, KnownName::From);
  if (!from) return make_unexpected(from.error());
  auto to = dialog_fields::address(request, KnownName::To);
  if (!to) return make_unexpected(to.error());
  auto target = dialog_fields::remote_target(request);
  if (!target) return make_unexpected(target.error());
  if (!*target) return make_unexpected(error(DialogErrorKind::NoRemoteTarget));
  auto routes = dialog_fields::record_route(request);
  if (!routes) return make_unexpected(routes.error());
  auto cseq = dialog_fields::cseq(request);
  if (!cseq) return make_unexpected(cseq.error());

  DialogId id{std::string(*call_id), std::string(local_tag), std::nullopt};
  if (auto t = from->tag()) id.remote_tag = std::string(t->view());
  return Dialog{std::nullopt,
                cseq->number,
                to->uri(),
                from->uri(),
                std::move(**target),
                std::move(id),
                std::move(*routes),
                secure_of(request, secure_transport),
                *state,
                std::nullopt};
}

Result<DialogState, DialogError> Dialog::on_response(const RawMessageView& response) {
  auto status = response.status();
  if (!status) return make_unexpected(error(DialogErrorKind::WrongKind));
  if (state == DialogState::Terminated) return state;
  if (auto cseq = dialog_fields::cseq(response); !cseq) return make_unexpected(cseq.error());
  uint16_t code = status->code();
  if (code >= 200 && code <= 299) {
    // Both reads come first, so a failure leaves the dialog as it was.
    auto target = dialog_fields::remote_target(response);
    if (!target) return make_unexpected(target.error());
    std::optional<std::vector<Uri>> routes;
    if (state == DialogState::Early) {
      auto r = dialog_fields::record_route(response);
      if (!r) return make_unexpected(r.error());
      std::reverse(r->begin(), r->end());
      routes = std::move(*r);
    }
    if (*target) remote_target = std::move(**target);
    if (routes) {
      route_set = std::move(*routes);
      state = DialogState::Confirmed;
    }
  } else if (code >= 300) {
    if (code == 408 || code == 481 || state == DialogState::Early) state = DialogState::Terminated;
  }
  return state;
}

Result<RequestOrder, DialogError> Dialog::on_request(const RawMessageView& request) {
  auto cseq = dialog_fields::cseq(request);
  if (!cseq) return make_unexpected(cseq.error());
  Method method = request.request_method().value_or(cseq->method);
  if (method == Method::Tag::Ack) return RequestOrder::InOrder;
  if (remote_seq && cseq->number < *remote_seq) return RequestOrder::OutOfOrder;
  std::optional<Uri> target;
  if (refreshes_target(method)) {
    auto t = dialog_fields::remote_target(request);
    if (!t) return make_unexpected(t.error());
    target = std::move(*t);
  }
  remote_seq = cseq->number;
  if (target) remote_target = std::move(*target);
  if (method == Method::Tag::Bye) state = DialogState::Terminated;
  return RequestOrder::InOrder;
}

void Dialog::route(DialogRequestParts& parts) const {
  parts.routes.clear();
  if (route_set.empty()) {
    parts.request_uri = canonical_uri_text(remote_target);
    return;
  }
  auto first = route_set.front().parts();
  if (first && first->has_lr()) {
    parts.request_uri = canonical_uri_text(remote_target);
    for (const Uri& r : route_set) parts.routes.push_back(bracketed(r));
    return;
  }
  // Strict routing: the first entry becomes the Request-URI and the remote
  // target goes last in Route.
  parts.request_uri = canonical_uri_text(route_set.front());
  for (size_t i = 1; i < route_set.size(); ++i) parts.routes.push_back(bracketed(route_set[i]));
  parts.routes.push_back(bracketed(remote_target));
}

Result<DialogRequestParts, DialogError> Dialog::next_request(const Method& method) {
  if (method == Method::Tag::Ack || method == Method::Tag::Cancel)
    return make_unexpected(error(DialogErrorKind::NotItsOwnRequest));
  uint32_t number = 1;
  if (local_seq) {
    if (*local_seq >= kMaxLocalSeq) return make_unexpected(error(DialogErrorKind::SequenceExhausted));
    number = *local_seq + 1;
  }
  local_seq = number;
  DialogRequestParts parts;
  parts.method = method;
  parts.cseq = number;
  route(parts);
  parts.to = bracketed(remote_uri);
  if (id.remote_tag) parts.to += ";tag=" + *id.remote_tag;
  parts.from = bracketed(local_uri) + ";tag=" + id.local_tag;
  parts.call_id = id.call_id;
  return parts;
}

Result<DialogRequestParts, DialogError> Dialog::ack_for(const RawMessageView& invite) const {
  auto cseq = dialog_fields::cseq(invite);
  if (!cseq) return make_unexpected(cseq.error());
  DialogRequestParts parts;
  parts.method = Method::Tag::Ack;
  parts.cseq = cseq->number;
  route(parts);
  parts.to = bracketed(remote_uri);
  if (id.remote_tag) parts.to += ";tag=" + *id.remote_tag;
  parts.from = bracketed(local_uri) + ";tag=" + id.local_tag;
  parts.call_id = id.call_id;
  // RFC 3261 section 13.2.2.4: the ACK carries the INVITE's credentials.
  for (KnownName name : {KnownName::Authorization, KnownName::ProxyAuthorization}) {
    FieldValues values = invite.field_values(name);
    while (auto v = values.next()) parts.extra.push_back({name, std::string(*v)});
  }
  return parts;
}

}  // namespace tovrek::core
