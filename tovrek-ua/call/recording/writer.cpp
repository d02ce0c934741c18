// The metadata document in its one written form: elements in the model's
// order, two spaces per level, every line ended by one LF.
#include <array>

#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/xml/writer.hpp"

namespace tovrek::ua {
namespace {

// Appends to a string it does not own, which must outlive it. It keeps no stack of open elements:
// the caller pairs each open with a close of the same depth and name. After a refusal the string
// may hold part of an element, so it is not a usable document.
class MetadataLines {
 public:
  explicit MetadataLines(std::string& out) : out_(out) {}

  Result<void, RecordingMetadataError> open(size_t depth, std::string_view name,
                                            std::span<const XmlAttribute> attributes = {}) {
    if (auto written = XmlWriter::start_tag(out_, depth, name, attributes); !written) return refused(written.error());
    out_.push_back('\n');
    return {};
  }

  // Indents by two spaces per level, so depth 2 gives four, which lines the end tag up under its
  // start tag.
  void close(size_t depth, std::string_view name) {
    out_.append(2 * depth, ' ');
    end_tag(name);
  }

  // Start tag, value and end tag share one line, because a line break or indent between them would
  // become part of the value.
  Result<void, RecordingMetadataError> text(size_t depth, std::string_view name, std::string_view value,
                                            std::span<const XmlAttribute> attributes = {}) {
    if (auto written = XmlWriter::start_tag(out_, depth, name, attributes); !written) return refused(written.error());
    if (auto escaped = XmlWriter::escape(out_, value, false); !escaped) return refused(escaped.error());
    end_tag(name);
    return {};
  }

  // An absent value writes no element at all, while a present but empty string still writes an
  // element with empty content.
  Result<void, RecordingMetadataError> optional_text(size_t depth, std::string_view name,
                                                     const std::optional<std::string>& value) {
    if (!value) return {};
    return text(depth, name, *value);
  }

 private:
  // Turns a refusal of the XML writer into this usage's own error and keeps its sentence as the
  // detail.
  static Result<void, RecordingMetadataError> refused(const XmlRefusal& r) {
    return make_unexpected(RecordingMetadataError::of(RecordingMetadataError::Kind::IllegalValue, r.sentence));
  }
  // Adds no indent of its own, so it can follow a value directly or the spaces that close has put
  // down.
  void end_tag(std::string_view name) {
    out_ += "</";
    out_.append(name);
    out_ += ">\n";
  }

