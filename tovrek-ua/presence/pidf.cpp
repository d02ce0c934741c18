#include "tovrek-ua/presence/pidf.hpp"

#include <array>
#include <utility>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/xml/writer.hpp"

namespace tovrek::ua {

std::string to_string(const PresenceError& e) {
  switch (e.kind) {
    case PresenceError::Kind::Malformed: return "malformed presence document: " + std::string(e.text);
    case PresenceError::Kind::Refused: return "refused: " + std::string(e.text);
    case PresenceError::Kind::TooLarge: return "too large: " + std::string(e.text);
    case PresenceError::Kind::NotUtf8: return "not UTF-8";
    case PresenceError::Kind::NotPresence: return "not a presence document";
    case PresenceError::Kind::Unwritable: return "cannot be written: " + std::string(e.text);
  }
  return "not UTF-8";
}

namespace {

using tl::make_unexpected;
using PresenceErrorKind = PresenceError::Kind;

PresenceError malformed_pidf(std::string_view t) { return {PresenceErrorKind::Malformed, t}; }
PresenceError pidf_too_large(std::string_view t) { return {PresenceErrorKind::TooLarge, t}; }
PresenceError unwritable(std::string_view t) { return {PresenceErrorKind::Unwritable, t}; }
PresenceError xml(const XmlError& e) { return from_xml_error<PresenceError>(e); }

constexpr std::array<std::pair<std::string_view, Activity::Kind>, 5> kNamedActivities{{
    {"away", Activity::Kind::Away},
    {"busy", Activity::Kind::Busy},
    {"on-the-phone", Activity::Kind::OnThePhone},
    {"meeting", Activity::Kind::Meeting},
    {"vacation", Activity::Kind::Vacation},
}};

}  // namespace

Result<uint16_t, PresenceError> PidfReader::priority(std::string_view text) {
  const PresenceError bad = malformed_pidf("priority is not a qvalue");
  size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (fraction.size() > 3) return make_unexpected(bad);
  unsigned thousandths = 0;
  unsigned scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return make_unexpected(bad);
    thousandths += scale * static_cast<unsigned>(c - '0');
    scale /= 10;
  }
  if (integer == "0") return static_cast<uint16_t>(thousandths);
  if (integer == "1" && thousandths == 0) return static_cast<uint16_t>(1000);
  return make_unexpected(bad);
}

Result<std::vector<Note>, PresenceError> PidfReader::notes(const XmlElement& parent) {
  std::vector<Note> out;
  for (const auto& child : parent.children) {
    if (child.name != "note") continue;
    if (out.size() == kMaxNotes) return make_unexpected(pidf_too_large("notes"));
    TOVREK_TRY_ASSIGN_MAP(text, child.trimmed_text(), xml);
    TOVREK_TRY_ASSIGN_MAP(lang, XmlReader::attribute(child.attributes, "lang"), xml);
    out.push_back(Note{std::move(text), std::move(lang)});
  }
  return out;
}

Result<std::optional<Person>, PresenceError> PidfReader::person(const XmlElement& element) {
  TOVREK_TRY_ASSIGN_MAP(id, XmlReader::attribute(element.attributes, "id"), xml);
  if (!id) return std::optional<Person>{};
  Person person{std::move(*id), {}};
  if (const XmlElement* activities = element.child("activities")) {
    for (const auto& child : activities->children) {
      if (child.name == "note") continue;
      if (person.activities.size() == kMaxActivities) return make_unexpected(pidf_too_large("activities"));
      bool named = false;
      for (const auto& [name, kind] : kNamedActivities) {
        if (child.name == name) {
          person.activities.push_back(Activity::named(kind));
          named = true;
          break;
        }
      }
      if (named) continue;
      if (child.name == "other") {
        TOVREK_TRY_ASSIGN_MAP(text, child.trimmed_text(), xml);
        person.activities.push_back(Activity::other(std::move(text)));
      } else {
        if (!is_utf8(child.name)) return make_unexpected(PresenceError{PresenceErrorKind::NotUtf8, {}});
        person.activities.push_back(Activity::unlisted(std::string(child.name)));
      }
    }
  }
  return std::optional<Person>{std::move(person)};
}

