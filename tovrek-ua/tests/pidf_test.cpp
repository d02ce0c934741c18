#include "tovrek-ua/presence/pidf.hpp"

#include <gtest/gtest.h>

#include "tovrek-ua/tests/print.hpp"

#include <string>

#include "tovrek-base/format.hpp"

namespace tovrek::ua {
namespace {

using namespace std::string_literals;

using PidfKind = PresenceError::Kind;

// RFC 3863 section 6's example, as the RFC gives it.
constexpr std::string_view kRfc3863 = R"(<?xml version="1.0" encoding="UTF-8"?>
   <presence xmlns="urn:ietf:params:xml:ns:pidf"
       xmlns:im="urn:ietf:params:xml:ns:pidf:im"
       xmlns:myex="http://id.example.com/presence/"
       entity="pres:someone@example.com">
     <tuple id="bs35r9">
       <status>
         <basic>open</basic>
         <im:im>busy</im:im>
         <myex:location>home</myex:location>
       </status>
       <contact priority="0.8">im:someone@mobilecarrier.net</contact>
       <note xml:lang="en">Don't Disturb Please!</note>
       <note xml:lang="fr">Ne derangez pas, s'il vous plait</note>
       <timestamp>2001-10-27T16:49:29Z</timestamp>
     </tuple>
     <tuple id="eg92n8">
       <status>
         <basic>open</basic>
       </status>
       <contact priority="1.0">mailto:someone@example.com</contact>
     </tuple>
     <note>I'll be in Tokyo next week</note>
   </presence>
)";

// RFC 4480's example: tuples, a device and a person with RPID elements.
constexpr std::string_view kRfc4480 = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf"
          xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
          xmlns:lt="urn:ietf:params:xml:ns:location-type"
          xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid"
       entity="pres:someone@example.com">

  <tuple id="bs35r9">
    <status>
      <basic>open</basic>
    </status>
    <dm:deviceID>urn:device:0003ba4811e3</dm:deviceID>
    <rpid:relationship><rpid:self/></rpid:relationship>
    <rpid:service-class><rpid:electronic/></rpid:service-class>
    <contact priority="0.8">im:someone@mobile.example.net</contact>
    <note xml:lang="en">Don't Disturb Please!</note>
    <note xml:lang="fr">Ne derangez pas, s'il vous plait</note>
    <timestamp>2005-10-27T16:49:29Z</timestamp>
  </tuple>

  <tuple id="ty4658">
    <status>
      <basic>open</basic>
    </status>
    <rpid:relationship><rpid:assistant/></rpid:relationship>
    <contact priority="1.0">mailto:secretary@example.com</contact>
  </tuple>

  <tuple id="eg92n8">
    <status>
      <basic>open</basic>
    </status>
    <dm:deviceID>urn:x-mac:0003ba4811e3</dm:deviceID>
    <rpid:class>email</rpid:class>
    <rpid:service-class><rpid:electronic/></rpid:service-class>
    <rpid:status-icon>http://example.com/mail.png</rpid:status-icon>
    <contact priority="1.0">mailto:someone@example.com</contact>
  </tuple>

  <note>I'll be in Tokyo next week</note>

  <dm:device id="pc147">
    <rpid:user-input idle-threshold="600" last-input="2004-10-21T13:20:00-05:00">idle</rpid:user-input>
    <dm:deviceID>urn:device:0003ba4811e3</dm:deviceID>
    <dm:note>PC</dm:note>
  </dm:device>

  <dm:person id="p1">
    <rpid:activities from="2005-05-30T12:00:00+05:00" until="2005-05-30T17:00:00+05:00">
      <rpid:note>Far away</rpid:note>
      <rpid:away/>
    </rpid:activities>
    <rpid:class>calendar</rpid:class>
    <rpid:mood>
      <rpid:angry/>
      <rpid:other>brooding</rpid:other>
    </rpid:mood>
    <rpid:place-is>
      <rpid:audio>
        <rpid:noisy/>
      </rpid:audio>
    </rpid:place-is>
    <rpid:place-type><lt:residence/></rpid:place-type>
    <rpid:privacy><rpid:unknown/></rpid:privacy>
    <rpid:sphere>bowling league</rpid:sphere>
    <rpid:status-icon>http://example.com/play.gif</rpid:status-icon>
    <rpid:time-offset>-240</rpid:time-offset>
    <dm:note>Scoring 120</dm:note>
    <dm:timestamp>2005-05-30T16:09:44+05:00</dm:timestamp>
  </dm:person>
</presence>
)";

