// The recording metadata document: the model built from a recorded call's
// description, its one written form, the reference check, the reader's
// limits and structure rules, and the recording multipart body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_fixture.hpp"
#include "tovrek-ua/call/recording/body.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua::testing {
namespace {

using MetadataKind = RecordingMetadataError::Kind;

// Folds both outcomes into one string, so a table can hold "read" beside the error sentences and
// compare them all the same way.
std::string read_metadata_error(std::string_view document) {
  auto read = RecordingMetadataReader::read(document);
  return read ? std::string("read") : to_string(read.error());
}

// The root carries the recording namespace as the default one, so unprefixed elements in the body
// inherit it. The root also counts towards the limits tested below: one level of nesting and two
// tokens, its opening and its closing tag.
std::string wrapped(std::string_view body) {
  return "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">" + std::string(body) + "</recording>";
}

// Joins n copies with nothing between them; n = 0 gives an empty string.
std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A default model is in complete mode and has nothing to refer to, so it passes the reference
// check. The comparison covers the whole output, including the two-space indent and the final line
// break.
TEST(RecordingMetadataWriter, AnEmptyModelIsFourLines) {
  auto written = RecordingMetadataWriter::write(RecordingMetadata{});
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(*written,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n"
            "  <datamode>complete</datamode>\n"
            "</recording>\n");
}

// Each party sends its own streams and receives those of the other one. Stream "UAAM..." belongs
// to Alice, so it stands in send of association 0 and in recv of association 1; "i1Pz..." is the
// reverse.
TEST(RecordingMetadataWriter, TheTwoPartyDescriptionCrossesSendAndReceive) {
  const RecordingMetadata m = RecordingMetadata::from_description(two_party_description());
  EXPECT_EQ(m.data_mode, DataMode::Complete);
  EXPECT_TRUE(m.groups.empty());
  ASSERT_EQ(m.sessions.size(), 1u);
  // The description names no SIP session id, and the model then has an empty list rather than one
  // empty entry.
  EXPECT_TRUE(m.sessions[0].sip_session_ids.empty());
  EXPECT_EQ(m.session_recording_assocs.size(), 1u);
  ASSERT_EQ(m.participants.size(), 2u);
  EXPECT_EQ(m.participants[0].name_ids, (std::vector<MetadataNameId>{{"sip:alice@example.com", {{"Alice", {}}}}}));
  EXPECT_EQ(m.participants[1].name_ids, (std::vector<MetadataNameId>{{"sip:bob@example.org", {}}}));
  ASSERT_EQ(m.streams.size(), 2u);
  // The stream takes its session id from the description and its label from the party's
  // RecordedStream.
  EXPECT_EQ(m.streams[1], (MetadataStream{"i1Pz3to5hGk8fuXl+PbwCw==", "hVpd7YQgRW2nD22h7q60JQ==", "2"}));
  EXPECT_EQ(m.participant_session_assocs.size(), 2u);
  ASSERT_EQ(m.participant_stream_assocs.size(), 2u);
  EXPECT_EQ(m.participant_stream_assocs[0].send, std::vector<std::string>{"UAAMm5GRQKSCMVvLyl4rFw=="});
  EXPECT_EQ(m.participant_stream_assocs[0].recv, std::vector<std::string>{"i1Pz3to5hGk8fuXl+PbwCw=="});
  EXPECT_EQ(m.participant_stream_assocs[1].send, std::vector<std::string>{"i1Pz3to5hGk8fuXl+PbwCw=="});
  EXPECT_EQ(m.participant_stream_assocs[1].recv, std::vector<std::string>{"UAAMm5GRQKSCMVvLyl4rFw=="});
  EXPECT_TRUE(RecordingMetadata::check_references(m));

  auto written = RecordingMetadataWriter::write(m);
  ASSERT_TRUE(written) << to_string(written.error());
  // The search text starts with a line break and has the exact indents, so it pins the layout as
  // well as the order of send before recv.
  EXPECT_NE(written->find("\n  <participantstreamassoc participant_id=\"srfBElmCRp2QB23b7Mpk0w==\">\n"
                          "    <send>UAAMm5GRQKSCMVvLyl4rFw==</send>\n"
                          "    <recv>i1Pz3to5hGk8fuXl+PbwCw==</recv>\n"
                          "  </participantstreamassoc>\n"),
            std::string::npos)
      << *written;
  // The document uses bare line feeds, although the SIP message that carries it ends its header
  // lines with CRLF.
  EXPECT_EQ(written->find('\r'), std::string::npos);
}

// Covers the optional parts of a description: one group id fills both the group and the session's
// group_ref, and one associate_time is copied to the group and to the associations checked here.
TEST(RecordingMetadataWriter, GroupSipSessionAndTimesComeFromTheDescription) {
  RecordedCallDescription d = two_party_description();
  d.group_id = "7+OTCyoxTmqmqyA/1weDAg==";
  d.sip_session_id = "ab30317f1a784dc48ff824d0d3715d86";
  d.associate_time = "2026-12-16T14:00:00Z";
  // A second party under the first one's id is the same party.
  d.parties.push_back(RecordedParty{d.parties[0].participant_id, "sip:alice@example.com",
                                    {RecordedStream{"8zc6e0lYTlWIINA6GR+3ag==", "3"}}, std::nullopt});
  // Three party entries give three associations of each checked kind, index 2 being the repeated
  // party; entries under one id are not merged there.
  const RecordingMetadata m = RecordingMetadata::from_description(d);
  EXPECT_EQ(m.groups, (std::vector<MetadataGroup>{{*d.group_id, d.associate_time, std::nullopt}}));
  EXPECT_EQ(m.sessions[0].group_ref, d.group_id);
  EXPECT_EQ(m.sessions[0].sip_session_ids, std::vector<std::string>{*d.sip_session_id});
  EXPECT_EQ(m.session_recording_assocs[0].associate_time, d.associate_time);
  EXPECT_EQ(m.participant_session_assocs[2].associate_time, d.associate_time);
  // Equal ids keep a party from receiving itself. Entries 0 and 2 share an id, so neither lists
  // the other's stream as received: entry 0 omits "8zc6..." and both receive only "i1Pz...", which
  // is Bob's.
  EXPECT_EQ(m.participant_stream_assocs[0].recv, std::vector<std::string>{"i1Pz3to5hGk8fuXl+PbwCw=="});
  EXPECT_EQ(m.participant_stream_assocs[2].recv, std::vector<std::string>{"i1Pz3to5hGk8fuXl+PbwCw=="});
  EXPECT_TRUE(RecordingMetadataWriter::write(m));
}

// Each case breaks one reference in a copy of a valid model, and the write must fail with the name
// of the rule that was broken. The same broken model must then be written without complaint in
// partial mode.
TEST(RecordingMetadataWriter, EveryReferenceRuleNamesWhatRefersToNothing) {
  const RecordingMetadata base = RecordingMetadata::from_description(two_party_description());
  struct Case {
    std::string_view what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(RecordingMetadata&);
  };
  // The session and participant ids of an association are checked separately, yet both report the
  // same name, which is why participantsessionassoc appears twice. A stream missing from a send or
  // recv list has a name of its own.
  const std::vector<Case> cases = {
      {"group-ref", [](RecordingMetadata& m) { m.sessions[0].group_ref = "g"; }},
      {"stream session_id", [](RecordingMetadata& m) { m.streams[0].session_id = "s2"; }},
      {"sessionrecordingassoc", [](RecordingMetadata& m) { m.session_recording_assocs[0].session_id = "s2"; }},
      {"participantsessionassoc", [](RecordingMetadata& m) { m.participant_session_assocs[1].participant_id = "p9"; }},
      {"participantsessionassoc", [](RecordingMetadata& m) { m.participant_session_assocs[0].session_id = "s2"; }},
      {"participantstreamassoc", [](RecordingMetadata& m) { m.participant_stream_assocs[1].participant_id = "p9"; }},
      {"participantstreamassoc stream", [](RecordingMetadata& m) { m.participant_stream_assocs[0].recv[0] = "x"; }},
      // The first rule broken wins.
      {"group-ref",
       [](RecordingMetadata& m) {
         // Both the group reference and the stream's session are wrong here, and the expected
         // error names only group-ref, so the order of the checks is part of the result.
         m.sessions[0].group_ref = "g";
         m.streams[0].session_id = "s2";
       }},
  };
  for (const Case& c : cases) {
    // Copying the base for each case keeps one edit from reaching the next.
    RecordingMetadata m = base;
    c.edit(m);
    auto written = RecordingMetadataWriter::write(m);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), RecordingMetadataError::of(MetadataKind::UnknownReference, c.what));
    EXPECT_EQ(to_string(written.error()), std::string(c.what) + " refers to nothing");
    // Only the mode changes; the dangling reference is still in the model. Success here shows that
    // the reference check belongs to complete mode.
    m.data_mode = DataMode::Partial;
    EXPECT_TRUE(RecordingMetadataWriter::write(m)) << c.what;
  }
}