Result<Presence, PresenceError> PidfReader::read(ByteSpan body) {
  TOVREK_TRY_ASSIGN_MAP(root, XmlReader::document(body, kLimits), xml);
  if (root.name != "presence") return make_unexpected(PresenceError{PresenceErrorKind::NotPresence, {}});
  TOVREK_TRY_ASSIGN_MAP(entity, XmlReader::attribute(root.attributes, "entity"), xml);
  if (!entity) return make_unexpected(malformed_pidf("no entity"));
  Presence presence = Presence::make(std::move(*entity));

  for (const auto& child : root.children) {
    if (child.name != "tuple") continue;
    if (presence.tuples.size() == kMaxTuples) return make_unexpected(pidf_too_large("tuples"));
    TOVREK_TRY_ASSIGN_MAP(id, XmlReader::attribute(child.attributes, "id"), xml);
    if (!id) return make_unexpected(malformed_pidf("a tuple with no id"));
    Tuple tuple = Tuple::make(std::move(*id), std::nullopt);
    const XmlElement* status = child.child("status");
    if (status == nullptr) return make_unexpected(malformed_pidf("a tuple with no status"));
    TOVREK_TRY_ASSIGN_MAP(basic, status->child_text("basic"), xml);
    if (basic) {
      if (*basic == "open")
        tuple.basic = Basic::Open;
      else if (*basic == "closed")
        tuple.basic = Basic::Closed;
      else return make_unexpected(malformed_pidf("basic is neither open nor closed"));
    }
    if (const XmlElement* contact = child.child("contact")) {
      TOVREK_TRY_ASSIGN_MAP(uri, contact->trimmed_text(), xml);
      Contact c{std::move(uri), std::nullopt};
      TOVREK_TRY_ASSIGN_MAP(priority_text, XmlReader::attribute(contact->attributes, "priority"), xml);
      if (priority_text) {
        auto q = priority(*priority_text);
        if (!q) return make_unexpected(q.error());
        c.priority = *q;
      }
      tuple.contact = std::move(c);
    }
    auto tuple_notes = notes(child);
    if (!tuple_notes) return make_unexpected(tuple_notes.error());
    tuple.notes = std::move(*tuple_notes);
    TOVREK_TRY_ASSIGN_MAP(timestamp, child.child_text("timestamp"), xml);
    tuple.timestamp = std::move(timestamp);
    presence.tuples.push_back(std::move(tuple));
  }

  auto document_notes = notes(root);
  if (!document_notes) return make_unexpected(document_notes.error());
  presence.notes = std::move(*document_notes);

  if (const XmlElement* person_element = root.child("person")) {
    auto p = person(*person_element);
    if (!p) return make_unexpected(p.error());
    presence.person = std::move(*p);
  }
  return presence;
}

