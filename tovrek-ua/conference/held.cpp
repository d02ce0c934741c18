// The held conference picture: versions, replace, merge on a copy, limits.
#include "tovrek-ua/conference/held.hpp"

#include <algorithm>
#include <limits>

namespace tovrek::ua {
namespace {

// Sums that stop at the largest value instead of wrapping.
struct SizeSum {
  // Once this reaches the uint64_t maximum, later adds leave it there, so an oversized picture
  // still compares as over the limit.
  uint64_t total = 0;
  // The room left is compared before the addition, because the sum itself could wrap: with total
  // at the maximum minus 3, add(5) pins it at the maximum and add(3) lands there exactly.
  void add(uint64_t n) { total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n; }
  // A record's first text: its length + 8, or 4 when absent.
  void first(const std::optional<std::string>& text) { add(text ? text->size() + 8 : 4); }
  void first(const std::string& text) { add(text.size() + 8); }
  // Any further optional text: its length + 4, nothing when absent.
  void text(const std::optional<std::string>& t) {
    if (t) add(t->size() + 4);
  }
  // Costs nothing unless the kind is Other, the one case whose text is counted. T needs a nested
  // Kind with an Other value and a text member.
  template <class T>
  void other(const std::optional<T>& value) {
    if (value && value->kind == T::Kind::Other) add(value->text.size() + 4);
  }
  // An absent record costs nothing, but a present one costs at least 4 even when its time is
  // absent. A 20-byte time and a 10-byte name in `by` come to 28 + 14 = 42.
  void execution(const std::optional<ExecutionInfo>& e) {
    if (!e) return;
    first(e->when);
    text(e->reason);
    text(e->by);
  }
  // The list itself counts 4 even when empty, so one entry with a 20-byte URI and no other text
  // makes 4 + 28 = 32.
  void uris(const std::vector<UriEntry>& list) {
    add(4);
    for (const UriEntry& u : list) {
      first(u.uri);
      text(u.display_text);
      text(u.purpose);
    }
  }
};

void size_of(SizeSum& s, const EndpointMedia& m) {
  s.first(m.id);
  s.text(m.display_text);
  s.text(m.media_type);
  s.text(m.label);
  s.text(m.src_id);
  s.other(m.status);
}

void size_of(SizeSum& s, const ConferenceEndpoint& e) {
  s.first(e.entity);
  s.text(e.display_text);
  s.other(e.status);
  s.other(e.joining_method);
  s.other(e.disconnection_method);
  s.execution(e.joining_info);
  s.execution(e.disconnection_info);
  // Counted for the media list whether or not it has entries, as for the other lists.
  s.add(4);
  for (const EndpointMedia& m : e.media) size_of(s, m);
}

void size_of(SizeSum& s, const ConferenceUser& u) {
  s.first(u.entity);
  s.text(u.display_text);
  s.add(4);
  for (const std::string& role : u.roles) s.add(role.size() + 4);
  s.add(4);
  for (const ConferenceEndpoint& e : u.endpoints) size_of(s, e);
}

void size_of(SizeSum& s, const ConferenceDescription& d) {
  s.first(d.display_text);
  s.text(d.subject);
  s.text(d.free_text);
  s.text(d.keywords);
  s.uris(d.conf_uris);
  s.uris(d.service_uris);
  s.add(4);
  for (const AvailableMedia& m : d.available_media) {
    s.first(m.label);
    s.text(m.display_text);
    s.text(m.media_type);
    s.other(m.status);
  }
}

void size_of(SizeSum& s, const HostInfo& h) {
  s.first(h.display_text);
  s.text(h.web_page);
  s.uris(h.uris);
}

// Patches of a partial section.
void patch(ConferenceDescription& held, const ConferenceDescription& from) { held.merge(from); }
void patch(HostInfo& held, const HostInfo& from) { held.merge(from); }
// Only what the update states is taken over: an Unsaid flag or a missing count leaves the held
// value as it was.
void patch(ConferenceState& held, const ConferenceState& from) {
  if (from.user_count) held.user_count = from.user_count;
  if (from.active != TriState::Unsaid) held.active = from.active;
  if (from.locked != TriState::Unsaid) held.locked = from.locked;
}

// One optional section by its state: held as a full copy, patched, or removed.
template <class T>
void merge_section(std::optional<T>& held, const std::optional<T>& from) {
  if (!from) return;
  // Tested before the case of nothing held, because otherwise a deletion of a section that is not
  // held would be stored as a new section.
  if (from->state == ElementState::Deleted) {
    held.reset();
  } else if (!held || from->state == ElementState::Full) {
    // A partial section with nothing to patch is taken as the whole section. Its state is then
    // overwritten, so that the held picture does not keep the update's Partial mark.
    held = *from;
    held->state = ElementState::Full;
  } else {
    patch(*held, *from);
  }
}

// The state of the list decides first: Full rebuilds it, Deleted empties it, and only Partial goes
// on to look at users one by one against the held ones.
void merge_users(std::vector<ConferenceUser>& held, const ConferenceUsers& from) {
  switch (from.state) {
    case ElementState::Full:
      held.clear();
      for (const ConferenceUser& u : from.users)
        if (u.state != ElementState::Deleted) held.push_back(u.materialize());
      return;
    case ElementState::Deleted:
      held.clear();
      return;
    case ElementState::Partial:
      break;
  }
  for (const ConferenceUser& u : from.users) {
    // Searched afresh for each entry, since an erase or push_back in an earlier round may have
    // invalidated the iterators. A second entry for the same entity thus sees what the first one
    // did.
    auto found = std::find_if(held.begin(), held.end(), [&](const ConferenceUser& h) { return h.entity == u.entity; });
    switch (u.state) {
      case ElementState::Deleted:
        // Deleting a user who is not held changes nothing.
        if (found != held.end()) held.erase(found);
        break;
      case ElementState::Partial:
        // A partial entry for an unknown user is added rather than refused; materialize turns it
        // into a full one without its deleted endpoints.
        if (found != held.end())
          found->merge(u);
        else
          held.push_back(u.materialize());
        break;
      case ElementState::Full:
        // Replacing in place keeps the user's position in the list; only new users go to the end.
        if (found != held.end())
          *found = u.materialize();
        else
          held.push_back(u.materialize());
        break;
    }
  }
}

}  // namespace

// Checks neither version nor limits; apply_document does that around it. It serves partial
// documents on a filled copy and full documents on a freshly reset picture.
void HeldConference::merge_sections(const ConferenceInfo& document) {
  merge_section(description, document.description);
  merge_section(host_info, document.host_info);
  merge_section(conference_state, document.conference_state);
  if (document.users) merge_users(users, *document.users);
}

// Adds up texts and list overheads, not real memory use. A picture with no entity, sections or
// users comes to 4 + 4 = 8.
uint64_t HeldConference::estimated_size() const {
  SizeSum s;
  s.first(entity);
  if (description) size_of(s, *description);
  if (host_info) size_of(s, *host_info);
  if (conference_state) s.add(4);
  s.add(4);
  for (const ConferenceUser& u : users) size_of(s, u);
  return s.total;
}

// The limits are inclusive: 1024 users pass and 1025 fail. The list counts come first, so the walk
// over every text runs only when they all hold.
bool HeldConference::within_limits() const {
  if (description && (description->conf_uris.size() > kMaxUris || description->service_uris.size() > kMaxUris ||
                      description->available_media.size() > kMaxUris))
    return false;
  if (host_info && host_info->uris.size() > kMaxUris) return false;
  if (users.size() > kMaxUsers) return false;
  for (const ConferenceUser& u : users) {
    if (u.endpoints.size() > kMaxEndpoints) return false;
    for (const ConferenceEndpoint& e : u.endpoints)
      if (e.media.size() > kMaxMedia) return false;
  }
  return estimated_size() <= kMaxEstimatedSize;
}

// Versions are checked first, then the state of the document. Partial documents need an unbroken
// sequence; full and deleted ones only need a version newer than the held one, and they end any
// wait for full state.
ConferenceUpdate HeldConference::apply_document(const ConferenceInfo& document) {
  const ElementState d = document.state;
  const uint32_t v = document.version;
  if (version) {
    // Holds for full and deleted documents too: with version 7 held, both 7 and 6 are stale and
    // change nothing.
    if (v <= *version) return ConferenceUpdate::Stale;
    if (d == ElementState::Partial) {
      // Resubscribe was already returned when the flag was set, so later partial documents get
      // this quieter answer until a full or deleted one resets the flag.
      if (awaiting_full_state) return ConferenceUpdate::AwaitingFullState;
      // With 4 held, a partial 6 means 5 was missed and cannot be merged. The sum cannot mislead
      // at the largest version, where every document has already returned as stale.
      if (v != *version + 1) {
        awaiting_full_state = true;
        return ConferenceUpdate::Resubscribe;
      }
      // Merged on a copy, so that a picture over a limit can be dropped whole.
      HeldConference copy = *this;
      copy.merge_sections(document);
      copy.version = v;
      copy.awaiting_full_state = false;
      // Handled like a gap: the held sections and version stay as they were, and only the flag
      // changes.
      if (!copy.within_limits()) {
        awaiting_full_state = true;
        return ConferenceUpdate::Resubscribe;
      }
      *this = std::move(copy);
      return ConferenceUpdate::Applied;
    }
  } else if (d == ElementState::Partial) {
    // Without a version there is no base to patch, so the first partial document asks for full
    // state and later ones wait for it.
    if (awaiting_full_state) return ConferenceUpdate::AwaitingFullState;
    awaiting_full_state = true;
    return ConferenceUpdate::Resubscribe;
  }
  *this = HeldConference{};
  // The reset above has cleared the old sections and the awaiting flag, so what follows starts
  // from an empty picture.
  entity = document.entity;
  version = v;
  // Entity and version are kept after the end, so an older document arriving late is still refused
  // as stale.
  if (d == ElementState::Deleted) return ConferenceUpdate::Ended;
  merge_sections(document);
  return ConferenceUpdate::Applied;
}

}  // namespace tovrek::ua
