// The metadata reader: one pass over the XML tokens with no look-back. The
// limits bound every allocation: 16 open names, 512 records, 1024 bytes of
// one element's text, 512 stream references per association.
#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-identity/numbers/unicode_case.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/xml/reader.hpp"

namespace tovrek::ua {
namespace {

using MetadataErrorKind = RecordingMetadataError::Kind;

// Carries an XML fault over to the same kind here, so callers deal with one error type. The phrase
// is passed on as a view, not copied.
RecordingMetadataError recording_xml_error(const XmlError& e) {
  switch (e.kind) {
    case XmlError::Kind::Malformed: return RecordingMetadataError::of(MetadataErrorKind::Malformed, e.text);
    case XmlError::Kind::Refused: return RecordingMetadataError::of(MetadataErrorKind::Refused, e.text);
    case XmlError::Kind::TooLarge: return RecordingMetadataError::of(MetadataErrorKind::TooLarge, e.text);
    case XmlError::Kind::NotUtf8: return RecordingMetadataError::of(MetadataErrorKind::NotUtf8);
  }
  return RecordingMetadataError::of(MetadataErrorKind::NotRecording);
}

// The error keeps text as a view, so pass a literal or something else that outlives the error.
tl::unexpected<RecordingMetadataError> metadata_failure(MetadataErrorKind kind, std::string_view text = {}) {
  return make_unexpected(RecordingMetadataError::of(kind, text));
}

// Which field an element's text goes to when it closes.
enum class Capture : uint8_t {
  // The Session pair of times belongs to sessionrecordingassoc and the Participant pair to
  // participantsessionassoc, not to session and participant.
  None, DataMode, GroupAssociate, GroupDisassociate, SessionAssociate, SessionDisassociate,
  ParticipantAssociate, ParticipantDisassociate, SipSessionId, GroupRef, StartTime, EndTime, Label, Send, Recv, Name,
};

// Records are appended when their start tag is read, so the last one is the one whose children are
// being read. Null for an empty list; the pointer holds only until the list next grows.
template <class T>
T* last_of(std::vector<T>& list) {
  return list.empty() ? nullptr : &list.back();
}

// Builds the model while the tokens arrive. A start tag appends its record at once; text gathers
// in buffer_ and is stored by close, through apply, in the newest record. The size of open_ is the
// current depth and picks the handler for a tag. Unknown elements are pushed too, which keeps the
// depth right while their content is passed over. One instance reads one document, since run moves
// the model out.
class MetadataReading {
 public:
  Result<RecordingMetadata, RecordingMetadataError> run(std::string_view cursor) {
    size_t tokens = 0;
    while (true) {
      TOVREK_TRY_ASSIGN_MAP(token, XmlReader::next_token(cursor), recording_xml_error);
      if (!token) break;
      // Text and end tags count as well, so a label with its text uses three tokens. 4095 tokens
      // pass and the 4096th fails; the end of the document breaks out above and is not counted.
      if (++tokens == RecordingMetadataReader::kMaxTokens)
        return metadata_failure(MetadataErrorKind::TooLarge, "element count");
      switch (token->kind) {
        case XmlToken::Kind::Start:
        case XmlToken::Kind::Empty:
          TOVREK_TRY(start(*token));
          // An empty element has no end token of its own, so it is closed here. A captured one
          // stores an empty text: an empty label is present but blank, not absent.
          if (token->kind == XmlToken::Kind::Empty) TOVREK_TRY(close());
          break;
        case XmlToken::Kind::End:
          // open_ holds local names, so the prefix is cut from the closing tag too before the two
          // are compared. The empty test must come first, as back() needs an element.
          if (open_.empty() || local_name(token->name) != open_.back())
            return metadata_failure(MetadataErrorKind::Malformed, "closing tag does not match");
          TOVREK_TRY(close());
          break;
        case XmlToken::Kind::Text:
          TOVREK_TRY(text(token->text));
          break;
      }
    }
    // Tells a document without any element, which is NotRecording, from one that breaks off in the
    // middle, which is Malformed.
    if (!root_seen_) return metadata_failure(MetadataErrorKind::NotRecording);
    if (!open_.empty()) return metadata_failure(MetadataErrorKind::Malformed, "an element never closed");
    return std::move(model_);
  }