namespace {

constexpr std::string_view kCannotCarry = "a character XML cannot carry";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An XML name by the narrow rule the writer keeps to.
bool is_plain_name(std::string_view id) {
  if (id.empty() || !(is_ascii_letter(id.front()) || id.front() == '_')) return false;
  for (char c : id)
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

class Out {
 public:
  std::string text;

  void raw(std::string_view s) { text.append(s); }
  Result<void, PresenceError> escaped(std::string_view s) {
    if (!XmlWriter::escape_text(text, s)) return make_unexpected(unwritable(kCannotCarry));
    return {};
  }
};

Result<void, PresenceError> check_id(std::string_view id, const std::vector<Tuple>& earlier, size_t count) {
  if (!is_plain_name(id)) return make_unexpected(unwritable("an id that is not an XML name"));
  for (size_t i = 0; i < count; ++i)
    if (earlier[i].id == id) return make_unexpected(unwritable("an id used twice"));
  return {};
}

Result<void, PresenceError> write_notes(Out& out, const std::vector<Note>& notes, std::string_view indent) {
  for (const auto& note : notes) {
    out.raw(indent);
    out.raw("<note");
    if (note.lang) {
      out.raw(" xml:lang=\"");
      TOVREK_TRY(out.escaped(*note.lang));
      out.raw("\"");
    }
    out.raw(">");
    TOVREK_TRY(out.escaped(note.text));
    out.raw("</note>\n");
  }
  return {};
}

// 1000 is "1"; below, "0." and three digits without trailing zeros, "0" when none remain.
std::string qvalue(uint16_t v) {
  if (v == 1000) return "1";
  std::string digits{static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                     static_cast<char>('0' + v % 10)};
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "0" : "0." + digits;
}

Result<void, PresenceError> write_activity(Out& out, const Activity& activity) {
  for (const auto& [name, kind] : kNamedActivities) {
    if (activity.kind == kind) {
      out.raw("<rpid:");
      out.raw(name);
      out.raw("/>");
      return {};
    }
  }
  if (activity.kind == Activity::Kind::Other) {
    out.raw("<rpid:other>");
    TOVREK_TRY(out.escaped(activity.text));
    out.raw("</rpid:other>");
    return {};
  }
  if (!is_plain_name(activity.text) || activity.text == "note" || activity.text == "other")
    return make_unexpected(unwritable("an activity name that is not an XML name"));
  out.raw("<rpid:");
  out.raw(activity.text);
  out.raw("/>");
  return {};
}

}  // namespace

Result<std::string, PresenceError> PidfWriter::write(const Presence& presence) {
  if (presence.entity.empty()) return make_unexpected(unwritable("an empty entity"));
  Out out;
  out.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  out.raw("<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"");
  if (presence.person)
    out.raw(" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"");
  out.raw(" entity=\"");
  TOVREK_TRY(out.escaped(presence.entity));
  out.raw("\">\n");

  for (size_t i = 0; i < presence.tuples.size(); ++i) {
    const Tuple& tuple = presence.tuples[i];
    TOVREK_TRY(check_id(tuple.id, presence.tuples, i));
    out.raw(" <tuple id=\"");
    TOVREK_TRY(out.escaped(tuple.id));
    out.raw("\">\n");
    out.raw("  <status>");
    if (!tuple.basic) return make_unexpected(unwritable("a status with nothing in it"));
    out.raw(*tuple.basic == Basic::Open ? "<basic>open</basic>" : "<basic>closed</basic>");
    out.raw("</status>\n");
    if (tuple.contact) {
      out.raw("  <contact");
      if (tuple.contact->priority) {
        if (*tuple.contact->priority > 1000) return make_unexpected(unwritable("a priority above 1"));
        out.raw(" priority=\"");
        out.raw(qvalue(*tuple.contact->priority));
        out.raw("\"");
      }
      out.raw(">");
      TOVREK_TRY(out.escaped(tuple.contact->uri));
      out.raw("</contact>\n");
    }
    TOVREK_TRY(write_notes(out, tuple.notes, "  "));
    if (tuple.timestamp) {
      out.raw("  <timestamp>");
      TOVREK_TRY(out.escaped(*tuple.timestamp));
      out.raw("</timestamp>\n");
    }
    out.raw(" </tuple>\n");
  }

  TOVREK_TRY(write_notes(out, presence.notes, " "));

  if (presence.person) {
    const Person& person = *presence.person;
    TOVREK_TRY(check_id(person.id, presence.tuples, presence.tuples.size()));
    out.raw(" <dm:person id=\"");
    TOVREK_TRY(out.escaped(person.id));
    out.raw("\">\n");
    if (!person.activities.empty()) {
      out.raw("  <rpid:activities>");
      for (const auto& activity : person.activities) TOVREK_TRY(write_activity(out, activity));
      out.raw("</rpid:activities>\n");
    }
    out.raw(" </dm:person>\n");
  }
  out.raw("</presence>\n");
  return std::move(out.text);
}

}  // namespace tovrek::ua