  std::string& out_;
};

// Fixed at depth 2, so it fits only inside an element opened at depth 1, as groups and the session
// associations are.
Result<void, RecordingMetadataError> write_times(MetadataLines& w, const std::optional<std::string>& associate,
                                                 const std::optional<std::string>& disassociate) {
  TOVREK_TRY(w.optional_text(2, "associate-time", associate));
  return w.optional_text(2, "disassociate-time", disassociate);
}

// Writes everything between the root tags. Records come out in the order of their lists, without
// sorting, so equal metadata gives the same text each time.
Result<void, RecordingMetadataError> write_body(MetadataLines& w, const RecordingMetadata& m) {
  TOVREK_TRY(w.text(1, "datamode", m.data_mode == DataMode::Complete ? "complete" : "partial"));
  for (const MetadataGroup& g : m.groups) {
    // The three braces stand for the std::array, the plain array inside it and the one attribute.
    const std::array<XmlAttribute, 1> attrs{{{"group_id", g.group_id}}};
    TOVREK_TRY(w.open(1, "group", attrs));
    TOVREK_TRY(write_times(w, g.associate_time, g.disassociate_time));
    w.close(1, "group");
  }
  for (const MetadataSession& s : m.sessions) {
    const std::array<XmlAttribute, 1> attrs{{{"session_id", s.session_id}}};
    TOVREK_TRY(w.open(1, "session", attrs));
    for (const std::string& id : s.sip_session_ids) TOVREK_TRY(w.text(2, "sipSessionID", id));
    TOVREK_TRY(w.optional_text(2, "group-ref", s.group_ref));
    TOVREK_TRY(w.optional_text(2, "start-time", s.start_time));
    TOVREK_TRY(w.optional_text(2, "end-time", s.end_time));
    w.close(1, "session");
  }
  for (const MetadataParticipant& p : m.participants) {
    const std::array<XmlAttribute, 1> attrs{{{"participant_id", p.participant_id}}};
    TOVREK_TRY(w.open(1, "participant", attrs));
    // The one place with a third level: each nameID holds its names at depth 3 and must be closed
    // before its participant.
    for (const MetadataNameId& n : p.name_ids) {
      const std::array<XmlAttribute, 1> aor{{{"aor", n.aor}}};
      TOVREK_TRY(w.open(2, "nameID", aor));
      for (const MetadataName& name : n.names) {
        // The xml:lang attribute appears only when a language is set; otherwise the name is
        // written without attributes, not with an empty one.
        if (name.lang) {
          const std::array<XmlAttribute, 1> lang{{{"xml:lang", *name.lang}}};
          TOVREK_TRY(w.text(3, "name", name.text, lang));
        } else {
          TOVREK_TRY(w.text(3, "name", name.text));
        }
      }
      w.close(2, "nameID");
    }
    w.close(1, "participant");
  }
  for (const MetadataStream& s : m.streams) {
    const std::array<XmlAttribute, 2> attrs{{{"stream_id", s.stream_id}, {"session_id", s.session_id}}};
    TOVREK_TRY(w.open(1, "stream", attrs));
    TOVREK_TRY(w.optional_text(2, "label", s.label));
    w.close(1, "stream");
  }
  for (const SessionRecordingAssoc& a : m.session_recording_assocs) {
    const std::array<XmlAttribute, 1> attrs{{{"session_id", a.session_id}}};
    TOVREK_TRY(w.open(1, "sessionrecordingassoc", attrs));
    TOVREK_TRY(write_times(w, a.associate_time, a.disassociate_time));
    w.close(1, "sessionrecordingassoc");
  }
  for (const ParticipantSessionAssoc& a : m.participant_session_assocs) {
    const std::array<XmlAttribute, 2> attrs{{{"participant_id", a.participant_id}, {"session_id", a.session_id}}};
    TOVREK_TRY(w.open(1, "participantsessionassoc", attrs));
    TOVREK_TRY(write_times(w, a.associate_time, a.disassociate_time));
    w.close(1, "participantsessionassoc");
  }
  // The ids to send come before those to receive. A stream in both lists is written twice, once
  // under each element.
  for (const ParticipantStreamAssoc& a : m.participant_stream_assocs) {
    const std::array<XmlAttribute, 1> attrs{{{"participant_id", a.participant_id}}};
    TOVREK_TRY(w.open(1, "participantstreamassoc", attrs));
    for (const std::string& id : a.send) TOVREK_TRY(w.text(2, "send", id));
    for (const std::string& id : a.recv) TOVREK_TRY(w.text(2, "recv", id));
    w.close(1, "participantstreamassoc");
  }
  return {};
}

}  // namespace

// References are checked before any text is made, so a complete document with a dangling id is
// refused whole. A value refused later makes the function return the error alone, and the text
// built so far is dropped.
Result<std::string, RecordingMetadataError> RecordingMetadataWriter::write(const RecordingMetadata& m) {
  if (auto checked = RecordingMetadata::check_references(m); !checked) return make_unexpected(checked.error());
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  MetadataLines w(out);
  const std::array<XmlAttribute, 1> root{{{"xmlns", kRecordingNamespace}}};
  if (auto opened = w.open(0, "recording", root); !opened) return make_unexpected(opened.error());
  if (auto body = write_body(w, m); !body) return make_unexpected(body.error());
  // The root stands at depth 0, so its end tag needs no indent and is appended as it is.
  out += "</recording>\n";
  return out;
}

}  // namespace tovrek::ua
