#pragma once
// Conference-info documents (RFC 4575, application/conference-info+xml): the
// tree is built by the XML reader, then each section is read into the model.
// Every section keeps its own `state` (full, partial, deleted) for the merge
// that follows. Entities and URIs are kept as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ua/xml/reader.hpp"

namespace tovrek::ua {

enum class TriState { False, True, Unsaid };

struct UriEntry {
  std::string uri;
  std::optional<std::string> display_text;
  std::optional<std::string> purpose;
  // Takes the texts `other` gives; keeps the rest.
  void merge(const UriEntry& other);
  bool operator==(const UriEntry&) const = default;
};

struct ExecutionInfo {
  std::optional<std::string> when;  // as written
  std::optional<std::string> reason;
  std::optional<std::string> by;
  bool operator==(const ExecutionInfo&) const = default;
};

// A value from a known list, or Other with the text as written.
struct MediaStatus {
  enum class Kind { RecvOnly, SendOnly, SendRecv, Inactive, Other };
  Kind kind;
  std::string text;  // Other only
  static MediaStatus parse(std::string_view text);
  bool operator==(const MediaStatus&) const = default;
};

struct EndpointStatus {
  enum class Kind { Pending, DialingOut, DialingIn, Alerting, OnHold, Connected, MutedViaFocus, Disconnecting,
                    Disconnected, Other };
  Kind kind;
  std::string text;
  bool operator==(const EndpointStatus&) const = default;
};

struct JoiningMethod {
  enum class Kind { DialedIn, DialedOut, FocusOwner, Other };
  Kind kind;
  std::string text;
  static JoiningMethod parse(std::string_view text);
  bool operator==(const JoiningMethod&) const = default;
};

struct DisconnectionMethod {
  enum class Kind { Departed, Booted, Failed, Busy, Other };
  Kind kind;
  std::string text;
  static DisconnectionMethod parse(std::string_view text);
  bool operator==(const DisconnectionMethod&) const = default;
};

struct AvailableMedia {
  std::string label;
  std::optional<std::string> display_text;
  std::optional<std::string> media_type;
  std::optional<MediaStatus> status;
  void merge(const AvailableMedia& other);
  bool operator==(const AvailableMedia&) const = default;
};

struct ConferenceDescription {
  std::optional<std::string> display_text;
  std::optional<std::string> subject;
  std::optional<std::string> free_text;
  std::optional<std::string> keywords;
  std::vector<UriEntry> conf_uris;
  std::vector<UriEntry> service_uris;
  std::optional<uint32_t> maximum_user_count;
  std::vector<AvailableMedia> available_media;
  ElementState state = ElementState::Full;
  // A partial description patched in: given fields replace, lists merge by key.
  void merge(const ConferenceDescription& other);
  bool operator==(const ConferenceDescription&) const = default;
};

struct HostInfo {
  std::optional<std::string> display_text;
  std::optional<std::string> web_page;
  std::vector<UriEntry> uris;
  ElementState state = ElementState::Full;
  void merge(const HostInfo& other);
  bool operator==(const HostInfo&) const = default;
};

struct ConferenceState {
  std::optional<uint32_t> user_count;
  TriState active = TriState::Unsaid;
  TriState locked = TriState::Unsaid;
  ElementState state = ElementState::Full;
  bool operator==(const ConferenceState&) const = default;
};

struct EndpointMedia {
  std::string id;
  std::optional<std::string> display_text;
  std::optional<std::string> media_type;
  std::optional<std::string> label;
  std::optional<std::string> src_id;
  std::optional<MediaStatus> status;
  void merge(const EndpointMedia& other);
  bool operator==(const EndpointMedia&) const = default;
};

struct ConferenceEndpoint {
  std::string entity;
  std::optional<std::string> display_text;
  std::optional<EndpointStatus> status;
  std::optional<JoiningMethod> joining_method;
  std::optional<ExecutionInfo> joining_info;
  std::optional<DisconnectionMethod> disconnection_method;
  std::optional<ExecutionInfo> disconnection_info;
  std::vector<EndpointMedia> media;
  ElementState state = ElementState::Full;
  // Given fields replace; media merge by id and are never removed.
  void merge(const ConferenceEndpoint& other);
  bool operator==(const ConferenceEndpoint&) const = default;
};

struct ConferenceUser {
  std::string entity;
  std::optional<std::string> display_text;
  std::vector<std::string> roles;
  std::vector<ConferenceEndpoint> endpoints;
  ElementState state = ElementState::Full;
  // A partial user patched in: roles replaced only when some are given,
  // endpoints added, replaced, merged or removed by entity.
  void merge(const ConferenceUser& other);
  // A copy without its deleted endpoints, every state full.
  ConferenceUser materialize() const;
  bool operator==(const ConferenceUser&) const = default;
};

struct ConferenceUsers {
  std::vector<ConferenceUser> users;
  ElementState state = ElementState::Full;
  bool operator==(const ConferenceUsers&) const = default;
};

struct ConferenceInfo {
  std::string entity;
  uint32_t version = 0;
  ElementState state = ElementState::Full;
  std::optional<ConferenceDescription> description;
  std::optional<HostInfo> host_info;
  std::optional<ConferenceState> conference_state;
  std::optional<ConferenceUsers> users;
  // Each entry of `from` patches the held one with the same uri, or is appended.
  static void merge_by_key(std::vector<UriEntry>& held, const std::vector<UriEntry>& from);
  bool operator==(const ConferenceInfo&) const = default;
};

struct ConferenceInfoError {
  enum class Kind { Malformed, Refused, TooLarge, NotUtf8, NotConferenceInfo };
  Kind kind;
  std::string_view text;
  bool operator==(const ConferenceInfoError&) const = default;
};
// Text form: Malformed("no version"), NotConferenceInfo.
std::string to_string(const ConferenceInfoError& e);

struct ConferenceInfoReader {
  static Result<ConferenceInfo, ConferenceInfoError> read(ByteSpan body);
  static Result<ConferenceInfo, ConferenceInfoError> read(std::string_view body) { return read(as_bytes(body)); }
  static Result<ConferenceDescription, ConferenceInfoError> description(const XmlElement& element);
  static Result<HostInfo, ConferenceInfoError> host_info(const XmlElement& element);
  static Result<ConferenceState, ConferenceInfoError> state(const XmlElement& element);
  static Result<ConferenceUsers, ConferenceInfoError> users(const XmlElement& element);
  static Result<EndpointMedia, ConferenceInfoError> media(const XmlElement& element);
  static Result<std::vector<UriEntry>, ConferenceInfoError> uri_entries(const XmlElement* list);
  static Result<ExecutionInfo, ConferenceInfoError> disconnection_info(const XmlElement& element);
  static EndpointStatus endpoint_status(std::string_view text);

  static constexpr XmlLimits kLimits{262144, 10, 65536, 4096};
  static constexpr size_t kMaxAvailableMedia = 32;
  static constexpr size_t kMaxUriEntries = 32;
  static constexpr size_t kMaxUsers = 1024;
  static constexpr size_t kMaxRoles = 32;
  static constexpr size_t kMaxEndpoints = 16;
  static constexpr size_t kMaxMedia = 16;
};

}  // namespace tovrek::ua