Note note(std::string text, std::optional<std::string> lang = std::nullopt) { return Note{std::move(text), lang}; }

Tuple tuple(std::string id, Basic basic, std::string uri, uint16_t priority, std::vector<Note> notes = {},
            std::optional<std::string> timestamp = std::nullopt) {
  return Tuple{std::move(id), basic, Contact{std::move(uri), priority}, std::move(notes), std::move(timestamp)};
}

PresenceError read_presence_error(std::string_view body) {
  auto r = PidfReader::read(body);
  EXPECT_FALSE(r) << body.substr(0, 80);
  return r ? PresenceError{PidfKind::Unwritable, "read succeeded"} : r.error();
}

PresenceError write_presence_error(const Presence& p) {
  auto r = PidfWriter::write(p);
  EXPECT_FALSE(r);
  return r ? PresenceError{PidfKind::Malformed, "write succeeded"} : r.error();
}

TEST(Pidf, ReadsTheRfc3863Example) {
  auto r = PidfReader::read(kRfc3863);
  ASSERT_TRUE(r) << to_string(r.error());
  Presence expected{"pres:someone@example.com",
                    {tuple("bs35r9", Basic::Open, "im:someone@mobilecarrier.net", 800,
                           {note("Don't Disturb Please!", "en"), note("Ne derangez pas, s'il vous plait", "fr")},
                           "2001-10-27T16:49:29Z"),
                     tuple("eg92n8", Basic::Open, "mailto:someone@example.com", 1000)},
                    {note("I'll be in Tokyo next week")},
                    std::nullopt};
  EXPECT_EQ(*r, expected);
}

TEST(Pidf, ReadsTheRfc4480Example) {
  auto r = PidfReader::read(kRfc4480);
  ASSERT_TRUE(r) << to_string(r.error());
  Presence expected{"pres:someone@example.com",
                    {tuple("bs35r9", Basic::Open, "im:someone@mobile.example.net", 800,
                           {note("Don't Disturb Please!", "en"), note("Ne derangez pas, s'il vous plait", "fr")},
                           "2005-10-27T16:49:29Z"),
                     tuple("ty4658", Basic::Open, "mailto:secretary@example.com", 1000),
                     tuple("eg92n8", Basic::Open, "mailto:someone@example.com", 1000)},
                    {note("I'll be in Tokyo next week")},
                    Person{"p1", {Activity::named(Activity::Kind::Away)}}};
  EXPECT_EQ(*r, expected);
}

TEST(Pidf, WritesTheDocumentOfTheAccountExports) {
  Presence p = Presence::make("pres:someone@example.com");
  Tuple t = Tuple::make("t1", Basic::Open);
  t.notes.push_back(Note::make("Away from desk"));
  p.tuples.push_back(t);
  p.person = Person{"p1", {Activity::named(Activity::Kind::Away)}};
  auto written = PidfWriter::write(p);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(*written,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\""
            " xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\""
            " xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\""
            " entity=\"pres:someone@example.com\">\n"
            " <tuple id=\"t1\">\n"
            "  <status><basic>open</basic></status>\n"
            "  <note>Away from desk</note>\n"
            " </tuple>\n"
            " <dm:person id=\"p1\">\n"
            "  <rpid:activities><rpid:away/></rpid:activities>\n"
            " </dm:person>\n"
            "</presence>\n");
  EXPECT_EQ(PidfReader::read(*written).value(), p);
}

