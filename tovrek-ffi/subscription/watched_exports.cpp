// What a dialog or conference subscription holds, copied out for the host:
// counts and fixed-size structs, and texts one at a time into the host's
// buffers, so nothing the host keeps points into the stack.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/subscription/subscription_frame.hpp"
#include "tovrek-ua/subscription/subscription_commands.hpp"

namespace tovrek::ffi {
namespace {

using Dialogs = std::vector<ua::WatchedDialog>;

Result<const Dialogs*, ApiError> watched_dialogs(ApiStack& s, ua::SubscriptionHandle id) {
  const Dialogs* dialogs = s.inner().stack.subscription_commands().subscription_dialogs(id);
  if (dialogs == nullptr) {
    return make_unexpected(ApiError(TovrekStatus::NotSupported,
                                    "this subscription has no dialog state: either it is not a `dialog` subscription, "
                                    "or it is not live and what it had been told is no longer evidence about anything"));
  }
  return dialogs;
}

Result<const ua::HeldConference*, ApiError> watched_conference(ApiStack& s, ua::SubscriptionHandle id) {
  const ua::HeldConference* conference = s.inner().stack.subscription_commands().subscription_conference(id);
  if (conference == nullptr) {
    return make_unexpected(ApiError(TovrekStatus::NotSupported,
                                    "this subscription holds no conference: either it is not to the `conference` "
                                    "package, no document has named the conference yet, or it is not live and what it "
                                    "had been told is no longer evidence about anything"));
  }
  return conference;
}

Result<const ua::WatchedDialog*, ApiError> watched_dialog_at(const Dialogs& dialogs, size_t index) {
  if (index >= dialogs.size()) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "there is no dialog {}; this subscription has been told about {}", index,
                                     dialogs.size()));
  }
  return &dialogs[index];
}

Result<const ua::ConferenceUser*, ApiError> watched_user_at(const ua::HeldConference& conference, size_t index) {
  if (index >= conference.users.size()) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "there is no user {}; the conference holds {}",
                                     index, conference.users.size()));
  }
  return &conference.users[index];
}

std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

std::string_view dialog_text(const ua::WatchedDialog& d, uint32_t which) {
  switch (which) {
    case 1: return d.id;
    case 2: return text_or_empty(d.call_id);
    case 3: return text_or_empty(d.local.identity);
    case 4: return text_or_empty(d.local.display);
    case 5: return text_or_empty(d.remote.identity);
    case 6: return text_or_empty(d.remote.display);
    case 7: return text_or_empty(d.local.target);
    default: return text_or_empty(d.remote.target);
  }
}

uint32_t tri_state_number(ua::TriState state) {
  switch (state) {
    case ua::TriState::True: return 1;
    case ua::TriState::False: return 2;
    case ua::TriState::Unsaid: return 0;
  }
  return 0;
}

TovrekWatchedDialog watched_dialog_struct(const ua::WatchedDialog& d) {
  TovrekWatchedDialog out{};
  out.phase = static_cast<uint32_t>(d.phase) + 1;
  out.direction = !d.direction ? 0 : *d.direction == ua::Side::Locally ? 1 : 2;
  out.ended = d.ended ? static_cast<uint32_t>(*d.ended) + 1 : 0;
  out.status_code = d.code.value_or(0);
  out.duration_ms = d.duration ? d.duration->as_millis() : 0;
  return out;
}

TovrekConference conference_struct(const ua::HeldConference& c) {
  TovrekConference out{};
  out.version = c.version.value_or(0);
  out.users = saturating_u32(c.users.size());
  if (c.conference_state) {
    out.has_user_count = c.conference_state->user_count ? 1 : 0;
    out.user_count = c.conference_state->user_count.value_or(0);
    out.active = tri_state_number(c.conference_state->active);
    out.locked = tri_state_number(c.conference_state->locked);
  }
  return out;
}

TovrekConferenceUser conference_user_struct(const ua::ConferenceUser& user) {
  TovrekConferenceUser out{};
  out.endpoints = saturating_u32(user.endpoints.size());
  if (!user.endpoints.empty()) {
    const ua::ConferenceEndpoint& first = user.endpoints.front();
    if (first.status && first.status->kind != ua::EndpointStatus::Kind::Other) {
      out.status = static_cast<uint32_t>(first.status->kind) + 1;
    }
    out.media = saturating_u32(first.media.size());
  }
  return out;
}

