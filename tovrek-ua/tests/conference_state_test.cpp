/*
 * Drives HeldConference::apply_document with conference-info documents built as text and parsed by
 * ConferenceInfoReader, then checks the returned update and the picture left behind. The text
 * helpers nest: user fills users, which fills state_doc, so a case spells out just the states and
 * versions it is about. Each picture starts default-constructed and needs a full document before a
 * partial one can merge into it. The size test works without documents and sets the fields by
 * hand.
 */
#include "tovrek-ua/conference/held.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-ua/tests/print.hpp"

namespace tovrek::ua {
namespace {

using U = ConferenceUpdate;

// A conference-info document with its root state and version around `inner`.
ConferenceInfo state_doc(std::string_view state, uint32_t version, std::string_view inner = {}) {
  // The root entity is fixed, and one test expects exactly this address in the held picture. The
  // inner text goes in as it is, so callers must pass well-formed elements.
  std::string text = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sip:conf@example.com\""
                     " state=\"" + std::string(state) + "\" version=\"" + std::to_string(version) + "\">" +
                     std::string(inner) + "</conference-info>";
  // A failed read is recorded without stopping the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value. The test then goes on with an empty document, so
  // later failures may merely follow from this one.
  auto read = ConferenceInfoReader::read(text);
  EXPECT_TRUE(read) << text;
  return read.value_or(ConferenceInfo{});
}

std::string user(std::string_view entity, std::string_view state, std::string_view inner = {}) {
  return "<user entity=\"" + std::string(entity) + "\" state=\"" + std::string(state) + "\">" + std::string(inner) +
         "</user>";
}

std::string users(std::string_view state, std::string_view inner) {
  return "<users state=\"" + std::string(state) + "\">" + std::string(inner) + "</users>";
}

// Keeps the order of the held users, so comparisons against this list also pin the order a merge
// leaves.
std::vector<std::string> entities(const HeldConference& held) {
  std::vector<std::string> out;
  for (const ConferenceUser& u : held.users) out.push_back(u.entity);
  return out;
}

TEST(HeldConference, VersionsGapsAndFullStateAwaited) {
  HeldConference held;
  const std::string a = users("full", user("sip:a@x", "full"));
  struct Step {
    std::string_view state;
    uint32_t version;
    U outcome;
    bool awaiting;
  };
  // The rows run against one held conference, so each depends on those before it. After partial 6,
  // partial 8 skips 7 and asks for a new subscription; partial 9 follows 8 but is still turned
  // away, because only full state ends the wait. That refused 9 does not make the full 9 after it
  // stale, whereas a second full 5 is stale once 5 is held.
  const Step steps[] = {
      {"partial", 4, U::Resubscribe, true},       // nothing held yet
      {"partial", 5, U::AwaitingFullState, true},  // still waiting
      {"full", 5, U::Applied, false},
      {"full", 5, U::Stale, false},
      {"partial", 6, U::Applied, false},
      {"partial", 8, U::Resubscribe, true},  // a gap
      {"partial", 9, U::AwaitingFullState, true},
      {"full", 9, U::Applied, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(held.apply_document(state_doc(s.state, s.version, a)), s.outcome) << s.state << " " << s.version;
    EXPECT_EQ(held.awaiting_full_state, s.awaiting) << s.state << " " << s.version;
  }
  EXPECT_EQ(held.version, 9u);
  EXPECT_EQ(held.entity, "sip:conf@example.com");
}

TEST(HeldConference, DeletedRootEndsWithAnEmptyPicture) {
  HeldConference held;
  ASSERT_EQ(held.apply_document(state_doc("full", 3, users("full", user("sip:a@x", "full")))), U::Applied);
  // Version 2 is behind the held 3, so even a deletion is stale and the user stays. Version 4 ends
  // the conference: the users go, yet the version still moves on to 4.
  EXPECT_EQ(held.apply_document(state_doc("deleted", 2)), U::Stale);
  EXPECT_EQ(entities(held), std::vector<std::string>{"sip:a@x"});
  EXPECT_EQ(held.apply_document(state_doc("deleted", 4)), U::Ended);
  EXPECT_TRUE(held.users.empty());
  EXPECT_EQ(held.version, 4u);
}

TEST(HeldConference, PartialUsersMergeByEntity) {
  HeldConference held;
  const std::string endpoint = "<endpoint entity=\"sip:a@pc\" state=\"full\"><media id=\"1\"><type>audio</type></media>"
                               "</endpoint>";
  ASSERT_EQ(held.apply_document(state_doc("full", 1,
                                    users("full", user("sip:a@x", "full",
                                                       "<roles><entry>participant</entry></roles>" + endpoint) +
                                                      user("sip:b@x", "full") + user("sip:gone@x", "deleted")))),
            U::Applied);
  // A user marked deleted inside a full document is never listed, so sip:gone@x does not appear.
  EXPECT_EQ(entities(held), (std::vector<std::string>{"sip:a@x", "sip:b@x"}));

  // One patch covers four cases: removing a held user, removing an unknown one without effect,
  // merging into a held one, and adding a new one. New users go behind the kept ones, hence a,
  // then c.
  const std::string patch =
      user("sip:b@x", "deleted") + user("sip:nobody@x", "deleted") +
      user("sip:a@x", "partial",
           "<endpoint entity=\"sip:a@pc\" state=\"partial\"><media id=\"2\"><type>video</type></media></endpoint>"
           "<endpoint entity=\"sip:a@phone\" state=\"partial\"/>") +
      user("sip:c@x", "partial");
  ASSERT_EQ(held.apply_document(state_doc("partial", 2, users("partial", patch))), U::Applied);
  EXPECT_EQ(entities(held), (std::vector<std::string>{"sip:a@x", "sip:c@x"}));
  // This reference points into held.users, so it must not be used after the next apply_document,
  // which may change the vector. The last check indexes the list afresh for that reason.
  const ConferenceUser& a = held.users[0];
  EXPECT_EQ(a.roles, std::vector<std::string>{"participant"});  // no roles given: kept
  ASSERT_EQ(a.endpoints.size(), 2u);
  EXPECT_EQ(a.endpoints[1].entity, "sip:a@phone");
  // The phone was sent as partial but was not held before, so it is stored as full. The same holds
  // for the new user sip:c@x below.
  EXPECT_EQ(a.endpoints[1].state, ElementState::Full);
  ASSERT_EQ(a.endpoints[0].media.size(), 2u);  // media 1 kept, media 2 added
  EXPECT_EQ(a.endpoints[0].media[0].media_type, "audio");
  EXPECT_EQ(a.endpoints[0].media[1].media_type, "video");
  EXPECT_EQ(held.users[1].state, ElementState::Full);

  ASSERT_EQ(held.apply_document(state_doc(
                "partial", 3, users("partial", user("sip:a@x", "partial", "<roles><entry>chair</entry></roles>")))),
            U::Applied);
  // Roles that are given replace the held list instead of adding to it: participant is gone and
  // chair stands alone.
  EXPECT_EQ(held.users[0].roles, std::vector<std::string>{"chair"});
}

// A partial merge past a limit is dropped whole and full state is asked for.
TEST(HeldConference, OverLimitMergeIsDroppedWhole) {
  std::string many;
  // Users u0 to u1023 fill the list to its limit of 1024; u1024 in the partial document would be
  // the 1025th.
  for (int i = 0; i < 1024; ++i) many += user("sip:u" + std::to_string(i) + "@x", "full");
  HeldConference held;
  ASSERT_EQ(held.apply_document(state_doc("full", 1, users("full", many))), U::Applied);
  const HeldConference before = held;
  EXPECT_EQ(held.apply_document(state_doc("partial", 2, users("partial", user("sip:u1024@x", "full")))),
            U::Resubscribe);
  EXPECT_TRUE(held.awaiting_full_state);
  // The awaiting flag is the one difference allowed, so it is reset on a copy before the
  // comparison with the earlier picture.
  HeldConference unchanged = held;
  unchanged.awaiting_full_state = false;
  EXPECT_EQ(unchanged, before);

  // The reader takes at most 16 endpoints a user; a merge can pass that.
  auto endpoints = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "<endpoint entity=\"sip:e" + std::to_string(i) + "@x\"/>";
    return out;
  };
  HeldConference small;
  // Ten endpoints are held, e0 to e9, and the patch brings seven more, e10 to e16. Each document
  // stays within 16, but merged they make 17. The count must remain 10, not stop at 16, as nothing
  // of the patch may stick.
  ASSERT_EQ(small.apply_document(state_doc("full", 1, users("full", user("sip:a@x", "full", endpoints(0, 10))))),
            U::Applied);
  EXPECT_EQ(
      small.apply_document(state_doc("partial", 2, users("partial", user("sip:a@x", "partial", endpoints(10, 17))))),
      U::Resubscribe);
  EXPECT_EQ(small.users[0].endpoints.size(), 10u);
}

TEST(HeldConference, SizeEstimateCountsTextsAndLists) {
  HeldConference held;
  EXPECT_EQ(held.estimated_size(), 4u + 4u);  // no entity, an empty user list
  held.entity = "abc";                         // 3 + 8
  held.conference_state = ConferenceState{};   // 4
  ConferenceUser u;
  u.entity = "u";                 // 1 + 8
  u.display_text = "Dee";         // 3 + 4
  u.roles = {"chair"};            // list 4 + 5 + 4
  held.users.push_back(u);        // endpoints list 4
  // The sum is 11 for the entity, 4 for the conference state, 4 for the user list and 33 for the
  // user, 52 in all. The entity's 11 takes the place of the 4 counted while it was absent.
  EXPECT_EQ(held.estimated_size(), 11u + 4u + 4u + (9u + 7u + 13u + 4u));
}

}  // namespace
}  // namespace tovrek::ua
