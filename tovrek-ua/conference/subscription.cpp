/*
 * Builds the request that subscribes to a focus's conference state, and turns each NOTIFY into a
 * change of the caller's held picture. The body is checked for presence, then type, then content,
 * and only a document that was read reaches HeldConference::apply_document, whose verdict is
 * passed back.
 */
#include "tovrek-ua/conference/subscription.hpp"

namespace tovrek::ua {

SubscribeRequest ConferenceSubscription::request(core::Uri focus) {
  SubscribeRequest r = SubscribeRequest::make(std::move(focus), "conference");
  constexpr std::string_view kAccept = "application/conference-info+xml";
  r.set_accept(Bytes(kAccept.begin(), kAccept.end()));
  return r;
}

Result<std::optional<ConferenceUpdate>, ConferenceInfoError> ConferenceSubscription::apply(
    HeldConference& held, const core::RawMessage& notify) {
  if (notify.body_bytes().empty()) return std::optional<ConferenceUpdate>{};
  auto type = notify.content_type();
  // A missing content type is refused just like a wrong one.
  if (!type || !type->is("application", "conference-info+xml"))
    return tl::make_unexpected(ConferenceInfoError{ConferenceInfoError::Kind::NotConferenceInfo, {}});
  TOVREK_TRY_ASSIGN(document, ConferenceInfoReader::read(notify.body_bytes()));
  return std::optional<ConferenceUpdate>{held.apply_document(document)};
}

}  // namespace tovrek::ua