// The frame of a reader of one number over the dialog list: `out` (named
// `out_name`) receives what `compute` (const Dialogs&) -> T gives.
template <class T, class Compute>
Result<void, ApiError> read_dialog_number(TovrekHandle stack, TovrekHandle subscription, T* out,
                                          std::string_view out_name, Compute&& compute) {
  if (out == nullptr) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is null", out_name));
  T value{};
  auto done = enter_subscription(stack, subscription, StackCall{},
                                 [&](ApiStack& s, ua::SubscriptionHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                                   auto dialogs = watched_dialogs(s, id);
                                   if (!dialogs) return make_unexpected(std::move(dialogs.error()));
                                   value = compute(**dialogs);
                                   return {};
                                 });
  if (!done) return done;
  *out = value;
  return {};
}

// The frame of a reader that fills `out` (a struct of type T) from what `read`
// (ApiStack&, SubscriptionHandle) -> Result<T, ApiError> finds.
template <class T, class Read>
Result<void, ApiError> fill_watched_struct(TovrekHandle stack, TovrekHandle subscription, const VersionedStruct& shape,
                                           T* out, Read&& read) {
  // Checked before the stack, and again as it is written.
  if (auto size = shape.checked_size(out); !size) return make_unexpected(std::move(size.error()));
  T filled{};
  auto done = enter_subscription(stack, subscription, StackCall{},
                                 [&](ApiStack& s, ua::SubscriptionHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                                   auto made = read(s, id);
                                   if (!made) return make_unexpected(std::move(made.error()));
                                   filled = *made;
                                   return {};
                                 });
  if (!done) return done;
  return write_back_versioned(shape, out, filled);
}

// The frame of a text reader: `which` checked against 1 to `last` first
// (`owner` names what has the texts), then `pick` (ApiStack&,
// SubscriptionHandle) -> Result<std::string, ApiError> and the buffer rule
// under the stack mutex.
template <class Pick>
Result<void, ApiError> copy_watched_text(TovrekHandle stack, TovrekHandle subscription, uint32_t which, uint32_t last,
                                         std::string_view owner, char* buffer, size_t capacity, size_t* out_len,
                                         Pick&& pick) {
  if (which < 1 || which > last) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is not a piece of text {} has", which, owner));
  }
  return enter_subscription(stack, subscription, StackCall{},
                            [&](ApiStack& s, ua::SubscriptionHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                              auto text = pick(s, id);
                              if (!text) return make_unexpected(std::move(text.error()));
                              return copy_text_out(*text, buffer, capacity, out_len);
                            });
}

Result<void, ApiError> subscription_dialog_count(TovrekHandle stack, TovrekHandle subscription, size_t* out_count) {
  return read_dialog_number(stack, subscription, out_count, "out_count",
                            [](const Dialogs& dialogs) { return dialogs.size(); });
}

Result<void, ApiError> subscription_dialog_at(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                              TovrekWatchedDialog* out_dialog) {
  return fill_watched_struct(stack, subscription, versioned::kWatchedDialog, out_dialog,
                             [&](ApiStack& s, ua::SubscriptionHandle id) -> Result<TovrekWatchedDialog, ApiError> {
                               auto dialogs = watched_dialogs(s, id);
                               if (!dialogs) return make_unexpected(std::move(dialogs.error()));
                               auto dialog = watched_dialog_at(**dialogs, index);
                               if (!dialog) return make_unexpected(std::move(dialog.error()));
                               return watched_dialog_struct(**dialog);
                             });
}

Result<void, ApiError> subscription_dialog_text(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                uint32_t which, char* buffer, size_t capacity, size_t* out_len) {
  return copy_watched_text(stack, subscription, which, 8, "a watched dialog", buffer, capacity, out_len,
                           [&](ApiStack& s, ua::SubscriptionHandle id) -> Result<std::string, ApiError> {
                             auto dialogs = watched_dialogs(s, id);
                             if (!dialogs) return make_unexpected(std::move(dialogs.error()));
                             auto dialog = watched_dialog_at(**dialogs, index);
                             if (!dialog) return make_unexpected(std::move(dialog.error()));
                             return std::string(dialog_text(**dialog, which));
                           });
}

