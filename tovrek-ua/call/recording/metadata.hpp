#pragma once
// The session-recording metadata document (RFC 7865): the model a recording
// server is told about, written in one fixed form and read back under fixed
// limits, and the error both directions and the recording body share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/multipart.hpp"

namespace tovrek::ua {

inline constexpr std::string_view kRecordingNamespace = "urn:ietf:params:xml:ns:recording:1";

struct RecordingMetadataError {
  enum class Kind : uint8_t {
    Malformed,
    Refused,
    TooLarge,
    NotUtf8,
    NotRecording,
    MissingAttribute,
    UnknownReference,
    IllegalValue,
    Multipart,
    MissingPart,
  };
  Kind kind = Kind::Malformed;
  std::string_view text;           // a fixed phrase: what failed, the limit, the name or the part
  core::MultipartError multipart;  // Multipart
  bool operator==(const RecordingMetadataError&) const = default;

  static RecordingMetadataError of(Kind kind, std::string_view text = {}) { return {kind, text, {}}; }
  static RecordingMetadataError of_multipart(const core::MultipartError& e) { return {Kind::Multipart, {}, e}; }
};
std::string to_string(const RecordingMetadataError& error);

enum class DataMode : uint8_t { Complete, Partial };

struct MetadataGroup {
  std::string group_id;
  std::optional<std::string> associate_time;
  std::optional<std::string> disassociate_time;
  bool operator==(const MetadataGroup&) const = default;
};

struct MetadataSession {
  std::string session_id;
  std::vector<std::string> sip_session_ids;
  std::optional<std::string> group_ref;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  bool operator==(const MetadataSession&) const = default;
};

struct MetadataName {
  std::string text;
  std::optional<std::string> lang;  // xml:lang
  bool operator==(const MetadataName&) const = default;
};

struct MetadataNameId {
  std::string aor;
  std::vector<MetadataName> names;
  bool operator==(const MetadataNameId&) const = default;
};

struct MetadataParticipant {
  std::string participant_id;
  std::vector<MetadataNameId> name_ids;
  bool operator==(const MetadataParticipant&) const = default;
};

struct MetadataStream {
  std::string stream_id;
  std::string session_id;
  std::optional<std::string> label;
  bool operator==(const MetadataStream&) const = default;
};

struct SessionRecordingAssoc {
  std::string session_id;
  std::optional<std::string> associate_time;
  std::optional<std::string> disassociate_time;
  bool operator==(const SessionRecordingAssoc&) const = default;
};

struct ParticipantSessionAssoc {
  std::string participant_id;
  std::string session_id;
  std::optional<std::string> associate_time;
  std::optional<std::string> disassociate_time;
  bool operator==(const ParticipantSessionAssoc&) const = default;
};

struct ParticipantStreamAssoc {
  std::string participant_id;
  std::vector<std::string> send;
  std::vector<std::string> recv;
  bool operator==(const ParticipantStreamAssoc&) const = default;
};

// What the media side says about a call it records to a server; every text
// is opaque here.
struct RecordedStream {
  std::string stream_id;
  std::string label;
};

struct RecordedParty {
  std::string participant_id;
  std::string aor;
  std::vector<RecordedStream> streams;
  std::optional<std::string> name;
};

struct RecordedCallDescription {
  std::string session_id;
  std::vector<RecordedParty> parties;
  std::optional<std::string> sip_session_id;
  std::optional<std::string> group_id;
  std::optional<std::string> associate_time;
};

// Identifiers, labels, addresses of record and times are opaque texts;
// records refer to each other by identifier, byte for byte.
struct RecordingMetadata {
  std::vector<MetadataGroup> groups;
  std::vector<MetadataSession> sessions;
  std::vector<MetadataParticipant> participants;
  std::vector<MetadataStream> streams;
  std::vector<SessionRecordingAssoc> session_recording_assocs;
  std::vector<ParticipantSessionAssoc> participant_session_assocs;
  std::vector<ParticipantStreamAssoc> participant_stream_assocs;
  DataMode data_mode = DataMode::Complete;
  bool operator==(const RecordingMetadata&) const = default;

  // One session of the recorded call, its parties, their streams and who
  // sends and receives which; Complete.
  static RecordingMetadata from_description(const RecordedCallDescription& description);
  // In Complete mode every reference names a record; Partial passes as it is.
  static Result<void, RecordingMetadataError> check_references(const RecordingMetadata& metadata);
};

struct RecordingMetadataWriter {
  // The whole document, LF line ends, two spaces per level; nothing when a
  // reference or a value is refused.
  static Result<std::string, RecordingMetadataError> write(const RecordingMetadata& metadata);
};

struct RecordingMetadataReader {
  static Result<RecordingMetadata, RecordingMetadataError> read(ByteSpan document);
  static Result<RecordingMetadata, RecordingMetadataError> read(std::string_view document) {
    return read(as_bytes(document));
  }

  static constexpr size_t kMaxBytes = 65536;
  static constexpr size_t kMaxTokens = 4096;  // the 4096th token without the end fails
  static constexpr size_t kMaxDepth = 16;
  static constexpr size_t kMaxItems = 512;
  static constexpr size_t kMaxText = 1024;
  static constexpr size_t kMaxStreamRefs = 512;  // send and recv of one association together
};

// The value of a required attribute of a start tag (references resolved,
// UTF-8), or MissingAttribute naming it.
Result<std::string, RecordingMetadataError> required_attribute(std::string_view attributes, std::string_view name);

}  // namespace tovrek::ua