// Builds the model by hand, so the single fault is plain: the only session is "s1" while the
// stream names "s2".
TEST(RecordingMetadataWriter, AStreamOfAnotherSessionWritesOnlyInPartialMode) {
  RecordingMetadata m;
  m.sessions.push_back(MetadataSession{"s1", {}, {}, {}, {}});
  m.streams.push_back(MetadataStream{"st", "s2", std::nullopt});
  auto complete = RecordingMetadataWriter::write(m);
  ASSERT_FALSE(complete);
  EXPECT_EQ(to_string(complete.error()), "stream session_id refers to nothing");
  m.data_mode = DataMode::Partial;
  auto partial = RecordingMetadataWriter::write(m);
  ASSERT_TRUE(partial);
  EXPECT_NE(partial->find("  <datamode>partial</datamode>\n"), std::string::npos);
  // Without a label the stream element has no children, and it is still written as an opening and
  // a closing tag on separate lines, not as a self-closing one.
  EXPECT_NE(partial->find("  <stream stream_id=\"st\" session_id=\"s2\">\n  </stream>\n"), std::string::npos) << *partial;
}

// These models have no dangling references, so the failure comes from a value and not from the
// reference check. For instance, no session refers to the group with the empty id.
TEST(RecordingMetadataWriter, ValuesTheXmlWriterRefusesEndTheWrite) {
  struct Case {
    std::string_view sentence;
    void (*edit)(RecordingMetadata&);
  };
  // The name of 1025 bytes is one past the 1024 bytes of text the reader accepts, so the writer
  // refuses what could not be read back. The bytes EF BF BE are valid UTF-8 for U+FFFE, a code
  // point that XML 1.0 does not allow, so a check of the encoding alone would let them through.
  const std::vector<Case> cases = {
      {"an empty attribute", [](RecordingMetadata& m) { m.groups.push_back(MetadataGroup{"", {}, {}}); }},
      {"a control character", [](RecordingMetadata& m) { m.streams[0].label = "a\x01"; }},
      {"a value too long to read back",
       [](RecordingMetadata& m) { m.participants[0].name_ids[0].names[0].text = std::string(1025, 'n'); }},
      {"a character XML excludes", [](RecordingMetadata& m) { m.participants[1].name_ids[0].aor = "sip:\xEF\xBF\xBE"; }},
  };
  for (const Case& c : cases) {
    // The description is converted anew for each case, so the edits do not add up.
    RecordingMetadata m = RecordingMetadata::from_description(two_party_description());
    c.edit(m);
    auto written = RecordingMetadataWriter::write(m);
    ASSERT_FALSE(written) << c.sentence;
    EXPECT_EQ(to_string(written.error()), "illegal value: " + std::string(c.sentence));
  }
}