 private:
  Result<void, RecordingMetadataError> start(const XmlToken& tok) {
    // Tested before the push: 16 elements may be open at once, and a start tag inside the
    // sixteenth fails.
    if (open_.size() >= RecordingMetadataReader::kMaxDepth)
      return metadata_failure(MetadataErrorKind::TooLarge, "nesting");
    if (open_.empty() && root_seen_) return metadata_failure(MetadataErrorKind::Malformed, "a second root element");
    const std::string_view name = local_name(tok.name);
    open_.push_back(name);
    // The depth includes the element just pushed, so the root is 1. Elements at depth 5 and below
    // it, like unknown names higher up, are accepted without effect.
    switch (open_.size()) {
      case 1: return root(tok, name);
      case 2: return child_of_root(tok.attributes, name);
      case 3: return grandchild(tok.attributes, open_[1], name);
      case 4:
        // Checks the whole path, since a name element under another parent has no nameID record to
        // go to.
        if (name == "name" && open_[2] == "nameID" && open_[1] == "participant") return start_name(tok.attributes);
        return {};
      default: return {};
    }
  }

  Result<void, RecordingMetadataError> root(const XmlToken& tok, std::string_view name) {
    root_seen_ = true;
    if (name != "recording") return metadata_failure(MetadataErrorKind::NotRecording);
    // A prefixed root passes whatever its prefix is bound to.
    if (tok.name.find(':') == std::string_view::npos) {
      TOVREK_TRY_ASSIGN_MAP(xmlns, XmlReader::attributes(tok.attributes, "xmlns"), recording_xml_error);
      // An unprefixed root with no xmlns at all passes too; only a different namespace is refused.
      if (xmlns && *xmlns != kRecordingNamespace) return metadata_failure(MetadataErrorKind::NotRecording);
    }
    return {};
  }

  // Each record takes its required attributes from the tag, is counted, and is then appended; its
  // optional fields are filled later from child elements. A missing attribute is therefore
  // reported before the item limit.
  Result<void, RecordingMetadataError> child_of_root(std::string_view attrs, std::string_view name) {
    if (name == "datamode") {
      // The mode is set when the element closes. A document without a datamode element keeps the
      // model's default, Complete.
      begin_capture(Capture::DataMode);
    } else if (name == "group") {
      TOVREK_TRY_ASSIGN(id, required_attribute(attrs, "group_id"));
      TOVREK_TRY(count_item());
      model_.groups.push_back(MetadataGroup{std::move(id), std::nullopt, std::nullopt});
    } else if (name == "session") {
      TOVREK_TRY_ASSIGN(id, required_attribute(attrs, "session_id"));
      TOVREK_TRY(count_item());
      MetadataSession s;
      s.session_id = std::move(id);
      model_.sessions.push_back(std::move(s));
    } else if (name == "participant") {
      TOVREK_TRY_ASSIGN(id, required_attribute(attrs, "participant_id"));
      TOVREK_TRY(count_item());
      model_.participants.push_back(MetadataParticipant{std::move(id), {}});
    } else if (name == "stream") {
      TOVREK_TRY_ASSIGN(stream_id, required_attribute(attrs, "stream_id"));
      TOVREK_TRY_ASSIGN(session_id, required_attribute(attrs, "session_id"));
      TOVREK_TRY(count_item());
      model_.streams.push_back(MetadataStream{std::move(stream_id), std::move(session_id), std::nullopt});
    } else if (name == "sessionrecordingassoc") {
      TOVREK_TRY_ASSIGN(id, required_attribute(attrs, "session_id"));
      TOVREK_TRY(count_item());
      model_.session_recording_assocs.push_back(SessionRecordingAssoc{std::move(id), std::nullopt, std::nullopt});
    } else if (name == "participantsessionassoc") {
      TOVREK_TRY_ASSIGN(participant_id, required_attribute(attrs, "participant_id"));
      TOVREK_TRY_ASSIGN(session_id, required_attribute(attrs, "session_id"));
      TOVREK_TRY(count_item());
      model_.participant_session_assocs.push_back(
          ParticipantSessionAssoc{std::move(participant_id), std::move(session_id), std::nullopt, std::nullopt});
    } else if (name == "participantstreamassoc") {
      TOVREK_TRY_ASSIGN(id, required_attribute(attrs, "participant_id"));
      TOVREK_TRY(count_item());
      model_.participant_stream_assocs.push_back(ParticipantStreamAssoc{std::move(id), {}, {}});
    }
    return {};
  }

