// The account's presence withdrawn on the host's word, when it has one.
#include <utility>

#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

Result<bool, ua::Error> Stack::unpublish_presence(ua::AccountId id, Instant now) {
  auto publication = publication_commands().presence_publication(id);
  if (!publication) return false;
  auto withdrawn = publication_commands().unpublish_presence(*publication, now);
  if (!withdrawn) return make_unexpected(std::move(withdrawn.error()));
  return true;
}

}  // namespace tovrek::stack
