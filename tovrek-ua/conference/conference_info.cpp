/*
 * Turns an XML body into a ConferenceInfo: the body is first parsed into an element tree, then
 * each top-level section goes to its own reader, and the users section descends from user to
 * endpoint to media. The readers share no state and return by value, so the first error ends the
 * whole read and no half-filled document comes out. Missing optional children stay unset and
 * unlisted status words are kept as text, while a missing key attribute or a list over its cap is
 * an error.
 */
#include "tovrek-ua/conference/conference_info.hpp"

#include <array>
#include <utility>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/xml/number.hpp"

namespace tovrek::ua {

// NotConferenceInfo is handled first because it is this type's own kind. The others are cast by
// number, so Malformed, Refused, TooLarge and NotUtf8 must keep the same values as their namesakes
// in XmlError::Kind; reordering either enum would print the wrong name without a compile error.
std::string to_string(const ConferenceInfoError& e) {
  if (e.kind == ConferenceInfoError::Kind::NotConferenceInfo) return "NotConferenceInfo";
  return to_string(XmlError{static_cast<XmlError::Kind>(static_cast<int>(e.kind)), e.text});
}

namespace {

using tl::make_unexpected;
using ConferenceInfoErrorKind = ConferenceInfoError::Kind;

// The mapper handed to the TRY_ASSIGN_MAP lines, so that an error of the XML layer leaves here as
// a ConferenceInfoError.
ConferenceInfoError xml(const XmlError& e) { return from_xml_error<ConferenceInfoError>(e); }
// The error holds only a view of its text, so pass string literals, as the callers below do, and
// not a temporary string.
ConferenceInfoError malformed_conference_info(std::string_view t) { return {ConferenceInfoErrorKind::Malformed, t}; }
ConferenceInfoError conference_info_too_large(std::string_view t) { return {ConferenceInfoErrorKind::TooLarge, t}; }

// Compares without regard to ASCII case. A listed word gives its kind with empty text, so
// "SendRecv" and "sendrecv" yield equal values; an unlisted one such as "paused" gives Other and
// keeps "paused" as written.
template <class T, size_t N>
T parse_word(std::string_view text, const std::array<std::pair<std::string_view, typename T::Kind>, N>& words) {
  for (const auto& [word, kind] : words)
    if (ascii_iequals(text, word)) return T{kind, {}};
  return T{T::Kind::Other, std::string(text)};
}

// The array size must match the rows. A row too many does not compile, but a row too few leaves an
// entry with an empty word and the first kind, which empty text would then match.
constexpr std::array<std::pair<std::string_view, MediaStatus::Kind>, 4> kMediaStatuses{{
    {"recvonly", MediaStatus::Kind::RecvOnly},
    {"sendonly", MediaStatus::Kind::SendOnly},
    {"sendrecv", MediaStatus::Kind::SendRecv},
    {"inactive", MediaStatus::Kind::Inactive},
}};
constexpr std::array<std::pair<std::string_view, EndpointStatus::Kind>, 9> kEndpointStatuses{{
    {"pending", EndpointStatus::Kind::Pending},
    {"dialing-out", EndpointStatus::Kind::DialingOut},
    {"dialing-in", EndpointStatus::Kind::DialingIn},
    {"alerting", EndpointStatus::Kind::Alerting},
    {"on-hold", EndpointStatus::Kind::OnHold},
    {"connected", EndpointStatus::Kind::Connected},
    {"muted-via-focus", EndpointStatus::Kind::MutedViaFocus},
    {"disconnecting", EndpointStatus::Kind::Disconnecting},
    {"disconnected", EndpointStatus::Kind::Disconnected},
}};
constexpr std::array<std::pair<std::string_view, JoiningMethod::Kind>, 3> kJoiningMethods{{
    {"dialed-in", JoiningMethod::Kind::DialedIn},
    {"dialed-out", JoiningMethod::Kind::DialedOut},
    {"focus-owner", JoiningMethod::Kind::FocusOwner},
}};
constexpr std::array<std::pair<std::string_view, DisconnectionMethod::Kind>, 4> kDisconnectionMethods{{
    {"departed", DisconnectionMethod::Kind::Departed},
    {"booted", DisconnectionMethod::Kind::Booted},
    {"failed", DisconnectionMethod::Kind::Failed},
    {"busy", DisconnectionMethod::Kind::Busy},
}};

// A child's text read by one of the value readers, none without the child.
template <class T, class F>
Result<std::optional<T>, ConferenceInfoError> child_value(const XmlElement& e, std::string_view name, F parse) {
  TOVREK_TRY_ASSIGN_MAP(text, e.child_text(name), xml);
  // No child and an unlisted word stay apart: the first gives an empty optional, the second a
  // value of kind Other.
  if (!text) return std::optional<T>{};
  return std::optional<T>{parse(*text)};
}

// A count that does not parse is treated like a missing one and does not fail the document, unlike
// the version in read(). The UINT32_MAX bound keeps the narrowing cast lossless.
Result<std::optional<uint32_t>, ConferenceInfoError> child_count(const XmlElement& e, std::string_view name) {
  TOVREK_TRY_ASSIGN_MAP(text, e.child_text(name), xml);
  if (!text) return std::optional<uint32_t>{};
  auto v = parse_unsigned(*text, UINT32_MAX);
  return v ? std::optional<uint32_t>{static_cast<uint32_t>(*v)} : std::nullopt;
}

// The comparison is exact, so "TRUE" or any other text gives Unsaid, the same as a missing child.
// Unsaid keeps "not stated" apart from a stated false.
Result<TriState, ConferenceInfoError> child_flag(const XmlElement& e, std::string_view name) {
  TOVREK_TRY_ASSIGN_MAP(text, e.child_text(name), xml);
  if (text && (*text == "1" || *text == "true")) return TriState::True;
  if (text && (*text == "0" || *text == "false")) return TriState::False;
  return TriState::Unsaid;
}

Result<ElementState, ConferenceInfoError> state_of(const XmlElement& e) {
  TOVREK_TRY_ASSIGN_MAP(s, XmlReader::state_attribute(e.attributes), xml);
  return s;
}

}  // namespace

MediaStatus MediaStatus::parse(std::string_view text) { return parse_word<MediaStatus>(text, kMediaStatuses); }
JoiningMethod JoiningMethod::parse(std::string_view text) { return parse_word<JoiningMethod>(text, kJoiningMethods); }
DisconnectionMethod DisconnectionMethod::parse(std::string_view text) {
  return parse_word<DisconnectionMethod>(text, kDisconnectionMethods);
}
// Has the plain text-to-value shape that child_value expects, as the parse functions above do;
// endpoint() passes it there.
EndpointStatus ConferenceInfoReader::endpoint_status(std::string_view text) {
  return parse_word<EndpointStatus>(text, kEndpointStatuses);
}

// Accepts null for an absent list and returns an empty vector, so callers can pass the result of
// child() straight in. Entries stay in document order, and repeated URIs are not joined here.
Result<std::vector<UriEntry>, ConferenceInfoError> ConferenceInfoReader::uri_entries(const XmlElement* list) {
  std::vector<UriEntry> out;
  if (list == nullptr) return out;
  for (const auto& entry : list->children) {
    if (entry.name != "entry") continue;
    // Tested before the entry is read: 32 entries pass and the 33rd fails the document. Children
    // with other names were skipped above and do not count.
    if (out.size() == kMaxUriEntries) return make_unexpected(conference_info_too_large("URI entries"));
    TOVREK_TRY_ASSIGN_MAP(uri, entry.child_text("uri"), xml);
    // The uri is the key by which entries are later merged, so an entry without one is refused,
    // not skipped.
    if (!uri) return make_unexpected(malformed_conference_info("a URI entry with no uri"));
    TOVREK_TRY_ASSIGN_MAP(display, entry.child_text("display-text"), xml);
    TOVREK_TRY_ASSIGN_MAP(purpose, entry.child_text("purpose"), xml);
    out.push_back(UriEntry{std::move(*uri), std::move(display), std::move(purpose)});
  }
  return out;
}

// Also used for joining-info, which has the same three children. All three are optional, so an
// element with none of them still gives an ExecutionInfo, with its fields unset.
Result<ExecutionInfo, ConferenceInfoError> ConferenceInfoReader::disconnection_info(const XmlElement& element) {
  TOVREK_TRY_ASSIGN_MAP(when, element.child_text("when"), xml);
  TOVREK_TRY_ASSIGN_MAP(reason, element.child_text("reason"), xml);
  TOVREK_TRY_ASSIGN_MAP(by, element.child_text("by"), xml);
  // The three values have the same type, so their order must follow the struct's fields; a swap
  // would still compile.
  return ExecutionInfo{std::move(when), std::move(reason), std::move(by)};
}

// Apart from the labels of available media, nothing here is required: an empty element gives a
// description with unset texts and empty lists.
Result<ConferenceDescription, ConferenceInfoError> ConferenceInfoReader::description(const XmlElement& element) {
  ConferenceDescription d;
  if (const XmlElement* media = element.child("available-media")) {
    for (const auto& entry : media->children) {
      if (entry.name != "entry") continue;
      if (d.available_media.size() == kMaxAvailableMedia)
        return make_unexpected(conference_info_too_large("available media"));
      TOVREK_TRY_ASSIGN_MAP(label, XmlReader::attribute(entry.attributes, "label"), xml);
      // The label identifies the entry, so its absence fails the whole document.
      if (!label) return make_unexpected(malformed_conference_info("an available-media entry with no label"));
      TOVREK_TRY_ASSIGN_MAP(display, entry.child_text("display-text"), xml);
      TOVREK_TRY_ASSIGN_MAP(type, entry.child_text("type"), xml);
      TOVREK_TRY_ASSIGN(status, child_value<MediaStatus>(entry, "status", MediaStatus::parse));
      // Filled by position: display text and type share a type, so keep them in the order of the
      // struct.
      d.available_media.push_back(
          AvailableMedia{std::move(*label), std::move(display), std::move(type), std::move(status)});
    }
  }
  TOVREK_TRY_ASSIGN(state, state_of(element));
  d.state = state;
  TOVREK_TRY_ASSIGN_MAP(display, element.child_text("display-text"), xml);
  TOVREK_TRY_ASSIGN_MAP(subject, element.child_text("subject"), xml);
  TOVREK_TRY_ASSIGN_MAP(free_text, element.child_text("free-text"), xml);
  TOVREK_TRY_ASSIGN_MAP(keywords, element.child_text("keywords"), xml);
  d.display_text = std::move(display);
  d.subject = std::move(subject);
  d.free_text = std::move(free_text);
  d.keywords = std::move(keywords);
  // Either list may be absent; uri_entries turns the null into an empty vector.
  TOVREK_TRY_ASSIGN(conf_uris, uri_entries(element.child("conf-uris")));
  TOVREK_TRY_ASSIGN(service_uris, uri_entries(element.child("service-uris")));
  d.conf_uris = std::move(conf_uris);
  d.service_uris = std::move(service_uris);
  TOVREK_TRY_ASSIGN(max_users, child_count(element, "maximum-user-count"));
  // Unset both when the element is missing and when its number cannot be read, so an unset value
  // does not mean "no limit".
  d.maximum_user_count = max_users;
  return d;
}

Result<HostInfo, ConferenceInfoError> ConferenceInfoReader::host_info(const XmlElement& element) {
  HostInfo h;
  TOVREK_TRY_ASSIGN(state, state_of(element));
  h.state = state;
  TOVREK_TRY_ASSIGN_MAP(display, element.child_text("display-text"), xml);
  TOVREK_TRY_ASSIGN_MAP(web_page, element.child_text("web-page"), xml);
  h.display_text = std::move(display);
  h.web_page = std::move(web_page);
  TOVREK_TRY_ASSIGN(uris, uri_entries(element.child("uris")));
  h.uris = std::move(uris);
  return h;
}

// Both flags and the count tolerate unreadable text, so only an error from the XML layer can fail
// this section.
Result<ConferenceState, ConferenceInfoError> ConferenceInfoReader::state(const XmlElement& element) {
  ConferenceState s;
  TOVREK_TRY_ASSIGN(state, state_of(element));
  s.state = state;
  TOVREK_TRY_ASSIGN(count, child_count(element, "user-count"));
  s.user_count = count;
  TOVREK_TRY_ASSIGN(active, child_flag(element, "active"));
  TOVREK_TRY_ASSIGN(locked, child_flag(element, "locked"));
  s.active = active;
  s.locked = locked;
  return s;
}

Result<EndpointMedia, ConferenceInfoError> ConferenceInfoReader::media(const XmlElement& element) {
  EndpointMedia m;
  TOVREK_TRY_ASSIGN_MAP(id, XmlReader::attribute(element.attributes, "id"), xml);
  // Media are merged by id later on, so one without an id could not be matched and is refused.
  if (!id) return make_unexpected(malformed_conference_info("a media element with no id"));
  m.id = std::move(*id);
  TOVREK_TRY_ASSIGN_MAP(display, element.child_text("display-text"), xml);
  TOVREK_TRY_ASSIGN_MAP(type, element.child_text("type"), xml);
  TOVREK_TRY_ASSIGN_MAP(label, element.child_text("label"), xml);
  TOVREK_TRY_ASSIGN_MAP(src_id, element.child_text("src-id"), xml);
  TOVREK_TRY_ASSIGN(status, child_value<MediaStatus>(element, "status", MediaStatus::parse));
  m.display_text = std::move(display);
  m.media_type = std::move(type);
  m.label = std::move(label);
  m.src_id = std::move(src_id);
  m.status = std::move(status);
  return m;
}

namespace {

// Reads one endpoint with its media. It sits below the reader's members because it calls back into
// them for the execution info and the media, and user() calls it in turn for each endpoint child.
Result<ConferenceEndpoint, ConferenceInfoError> endpoint(const XmlElement& element) {
  ConferenceEndpoint ep;
  TOVREK_TRY_ASSIGN(state, state_of(element));
  ep.state = state;
  TOVREK_TRY_ASSIGN_MAP(entity, XmlReader::attribute(element.attributes, "entity"), xml);
  if (!entity) return make_unexpected(malformed_conference_info("an endpoint with no entity"));
  ep.entity = std::move(*entity);
  TOVREK_TRY_ASSIGN_MAP(display, element.child_text("display-text"), xml);
  ep.display_text = std::move(display);
  TOVREK_TRY_ASSIGN(status, child_value<EndpointStatus>(element, "status", ConferenceInfoReader::endpoint_status));
  ep.status = std::move(status);
  TOVREK_TRY_ASSIGN(joining, child_value<JoiningMethod>(element, "joining-method", JoiningMethod::parse));
  ep.joining_method = std::move(joining);
  // The guard keeps an absent element apart from an empty one: without the element joining_info
  // stays unset, with an empty one it is set but holds no texts.
  if (const XmlElement* info = element.child("joining-info")) {
    TOVREK_TRY_ASSIGN(ji, ConferenceInfoReader::disconnection_info(*info));
    ep.joining_info = std::move(ji);
  }
  TOVREK_TRY_ASSIGN(disconnection,
                    child_value<DisconnectionMethod>(element, "disconnection-method", DisconnectionMethod::parse));
  ep.disconnection_method = std::move(disconnection);
  if (const XmlElement* info = element.child("disconnection-info")) {
    TOVREK_TRY_ASSIGN(di, ConferenceInfoReader::disconnection_info(*info));
    ep.disconnection_info = std::move(di);
  }
  // Media elements are direct children of the endpoint, mixed with the ones read above, so the
  // other names are passed over.
  for (const auto& child : element.children) {
    if (child.name != "media") continue;
    // The cap applies to each endpoint separately, so a 17th media element in one endpoint fails
    // the document whatever the others hold.
    if (ep.media.size() == ConferenceInfoReader::kMaxMedia) return make_unexpected(conference_info_too_large("media"));
    TOVREK_TRY_ASSIGN(m, ConferenceInfoReader::media(child));
    ep.media.push_back(std::move(m));
  }
  return ep;
}

// Reads one user with its roles and endpoints. The entity is required, since it names the user;
// roles and endpoints may both be empty.
Result<ConferenceUser, ConferenceInfoError> user(const XmlElement& element) {
  ConferenceUser u;
  if (const XmlElement* roles = element.child("roles")) {
    for (const auto& entry : roles->children) {
      if (entry.name != "entry") continue;
      if (u.roles.size() == ConferenceInfoReader::kMaxRoles) return make_unexpected(conference_info_too_large("roles"));
      // A role is the entry's own text, not a child's, and is kept as free text without a list of
      // known words.
      TOVREK_TRY_ASSIGN_MAP(role, entry.trimmed_text(), xml);
      u.roles.push_back(std::move(role));
    }
  }
  TOVREK_TRY_ASSIGN(state, state_of(element));
  u.state = state;
  TOVREK_TRY_ASSIGN_MAP(entity, XmlReader::attribute(element.attributes, "entity"), xml);
  if (!entity) return make_unexpected(malformed_conference_info("a user with no entity"));
  u.entity = std::move(*entity);
  TOVREK_TRY_ASSIGN_MAP(display, element.child_text("display-text"), xml);
  u.display_text = std::move(display);
  for (const auto& child : element.children) {
    if (child.name != "endpoint") continue;
    if (u.endpoints.size() == ConferenceInfoReader::kMaxEndpoints)
      return make_unexpected(conference_info_too_large("endpoints"));
    TOVREK_TRY_ASSIGN(ep, endpoint(child));
    u.endpoints.push_back(std::move(ep));
  }
  return u;
}

}  // namespace

// Returns a set but empty list when the element holds no user, which read() keeps apart from a
// missing users element. With the caps below it, one document can yield at most 1024 × 16 × 16 =
// 262144 media entries.
Result<ConferenceUsers, ConferenceInfoError> ConferenceInfoReader::users(const XmlElement& element) {
  ConferenceUsers out;
  TOVREK_TRY_ASSIGN(state, state_of(element));
  out.state = state;
  for (const auto& child : element.children) {
    if (child.name != "user") continue;
    if (out.users.size() == kMaxUsers) return make_unexpected(conference_info_too_large("users"));
    TOVREK_TRY_ASSIGN(u, user(child));
    out.users.push_back(std::move(u));
  }
  return out;
}

Result<ConferenceInfo, ConferenceInfoError> ConferenceInfoReader::read(ByteSpan body) {
  // The limits apply while the tree is being built, before the list caps of the section readers
  // come into play.
  TOVREK_TRY_ASSIGN_MAP(root, XmlReader::document(body, kLimits), xml);
  // A kind of its own lets the caller tell a well-formed document of another type from a broken
  // one.
  if (root.name != "conference-info")
    return make_unexpected(ConferenceInfoError{ConferenceInfoErrorKind::NotConferenceInfo, {}});
  ConferenceInfo info;
  TOVREK_TRY_ASSIGN_MAP(entity, XmlReader::attribute(root.attributes, "entity"), xml);
  if (!entity) return make_unexpected(malformed_conference_info("no entity"));
  info.entity = std::move(*entity);
  TOVREK_TRY_ASSIGN_MAP(version_text, XmlReader::attribute(root.attributes, "version"), xml);
  std::optional<uint64_t> version;
  if (version_text) version = parse_unsigned(*version_text, UINT32_MAX);
  // A missing version and an unreadable one end alike: 4294967295 is accepted, 4294967296 gives
  // "no version". Past this check the cast cannot lose bits.
  if (!version) return make_unexpected(malformed_conference_info("no version"));
  info.version = static_cast<uint32_t>(*version);
  TOVREK_TRY_ASSIGN(state, state_of(root));
  info.state = state;
  // Each section is optional and stays unset when absent, so the caller can tell "not mentioned"
  // from "present but empty".
  if (const XmlElement* e = root.child("conference-description")) {
    TOVREK_TRY_ASSIGN(d, description(*e));
    info.description = std::move(d);
  }
  if (const XmlElement* e = root.child("host-info")) {
    TOVREK_TRY_ASSIGN(h, host_info(*e));
    info.host_info = std::move(h);
  }
  if (const XmlElement* e = root.child("conference-state")) {
    // The qualified name is needed: the local variable state declared above hides the member
    // function, and a bare state(*e) would not compile.
    TOVREK_TRY_ASSIGN(s, ConferenceInfoReader::state(*e));
    info.conference_state = std::move(s);
  }
  if (const XmlElement* e = root.child("users")) {
    TOVREK_TRY_ASSIGN(u, users(*e));
    info.users = std::move(u);
  }
  return info;
}

}  // namespace tovrek::ua