Result<void, ApiError> subscription_lamp(TovrekHandle stack, TovrekHandle subscription, uint32_t* out_phase) {
  return read_dialog_number(stack, subscription, out_phase, "out_phase", [](const Dialogs& dialogs) -> uint32_t {
    auto lit = tovrek::ua::SubscriptionCommands::subscription_lamp(dialogs);
    return lit ? static_cast<uint32_t>(*lit) + 1 : 0;
  });
}

Result<void, ApiError> subscription_conference(TovrekHandle stack, TovrekHandle subscription,
                                               TovrekConference* out_conference) {
  return fill_watched_struct(stack, subscription, versioned::kConference, out_conference,
                             [&](ApiStack& s, ua::SubscriptionHandle id) -> Result<TovrekConference, ApiError> {
                               auto conference = watched_conference(s, id);
                               if (!conference) return make_unexpected(std::move(conference.error()));
                               return conference_struct(**conference);
                             });
}

Result<void, ApiError> subscription_conference_user_at(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                       TovrekConferenceUser* out_user) {
  return fill_watched_struct(stack, subscription, versioned::kConferenceUser, out_user,
                             [&](ApiStack& s, ua::SubscriptionHandle id) -> Result<TovrekConferenceUser, ApiError> {
                               auto conference = watched_conference(s, id);
                               if (!conference) return make_unexpected(std::move(conference.error()));
                               auto user = watched_user_at(**conference, index);
                               if (!user) return make_unexpected(std::move(user.error()));
                               return conference_user_struct(**user);
                             });
}

Result<void, ApiError> subscription_conference_text(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                    uint32_t which, char* buffer, size_t capacity, size_t* out_len) {
  return copy_watched_text(stack, subscription, which, 6, "a conference", buffer, capacity, out_len,
                           [&](ApiStack& s, ua::SubscriptionHandle id) -> Result<std::string, ApiError> {
                             auto conference = watched_conference(s, id);
                             if (!conference) return make_unexpected(std::move(conference.error()));
                             const ua::HeldConference& c = **conference;
                             const auto& description = c.description;
                             switch (which) {
                               case 1: return std::string(text_or_empty(c.entity));
                               case 2: return std::string(description ? text_or_empty(description->subject) : "");
                               case 3: return std::string(description ? text_or_empty(description->display_text) : "");
                               default: break;
                             }
                             auto user = watched_user_at(c, index);
                             if (!user) return make_unexpected(std::move(user.error()));
                             if (which == 4) return (*user)->entity;
                             if (which == 5) return std::string(text_or_empty((*user)->display_text));
                             return (*user)->endpoints.empty() ? std::string() : (*user)->endpoints.front().entity;
                           });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_subscription_dialog_count(TovrekHandle stack, TovrekHandle subscription,
                                                                    size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::subscription_dialog_count(stack, subscription, out_count); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_dialog_at(TovrekHandle stack, TovrekHandle subscription,
                                                                 size_t index, TovrekWatchedDialog* out_dialog) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::subscription_dialog_at(stack, subscription, index, out_dialog); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_dialog_text(TovrekHandle stack, TovrekHandle subscription,
                                                                   size_t index, uint32_t which, char* buffer,
                                                                   size_t capacity, size_t* out_len) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::subscription_dialog_text(stack, subscription, index, which, buffer, capacity, out_len);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_lamp(TovrekHandle stack, TovrekHandle subscription,
                                                            uint32_t* out_phase) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::subscription_lamp(stack, subscription, out_phase); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_conference(TovrekHandle stack, TovrekHandle subscription,
                                                                  TovrekConference* out_conference) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::subscription_conference(stack, subscription, out_conference); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_conference_user_at(TovrekHandle stack, TovrekHandle subscription,
                                                                          size_t index, TovrekConferenceUser* out_user) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::subscription_conference_user_at(stack, subscription, index, out_user); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_conference_text(TovrekHandle stack, TovrekHandle subscription,
                                                                       size_t index, uint32_t which, char* buffer,
                                                                       size_t capacity, size_t* out_len) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::subscription_conference_text(stack, subscription, index, which, buffer, capacity, out_len);
  });
}
