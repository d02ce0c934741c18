// What an account sends outside any dialog on the host's word: a MESSAGE,
// and its presence published and withdrawn.
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

Result<ua::MessageHandle, ua::Error> Stack::send_message(ua::AccountId id, const core::Uri& target,
                                                         std::string_view content_type, ByteSpan body, Instant now) {
  return agent_.send_message(id, target, content_type, body, now);
}

Result<ua::PublicationHandle, ua::Error> Stack::publish_presence(ua::AccountId id, const ua::Presence& presence,
                                                                 Instant now) {
  return agent_.publish_presence(id, presence, now);
}

Result<bool, ua::Error> Stack::unpublish_presence(ua::AccountId id, Instant now) {
  auto publication = agent_.presence_publication(id);
  if (!publication) return false;
  auto withdrawn = agent_.unpublish_presence(*publication, now);
  if (!withdrawn) return make_unexpected(std::move(withdrawn.error()));
  return true;
}

}  // namespace tovrek::stack
