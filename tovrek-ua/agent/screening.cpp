// The requests the agent answers itself: INVITEs the rate or the host's
// screen refuses, early screening (foreign URI schemes, REGISTER,
// unsupported Require tags), OPTIONS, and the default
// answers to whatever no usage took. None of them creates usage state, and
// a failure to send one is ignored.
#include <algorithm>
#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;
using core::KnownName;
using core::ResponseTemplate;
using core::StatusCode;
using Tag = core::Method::Tag;

constexpr std::array<std::string_view, 5> kSupportedTags = {"timer", "replaces", "100rel", "norefersub", "answermode"};

ResponseTemplate with_allow(StatusCode status) {
  ResponseTemplate t(status);
  t.header(KnownName::Allow, kAllow);
  return t;
}

std::optional<Tag> method_of(const core::RawMessage& request) {
  auto m = request.request_method();
  if (!m || m->is_extension()) return std::nullopt;
  return m->tag();
}

bool is_options(const core::RawMessage& request) { return method_of(request) == Tag::Options; }

bool has_to_tag(const core::RawMessage& request) {
  auto to = request.to_header();
  return to && to->tag().has_value();
}

// 405 with Allow, 501 for an extension or unreadable method: what a method
// no usage took and no other row names gets.
ResponseTemplate unknown_method_answer(const core::RawMessage& request) {
  if (!method_of(request)) return ResponseTemplate(StatusCode(501));
  return with_allow(StatusCode(405));
}

}  // namespace