TEST(Pidf, WritesEveryPartAndReadsItBack) {
  Presence p = Presence::make("sip:a&b@example.com");
  p.tuples.push_back(tuple("t1", Basic::Closed, "sip:a@example.com", 50, {note("n1", "en"), note("tab\there")},
                           "2026-01-01T00:00:00Z"));
  p.tuples.push_back(Tuple::make("_t-2.x", Basic::Open));
  p.tuples.back().contact = Contact{"tel:+1", std::nullopt};
  p.notes = {note("x < y & \"z\""), note("line\nfeed", "fr")};
  p.person = Person{"p1",
                    {Activity::named(Activity::Kind::Busy), Activity::named(Activity::Kind::OnThePhone),
                     Activity::named(Activity::Kind::Meeting), Activity::named(Activity::Kind::Vacation),
                     Activity::other("commuting & such"), Activity::unlisted("steering")}};
  auto written = PidfWriter::write(p);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_NE(written->find("<contact priority=\"0.05\">sip:a@example.com</contact>"), std::string::npos);
  EXPECT_NE(written->find("<rpid:activities><rpid:busy/><rpid:on-the-phone/><rpid:meeting/><rpid:vacation/>"
                          "<rpid:other>commuting &amp; such</rpid:other><rpid:steering/></rpid:activities>"),
            std::string::npos);
  EXPECT_NE(written->find("<note>x &lt; y &amp; &quot;z&quot;</note>"), std::string::npos);
  EXPECT_EQ(PidfReader::read(*written).value(), p);
}

