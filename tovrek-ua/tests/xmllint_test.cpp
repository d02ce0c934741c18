// Everything the writers produce is well-formed XML by libxml2's own reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "recording_fixture.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/xml/writer.hpp"
#include "testing/source_paths.hpp"

namespace tovrek::ua {
namespace {

#ifdef TOVREK_XMLLINT
constexpr const char* kXmllint = TOVREK_XMLLINT;
#else
constexpr const char* kXmllint = nullptr;
#endif

// Runs xmllint --noout on the document; the empty text when it is accepted,
// else what it said.
std::string lint(const std::string& document, const std::string& name) {
  // The directory object must outlive the run: it stays in scope until the result has been read,
  // so the file is there while xmllint opens it. Each test skips itself when kXmllint is null, so
  // this code is reached only with a program to start.
  tovrek::testing::ScratchDir dir("tovrek-ua-xml");
  dir.write(name + ".xml", document);
  auto r = tovrek::testing::run({kXmllint, "--noout", dir.path(name + ".xml")});
  // The status number goes in front of the error text, so a run that fails without writing
  // anything still gives a non-empty string and cannot pass for an accepted document.
  return r.ok() ? std::string() : "status " + std::to_string(r.status) + ": " + r.err;
}

// The models run from nearly empty to crowded, because optional parts that are left out and parts
// that need escaping can each break a document in their own way. A new optional field is exercised
// here only once some model sets it.
std::vector<Presence> presences() {
  std::vector<Presence> out;
  Presence exports = Presence::make("sip:alice@example.com");
  exports.tuples.push_back(Tuple::make("t1", Basic::Open));
  exports.tuples[0].notes.push_back(Note::make("Away from desk"));
  exports.person = Person{"p1", {Activity::named(Activity::Kind::Away)}};
  out.push_back(exports);

  Presence bare = Presence::make("pres:someone@example.com");
  out.push_back(bare);

  // The address itself holds an ampersand, both kinds of quote and angle brackets, so the document
  // is well-formed only if the writer escapes the entity as well as the notes.
  Presence rich = Presence::make("sip:a&b'c\"d<e>@example.com");
  Tuple t = Tuple::make("_x-1.y", Basic::Closed);
  t.contact = Contact{"tel:+1;ext=<2>", 120};
  // The note mixes tab, line feed, carriage return, DEL, a C1 control and characters of two, three
  // and four UTF-8 bytes. Splitting a sequence or escaping single bytes of it would show up here.
  t.notes = {Note{"tab\there\nline\r\ncr, del \x7F, c1 \xC2\x85, \xE2\x82\xAC, \xF0\x9F\x98\x80", "en-GB"},
             Note::make("'quoted' \"twice\" & <tagged>")};
  t.timestamp = "2026-12-15T05:00:00Z";
  rich.tuples.push_back(t);
  rich.tuples.push_back(Tuple::make("t2", Basic::Open));
  rich.tuples[1].contact = Contact{"sip:b@example.com", 1000};
  rich.notes = {Note{"document note", "fr"}};
  rich.person = Person{"p9",
                       {Activity::named(Activity::Kind::Busy), Activity::named(Activity::Kind::OnThePhone),
                        Activity::named(Activity::Kind::Meeting), Activity::named(Activity::Kind::Vacation),
                        Activity::other("lunch & learn"), Activity::unlisted("steering")}};
  out.push_back(rich);

  // A person with an empty activity list differs from no person at all: the element is there with
  // nothing to list.
  Presence no_activities = Presence::make("sip:c@example.com");
  no_activities.person = Person{"p", {}};
  out.push_back(no_activities);
  return out;
}

TEST(Xmllint, AcceptsEveryPidfDocumentWeWrite) {
  if (kXmllint == nullptr) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  int i = 0;
  for (const auto& p : presences()) {
    auto written = PidfWriter::write(p);
    // The assertion ends the test before an empty result could be dereferenced on the next line.
    ASSERT_TRUE(written) << to_string(written.error());
    EXPECT_EQ(lint(*written, "pidf-" + std::to_string(i++)), "") << *written;
  }
}

TEST(Xmllint, AcceptsWhatTheCheckedEscapeAndStartTagWrite) {
  if (kXmllint == nullptr) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  // One value serves as attribute and as element text, so both contexts meet the same whitespace,
  // quotes, markup and multi-byte characters.
  const std::string value = "tab\t lf\n cr\r quotes \"' markup <&> and \xC3\xA9\xEF\xBF\xBD";
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<recording>\n";
  std::vector<XmlAttribute> attrs{{"id", value}, {"label", "x"}};
  ASSERT_TRUE(XmlWriter::start_tag(doc, 1, "stream", attrs));
  ASSERT_TRUE(XmlWriter::escape(doc, value, false));
  // The end tags are appended by hand and must match the names given to start_tag, otherwise
  // xmllint refuses the document for a reason that has nothing to do with escaping.
  doc += "</stream>\n";
  ASSERT_TRUE(XmlWriter::start_tag(doc, 1, "note", {}));
  // DEL and the C1 control are added only for escape_text. XML 1.0 permits both characters, so the
  // document stays well-formed if they are written as they are.
  ASSERT_TRUE(XmlWriter::escape_text(doc, value + " \x7F \xC2\x9F"));
  doc += "</note>\n</recording>\n";
  EXPECT_EQ(lint(doc, "writer"), "") << doc;
}

// Validates against the recording metadata schema kept beside the tests.
std::string validate_recording(const std::string& document, const std::string& name) {
  tovrek::testing::ScratchDir dir("tovrek-ua-xsd");
  dir.write(name + ".xml", document);
  const std::string schema = tovrek::testing::source_dir() + "/tovrek-ua/tests/data/recording.xsd";
  // With --nonet xmllint fetches nothing over the network, so the verdict depends on the local
  // schema file and the document alone.
  auto r = tovrek::testing::run({kXmllint, "--noout", "--nonet", "--schema", schema, dir.path(name + ".xml")});
  return r.ok() ? std::string() : "status " + std::to_string(r.status) + ": " + r.err;
}

TEST(Xmllint, TheRecordingSchemaAcceptsWhatWeWriteAndRefusesAWrongDatamode) {
  if (kXmllint == nullptr) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  RecordedCallDescription grouped = testing::two_party_description();
  grouped.group_id = "7+OTCyoxTmqmqyA/1weDAg==";
  grouped.sip_session_id = "ab30317f1a784dc48ff824d0d3715d86;remote=47755a9de7794ba387653f2099600ef2";
  grouped.associate_time = "2026-12-16T14:00:00Z";
  RecordingMetadata languages = RecordingMetadata::from_description(grouped);
  // The indexing relies on the shared description yielding a second participant with at least one
  // name entry. The added name carries markup characters and a language of its own.
  languages.participants[1].name_ids[0].names.push_back(MetadataName{"Bob & <co>", "it"});
  const std::vector<std::pair<std::string, RecordingMetadata>> models = {
      {"empty", RecordingMetadata{}},
      {"two-party", RecordingMetadata::from_description(testing::two_party_description())},
      {"grouped", languages},
  };
  for (const auto& [name, model] : models) {
    // References are checked on the model first, so a dangling one is reported under the model's
    // name and not as a schema error.
    ASSERT_TRUE(RecordingMetadata::check_references(model)) << name;
    auto written = RecordingMetadataWriter::write(model);
    ASSERT_TRUE(written) << name << ": " << to_string(written.error());
    EXPECT_EQ(validate_recording(*written, name), "") << *written;
  }
  // The schema is no rubber stamp: the example validates, a stray word does not.
  EXPECT_EQ(validate_recording(testing::kRfcStyleExample, "example"), "");
  // The result is dereferenced unchecked because the loop has already written the empty model
  // under an assertion that ends the test on failure.
  std::string wrong = *RecordingMetadataWriter::write(RecordingMetadata{});
  // The 8 is the length of "complete". Were the word missing, find would give npos and replace
  // would throw, so the test cannot go on with an unchanged document.
  wrong.replace(wrong.find("complete"), 8, "some");
  EXPECT_NE(validate_recording(wrong, "wrong"), "");
}

}  // namespace
}  // namespace tovrek::ua