// The example has foreign elements inside the group and the session. They must leave no trace in
// the model, and the elements after them must still be read.
TEST(RecordingMetadataReader, ReadsTheRfcStyleExampleAndSkipsExtensions) {
  auto read = RecordingMetadataReader::read(kRfcStyleExample);
  ASSERT_TRUE(read) << to_string(read.error());
  const RecordingMetadata& m = *read;
  EXPECT_EQ(m.groups, (std::vector<MetadataGroup>{{"7+OTCyoxTmqmqyA/1weDAg==", "2010-12-16T23:41:07Z", {}}}));
  ASSERT_EQ(m.sessions.size(), 1u);
  // Only the ends of captured text are trimmed; the line break and the six spaces within the value
  // stay as they are in the document.
  EXPECT_EQ(m.sessions[0].sip_session_ids,
            std::vector<std::string>{"ab30317f1a784dc48ff824d0d3715d86;\n      remote=47755a9de7794ba387653f2099600ef2"});
  // In the document a line break and spaces follow this value, and they must be gone for it to
  // match the group's id.
  EXPECT_EQ(m.sessions[0].group_ref, "7+OTCyoxTmqmqyA/1weDAg==");
  ASSERT_EQ(m.participants.size(), 2u);
  EXPECT_EQ(m.participants[0].name_ids, (std::vector<MetadataNameId>{{"sip:bob@biloxy.com", {{"Bob", "it"}}}}));
  ASSERT_EQ(m.streams.size(), 4u);
  EXPECT_EQ(m.streams[3].label, "99");
  EXPECT_EQ(m.participant_session_assocs.size(), 2u);
  ASSERT_EQ(m.participant_stream_assocs.size(), 2u);
  // The order of send and recv entries is that of the document, as the comparison is between
  // vectors.
  EXPECT_EQ(m.participant_stream_assocs[1].send,
            (std::vector<std::string>{"8zc6e0lYTlWIINA6GR+3ag==", "EiXGlc+4TruqqoDaNE76ag=="}));
  EXPECT_EQ(m.participant_stream_assocs[1].recv,
            (std::vector<std::string>{"UAAMm5GRQKSCMVvLyl4rFw==", "i1Pz3to5hGk8fuXl+PbwCw=="}));
  // The reader does not fail on dangling references, so a caller that cares about them runs this
  // check itself.
  EXPECT_TRUE(RecordingMetadata::check_references(m));
}

