/*
 * Checks how conference-info XML is turned into a ConferenceInfo value or into an error with a
 * kind and a detail. Two long documents are compared whole against values built by hand, and a
 * dense one covers the remaining sections. A table then pairs small bodies with the exact error
 * each gives, and its size limits are met again from the other side, where the largest permitted
 * input has to pass. The small helpers exist to wrap a fragment in a valid root and to repeat it
 * up to or past a limit.
 */
#include "tovrek-ua/conference/conference_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tovrek-ua/tests/print.hpp"

namespace tovrek::ua {
namespace {

using ConfKind = ConferenceInfoError::Kind;

// RFC 4575's basic example: a full notification of a conference with two users.
constexpr std::string_view kRfc4575Full = R"(<?xml version="1.0" encoding="UTF-8"?>
   <conference-info
    xmlns="urn:ietf:params:xml:ns:conference-info"
    entity="sips:conf233@example.com"
    state="full" version="1">
   <!--
     CONFERENCE INFO
   -->
    <conference-description>
     <subject>Agenda: This month's goals</subject>
      <service-uris>
       <entry>
        <uri>http://sharepoint/salesgroup/</uri>
        <purpose>web-page</purpose>
       </entry>
      </service-uris>
      <maximum-user-count>50</maximum-user-count>
     </conference-description>
   <!--
     CONFERENCE STATE
   -->
     <conference-state>
      <user-count>33</user-count>
     </conference-state>
   <!--
     USERS
   -->
     <users>
      <user entity="sip:bob@example.com" state="full">
       <display-text>Bob Hoskins</display-text>
   <!--
     ENDPOINTS
   -->
       <endpoint entity="sip:bob@pc33.example.com">
        <display-text>Bob's Laptop</display-text>
        <status>disconnected</status>
        <disconnection-method>departed</disconnection-method>
        <disconnection-info>
         <when>2005-03-04T20:00:00Z</when>
         <reason>bad voice quality</reason>
         <by>sip:mike@example.com</by>
        </disconnection-info>
   <!--
     MEDIA
   -->
        <media id="1">
         <display-text>main audio</display-text>
         <type>audio</type>
         <label>34567</label>
         <src-id>432424</src-id>
         <status>sendrecv</status>
        </media>
       </endpoint>
      </user>
   <!--
     USER
   -->
      <user entity="sip:alice@example.com" state="full">
       <display-text>Alice</display-text>
   <!--
     ENDPOINTS
   -->
       <endpoint entity="sip:4kfk4j392jsu@example.com;grid=433kj4j3u">
        <status>connected</status>
        <joining-method>dialed-out</joining-method>
        <joining-info>
         <when>2005-03-04T20:00:00Z</when>
         <by>sip:mike@example.com</by>
        </joining-info>
   <!--
     MEDIA
   -->
        <media id="1">
         <display-text>main audio</display-text>
         <type>audio</type>
         <label>34567</label>
         <src-id>534232</src-id>
         <status>sendrecv</status>
        </media>
       </endpoint>
      </user>
     </users>
    </conference-info>
)";

// A partial notification that follows it: Bob has left, Alice is on hold.
constexpr std::string_view kRfc4575Partial = R"(<?xml version="1.0" encoding="UTF-8"?>
   <conference-info
    xmlns="urn:ietf:params:xml:ns:conference-info"
    entity="sips:conf233@example.com"
    state="partial" version="2">
     <conference-state state="partial">
      <user-count>32</user-count>
     </conference-state>
     <users state="partial">
      <user entity="sip:bob@example.com" state="deleted"/>
      <user entity="sip:alice@example.com" state="partial">
       <endpoint entity="sip:4kfk4j392jsu@example.com;grid=433kj4j3u" state="partial">
        <status>on-hold</status>
       </endpoint>
      </user>
     </users>
    </conference-info>
)";

// If the read succeeds against expectation, the error returned has a detail that no expected value
// uses, so the caller's comparison fails as well. The body is cut to 80 characters because some
// inputs run to hundreds of kilobytes.
ConferenceInfoError read_conference_error(std::string_view body) {
  auto r = ConferenceInfoReader::read(body);
  EXPECT_FALSE(r) << body.substr(0, 80);
  return r ? ConferenceInfoError{ConfKind::NotUtf8, "read succeeded"} : r.error();
}

