// The account's own presence: a PIDF document built from the host's
// TovrekPresence and published (one publication per account, replaced by
// each publish), and its withdrawal.
#include <optional>
#include <string>

#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"

namespace tovrek::ffi {
namespace {

// The activities 1 to 5 in ABI order; 0 publishes no person.
constexpr ua::Activity::Kind kPublishedActivities[] = {ua::Activity::Kind::Away, ua::Activity::Kind::Busy,
                                                        ua::Activity::Kind::OnThePhone, ua::Activity::Kind::Meeting,
                                                        ua::Activity::Kind::Vacation};

// Builds a document with one tuple that carries basic and the optional note, and adds a person
// only when an activity is given. All three inputs are checked before building starts. The account
// may be null, in which case the document's entity is empty.
Result<ua::Presence, ApiError> presence_document(const TovrekPresence& given, const ua::AccountConfig* account) {
  // Only the two named values pass, so the choice further down can treat whatever is not open as
  // closed.
  if (given.basic != TOVREK_BASIC_OPEN && given.basic != TOVREK_BASIC_CLOSED) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "basic is {}, and a published presence is open (1) or closed (2)",
                  given.basic));
  }
  // This bound is also what keeps the table index below inside its five entries.
  if (given.activity > TOVREK_ACTIVITY_VACATION) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "activity is {}, which is not one this ABI can publish", given.activity));
  }
  // A note that was given but cannot be read refuses the whole document, while one not given is
  // simply left out.
  auto note = read_text_argument(given.note, given.note_len, "note");
  if (!note) return make_unexpected(std::move(note.error()));

  // The entity is the account's own address of record, taken from its configuration and not from
  // the host's struct.
  ua::Presence document = ua::Presence::make(account ? std::string(account->aor.text()) : std::string());
  // The tuple id is fixed, so each document built for an account describes the same single tuple.
  ua::Tuple tuple = ua::Tuple::make("t1", given.basic == TOVREK_BASIC_OPEN ? ua::Basic::Open : ua::Basic::Closed);
  if (*note) tuple.notes.push_back(ua::Note::make(std::string(**note)));
  document.tuples.push_back(std::move(tuple));
  // An activity of none leaves the person unset, so the document says nothing about one.
  if (given.activity != TOVREK_ACTIVITY_NONE) {
    // The table has no entry for none, hence the minus one: activity 1 picks entry 0, Away, and
    // activity 5 picks entry 4, Vacation. A new ABI activity needs a table entry in the same
    // position.
    document.person = ua::Person{"p1", {ua::Activity::named(kPublishedActivities[given.activity - 1])}};
  }
  return document;
}

Result<void, ApiError> account_publish_presence(TovrekHandle stack, TovrekHandle account,
                                                const TovrekPresence* presence, uint64_t now_ms) {
  // The struct is read through its versioned reader before the stack is entered, and everything
  // after works on that result.
  auto given = read_versioned(versioned::kPresence, presence);
  if (!given) return make_unexpected(std::move(given.error()));
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         // The document needs the account's address of record, which the stack
                         // holds, so it is built inside the frame. A bad basic, activity or note
                         // is therefore reported only after the stack and account handles have
                         // resolved.
                         auto document = presence_document(*given, s.inner().stack.account(id));
                         if (!document) return make_unexpected(std::move(document.error()));
                         auto published =
                             s.inner().stack.publication_commands().publish_presence(id, *document, *frame.now);
                         if (!published) return make_unexpected(agent_error_to_status(published.error()));
                         return {};
                       });
}

Result<void, ApiError> account_unpublish_presence(TovrekHandle stack, TovrekHandle account, uint64_t now_ms) {
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         // The result has two layers: an error means the agent refused, and a
                         // false value means there was nothing to withdraw.
                         auto withdrawn = s.inner().stack.unpublish_presence(id, *frame.now);
                         if (!withdrawn) return make_unexpected(agent_error_to_status(withdrawn.error()));
                         // Withdrawing twice is thus told apart from success: the second call gets
                         // WrongState unless a publish came in between.
                         if (!*withdrawn) {
                           return make_unexpected(
                               ApiError(TovrekStatus::WrongState, "this account has published no presence"));
                         }
                         return {};
                       });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_publish_presence(TovrekHandle stack, TovrekHandle account,
                                                                   const TovrekPresence* presence, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::account_publish_presence(stack, account, presence, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_unpublish_presence(TovrekHandle stack, TovrekHandle account,
                                                                     uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::account_unpublish_presence(stack, account, now_ms); });
}