// The limit is on the raw size of the document. The filler sits in a comment, so it does not meet
// the separate limit on text.
TEST(RecordingMetadataReader, SixtyFourKibibytesReadAndOneByteMoreDoesNot) {
  const std::string head = "<recording>";
  const std::string tail = "</recording>";
  // The 7 is the length of the comment marks, four bytes to open and three to close. With 11 bytes
  // of head and 12 of tail, the filler is 65536 - 11 - 12 - 7 = 65506 bytes.
  const std::string exact = head + "<!--" + std::string(65536 - head.size() - tail.size() - 7, 'x') + "-->" + tail;
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(read_metadata_error(exact), "read");
  // A space after the root would not matter to the structure, so the one extra byte alone causes
  // the failure.
  EXPECT_EQ(read_metadata_error(exact + " "), "too large: document");
}

TEST(RecordingMetadataReader, StructureAndLimitFailures) {
  // The recording element is itself a level: 15 nested elements and the root make 16, which is
  // allowed, and 16 with the root make 17.
  const std::string nested16 = repeated("<x>", 15) + repeated("</x>", 15);
  const std::string nested17 = repeated("<x>", 16) + repeated("</x>", 16);
  // Leaves participantstreamassoc open, so each document built from it has to add the closing tag.
  // The send and recv entries share one count, 300 + 212 = 512. They name streams that do not
  // exist, which the reader accepts.
  const std::string assoc = "<participant participant_id=\"p\"/><participantstreamassoc participant_id=\"p\">";
  struct Case {
    std::string_view name;
    std::string document;
    std::string expected;
  };
  // The limits are tested in pairs, at the last accepted value and one past it. Each <a/> is one
  // token, so 4093 of them and the two root tags make 4095. Text is counted before trimming, as
  // 1016 spaces and the 8 letters of "complete" make 1024, and across comments, as 1000 + 25
  // letters make 1025. A default namespace has to be the recording one, while a root with no
  // namespace or with a prefix is accepted whatever the prefix is bound to.
  const std::vector<Case> cases = {
      {"sixteen open elements", wrapped(nested16), "read"},
      {"a seventeenth level", wrapped(nested17), "too large: nesting"},
      {"512 items", wrapped(repeated("<group group_id=\"g\"/>", 512)), "read"},
      {"the 513th item", wrapped(repeated("<group group_id=\"g\"/>", 513)), "too large: item count"},
      {"512 stream references", wrapped(assoc + repeated("<send>s</send>", 300) + repeated("<recv>r</recv>", 212) +
                                        "</participantstreamassoc>"),
       "read"},
      {"the 513th stream reference",
       wrapped(assoc + repeated("<send>s</send>", 300) + repeated("<recv>r</recv>", 213) + "</participantstreamassoc>"),
       "too large: stream references"},
      {"4095 tokens", wrapped(repeated("<a/>", 4093)), "read"},
      {"the 4096th token", wrapped(repeated("<a/>", 4094)), "too large: element count"},
      {"1024 bytes of text", wrapped("<datamode>" + std::string(1016, ' ') + "complete</datamode>"), "read"},
      {"text past 1024 bytes", wrapped("<stream stream_id=\"a\" session_id=\"b\"><label>" + std::string(1000, 'l') +
                                       "<!---->" + std::string(25, 'l') + "</label></stream>"),
       "too large: text"},
      {"nameID without aor", wrapped("<participant participant_id=\"p\"><nameID/></participant>"),
       "missing attribute aor"},
      {"stream without ids", wrapped("<stream/>"), "missing attribute stream_id"},
      {"stream without session", wrapped("<stream stream_id=\"s\"/>"), "missing attribute session_id"},
      {"group without id", wrapped("<group/>"), "missing attribute group_id"},
      {"another datamode", wrapped("<datamode>some</datamode>"), "malformed recording metadata: datamode"},
      {"an empty datamode", wrapped("<datamode/>"), "malformed recording metadata: datamode"},
      {"a mismatched close", wrapped("<group group_id=\"g\"></session>"),
       "malformed recording metadata: closing tag does not match"},
      {"a second root", wrapped("") + "<recording/>", "malformed recording metadata: a second root element"},
      {"never closed", "<recording><group group_id=\"g\">", "malformed recording metadata: an element never closed"},
      {"another root", "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"/>", "not a recording metadata document"},
      {"another namespace", "<recording xmlns=\"urn:example\"/>", "not a recording metadata document"},
      {"an empty document", "", "not a recording metadata document"},
      {"no namespace", "<recording/>", "read"},
      {"a prefixed root", "<rs:recording xmlns:rs=\"urn:anything\"><rs:datamode>partial</rs:datamode></rs:recording>",
       "read"},
      {"a document type", "<!DOCTYPE recording [<!ENTITY a \"aaaa\">]><recording/>",
       "refused: a declaration or CDATA section"},
      {"a CDATA section", wrapped("<datamode><![CDATA[complete]]></datamode>"),
       "refused: a declaration or CDATA section"},
      {"text that is not UTF-8", wrapped("<stream stream_id=\"a\" session_id=\"b\"><label>\xC3(</label></stream>"),
       "not UTF-8"},
  };
  // The name is only printed on failure; EXPECT_EQ lets the remaining cases run after one has
  // failed.
  for (const Case& c : cases) EXPECT_EQ(read_metadata_error(c.document), c.expected) << c.name;
}

// One document gathers the rules for text: what is trimmed, what is joined, and which element a
// piece of text belongs to.
TEST(RecordingMetadataReader, CapturedTextIsTrimmedJoinedAndOnlyTheElementsOwn) {
  auto read = RecordingMetadataReader::read(wrapped(
      "<datamode>\n  PARTIAL \t</datamode>"
      "<stream stream_id=\"a&amp;b\" session_id=\"s\"><label> one<!-- between -->two <x>not this</x></label></stream>"
      "<stream stream_id=\"e\" session_id=\"s\"><label/></stream>"
      "<sessionrecordingassoc session_id=\"s\"><associate-time>t1</associate-time>"
      "<associate-time>t2</associate-time></sessionrecordingassoc>"
      "<session session_id=\"s\"><unknown><sipSessionID>deep</sipSessionID></unknown></session>"
      "<label>at the root</label>"));
  ASSERT_TRUE(read) << to_string(read.error());
  // The value is padded and in capitals, so it is trimmed and then matched without regard to case.
  EXPECT_EQ(read->data_mode, DataMode::Partial);
  ASSERT_EQ(read->streams.size(), 2u);
  // Entities in attribute values are decoded: "a&amp;b" in the document is "a&b" in the model.
  EXPECT_EQ(read->streams[0].stream_id, "a&b");
  // The text on both sides of the comment is joined without a space, and the text of the nested
  // <x> is left out. The outer spaces go only at the very ends, so " one" and "two " give
  // "onetwo".
  EXPECT_EQ(read->streams[0].label, "onetwo");
  // An empty label element gives a label that is present and empty, which is not the same as
  // having no label.
  EXPECT_EQ(read->streams[1].label, "");
  // When a single-valued element occurs twice, the later one replaces the earlier.
  EXPECT_EQ(read->session_recording_assocs[0].associate_time, "t2");
  // A known element counts only directly under its proper parent. Inside an unknown element it is
  // skipped with the rest of it.
  EXPECT_TRUE(read->sessions[0].sip_session_ids.empty());
}

// Fills the model with values that a careless writer or reader would lose, then compares the whole
// model after one trip through the text.
TEST(RecordingMetadataReader, WhatIsWrittenReadsBackEqual) {
  RecordedCallDescription d = two_party_description();
  d.group_id = "g1";
  d.sip_session_id = "call-1";
  d.associate_time = "2026-12-16T14:00:00Z";
  RecordingMetadata m = RecordingMetadata::from_description(d);
  m.groups[0].disassociate_time = "2026-12-16T15:00:00Z";
  // Repeated ids stay, in their order; they are neither sorted nor reduced to a set.
  m.sessions[0].sip_session_ids = {"b", "a", "b"};
  // Times are carried as plain strings, so words that are not dates pass through unchanged.
  m.sessions[0].start_time = "start";
  m.sessions[0].end_time = "end";
  // The angle brackets, ampersand and quotes have to be escaped on writing and restored on
  // reading.
  m.participants[0].name_ids[0].names.push_back(MetadataName{"Al <ice> & \"Co\"", "en-GB"});
  m.participants[1].name_ids.push_back(MetadataNameId{"tel:+15551234", {}});
  // No label must read back as no label and not as an empty one.
  m.streams[0].label.reset();
  m.session_recording_assocs[0].disassociate_time = "later";
  // The model is in complete mode, so the repeated entry has to name a stream that exists. With
  // recv emptied below, the association must still keep both copies in send.
  m.participant_stream_assocs[0].send = {m.streams[0].stream_id, m.streams[0].stream_id};
  m.participant_stream_assocs[0].recv.clear();
  auto written = RecordingMetadataWriter::write(m);
  ASSERT_TRUE(written) << to_string(written.error());
  auto read = RecordingMetadataReader::read(*written);
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_EQ(*read, m);
}

TEST(RecordingMetadataErrors, EachVariantHasItsSentence) {
  const std::vector<std::pair<RecordingMetadataError, std::string>> cases = {
      {RecordingMetadataError::of(MetadataKind::Malformed, "datamode"), "malformed recording metadata: datamode"},
      {RecordingMetadataError::of(MetadataKind::NotUtf8), "not UTF-8"},
      {RecordingMetadataError::of(MetadataKind::MissingPart, "application/sdp"), "no application/sdp part"},
      {RecordingMetadataError::of_multipart(core::MultipartError{core::MultipartError::Kind::NoParts, {}, 0}),
       "multipart body: multipart body has no part"},
  };
  // The texts are compared in full, so a change of wording in any of these sentences shows up
  // here.
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text);
  // Three layers each add to the sentence: the call error, the multipart prefix and the multipart
  // error itself. The index picks the multipart case, the last in the list, so a case inserted
  // before it moves the index.
  EXPECT_EQ(to_string(Error(error::Recording{cases[3].first})),
            "cannot record the call: multipart body: multipart body has no part");
}