TEST(Pidf, ADocumentWithoutAPersonDeclaresNoExtraNamespaces) {
  Presence p = Presence::make("sip:a@example.com");
  p.tuples.push_back(Tuple::make("t1", Basic::Closed));
  EXPECT_EQ(PidfWriter::write(p).value(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:a@example.com\">\n"
            " <tuple id=\"t1\">\n"
            "  <status><basic>closed</basic></status>\n"
            " </tuple>\n"
            "</presence>\n");
}

TEST(Pidf, ReaderErrorsHaveMinimalInputs) {
  std::string many_tuples = "<presence entity='e'>";
  for (int i = 0; i < 65; ++i) many_tuples += "<tuple id='t'><status/></tuple>";
  many_tuples += "</presence>";
  std::string many_notes = "<presence entity='e'>";
  for (int i = 0; i < 17; ++i) many_notes += "<note>n</note>";
  many_notes += "</presence>";
  std::string many_activities = "<presence entity='e'><person id='p'><activities>";
  for (int i = 0; i < 17; ++i) many_activities += "<away/>";
  many_activities += "</activities></person></presence>";
  struct Case {
    std::string body;
    PresenceError error;
  } cases[] = {
      {"<Presence entity='e'/>", {PidfKind::NotPresence, {}}},
      {"<presence/>", {PidfKind::Malformed, "no entity"}},
      {"<presence entity='e'><tuple/></presence>", {PidfKind::Malformed, "a tuple with no id"}},
      {"<presence entity='e'><tuple id='t'/></presence>", {PidfKind::Malformed, "a tuple with no status"}},
      {"<presence entity='e'><tuple id='t'><status><basic>OPEN</basic></status></tuple></presence>",
       {PidfKind::Malformed, "basic is neither open nor closed"}},
      {"<presence entity='e'><tuple id='t'><status><basic/></status></tuple></presence>",
       {PidfKind::Malformed, "basic is neither open nor closed"}},
      {"<presence entity='e'><tuple id='t'><status/><contact priority='2'>c</contact></tuple></presence>",
       {PidfKind::Malformed, "priority is not a qvalue"}},
      {many_tuples, {PidfKind::TooLarge, "tuples"}},
      {many_notes, {PidfKind::TooLarge, "notes"}},
      {many_activities, {PidfKind::TooLarge, "activities"}},
      {"<presence entity='e'><note>\xFF</note></presence>", {PidfKind::NotUtf8, {}}},
      {"<presence entity='e'><person id='p'><activities><other>\xFF</other></activities></person></presence>",
       {PidfKind::NotUtf8, {}}},
      {"<presence entity='e'><note>a\0b</note></presence>"s, {PidfKind::Refused, "a character reference"}},
      {"<presence", {PidfKind::Malformed, "a tag that never ends"}},
      {"<!DOCTYPE presence><presence entity='e'/>", {PidfKind::Refused, "a declaration or CDATA section"}},
      {"<presence entity='" + std::string(70000, 'e') + "'/>", {PidfKind::TooLarge, "document"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_presence_error(c.body), c.error) << c.body.substr(0, 120);
}

TEST(Pidf, LimitsAtN) {
  std::string tuples = "<presence entity='e'>";
  for (int i = 0; i < 64; ++i) tuples += "<tuple id='t'><status/></tuple>";
  tuples += "</presence>";
  auto r = PidfReader::read(tuples);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tuples.size(), 64u);
  EXPECT_EQ(r->tuples[0].basic, std::nullopt);

  std::string notes = "<presence entity='e'><tuple id='t'><status/>";
  for (int i = 0; i < 16; ++i) notes += "<note>n</note>";
  notes += "</tuple></presence>";
  EXPECT_EQ(PidfReader::read(notes).value().tuples[0].notes.size(), 16u);

  std::string activities = "<presence entity='e'><person id='p'><activities>";
  for (int i = 0; i < 16; ++i) activities += "<note>skipped</note><busy/>";
  activities += "<note>last</note></activities></person></presence>";
  EXPECT_EQ(PidfReader::read(activities).value().person->activities.size(), 16u);
}

TEST(Pidf, ReaderEdgeCases) {
  // Any prefix or none on the root; an empty entity is accepted.
  EXPECT_EQ(PidfReader::read("<p:presence xmlns:p='urn:ietf:params:xml:ns:pidf' entity=''/>").value().entity, "");
  // A person without an id is ignored and the rest is read.
  auto r = PidfReader::read("<presence entity='e'><person><activities><away/></activities></person>"
                            "<note>kept</note></presence>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->person, std::nullopt);
  EXPECT_EQ(r->notes, std::vector<Note>{note("kept")});
  // An unknown activity is kept by its element name; an ampersand comes back as one.
  auto s = PidfReader::read("<presence entity='e'><note>a &amp; b</note><person id='p'><activities>"
                            "<rpid:steering/><other> lunch </other></activities></person></presence>");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->notes[0].text, "a & b");
  EXPECT_EQ(s->person->activities,
            (std::vector<Activity>{Activity::unlisted("steering"), Activity::other("lunch")}));
  // A person with no activities element has none.
  EXPECT_EQ(PidfReader::read("<presence entity='e'><person id='p'/></presence>").value().person,
            (Person{"p", {}}));
}

TEST(Pidf, Priority) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> value;
  } cases[] = {{"0", 0},      {"0.", 0},       {"0.5", 500},      {"0.05", 50}, {"0.005", 5},
               {"1", 1000},   {"1.000", 1000}, {"1.", 1000},      {".5", {}},   {"1.5", {}},
               {"0.1234", {}}, {"2", {}},       {" 0.5", {}},      {"0.5 ", {}}, {"", {}},
               {"0.a", {}},   {"00", {}},      {"1.001", {}}};
  for (const auto& c : cases) {
    auto r = PidfReader::priority(c.text);
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      EXPECT_EQ(r.error(), (PresenceError{PidfKind::Malformed, "priority is not a qvalue"})) << c.text;
    }
  }
}

TEST(Pidf, WrittenQValues) {
  struct Case {
    uint16_t value;
    std::string_view text;
  } cases[] = {{1000, "1"}, {500, "0.5"}, {50, "0.05"}, {5, "0.005"}, {120, "0.12"}, {0, "0"}, {999, "0.999"}};
  for (const auto& c : cases) {
    Presence p = Presence::make("e");
    p.tuples.push_back(Tuple::make("t", Basic::Open));
    p.tuples[0].contact = Contact{"c", c.value};
    auto written = PidfWriter::write(p).value();
    EXPECT_NE(written.find("<contact priority=\"" + std::string(c.text) + "\">c</contact>"), std::string::npos)
        << c.value;
    EXPECT_EQ(PidfReader::read(written).value().tuples[0].contact->priority, c.value);
  }
}