// Supplies the entity and the version, both required, so that only the inner text can decide the
// outcome.
std::string root(std::string_view inner) {
  return "<conference-info entity='sips:c@example.com' version='1'>" + std::string(inner) + "</conference-info>";
}

std::string repeat_text(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The audio stream is the same for both users of the example except for its source id.
EndpointMedia main_audio(std::string src) {
  return EndpointMedia{"1", "main audio", "audio", "34567", std::move(src), MediaStatus{MediaStatus::Kind::SendRecv, {}}};
}

TEST(ConferenceInfo, ReadsTheRfc4575FullExample) {
  auto r = ConferenceInfoReader::read(kRfc4575Full);
  ASSERT_TRUE(r) << to_string(r.error());

  ConferenceInfo expected;
  // The state is left at its default, which is Full, and so matches the state="full" of the
  // document.
  expected.entity = "sips:conf233@example.com";
  expected.version = 1;
  ConferenceDescription description;
  description.subject = "Agenda: This month's goals";
  // The entry has a purpose but no display-text, and what is absent stays nullopt rather than
  // becoming an empty string.
  description.service_uris = {UriEntry{"http://sharepoint/salesgroup/", std::nullopt, "web-page"}};
  description.maximum_user_count = 50;
  expected.description = description;
  // Neither active nor locked is in the document, so both are Unsaid, which is kept apart from
  // False. The element has no state attribute either, and that reads as Full.
  expected.conference_state = ConferenceState{33, TriState::Unsaid, TriState::Unsaid, ElementState::Full};

  ConferenceEndpoint laptop;
  laptop.entity = "sip:bob@pc33.example.com";
  laptop.display_text = "Bob's Laptop";
  laptop.status = EndpointStatus{EndpointStatus::Kind::Disconnected, {}};
  laptop.disconnection_method = DisconnectionMethod{DisconnectionMethod::Kind::Departed, {}};
  laptop.disconnection_info = ExecutionInfo{"2005-03-04T20:00:00Z", "bad voice quality", "sip:mike@example.com"};
  laptop.media = {main_audio("432424")};
  ConferenceEndpoint alice_endpoint;
  alice_endpoint.entity = "sip:4kfk4j392jsu@example.com;grid=433kj4j3u";
  alice_endpoint.status = EndpointStatus{EndpointStatus::Kind::Connected, {}};
  alice_endpoint.joining_method = JoiningMethod{JoiningMethod::Kind::DialedOut, {}};
  // The joining-info has a time and a name but no reason, so the middle member is empty.
  alice_endpoint.joining_info = ExecutionInfo{"2005-03-04T20:00:00Z", std::nullopt, "sip:mike@example.com"};
  alice_endpoint.media = {main_audio("534232")};
  expected.users = ConferenceUsers{{ConferenceUser{"sip:bob@example.com", "Bob Hoskins", {}, {laptop}, ElementState::Full},
                                    ConferenceUser{"sip:alice@example.com", "Alice", {}, {alice_endpoint},
                                                   ElementState::Full}},
                                   ElementState::Full};
  EXPECT_EQ(*r, expected);
}

TEST(ConferenceInfo, ReadsAPartialNotification) {
  // The reader returns only what this document says. It does not merge it with the full one before
  // it, so names and media left out here are absent from the result.
  auto r = ConferenceInfoReader::read(kRfc4575Partial);
  ASSERT_TRUE(r) << to_string(r.error());
  ConferenceInfo expected;
  expected.entity = "sips:conf233@example.com";
  expected.version = 2;
  expected.state = ElementState::Partial;
  expected.conference_state = ConferenceState{32, TriState::Unsaid, TriState::Unsaid, ElementState::Partial};
  ConferenceEndpoint held;
  held.entity = "sip:4kfk4j392jsu@example.com;grid=433kj4j3u";
  held.status = EndpointStatus{EndpointStatus::Kind::OnHold, {}};
  held.state = ElementState::Partial;
  // Bob's element is empty and carries only an entity and the state Deleted. He stays in the list,
  // because that entry is how a subscriber learns that he has to be removed.
  expected.users =
      ConferenceUsers{{ConferenceUser{"sip:bob@example.com", std::nullopt, {}, {}, ElementState::Deleted},
                       ConferenceUser{"sip:alice@example.com", std::nullopt, {}, {held}, ElementState::Partial}},
                      ElementState::Partial};
  EXPECT_EQ(*r, expected);
}

TEST(ConferenceInfo, ReadsEverySection) {
  // Several values are odd on purpose: a count of +7, a user-count that is a word, a media status
  // of Bogus, an entry with only a label and a role padded with spaces. None of them makes the
  // read fail.
  auto r = ConferenceInfoReader::read(root(R"(
    <conference-description state="partial">
      <display-text>Weekly</display-text><subject>s</subject><free-text>f</free-text><keywords>k</keywords>
      <conf-uris><entry><uri>sips:c@example.com</uri><display-text>Bridge</display-text>
        <purpose>participation</purpose></entry></conf-uris>
      <maximum-user-count>+7</maximum-user-count>
      <available-media>
        <entry label="10234"><display-text>main audio</display-text><type>audio</type><status>sendrecv</status></entry>
        <entry label="10235"><type>video</type><status>Bogus</status></entry>
        <entry label="x"/>
      </available-media>
    </conference-description>
    <host-info><display-text>Sales Host</display-text><web-page>http://example.com/</web-page>
      <uris><entry><uri>sip:sales@example.com</uri></entry></uris></host-info>
    <conference-state><active>true</active><locked>0</locked><user-count>many</user-count></conference-state>
    <users><user entity="sip:u@example.com"><roles><entry> admin </entry><entry>participant</entry></roles>
      <endpoint entity="sip:e@example.com"><status>muted-via-focus</status><joining-method>focus-owner</joining-method>
        <media id="2"><status>recvonly</status></media><media id="3"/></endpoint></user></users>)"));
  ASSERT_TRUE(r) << to_string(r.error());
  // This refers into `r`, so `r` has to stay alive and unchanged for the checks below.
  const auto& d = *r->description;
  EXPECT_EQ(d.state, ElementState::Partial);
  EXPECT_EQ(d.display_text, "Weekly");
  EXPECT_EQ(d.free_text, "f");
  EXPECT_EQ(d.keywords, "k");
  EXPECT_EQ(d.conf_uris, (std::vector<UriEntry>{{"sips:c@example.com", "Bridge", "participation"}}));
  // A leading plus is accepted, so +7 reads as 7.
  EXPECT_EQ(d.maximum_user_count, 7u);
  // An unknown status is kept as Other with its text as written, while an entry without a status
  // has none at all. The label is the one part an entry must have.
  EXPECT_EQ(d.available_media,
            (std::vector<AvailableMedia>{
                {"10234", "main audio", "audio", MediaStatus{MediaStatus::Kind::SendRecv, {}}},
                {"10235", std::nullopt, "video", MediaStatus{MediaStatus::Kind::Other, "Bogus"}},
                {"x", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(r->host_info,
            (HostInfo{"Sales Host", "http://example.com/", {{"sip:sales@example.com", {}, {}}}, ElementState::Full}));
  // The word in user-count leaves the count empty instead of failing the document, unlike an
  // unreadable version, which is refused. The 0 in locked reads as False.
  EXPECT_EQ(r->conference_state, (ConferenceState{std::nullopt, TriState::True, TriState::False, ElementState::Full}));
  const auto& u = r->users->users.at(0);
  // The spaces around admin are trimmed.
  EXPECT_EQ(u.roles, (std::vector<std::string>{"admin", "participant"}));
  EXPECT_EQ(u.endpoints.at(0).status, (EndpointStatus{EndpointStatus::Kind::MutedViaFocus, {}}));
  EXPECT_EQ(u.endpoints.at(0).joining_method, (JoiningMethod{JoiningMethod::Kind::FocusOwner, {}}));
  // The second media element has nothing but an id, and that is enough for it to be kept.
  EXPECT_EQ(u.endpoints.at(0).media.size(), 2u);
  EXPECT_EQ(u.endpoints.at(0).media[0].status, (MediaStatus{MediaStatus::Kind::RecvOnly, {}}));
}

// The bodies are kept as small as the fault allows, so that no other rule can trigger first.
// Missing and unreadable versions share one detail: abc, -1 and 4294967296, which is one more than
// 32 bits hold, all give "no version". An empty state is an error, although an absent one means
// Full.
TEST(ConferenceInfo, EveryErrorHasAMinimalInput) {
  // The rows that end in TooLarge go one past a limit: 33 media entries or roles, 1025 users, 17
  // endpoints or media, 262145 bytes, 11 open elements. For text, four pieces of 1024 and one x
  // make 4097, split by empty comments to show that the pieces are added up. The URI row puts a
  // faulty entry after 32 good ones, and the limit is what gets reported.
  struct Case {
    std::string body;
    ConferenceInfoError error;
  } cases[] = {
      {"<conference version='1' entity='e'/>", {ConfKind::NotConferenceInfo, {}}},
      {"<conference-info version='1'/>", {ConfKind::Malformed, "no entity"}},
      {"<conference-info entity='e'/>", {ConfKind::Malformed, "no version"}},
      {"<conference-info entity='e' version='abc'/>", {ConfKind::Malformed, "no version"}},
      {"<conference-info entity='e' version='-1'/>", {ConfKind::Malformed, "no version"}},
      {"<conference-info entity='e' version='4294967296'/>", {ConfKind::Malformed, "no version"}},
      {"<conference-info entity='e' version='1' state='x'/>",
       {ConfKind::Malformed, "state is not full, partial or deleted"}},
      {root("<users state=''/>"), {ConfKind::Malformed, "state is not full, partial or deleted"}},
      {root("<conference-description><available-media><entry/></available-media></conference-description>"),
       {ConfKind::Malformed, "an available-media entry with no label"}},
      {root("<conference-description><conf-uris><entry/></conf-uris></conference-description>"),
       {ConfKind::Malformed, "a URI entry with no uri"}},
      {root("<host-info><uris><entry><purpose>p</purpose></entry></uris></host-info>"),
       {ConfKind::Malformed, "a URI entry with no uri"}},
      {root("<users><user/></users>"), {ConfKind::Malformed, "a user with no entity"}},
      {root("<users><user entity='u'><endpoint/></user></users>"), {ConfKind::Malformed, "an endpoint with no entity"}},
      {root("<users><user entity='u'><endpoint entity='e'><media/></endpoint></user></users>"),
       {ConfKind::Malformed, "a media element with no id"}},
      {root("<conference-description><available-media>" + repeat_text("<entry label='l'/>", 33) +
            "</available-media></conference-description>"),
       {ConfKind::TooLarge, "available media"}},
      {root("<conference-description><conf-uris>" + repeat_text("<entry><uri>u</uri></entry>", 32) +
            "<entry/></conf-uris></conference-description>"),
       {ConfKind::TooLarge, "URI entries"}},
      {root("<users>" + repeat_text("<user entity='u'/>", 1025) + "</users>"), {ConfKind::TooLarge, "users"}},
      {root("<users><user entity='u'><roles>" + repeat_text("<entry>r</entry>", 33) + "</roles></user></users>"),
       {ConfKind::TooLarge, "roles"}},
      {root("<users><user entity='u'>" + repeat_text("<endpoint entity='e'/>", 17) + "</user></users>"),
       {ConfKind::TooLarge, "endpoints"}},
      {root("<users><user entity='u'><endpoint entity='e'>" + repeat_text("<media id='m'/>", 17) +
            "</endpoint></user></users>"),
       {ConfKind::TooLarge, "media"}},
      {root("<users><user entity='u'><display-text>\xFF</display-text></user></users>"), {ConfKind::NotUtf8, {}}},
      {root("<users><user entity='u'><roles><entry>\xC0</entry></roles></user></users>"), {ConfKind::NotUtf8, {}}},
      {std::string(262145, ' '), {ConfKind::TooLarge, "document"}},
      {repeat_text("<a>", 11), {ConfKind::TooLarge, "nesting"}},
      {"<c>" + repeat_text("<x/>", 65535), {ConfKind::TooLarge, "element count"}},
      {root("<conference-description><subject>" + repeat_text(std::string(1024, 'x') + "<!---->", 4) +
            "x</subject></conference-description>"),
       {ConfKind::TooLarge, "element content"}},
      {"", {ConfKind::Malformed, "no root element"}},
      {root("") + "<x/>", {ConfKind::Malformed, "markup after the root element"}},
      {root("") + "x", {ConfKind::Malformed, "text outside the root element"}},
  };
  // The body is printed only in part, which is enough to find the row.
  for (const auto& c : cases) EXPECT_EQ(read_conference_error(c.body), c.error) << c.body.substr(0, 100);
}

TEST(ConferenceInfo, LimitsAtN) {
  // One user fewer than the table's refused body; the limits below are met exactly in the same
  // way.
  auto users = ConferenceInfoReader::read(root("<users>" + repeat_text("<user entity='u'/>", 1024) + "</users>"));
  EXPECT_EQ(users.value().users->users.size(), 1024u);
  auto uris = ConferenceInfoReader::read(root("<conference-description><conf-uris>" +
                                              repeat_text("<entry><uri>u</uri></entry>", 32) +
                                              "</conf-uris></conference-description>"));
  EXPECT_EQ(uris.value().description->conf_uris.size(), 32u);
  auto media = ConferenceInfoReader::read(root("<conference-description><available-media>" +
                                               repeat_text("<entry label='l'/>", 32) +
                                               "</available-media></conference-description>"));
  EXPECT_EQ(media.value().description->available_media.size(), 32u);
  auto roles = ConferenceInfoReader::read(
      root("<users><user entity='u'><roles>" + repeat_text("<entry>r</entry>", 32) + "</roles></user></users>"));
  EXPECT_EQ(roles.value().users->users[0].roles.size(), 32u);
  // Fifteen endpoints with one media element each and a sixteenth with 16 make 31 media elements
  // in all. That passes, so the limit of 16 counts per endpoint and not over the user or the
  // document.
  auto endpoints = ConferenceInfoReader::read(
      root("<users><user entity='u'>" + repeat_text("<endpoint entity='e'><media id='m'/></endpoint>", 15) +
           "<endpoint entity='e'>" + repeat_text("<media id='m'/>", 16) + "</endpoint></user></users>"));
  ASSERT_TRUE(endpoints) << to_string(endpoints.error());
  EXPECT_EQ(endpoints->users->users[0].endpoints.size(), 16u);
  EXPECT_EQ(endpoints->users->users[0].endpoints[15].media.size(), 16u);

  // Ten open elements, 262144 bytes, 65535 tokens and 4096 bytes of text pass the XML reader.
  EXPECT_EQ(read_conference_error(repeat_text("<a>", 10) + repeat_text("</a>", 10)),
            (ConferenceInfoError{ConfKind::NotConferenceInfo, {}}));
  // The two tags take 3 and 4 bytes, so the spaces fill the document up to exactly 262144.
  EXPECT_EQ(read_conference_error("<c>" + std::string(262144 - 7, ' ') + "</c>"),
            (ConferenceInfoError{ConfKind::NotConferenceInfo, {}}));
  // The opening tag, 65533 empty elements and the closing tag make 65535 tokens, as an element
  // that closes itself counts once.
  EXPECT_EQ(read_conference_error("<c>" + repeat_text("<x/>", 65533) + "</c>"),
            (ConferenceInfoError{ConfKind::NotConferenceInfo, {}}));
  // Four pieces of 1024 give 4096 bytes. The comments between them add nothing to the text or to
  // its length.
  auto text = ConferenceInfoReader::read(root("<conference-description><subject>" +
                                              repeat_text(std::string(1024, 'x') + "<!---->", 4) +
                                              "</subject></conference-description>"));
  EXPECT_EQ(text.value().description->subject->size(), 4096u);
}

TEST(ConferenceInfo, EdgeCases) {
  auto bare = ConferenceInfoReader::read("<conference-info entity='e' version='1'/>");
  ASSERT_TRUE(bare);
  // Entity and version are all a document needs. The state falls back to Full and every section is
  // absent.
  EXPECT_EQ(*bare, (ConferenceInfo{"e", 1, ElementState::Full, {}, {}, {}, {}}));
  EXPECT_EQ(ConferenceInfoReader::read("<conference-info entity='e' version='+7'/>").value().version, 7u);
  // The state is matched in any case, as the statuses below are, but not the booleans further
  // down.
  EXPECT_EQ(ConferenceInfoReader::read("<conference-info entity='e' version='1' state='PARTIAL'/>").value().state,
            ElementState::Partial);

  // Known words match in any case. Others, down to the empty string, become Other and keep their
  // text, so an unfamiliar status is no error.
  struct StatusCase {
    std::string_view text;
    EndpointStatus status;
  } statuses[] = {{"Connected", {EndpointStatus::Kind::Connected, {}}},
                  {"ON-HOLD", {EndpointStatus::Kind::OnHold, {}}},
                  {"muted-via-focus", {EndpointStatus::Kind::MutedViaFocus, {}}},
                  {"pending", {EndpointStatus::Kind::Pending, {}}},
                  {"dialing-out", {EndpointStatus::Kind::DialingOut, {}}},
                  {"dialing-in", {EndpointStatus::Kind::DialingIn, {}}},
                  {"alerting", {EndpointStatus::Kind::Alerting, {}}},
                  {"disconnecting", {EndpointStatus::Kind::Disconnecting, {}}},
                  {"ringing", {EndpointStatus::Kind::Other, "ringing"}},
                  {"", {EndpointStatus::Kind::Other, ""}}};
  for (const auto& c : statuses) EXPECT_EQ(ConferenceInfoReader::endpoint_status(c.text), c.status) << c.text;
  EXPECT_EQ(JoiningMethod::parse("Dialed-In"), (JoiningMethod{JoiningMethod::Kind::DialedIn, {}}));
  // An unknown method may even contain a space; it is kept whole.
  EXPECT_EQ(JoiningMethod::parse("walked in"), (JoiningMethod{JoiningMethod::Kind::Other, "walked in"}));
  EXPECT_EQ(DisconnectionMethod::parse("BOOTED"), (DisconnectionMethod{DisconnectionMethod::Kind::Booted, {}}));
  EXPECT_EQ(DisconnectionMethod::parse("failed"), (DisconnectionMethod{DisconnectionMethod::Kind::Failed, {}}));
  EXPECT_EQ(DisconnectionMethod::parse("busy"), (DisconnectionMethod{DisconnectionMethod::Kind::Busy, {}}));
  EXPECT_EQ(MediaStatus::parse("SendOnly"), (MediaStatus{MediaStatus::Kind::SendOnly, {}}));
  EXPECT_EQ(MediaStatus::parse("inactive"), (MediaStatus{MediaStatus::Kind::Inactive, {}}));

  // Wraps the text in an active element and returns the flag by value, copied out before the
  // temporary read result is gone.
  auto flags = [](std::string_view active) {
    return ConferenceInfoReader::read(root("<conference-state><active>" + std::string(active) +
                                           "</active></conference-state>"))
        .value()
        .conference_state->active;
  };
  // Only true, 1, false and 0 in lower case are shown to count, with spaces around them ignored;
  // TRUE and an empty element leave the flag Unsaid.
  EXPECT_EQ(flags("TRUE"), TriState::Unsaid);
  EXPECT_EQ(flags("true"), TriState::True);
  EXPECT_EQ(flags(" 1 "), TriState::True);
  EXPECT_EQ(flags("false"), TriState::False);
  EXPECT_EQ(flags(""), TriState::Unsaid);

  // Only the first conference-description is read; prefixed names are found by their local part.
  auto first = ConferenceInfoReader::read(
      "<ci:conference-info xmlns:ci='urn:ietf:params:xml:ns:conference-info' entity='e' version='3'>"
      "<ci:conference-description><ci:subject>one</ci:subject></ci:conference-description>"
      "<ci:conference-description><ci:subject>two</ci:subject><ci:conf-uris><ci:entry/></ci:conf-uris>"
      "</ci:conference-description></ci:conference-info>");
  // The second description has a URI entry without a uri, which would be refused as Malformed if
  // it were read. That the document passes shows it is skipped and not merely overwritten.
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->description->subject, "one");

  // A limit refusal comes before the refused item's own fault.
  EXPECT_EQ(read_conference_error(root("<users>" + repeat_text("<user entity='u'/>", 1024) + "<user/></users>")),
            (ConferenceInfoError{ConfKind::TooLarge, "users"}));
}

TEST(ConferenceInfo, ErrorsHaveATextForm) {
  // A detail is shown in quotes and parentheses after the kind; without one the kind stands alone,
  // with no empty parentheses.
  EXPECT_EQ(to_string(ConferenceInfoError{ConfKind::Malformed, "no version"}), "Malformed(\"no version\")");
  EXPECT_EQ(to_string(ConferenceInfoError{ConfKind::NotConferenceInfo, {}}), "NotConferenceInfo");
}

}  // namespace
}  // namespace tovrek::ua