  Result<void, RecordingMetadataError> grandchild(std::string_view attrs, std::string_view parent,
                                                  std::string_view name) {
    const bool associate = name == "associate-time";
    // Three kinds of parent share these two names. Under any other parent, session included, they
    // start no capture and their text is dropped.
    if (associate || name == "disassociate-time") {
      if (parent == "group") begin_capture(associate ? Capture::GroupAssociate : Capture::GroupDisassociate);
      if (parent == "sessionrecordingassoc")
        begin_capture(associate ? Capture::SessionAssociate : Capture::SessionDisassociate);
      if (parent == "participantsessionassoc")
        begin_capture(associate ? Capture::ParticipantAssociate : Capture::ParticipantDisassociate);
    } else if (parent == "session") {
      if (name == "sipSessionID") begin_capture(Capture::SipSessionId);
      if (name == "group-ref") begin_capture(Capture::GroupRef);
      if (name == "start-time") begin_capture(Capture::StartTime);
      if (name == "end-time") begin_capture(Capture::EndTime);
    } else if (parent == "stream" && name == "label") {
      begin_capture(Capture::Label);
    } else if (parent == "participantstreamassoc" && (name == "send" || name == "recv")) {
      begin_capture(name == "send" ? Capture::Send : Capture::Recv);
    } else if (parent == "participant" && name == "nameID") {
      TOVREK_TRY_ASSIGN(aor, required_attribute(attrs, "aor"));
      // Names count against the same limit as records: a participant with one nameID and one name
      // uses three of the 512 items.
      TOVREK_TRY(count_item());
      if (MetadataParticipant* p = last_of(model_.participants)) p->name_ids.push_back(MetadataNameId{std::move(aor), {}});
    }
    return {};
  }

  // The entry goes in with an empty text before the capture begins, so that apply finds it as the
  // last name and fills it.
  Result<void, RecordingMetadataError> start_name(std::string_view attrs) {
    TOVREK_TRY_ASSIGN_MAP(lang, XmlReader::attribute(attrs, "lang"), recording_xml_error);
    TOVREK_TRY(count_item());
    if (MetadataNameId* n = last_name_id()) n->names.push_back(MetadataName{{}, std::move(lang)});
    begin_capture(Capture::Name);
    return {};
  }

  Result<void, RecordingMetadataError> text(std::string_view raw) {
    // Text counts only directly inside the captured element. With a label open at depth 3, text in
    // a child of it arrives at depth 4 and is dropped.
    if (capture_ == Capture::None || capture_depth_ != open_.size()) return {};
    TOVREK_TRY_ASSIGN_MAP(resolved, XmlReader::reference(raw), recording_xml_error);
    if (!is_utf8(resolved)) return metadata_failure(MetadataErrorKind::NotUtf8);
    // The limit holds for all pieces of one element's text together, after references are resolved
    // and before white space is trimmed: 1000 bytes and then 24 pass, 1000 and then 25 fail.
    if (buffer_.size() + resolved.size() > RecordingMetadataReader::kMaxText)
      return metadata_failure(MetadataErrorKind::TooLarge, "text");
    buffer_ += resolved;
    return {};
  }

  Result<void, RecordingMetadataError> close() {
    // The depth tells the end of the captured element from the end of a child inside it, which
    // must leave the capture running.
    if (capture_ != Capture::None && capture_depth_ == open_.size()) {
      const Capture ended = capture_;
      capture_ = Capture::None;
      TOVREK_TRY(apply(ended, std::string(identity::trim_unicode_white_space(buffer_))));
    }
    // The name comes off only after the test above, because capture_depth_ was taken with it on
    // the stack.
    open_.pop_back();
    return {};
  }