// The metadata is turned into text when it is attached, so a model that cannot be written is
// refused before any call is placed.
TEST(CallRequest, RecordingMetadataIsWrittenOntoTheRequestOrRefused) {
  CallRequest request(*core::Uri::parse("sip:srs@example.com"));
  request = CallRequest::with_sdp(std::move(request), std::make_shared<const std::string>("v=0\r\n"));
  // The request is passed without a move because it is used again for the refused case below.
  auto with = CallRequest::with_recording_metadata(request, RecordingMetadata::from_description(two_party_description()));
  ASSERT_TRUE(with) << to_string(with.error());
  ASSERT_TRUE(with->recording_metadata);
  EXPECT_TRUE(with->recording_metadata->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<recording "));
  // Attaching metadata leaves the SDP as it was; the request keeps the two apart.
  EXPECT_EQ(*with->sdp, "v=0\r\n");

  RecordingMetadata broken;
  // The model has no session at all and is in complete mode by default, so the stream refers to
  // nothing.
  broken.streams.push_back(MetadataStream{"st", "nowhere", std::nullopt});
  auto refused = CallRequest::with_recording_metadata(request, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "cannot record the call: stream session_id refers to nothing");
}

// --- The recording multipart body ----------------------------------------------

core::RawMessage offer_with(std::string_view content_type, std::string_view body) {
  // A minimal INVITE with just enough headers to parse; the tests vary only the content type and
  // the body.
  std::string text = "INVITE sip:srs@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                     "From: <sip:a@example.com>;tag=1\r\nTo: <sip:srs@example.com>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n"
                     "Max-Forwards: 70\r\n";
  // An empty content type leaves the header out altogether, which is how the case without
  // Content-Type is made.
  if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
  // The length is taken from the actual body, so it stays right for each case.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  auto m = core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
  // A message that does not parse is a mistake in the test data, and throwing keeps it from
  // passing for an error of the multipart reader.
  if (!m) throw std::runtime_error("test message does not parse");
  return *m;
}

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

std::string two_parts(std::string_view second_headers, std::string_view first_type = "application/sdp",
                      std::string_view document = "<datamode>partial</datamode>") {
  // The boundary is the fixed "b", so the content type given to offer_with must name the same one.
  // Each part's headers come without their last CRLF, which is added here together with the blank
  // line. The CRLF before a delimiter belongs to the delimiter and not to the part, so the SDP
  // keeps its own final CRLF.
  return "--b\r\nContent-Type: " + std::string(first_type) + "\r\n\r\n" + kSdp + "\r\n--b\r\n" +
         std::string(second_headers) + "\r\n\r\n" + wrapped(document) + "\r\n--b--\r\n";
}

// Takes the body through both directions, with a parsed SIP message between them, as it would
// travel.
TEST(RecordingMultipart, TheWrittenBodyReadsBack) {
  const std::string metadata = *RecordingMetadataWriter::write(RecordingMetadata::from_description(two_party_description()));
  auto body = recording_multipart_body(kSdp, metadata);
  ASSERT_TRUE(body) << core::to_string(body.error());
  // Only the start of the boundary is fixed; the reader learns the full value from this same
  // content type.
  EXPECT_TRUE(body->content_type.starts_with("multipart/mixed;boundary=tovrek-")) << body->content_type;
  const std::string text(as_text(ByteSpan(body->body)));
  // The SDP part comes first and the metadata second.
  EXPECT_LT(text.find("Content-Type: application/sdp\r\n"), text.find("Content-Type: application/rs-metadata+xml\r\n"));
  EXPECT_NE(text.find("Content-Disposition: recording-session\r\n"), std::string::npos) << text;

  const core::RawMessage offer = offer_with(body->content_type, text);
  auto read = read_recording_multipart(offer);
  ASSERT_TRUE(read) << to_string(read.error());
  // The metadata must come back equal to a model built afresh from the same description.
  EXPECT_EQ(read->metadata, RecordingMetadata::from_description(two_party_description()));
  EXPECT_EQ(as_text(read->sdp), kSdp);
}

TEST(RecordingMultipart, TheMetadataPartIsFoundByDispositionThenByType) {
  // Each case changes one header of an otherwise good body, and expected holds either "read" or
  // the whole sentence of the error.
  struct Case {
    std::string_view name;
    std::string content_type;
    std::string body;
    std::string expected;  // "read", or the error's sentence
  };
  const std::string mixed = "multipart/mixed;boundary=b";
  // Both metadata media types are accepted without a disposition. With the recording-session
  // disposition even text/plain will do, whatever the case of its letters and whatever parameters
  // follow. A message with no content type is reported as a missing multipart part, while one of
  // another type gets the multipart error. In the last case the stray closing tag meets the open
  // root element.
  const std::vector<Case> cases = {
      {"rs-metadata without disposition", mixed, two_parts("Content-Type: application/rs-metadata"), "read"},
      {"rs-metadata+xml without disposition", mixed, two_parts("Content-Type: application/rs-metadata+xml"), "read"},
      {"disposition with parameters", mixed,
       two_parts("Content-Type: text/plain\r\nContent-Disposition: Recording-Session;handling=required"), "read"},
      {"neither", mixed, two_parts("Content-Type: application/xml"), "no application/rs-metadata+xml part"},
      {"no SDP part", mixed, two_parts("Content-Type: application/rs-metadata", "text/plain"),
       "no application/sdp part"},
      {"no Content-Type", "", two_parts("Content-Type: application/rs-metadata"), "no multipart part"},
      {"not multipart", "application/sdp", kSdp, "multipart body: not a multipart media type"},
      {"an unreadable document", mixed,
       two_parts("Content-Type: application/rs-metadata+xml", "application/sdp", "</datamode>"),
       "malformed recording metadata: closing tag does not match"},
  };
  for (const Case& c : cases) {
    auto read = read_recording_multipart(offer_with(c.content_type, c.body));
    EXPECT_EQ(read ? std::string("read") : to_string(read.error()), c.expected) << c.name;
    if (read) {
      // Partial comes from the document in the body. A default model would say complete, so this
      // shows that the part was really read.
      EXPECT_EQ(read->metadata.data_mode, DataMode::Partial) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovrek::ua::testing
