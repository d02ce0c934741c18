// Partial conference-info elements patched into held ones: a field the
// update carries replaces the held value, one it lacks keeps it; entries
// are matched by their key, byte for byte.
#include <algorithm>

#include "tovrek-ua/conference/conference_info.hpp"

namespace tovrek::ua {
namespace {

// An update can replace a field but not clear it, since absence means no change. A text that is
// present but empty does replace the held one.
template <class T>
void take_given(std::optional<T>& held, const std::optional<T>& given) {
  if (given) held = given;
}

// Gives the first match, or null. The pointer goes into the vector, so it must be used before the
// list grows or shrinks; the callers here patch through it at once.
template <class T, class Key>
T* find_by(std::vector<T>& list, const Key& key, std::string T::*field) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.*field == key; });
  return it == list.end() ? nullptr : &*it;
}

// Takes its argument by value, so marking it Full leaves the update's own endpoint untouched.
ConferenceEndpoint full_endpoint(ConferenceEndpoint e) {
  e.state = ElementState::Full;
  return e;
}

}  // namespace

// The uri is not patched, being the key by which the two entries were matched.
void UriEntry::merge(const UriEntry& other) {
  take_given(display_text, other.display_text);
  take_given(purpose, other.purpose);
}

// Held entries the update does not name stay, and new ones go to the end: held a, b with an update
// of b, c gives a, patched b, c. A uri listed twice in the update is added once and then patched
// by its second entry.
void ConferenceInfo::merge_by_key(std::vector<UriEntry>& held, const std::vector<UriEntry>& from) {
  for (const UriEntry& entry : from) {
    if (UriEntry* found = find_by(held, entry.uri, &UriEntry::uri))
      found->merge(entry);
    else
      held.push_back(entry);
  }
}

void AvailableMedia::merge(const AvailableMedia& other) {
  take_given(display_text, other.display_text);
  take_given(media_type, other.media_type);
  take_given(status, other.status);
}

// The section's own state is not taken over, so a held description stays Full after a partial
// patch. Media are matched by label and, like the URIs, can be added or patched here but not
// removed.
void ConferenceDescription::merge(const ConferenceDescription& other) {
  take_given(display_text, other.display_text);
  take_given(subject, other.subject);
  take_given(free_text, other.free_text);
  take_given(keywords, other.keywords);
  take_given(maximum_user_count, other.maximum_user_count);
  ConferenceInfo::merge_by_key(conf_uris, other.conf_uris);
  ConferenceInfo::merge_by_key(service_uris, other.service_uris);
  for (const AvailableMedia& m : other.available_media) {
    if (AvailableMedia* found = find_by(available_media, m.label, &AvailableMedia::label))
      found->merge(m);
    else
      available_media.push_back(m);
  }
}

void HostInfo::merge(const HostInfo& other) {
  take_given(display_text, other.display_text);
  take_given(web_page, other.web_page);
  ConferenceInfo::merge_by_key(uris, other.uris);
}

// Matched by id in ConferenceEndpoint::merge, so the label is an ordinary field here and may
// change.
void EndpointMedia::merge(const EndpointMedia& other) {
  take_given(display_text, other.display_text);
  take_given(media_type, other.media_type);
  take_given(label, other.label);
  take_given(src_id, other.src_id);
  take_given(status, other.status);
}

// Leaves entity and state alone: the first is the key, and the second must not turn a held
// endpoint Partial. Media entries are matched by id.
void ConferenceEndpoint::merge(const ConferenceEndpoint& other) {
  take_given(display_text, other.display_text);
  take_given(status, other.status);
  take_given(joining_method, other.joining_method);
  take_given(joining_info, other.joining_info);  // an execution record is replaced whole
  take_given(disconnection_method, other.disconnection_method);
  take_given(disconnection_info, other.disconnection_info);
  for (const EndpointMedia& m : other.media) {
    if (EndpointMedia* found = find_by(media, m.id, &EndpointMedia::id))
      found->merge(m);
    else
      media.push_back(m);
  }
}

void ConferenceUser::merge(const ConferenceUser& other) {
  take_given(display_text, other.display_text);
  // Roles are replaced as one list, not united: held a, b with an update of c leaves c alone. An
  // empty list counts as not given.
  if (!other.roles.empty()) roles = other.roles;
  for (const ConferenceEndpoint& e : other.endpoints) {
    // Looked up again for each entry, because adding or erasing an endpoint invalidates earlier
    // iterators.
    auto found = std::find_if(endpoints.begin(), endpoints.end(),
                              [&](const ConferenceEndpoint& h) { return h.entity == e.entity; });
    switch (e.state) {
      case ElementState::Full:
        if (found != endpoints.end())
          *found = full_endpoint(e);
        else
          endpoints.push_back(full_endpoint(e));
        break;
      case ElementState::Partial:
        // An endpoint not held yet has nothing to patch, so the partial entry is stored as a full
        // one.
        if (found != endpoints.end())
          found->merge(e);
        else
          endpoints.push_back(full_endpoint(e));
        break;
      case ElementState::Deleted:
        // Deleting an endpoint that is not held does nothing.
        if (found != endpoints.end()) endpoints.erase(found);
        break;
    }
  }
}

// Turns a user from an update into one fit to be held: a copy marked Full whose endpoints are Full
// too, with the deleted ones left out. The update's user is not changed.
ConferenceUser ConferenceUser::materialize() const {
  // The values are given by position, so they must follow the member order of ConferenceUser.
  // Endpoints start empty because the loop below filters them.
  ConferenceUser out{entity, display_text, roles, {}, ElementState::Full};
  for (const ConferenceEndpoint& e : endpoints)
    if (e.state != ElementState::Deleted) out.endpoints.push_back(full_endpoint(e));
  return out;
}

}  // namespace tovrek::ua