  // Stores a finished text in the newest record of its kind. Single fields are overwritten, so the
  // last of two labels in a stream wins, while session ids and stream references are appended.
  Result<void, RecordingMetadataError> apply(Capture kind, std::string text) {
    switch (kind) {
      case Capture::None: break;
      case Capture::DataMode:
        // Case does not matter here, but an empty or unknown word fails the whole document.
        if (ascii_iequals(text, "complete")) model_.data_mode = DataMode::Complete;
        else if (ascii_iequals(text, "partial")) model_.data_mode = DataMode::Partial;
        else return metadata_failure(MetadataErrorKind::Malformed, "datamode");
        break;
      case Capture::GroupAssociate: set(last_of(model_.groups), &MetadataGroup::associate_time, text); break;
      case Capture::GroupDisassociate: set(last_of(model_.groups), &MetadataGroup::disassociate_time, text); break;
      case Capture::SessionAssociate:
        set(last_of(model_.session_recording_assocs), &SessionRecordingAssoc::associate_time, text);
        break;
      case Capture::SessionDisassociate:
        set(last_of(model_.session_recording_assocs), &SessionRecordingAssoc::disassociate_time, text);
        break;
      case Capture::ParticipantAssociate:
        set(last_of(model_.participant_session_assocs), &ParticipantSessionAssoc::associate_time, text);
        break;
      case Capture::ParticipantDisassociate:
        set(last_of(model_.participant_session_assocs), &ParticipantSessionAssoc::disassociate_time, text);
        break;
      case Capture::SipSessionId:
        if (MetadataSession* s = last_of(model_.sessions)) s->sip_session_ids.push_back(std::move(text));
        break;
      case Capture::GroupRef: set(last_of(model_.sessions), &MetadataSession::group_ref, text); break;
      case Capture::StartTime: set(last_of(model_.sessions), &MetadataSession::start_time, text); break;
      case Capture::EndTime: set(last_of(model_.sessions), &MetadataSession::end_time, text); break;
      case Capture::Label: set(last_of(model_.streams), &MetadataStream::label, text); break;
      case Capture::Send:
      case Capture::Recv:
        if (ParticipantStreamAssoc* a = last_of(model_.participant_stream_assocs)) {
          // Both directions share the limit: after 500 send and 12 recv entries, one more of
          // either kind fails.
          if (a->send.size() + a->recv.size() >= RecordingMetadataReader::kMaxStreamRefs)
            return metadata_failure(MetadataErrorKind::TooLarge, "stream references");
          (kind == Capture::Send ? a->send : a->recv).push_back(std::move(text));
        }
        break;
      case Capture::Name:
        if (MetadataNameId* n = last_name_id(); n && !n->names.empty()) n->names.back().text = std::move(text);
        break;
    }
    return {};
  }

  // Moves the text into the chosen optional field, so text must not be used afterwards; a null
  // record is passed over.
  template <class Record>
  static void set(Record* record, std::optional<std::string> Record::*field, std::string& text) {
    if (record) record->*field = std::move(text);
  }

  MetadataNameId* last_name_id() {
    MetadataParticipant* p = last_of(model_.participants);
    return p ? last_of(p->name_ids) : nullptr;
  }

  // Call this only after the element's name is on open_, since the depth is taken from there. The
  // buffer is cleared here because close leaves the old text in it.
  void begin_capture(Capture kind) {
    capture_ = kind;
    capture_depth_ = open_.size();
    buffer_.clear();
  }

  // Tests before it adds, so 512 items pass and the 513th fails.
  Result<void, RecordingMetadataError> count_item() {
    if (items_ == RecordingMetadataReader::kMaxItems)
      return metadata_failure(MetadataErrorKind::TooLarge, "item count");
    ++items_;
    return {};
  }

  RecordingMetadata model_;
  // Local names of the open elements, outermost first. They are views, so the document must stay
  // in place during the run.
  std::vector<std::string_view> open_;
  bool root_seen_ = false;
  size_t items_ = 0;
  Capture capture_ = Capture::None;
  // The size of open_ when the capture began; it means something only while capture_ is not None.
  size_t capture_depth_ = 0;
  std::string buffer_;
};

}  // namespace

Result<std::string, RecordingMetadataError> required_attribute(std::string_view attributes, std::string_view name) {
  // A fault in the attribute list itself comes back as the XML reader's kind, not as
  // MissingAttribute.
  TOVREK_TRY_ASSIGN_MAP(value, XmlReader::attribute(attributes, name), recording_xml_error);
  // The error refers to name without copying it, so callers should pass a literal, as the ones
  // above do.
  if (!value) return metadata_failure(MetadataErrorKind::MissingAttribute, name);
  return std::move(*value);
}

// Reads the records without comparing the identifiers between them; check_references is a separate
// step that is not run here.
Result<RecordingMetadata, RecordingMetadataError> RecordingMetadataReader::read(ByteSpan document) {
  // Refuses an oversized document before any token is read; exactly 65536 bytes still pass.
  if (document.size() > kMaxBytes) return metadata_failure(MetadataErrorKind::TooLarge, "document");
  return MetadataReading().run(as_text(document));
}

}  // namespace tovrek::ua
