// The metadata of a call recorded to a server, from the media side's
// description of it.
#include "tovrek-ua/call/recording/metadata.hpp"

namespace tovrek::ua {

RecordingMetadata RecordingMetadata::from_description(const RecordedCallDescription& d) {
  RecordingMetadata m;
  if (d.group_id) m.groups.push_back(MetadataGroup{*d.group_id, d.associate_time, std::nullopt});
  MetadataSession session;
  session.session_id = d.session_id;
  if (d.sip_session_id) session.sip_session_ids.push_back(*d.sip_session_id);
  session.group_ref = d.group_id;
  m.sessions.push_back(std::move(session));
  m.session_recording_assocs.push_back(SessionRecordingAssoc{d.session_id, d.associate_time, std::nullopt});

  for (const RecordedParty& party : d.parties) {
    MetadataNameId name_id{party.aor, {}};
    if (party.name) name_id.names.push_back(MetadataName{*party.name, std::nullopt});
    m.participants.push_back(MetadataParticipant{party.participant_id, {std::move(name_id)}});
    ParticipantStreamAssoc assoc{party.participant_id, {}, {}};
    for (const RecordedStream& s : party.streams) {
      m.streams.push_back(MetadataStream{s.stream_id, d.session_id, s.label});
      assoc.send.push_back(s.stream_id);
    }
    m.participant_session_assocs.push_back(
        ParticipantSessionAssoc{party.participant_id, d.session_id, d.associate_time, std::nullopt});
    // What every other party sends, this party receives; a repeated id is
    // the same party.
    for (const RecordedParty& other : d.parties) {
      if (other.participant_id == party.participant_id) continue;
      for (const RecordedStream& s : other.streams) assoc.recv.push_back(s.stream_id);
    }
    m.participant_stream_assocs.push_back(std::move(assoc));
  }
  return m;
}

}  // namespace tovrek::ua
