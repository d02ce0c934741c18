#pragma once
// The conference picture a conference subscription holds (RFC 4575): a full
// document replaces it, a partial one is merged into a copy under version
// checks and limits, a deleted one ends it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-ua/conference/conference_info.hpp"
#include "tovrek-ua/conference/update.hpp"

namespace tovrek::ua {

struct HeldConference {
  std::optional<std::string> entity;  // of the last full or deleted document
  std::optional<uint32_t> version;    // none until the first full or deleted document
  std::optional<ConferenceDescription> description;
  std::optional<HostInfo> host_info;
  std::optional<ConferenceState> conference_state;
  std::vector<ConferenceUser> users;  // in the order they were added
  bool awaiting_full_state = false;   // a partial document was refused and full state asked for

  // Version and state rules on a document already read.
  ConferenceUpdate apply_document(const ConferenceInfo& document);
  // The sections of `document` merged in; absent sections leave the held ones.
  void merge_sections(const ConferenceInfo& document);
  // Whether every list is within its limit and the size estimate within
  // kMaxEstimatedSize.
  bool within_limits() const;
  // Bytes the picture is reckoned to hold, saturating.
  uint64_t estimated_size() const;

  static constexpr size_t kMaxUris = 32;
  static constexpr size_t kMaxUsers = 1024;
  static constexpr size_t kMaxEndpoints = 16;
  static constexpr size_t kMaxMedia = 16;
  static constexpr uint64_t kMaxEstimatedSize = 262144;

  bool operator==(const HeldConference&) const = default;
};

}  // namespace tovrek::ua