std::string join_option_tags(const std::vector<std::string_view>& tags) {
  std::string out;
  for (std::string_view t : tags) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

std::vector<std::string_view> unsupported_requirements(const core::RawMessage& request, bool in_dialog) {
  std::vector<std::string_view> out;
  core::HeaderValues values = request.header_values(KnownName::Require);
  while (auto v = values.next_trimmed()) {
    std::string_view tag = core::trim_blank(*v);
    bool known = std::any_of(kSupportedTags.begin(), kSupportedTags.end(),
                             [&](std::string_view s) { return ascii_iequals(s, tag); }) ||
                 (in_dialog && ascii_iequals(tag, "gruu"));
    if (!known) out.push_back(tag);
  }
  return out;
}

bool disposition_is_optional(const core::RawMessage& request) {
  for (std::string_view value : request.values_of("Content-Disposition")) {
    size_t semi = value.find(';');
    while (semi != std::string_view::npos) {
      std::string_view rest = value.substr(semi + 1);
      size_t next = rest.find(';');
      std::string_view param = rest.substr(0, next);
      size_t eq = param.find('=');
      if (eq != std::string_view::npos && ascii_iequals(core::trim_blank(param.substr(0, eq)), "handling") &&
          ascii_iequals(core::trim_blank(param.substr(eq + 1)), "optional"))
        return true;
      semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
  }
  return false;
}

bool foreign_scheme(const core::RawMessage& request) {
  auto uri = request.request_uri();
  if (!uri || !*uri) return false;
  return (*uri)->scheme().kind == core::Scheme::Kind::Other;
}

Agent::Passed Agent::admit_stage(core::EndpointEvent event, Instant now) {
  const auto* invite = event.get<core::endpoint_event::IncomingInvite>();
  if (!invite) return event;
  std::optional<core::StatusCode> refused = admission_.admit(admission_.source, invite->request, now);
  if (!refused) return event;
  (void)endpoint_.respond_invite(invite->transaction, core::ResponseTemplate(*refused), now);
  return std::nullopt;
}

Agent::Passed Agent::screen_stage(core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::IncomingInvite>()) {
    if (!foreign_scheme(e->request)) return event;
    (void)endpoint_.respond_invite(e->transaction, ResponseTemplate(StatusCode(416)), now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingOutOfDialog>()) {
    if (method_of(e->request) == Tag::Register) {
      (void)endpoint_.respond(e->transaction, with_allow(StatusCode(405)), now);
      return std::nullopt;
    }
    if (foreign_scheme(e->request)) {
      respond_status(e->transaction, StatusCode(416), now);
      return std::nullopt;
    }
  }

  // Requirements this end cannot meet: 420 naming them.
  const core::RawMessage* request = nullptr;
  std::optional<core::DialogHandle> dialog;
  if (const auto* e = event.get<ee::IncomingReinvite>()) request = &e->request, dialog = e->dialog;
  if (const auto* e = event.get<ee::IncomingInDialog>()) request = &e->request, dialog = e->dialog;
  if (const auto* e = event.get<ee::IncomingPrack>()) request = &e->request, dialog = e->provisional.dialog;
  if (const auto* e = event.get<ee::IncomingOutOfDialog>()) request = &e->request;
  if (!request) return event;
  std::vector<std::string_view> unsupported = unsupported_requirements(*request, calls_.match_in_dialog(dialog));
  if (unsupported.empty()) return event;
  ResponseTemplate t(StatusCode(420));
  t.header(KnownName::Unsupported, join_option_tags(unsupported));
  if (const auto* e = event.get<ee::IncomingReinvite>())
    (void)endpoint_.respond_invite(e->transaction, t, now);
  else if (const auto* e = event.get<ee::IncomingPrack>())
    (void)endpoint_.respond_prack(e->transaction, e->provisional, t, now);
  else if (const auto* e = event.get<ee::IncomingInDialog>())
    (void)endpoint_.respond(e->transaction, t, now);
  else if (const auto* e = event.get<ee::IncomingOutOfDialog>())
    (void)endpoint_.respond(e->transaction, t, now);
  return std::nullopt;
}

Agent::Passed Agent::options_stage(core::EndpointEvent event, Instant now) {
  std::optional<core::NonInviteServerHandle> transaction;
  if (const auto* e = event.get<ee::IncomingInDialog>(); e && is_options(e->request)) transaction = e->transaction;
  if (const auto* e = event.get<ee::IncomingOutOfDialog>(); e && is_options(e->request)) transaction = e->transaction;
  if (!transaction) return event;
  ResponseTemplate t = with_allow(StatusCode(200));
  t.header(KnownName::Accept, kOptionsAccept);
  t.header(KnownName::Supported, kOptionsSupported);
  (void)endpoint_.respond(*transaction, t, now);
  return std::nullopt;
}

Agent::Passed Agent::default_answer_stage(core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::IncomingReinvite>()) {
    (void)endpoint_.respond_invite(e->transaction, ResponseTemplate(StatusCode(481)), now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingPrack>()) {
    (void)endpoint_.respond_prack(e->transaction, e->provisional, with_allow(StatusCode(200)), now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingInDialog>()) {
    std::optional<Tag> method = method_of(e->request);
    ResponseTemplate answer = unknown_method_answer(e->request);
    if (method == Tag::Bye || method == Tag::Prack || method == Tag::Update) {
      answer = ResponseTemplate(StatusCode(481));
    } else if (method == Tag::Info) {
      if (!calls_.call_of_dialog(e->dialog.slot())) {
        answer = ResponseTemplate(StatusCode(481));
      } else if (e->request.first_value_of("Info-Package")) {
        answer = ResponseTemplate(StatusCode(469));
        answer.header(core::HeaderName::other("Recv-Info"), "");
      } else if (e->request.body().size() == 0 || disposition_is_optional(e->request)) {
        answer = ResponseTemplate(StatusCode(200));
      } else {
        answer = ResponseTemplate(StatusCode(415));
        answer.header(KnownName::Accept, kInfoAccept);
      }
    } else if (method == Tag::Refer) {
      answer = ResponseTemplate(StatusCode(403));
    }
    (void)endpoint_.respond(e->transaction, answer, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingOutOfDialog>()) {
    std::optional<Tag> method = method_of(e->request);
    ResponseTemplate answer = unknown_method_answer(e->request);
    if (has_to_tag(e->request) || method == Tag::Bye || method == Tag::Prack || method == Tag::Info ||
        method == Tag::Update)
      answer = ResponseTemplate(StatusCode(481));
    else if (method == Tag::Refer)
      answer = ResponseTemplate(StatusCode(403));
    (void)endpoint_.respond(e->transaction, answer, now);
    return std::nullopt;
  }
  return event;
}

}  // namespace tovrek::ua