TEST(Pidf, WriterRefusals) {
  auto base = [] {
    Presence p = Presence::make("e");
    p.tuples.push_back(Tuple::make("t1", Basic::Open));
    return p;
  };
  struct Case {
    std::string what;
    Presence presence;
    std::string_view text;
  };
  std::vector<Case> cases;
  {
    Presence p = base();
    p.entity.clear();
    cases.push_back({"empty entity", p, "an empty entity"});
  }
  for (std::string id : {"", "1t", "a b", "t:1", "-t", "caf\xC3\xA9"}) {
    Presence p = base();
    p.tuples[0].id = id;
    cases.push_back({"tuple id " + id, p, "an id that is not an XML name"});
  }
  {
    Presence p = base();
    p.tuples.push_back(Tuple::make("t1", Basic::Closed));
    cases.push_back({"tuple id twice", p, "an id used twice"});
  }
  {
    Presence p = base();
    p.person = Person{"t1", {}};
    cases.push_back({"person reuses a tuple id", p, "an id used twice"});
  }
  {
    Presence p = base();
    p.person = Person{"9p", {}};
    cases.push_back({"person id", p, "an id that is not an XML name"});
  }
  {
    Presence p = base();
    p.tuples[0].basic.reset();
    cases.push_back({"no basic", p, "a status with nothing in it"});
  }
  {
    Presence p = base();
    p.tuples[0].contact = Contact{"c", 1001};
    cases.push_back({"priority", p, "a priority above 1"});
  }
  for (std::string name : {"note", "other", "2go", "", "rpid:x"}) {
    Presence p = base();
    p.person = Person{"p1", {Activity::unlisted(name)}};
    cases.push_back({"activity " + name, p, "an activity name that is not an XML name"});
  }
  {
    Presence p = base();
    p.tuples[0].notes.push_back(Note::make("vertical\x0Btab"));
    cases.push_back({"note", p, "a character XML cannot carry"});
  }
  {
    Presence p = base();
    p.entity = "\x01";
    cases.push_back({"entity", p, "a character XML cannot carry"});
  }
  {
    Presence p = base();
    p.notes.push_back(Note{"n", "\xEF\xBF\xBF"});
    cases.push_back({"lang", p, "a character XML cannot carry"});
  }
  for (const auto& c : cases)
    EXPECT_EQ(write_presence_error(c.presence), (PresenceError{PidfKind::Unwritable, c.text})) << c.what;
}

TEST(Pidf, AnUnlistedActivityNamedLikeANamedOneComesBackAsThatOne) {
  Presence p = Presence::make("e");
  p.person = Person{"p", {Activity::unlisted("away")}};
  auto written = PidfWriter::write(p).value();
  EXPECT_EQ(PidfReader::read(written).value().person->activities,
            std::vector<Activity>{Activity::named(Activity::Kind::Away)});
}

TEST(Pidf, ErrorSentences) {
  EXPECT_EQ(fmt::format("{}", PresenceError{PidfKind::Malformed, "no entity"}),
            "malformed presence document: no entity");
  EXPECT_EQ(to_string(PresenceError{PidfKind::Refused, "an entity reference"}), "refused: an entity reference");
  EXPECT_EQ(to_string(PresenceError{PidfKind::TooLarge, "tuples"}), "too large: tuples");
  EXPECT_EQ(to_string(PresenceError{PidfKind::NotUtf8, {}}), "not UTF-8");
  EXPECT_EQ(to_string(PresenceError{PidfKind::NotPresence, {}}), "not a presence document");
  EXPECT_EQ(to_string(PresenceError{PidfKind::Unwritable, "an empty entity"}), "cannot be written: an empty entity");
}

}  // namespace
}  // namespace tovrek::ua
