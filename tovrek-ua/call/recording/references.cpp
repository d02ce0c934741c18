// The reference check that guards the writer: a complete document names only
// records it holds.
#include <algorithm>

#include "tovrek-ua/call/recording/metadata.hpp"

namespace tovrek::ua {
namespace {

// The field comes in as a pointer to member, so one linear search serves sessions, participants,
// streams and groups alike. Ids must match exactly as strings, and an empty list holds no id, so
// the answer is then false.
template <class Record, class Field>
bool names_one_of(const std::vector<Record>& records, Field field, const std::string& id) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.*field == id; });
}

RecordingMetadataError unknown_reference(std::string_view what) {
  return RecordingMetadataError::of(RecordingMetadataError::Kind::UnknownReference, what);
}

}  // namespace

// Stops at the first reference that names no record and reports only that one, so the order of the
// loops decides which error a document with several gets.
Result<void, RecordingMetadataError> RecordingMetadata::check_references(const RecordingMetadata& m) {
  // A partial document may refer to records it does not hold, so it passes without any check.
  if (m.data_mode == DataMode::Partial) return {};
  auto session = [&](const std::string& id) { return names_one_of(m.sessions, &MetadataSession::session_id, id); };
  auto participant = [&](const std::string& id) {
    return names_one_of(m.participants, &MetadataParticipant::participant_id, id);
  };
  auto stream = [&](const std::string& id) { return names_one_of(m.streams, &MetadataStream::stream_id, id); };

  for (const MetadataSession& s : m.sessions)
    if (s.group_ref && !names_one_of(m.groups, &MetadataGroup::group_id, *s.group_ref))
      return make_unexpected(unknown_reference("group-ref"));
  for (const MetadataStream& s : m.streams)
    if (!session(s.session_id)) return make_unexpected(unknown_reference("stream session_id"));
  for (const SessionRecordingAssoc& a : m.session_recording_assocs)
    if (!session(a.session_id)) return make_unexpected(unknown_reference("sessionrecordingassoc"));
  for (const ParticipantSessionAssoc& a : m.participant_session_assocs)
    if (!participant(a.participant_id) || !session(a.session_id))
      return make_unexpected(unknown_reference("participantsessionassoc"));
  for (const ParticipantStreamAssoc& a : m.participant_stream_assocs)
    if (!participant(a.participant_id)) return make_unexpected(unknown_reference("participantstreamassoc"));
  // A second pass over the same list, so an unknown participant anywhere is reported before any
  // unknown stream. If the first association has a bad stream and the second a bad participant,
  // the error is "participantstreamassoc".
  for (const ParticipantStreamAssoc& a : m.participant_stream_assocs) {
    for (const std::string& id : a.send)
      if (!stream(id)) return make_unexpected(unknown_reference("participantstreamassoc stream"));
    for (const std::string& id : a.recv)
      if (!stream(id)) return make_unexpected(unknown_reference("participantstreamassoc stream"));
  }
  return {};
}

}  // namespace tovrek::ua
