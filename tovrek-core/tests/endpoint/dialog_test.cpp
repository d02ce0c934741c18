/*
 * Checks dialog state by itself, without an endpoint. Ids are read from messages, and dialogs are
 * built from either side: with new_uac or dialog_from_response for an INVITE this end placed, and
 * with dialog_from_request for one it answers. Later messages go through on_response and
 * on_request, which move the state, the remote target and the remote number. next_request and
 * ack_for then give the parts of outgoing requests. Failures are compared by their text.
 */
#include <gtest/gtest.h>

#include "dialog_fixture.hpp"
#include "tovrek-core/endpoint/dialog_fields.hpp"
#include "tovrek-core/endpoint/dialogs.hpp"

namespace tovrek::core {
namespace {

using testing::answer;
using testing::build;
using testing::incoming;
using testing::placed_invite;

std::string dialog_error_text(const DialogError& e) { return to_string(e); }

DialogSet placed_set(bool secure = false) { return DialogSet(InviteClientHandle{0, 0}, placed_invite(), secure); }

// A dialog on the placing side, with local number 5 from the INVITE and remote tag "rtag". `extra`
// replaces the default Contact of answer(), so a caller has to list a Contact itself or no dialog
// comes out. The status picks the starting state: "180 Ringing" gives Early, "200 OK" Confirmed.
Dialog uac(std::initializer_list<std::string_view> extra, std::string_view status = "200 OK") {
  return Dialog::new_uac(placed_invite().view(), answer(status, "rtag", extra).view(), false).value();
}

// A dialog on the answering side: the 200 makes it Confirmed, and the request's CSeq sets the
// remote number to 7. As in uac(), `extra` has to hold a Contact.
Dialog uas(std::initializer_list<std::string_view> extra = {"Contact: <sip:bob@198.51.100.7>"}) {
  return dialog_from_request(incoming("INVITE", 7, extra).view(), "mytag", StatusCode(200), false).value();
}

std::vector<std::string> texts(const std::vector<Uri>& uris) {
  std::vector<std::string> out;
  for (const Uri& u : uris) out.emplace_back(u.text());
  return out;
}

TEST(DialogId, IsReadFromEitherSide) {
  // Which tag is ours depends on the message. In a response to our request the From tag is local
  // and the To tag remote; in a request from the far end it is the other way round.
  auto r = DialogId::of_response(answer("180 Ringing", "RT").view()).value();
  EXPECT_EQ(r.call_id, "cid1");
  EXPECT_EQ(r.local_tag, "ltag");
  EXPECT_EQ(r.remote_tag, "RT");
  auto q = DialogId::of_request(incoming("BYE", 2, {}, "mine").view()).value();
  EXPECT_EQ(q.local_tag, "mine");
  EXPECT_EQ(q.remote_tag, "rtag");

  // A missing To tag is allowed in a response, where it only leaves the remote tag empty. In a
  // request it is an error, because there the To tag is our own.
  EXPECT_EQ(DialogId::of_response(answer("180 Ringing", "").view())->remote_tag, std::nullopt);
  EXPECT_EQ(dialog_error_text(DialogId::of_request(incoming("INVITE", 1).view()).error()), "no tag on our side of the dialog");
  // The space and tab around the Call-ID value are not part of it; they would otherwise make two
  // equal ids differ.
  auto trimmed = build("SIP/2.0 200 OK", {"From: <sip:a@a>;tag=1", "To: <sip:b@b>", "Call-ID: \t x1 "}, {});
  EXPECT_EQ(DialogId::of_response(trimmed.view())->call_id, "x1");
  // An absent Call-ID and a repeated one both refuse the id, each with its own error. With two
  // values, neither is picked.
  auto none = build("SIP/2.0 200 OK", {"From: <sip:a@a>;tag=1", "To: <sip:b@b>"}, {});
  EXPECT_EQ(dialog_error_text(DialogId::of_response(none.view()).error()), "dialog field: header field is absent");
  auto twice = build("SIP/2.0 200 OK", {"From: <sip:a@a>;tag=1", "To: <sip:b@b>", "Call-ID: a", "Call-ID: b"}, {});
  EXPECT_EQ(dialog_error_text(DialogId::of_response(twice.view()).error()), "dialog field: header field appears more than once");
}

TEST(DialogId, EqualityFoldsTagsButNotTheCallId) {
  // An absent remote tag equals only another absent one, and "x" against "xy" shows that a shared
  // prefix is not enough. The row with "C" and "c" differs in the Call-ID alone.
  struct Case {
    DialogId a, b;
    bool equal;
  } cases[] = {
      {{"c", "Tag", "X"}, {"c", "tAG", "x"}, true},
      {{"c", "t", std::nullopt}, {"c", "t", std::nullopt}, true},
      {{"C", "t", "x"}, {"c", "t", "x"}, false},
      {{"c", "t", "x"}, {"c", "t", std::nullopt}, false},
      {{"c", "t", "x"}, {"c", "t", "xy"}, false},
      {{"c", "t", "x"}, {"c", "u", "x"}, false},
  };
  DialogIdLess less;
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << to_string(c.a) << " / " << to_string(c.b);
    // The map order agrees with equality.
    EXPECT_EQ(!less(c.a, c.b) && !less(c.b, c.a), c.equal) << to_string(c.a);
  }
}

TEST(DialogError, Texts) {
  using K = DialogError::Kind;
  // Field and URI errors carry the inner error's text behind a prefix; the other kinds are whole
  // sentences. Tests below tell errors apart by these texts, so changing the wording breaks them
  // as well.
  EXPECT_EQ(dialog_error_text(DialogError::of_field(HeaderError::missing())), "dialog field: header field is absent");
  EXPECT_EQ(dialog_error_text(DialogError::of_uri(UriError::NotUtf8)), "dialog URI: not UTF-8");
  EXPECT_EQ(dialog_error_text(DialogError::of(K::WrongKind)), "request where a response was expected, or the reverse");
  EXPECT_EQ(dialog_error_text(DialogError::of(K::NotDialogCreating)), "response does not establish a dialog");
  EXPECT_EQ(dialog_error_text(DialogError::of(K::NoRemoteTarget)), "no Contact to take the remote target from");
  EXPECT_EQ(dialog_error_text(DialogError::of(K::NotItsOwnRequest)), "ACK and CANCEL are built from the request they answer");
  EXPECT_EQ(dialog_error_text(DialogError::of(K::SequenceExhausted)), "local sequence number exhausted");
  EXPECT_EQ(dialog_error_text(DialogError::of(K::NoSuchDialog)), "no dialog of that name here");
}

TEST(DialogSet, TagsMatchForksCaseInsensitively) {
  DialogSet set = placed_set();
  // The first tagged 180 creates a fork in the Early state.
  auto r1 = dialog_from_response(set, answer("180 Ringing", "MiXeD").view(), true).value();
  EXPECT_EQ(r1.kind, SetUpdate::Kind::Created);
  ASSERT_EQ(set.forks.size(), 1u);
  EXPECT_EQ(set.forks[0].state, DialogState::Early);

  // "mixed" names the same fork as "MiXeD", so the 200 confirms that fork and does not add a
  // second.
  auto r2 = dialog_from_response(set, answer("200 OK", "mixed").view(), true).value();
  EXPECT_EQ(r2.kind, SetUpdate::Kind::Updated);
  EXPECT_EQ(r2.id->remote_tag, "MiXeD");  // the fork keeps the tag it was created with
  EXPECT_EQ(set.forks[0].state, DialogState::Confirmed);

  // A new tag gets its own fork even after another one is confirmed. Its first response is a 200,
  // so it starts as Confirmed and skips Early.
  auto r3 = dialog_from_response(set, answer("200 OK", "other").view(), true).value();
  EXPECT_EQ(r3.kind, SetUpdate::Kind::Created);
  ASSERT_EQ(set.forks.size(), 2u);
  EXPECT_EQ(set.forks[1].state, DialogState::Confirmed);
}

TEST(DialogSet, AFailureEndsEveryEarlyForkOnce) {
  DialogSet set = placed_set();
  ASSERT_TRUE(dialog_from_response(set, answer("180 Ringing", "a").view(), true));
  ASSERT_TRUE(dialog_from_response(set, answer("183 Session Progress", "b").view(), true));
  // The tag "c" belongs to neither fork, yet both end: a failure answers the whole INVITE, not one
  // branch of it.
  EXPECT_EQ(dialog_from_response(set, answer("486 Busy Here", "c").view(), true)->kind, SetUpdate::Kind::Ended);
  EXPECT_EQ(set.forks[0].state, DialogState::Terminated);
  EXPECT_EQ(set.forks[1].state, DialogState::Terminated);
  EXPECT_TRUE(set.final_received);
  // final_received is already set, so a second failure has nothing left to end and reports
  // Nothing.
  EXPECT_EQ(dialog_from_response(set, answer("487 Request Terminated", "c").view(), true)->kind,
            SetUpdate::Kind::Nothing);
  // A provisional response that arrives after the failure must not open a fork, or a dialog would
  // appear for an INVITE that has already failed.
  EXPECT_EQ(dialog_from_response(set, answer("180 Ringing", "d").view(), true)->kind, SetUpdate::Kind::Nothing);
  EXPECT_EQ(set.forks.size(), 2u);
}

TEST(DialogSet, AConfirmedForkOutlivesTheRefusal) {
  DialogSet set = placed_set();
  ASSERT_TRUE(dialog_from_response(set, answer("200 OK", "a").view(), true));
  // A 180 from another branch still creates an early fork after a 200 has confirmed the first.
  ASSERT_TRUE(dialog_from_response(set, answer("180 Ringing", "b").view(), true));
  // The refusal has no To tag at all and still takes effect. It ends the early fork "b" and leaves
  // the confirmed "a" alone.
  EXPECT_EQ(dialog_from_response(set, answer("500 Server Internal Error", "").view(), true)->kind,
            SetUpdate::Kind::Ended);
  EXPECT_EQ(set.forks[0].state, DialogState::Confirmed);
  EXPECT_EQ(set.forks[1].state, DialogState::Terminated);
}

TEST(DialogSet, ResponsesThatCreateNothing) {
  using K = SetUpdate::Kind;
  {
    DialogSet set = placed_set();
    // A 100 creates nothing even when it carries a tag; without a tag, neither a 180 nor a 200
    // does.
    EXPECT_EQ(dialog_from_response(set, answer("100 Trying", "a").view(), true)->kind, K::Nothing);
    EXPECT_EQ(dialog_from_response(set, answer("180 Ringing", "").view(), true)->kind, K::Nothing);
    EXPECT_EQ(dialog_from_response(set, answer("200 OK", "").view(), true)->kind, K::Nothing);
    // The same 180 creates a fork when the last argument is true, so the caller can hold fork
    // creation back with it.
    EXPECT_EQ(dialog_from_response(set, answer("180 Ringing", "a").view(), false)->kind, K::Nothing);
    EXPECT_TRUE(set.forks.empty());
    // A request passed in place of a response is an error for the caller, not a quiet Nothing.
    EXPECT_EQ(dialog_error_text(dialog_from_response(set, placed_invite().view(), true).error()),
              "request where a response was expected, or the reverse");
  }
  {
    DialogSet set = placed_set();
    // Once the transaction is marked as ended, even a tagged 200 adds no fork, so this flag has to
    // stay false for as long as forks may still arrive.
    set.transaction_ended = true;
    EXPECT_EQ(dialog_from_response(set, answer("200 OK", "a").view(), true)->kind, K::Nothing);
    EXPECT_TRUE(set.forks.empty());
  }
}

TEST(DialogSet, StoresTheAckInItsFork) {
  DialogSet set = placed_set();
  ASSERT_TRUE(dialog_from_response(set, answer("200 OK", "a").view(), true));
  // The INVITE stands in for an ACK here; the test only looks at whether the fork keeps a message.
  RawMessage ack = placed_invite();
  // The fork is found by "A" although its tag is "a". An id without a fork is an error, so the ACK
  // is not silently lost.
  EXPECT_TRUE(set.store_ack(DialogId{"cid1", "ltag", "A"}, ack));
  EXPECT_TRUE(set.forks[0].ack.has_value());
  EXPECT_EQ(dialog_error_text(set.store_ack(DialogId{"cid1", "ltag", "b"}, ack).error()), "no dialog of that name here");
}

TEST(Dialog, UacDialogFromItsInviteAndResponse) {
  // On this side the INVITE's From gives the local URI and its To the remote one, and CSeq 5
  // becomes the local number. The remote number stays empty until the far end sends a request.
  auto d = Dialog::new_uac(placed_invite().view(),
                           answer("180 Ringing", "rt", {"Contact: <sip:bob@198.51.100.7;transport=tcp>"}).view(), false)
               .value();
  EXPECT_EQ(d.local_seq, 5u);
  EXPECT_EQ(d.remote_seq, std::nullopt);
  EXPECT_EQ(d.local_uri.text(), "sip:alice@a.example");
  EXPECT_EQ(d.remote_uri.text(), "sip:bob@b.example");
  // Parameters inside the angle brackets belong to the URI, so transport=tcp stays with the
  // target.
  EXPECT_EQ(d.remote_target.text(), "sip:bob@198.51.100.7;transport=tcp");
  EXPECT_EQ(d.state, DialogState::Early);
  EXPECT_FALSE(d.secure);

  // Both responses carry a tag and a Contact, so the status alone is what refuses them. 100 and
  // 300 lie just outside the statuses that can make a dialog.
  EXPECT_EQ(dialog_error_text(Dialog::new_uac(placed_invite().view(), answer("100 Trying", "rt").view(), false).error()),
            "response does not establish a dialog");
  EXPECT_EQ(dialog_error_text(Dialog::new_uac(placed_invite().view(), answer("300 Multiple Choices", "rt").view(), false).error()),
            "response does not establish a dialog");
}

TEST(Dialog, SecureNeedsBothASecureTransportAndSips) {
  // The other URIs in these messages are plain sip:, so the request URI and the transport flag
  // alone decide the result. Each row is run from both sides, and both must agree.
  struct Case {
    std::string_view uri;
    bool secure_transport;
    bool secure;
  } cases[] = {
      {"sips:bob@b.example", true, true},
      {"sip:bob@b.example", true, false},
      {"sips:bob@b.example", false, false},
  };
  for (const Case& c : cases) {
    auto d = Dialog::new_uac(placed_invite({}, c.uri).view(), answer("200 OK", "rt").view(), c.secure_transport);
    EXPECT_EQ(d->secure, c.secure) << c.uri;
    std::string start = "INVITE " + std::string(c.uri) + " SIP/2.0";
    auto req = build(start, {"From: <sip:b@b>;tag=1", "To: <sip:a@a>", "Call-ID: c", "CSeq: 1 INVITE",
                             "Contact: <sip:b@198.51.100.7>"},
                     {});
    EXPECT_EQ(dialog_from_request(req.view(), "t", StatusCode(180), c.secure_transport)->secure, c.secure) << c.uri;
  }
}

TEST(Dialog, ContactRules) {
  // A lone "*" parses but names no URI, so it fails just as a missing Contact does. Beside another
  // value it is malformed, whether the two share one line or stand in separate fields.
  struct Case {
    std::vector<std::string_view> contact;
    std::string error;
  } cases[] = {
      {{"Contact: *"}, "no Contact to take the remote target from"},
      {{"Contact: *, <sip:bob@198.51.100.7>"}, "dialog field: malformed header field: Contact: * is the whole field or nothing"},
      {{"Contact: <sip:bob@198.51.100.7>", "Contact: *"},
       "dialog field: malformed header field: Contact: * is the whole field or nothing"},
      {{}, "no Contact to take the remote target from"},
      {{"Contact: <bogus>"}, "dialog URI: missing or malformed scheme"},
  };
  for (const Case& c : cases) {
    std::string fields;
    // build() takes initializer lists, and a Contact list of varying length held in a vector
    // cannot be passed as one, so the response is put together by hand here.
    std::vector<std::string_view> base = {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKplaced",
                                          "From: <sip:alice@a.example>;tag=ltag", "To: <sip:bob@b.example>;tag=rt",
                                          "Call-ID: cid1", "CSeq: 5 INVITE"};
    std::string s = "SIP/2.0 200 OK\r\n";
    for (auto f : base) (s += f) += "\r\n";
    for (auto f : c.contact) (s += f) += "\r\n";
    s += "\r\n";
    std::vector<HeaderSpan> index;
    auto v = RawMessage::parse(as_bytes(s), index, false, MessageLimits::written());
    ASSERT_TRUE(v) << s;
    auto d = Dialog::new_uac(placed_invite().view(), *v, false);
    ASSERT_FALSE(d) << s;
    EXPECT_EQ(dialog_error_text(d.error()), c.error) << s;
  }
  // The first of several Contact elements is the target.
  auto d = uac({"Contact: <sip:first@198.51.100.7>, <sip:second@198.51.100.8>"});
  EXPECT_EQ(d.remote_target.text(), "sip:first@198.51.100.7");
}

TEST(Dialog, ARouteEntryWithoutAngleBracketsRefusesTheResponse) {
  // The first entry is well formed, but one bare entry refuses the whole response. Dropping just
  // that entry would leave a route set that skips a proxy.
  auto d = Dialog::new_uac(placed_invite().view(),
                           answer("200 OK", "rt",
                                  {"Contact: <sip:bob@198.51.100.7>", "Record-Route: <sip:p1.example;lr>, sip:p2.example"})
                               .view(),
                           false);
  EXPECT_EQ(dialog_error_text(d.error()), "dialog field: malformed header field: a route entry has to be in angle brackets");
}

TEST(Dialog, RouteSetOrderDependsOnTheSide) {
  // Record-Route lists p1 before p2. The placing side reverses this to p2, p1, while the answering
  // side keeps it, so each side starts with the proxy nearest to itself. The ";x=y" stands outside
  // the brackets and is not part of the stored URI.
  std::initializer_list<std::string_view> fields = {"Contact: <sip:bob@198.51.100.7>",
                                                    "Record-Route: <sip:p1.example;lr>",
                                                    "Record-Route: <sip:p2.example;lr>;x=y"};
  EXPECT_EQ(texts(uac(fields).route_set), (std::vector<std::string>{"sip:p2.example;lr", "sip:p1.example;lr"}));
  EXPECT_EQ(texts(uas(fields).route_set), (std::vector<std::string>{"sip:p1.example;lr", "sip:p2.example;lr"}));
}

TEST(Dialog, UasDialogFromTheRequestItAnswers) {
  // Here the roles are swapped: the request's To gives the local URI and its From the remote one.
  // CSeq 7 becomes the remote number, and there is no local number until this side sends a
  // request.
  Dialog d = uas();
  EXPECT_EQ(d.id.local_tag, "mytag");
  EXPECT_EQ(d.id.remote_tag, "rtag");
  EXPECT_EQ(d.local_uri.text(), "sip:alice@a.example");
  EXPECT_EQ(d.remote_uri.text(), "sip:bob@b.example");
  EXPECT_EQ(d.remote_seq, 7u);
  EXPECT_EQ(d.local_seq, std::nullopt);
  EXPECT_EQ(d.state, DialogState::Confirmed);
  // The status being sent sets the state: 183 makes the dialog Early, 200 Confirmed, and 300 makes
  // no dialog.
  EXPECT_EQ(dialog_from_request(incoming("INVITE", 7, {"Contact: <sip:b@c>"}).view(), "t", StatusCode(183), false)
                ->state,
            DialogState::Early);
  EXPECT_EQ(dialog_error_text(dialog_from_request(incoming("INVITE", 7, {"Contact: <sip:b@c>"}).view(), "t", StatusCode(300),
                                     false)
                     .error()),
            "response does not establish a dialog");
  // incoming() adds no Contact by itself, so this INVITE lacks a remote target.
  EXPECT_EQ(dialog_error_text(dialog_from_request(incoming("INVITE", 7).view(), "t", StatusCode(200), false).error()),
            "no Contact to take the remote target from");
}

TEST(Dialog, NextRequestNumbersAndAddresses) {
  Dialog d = uas();
  // With no local number yet, the first request gets 1, and the dialog stores it at once. Asking
  // for parts therefore uses up a number even if the request is never sent.
  auto bye = d.next_request(Method::Tag::Bye).value();
  EXPECT_EQ(bye.cseq, 1u);
  EXPECT_EQ(d.local_seq, 1u);
  EXPECT_EQ(bye.method, Method::Tag::Bye);
  EXPECT_EQ(bye.request_uri, "sip:bob@198.51.100.7");
  EXPECT_TRUE(bye.routes.empty());
  EXPECT_EQ(bye.to, "<sip:bob@b.example>;tag=rtag");
  EXPECT_EQ(bye.from, "<sip:alice@a.example>;tag=mytag");
  EXPECT_EQ(bye.call_id, "cid2");
  EXPECT_TRUE(bye.extra.empty());
  EXPECT_EQ(d.next_request(Method::Tag::Info)->cseq, 2u);

  // ACK and CANCEL reuse the number of the request they belong to, so they are refused here, and
  // the refusal must not use up a number.
  for (Method m : {Method(Method::Tag::Ack), Method(Method::Tag::Cancel)}) {
    EXPECT_EQ(dialog_error_text(d.next_request(m).error()), "ACK and CANCEL are built from the request they answer");
    EXPECT_EQ(d.local_seq, 2u);
  }

  // One below the maximum still yields a last request, numbered 2147483647. The next one fails and
  // leaves the number where it is, so it does not wrap around to a lower value that the far end
  // would take as out of order.
  d.local_seq = kMaxLocalSeq - 1;
  EXPECT_EQ(d.next_request(Method::Tag::Bye)->cseq, 2147483647u);
  EXPECT_EQ(dialog_error_text(d.next_request(Method::Tag::Bye).error()), "local sequence number exhausted");
  EXPECT_EQ(d.local_seq, kMaxLocalSeq);
}

TEST(Dialog, RequestUriAndRouteByTheRouteSet) {
  // A first route with "lr" leaves the target as the request URI and puts the whole set in Route.
  // Without "lr" the first route becomes the request URI and the target moves to the end of Route:
  // from p1 without it and p2 with it, the URI is p1 and the routes are p2, then bob. A tel: URI
  // counts as having no "lr". The name matches in either case, and the route is written back as it
  // was received.
  struct Case {
    std::vector<std::string_view> record_route;  // as the UAS receives them
    std::string request_uri;
    std::vector<std::string> routes;
  } cases[] = {
      {{}, "sip:bob@198.51.100.7", {}},
      {{"Record-Route: <sip:p1.example;LR>, <sip:p2.example;lr>"},
       "sip:bob@198.51.100.7",
       {"<sip:p1.example;LR>", "<sip:p2.example;lr>"}},
      {{"Record-Route: <sip:p1.example;maddr=10.0.0.1>, <sip:p2.example;lr>"},
       "sip:p1.example;maddr=10.0.0.1",
       {"<sip:p2.example;lr>", "<sip:bob@198.51.100.7>"}},
      {{"Record-Route: <tel:+15551234>"}, "tel:+15551234", {"<sip:bob@198.51.100.7>"}},
      // An escaped "lr" is still a loose router (RFC 4475 esc01).
      {{"Record-Route: <sip:p1.example;%6C%72>"}, "sip:bob@198.51.100.7", {"<sip:p1.example;%6C%72>"}},
  };
  // The number of Record-Route fields varies by row, so the request is joined by hand as in
  // ContactRules.
  for (const Case& c : cases) {
    std::string s = "INVITE sip:alice@192.0.2.1 SIP/2.0\r\nFrom: <sip:bob@b.example>;tag=rtag\r\n"
                    "To: <sip:alice@a.example>\r\nCall-ID: cid2\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@198.51.100.7>\r\n";
    for (auto f : c.record_route) (s += f) += "\r\n";
    s += "\r\n";
    std::vector<HeaderSpan> index;
    auto v = RawMessage::parse(as_bytes(s), index, false, MessageLimits::written());
    ASSERT_TRUE(v);
    Dialog d = dialog_from_request(*v, "t", StatusCode(200), false).value();
    auto parts = d.next_request(Method::Tag::Bye).value();
    EXPECT_EQ(parts.request_uri, c.request_uri) << s;
    EXPECT_EQ(parts.routes, c.routes) << s;
  }
}

TEST(Dialog, AckCarriesTheInvitesNumberAndCredentials) {
  Dialog d = uac({"Contact: <sip:bob@198.51.100.7>"});
  // Moving the local number away from 5 shows where the ACK's number comes from: it takes the
  // INVITE's 5 and leaves the dialog's 9 untouched.
  d.local_seq = 9;
  // Proxy-Authorization comes first in the INVITE but last in the ACK. The credentials are
  // gathered by name, Authorization before Proxy-Authorization, and fields of one name keep their
  // order.
  auto invite = placed_invite({"Proxy-Authorization: Digest username=\"p\"", "Authorization: Digest username=\"a1\"",
                               "Authorization: Digest username=\"a2\""});
  auto ack = d.ack_for(invite.view()).value();
  EXPECT_EQ(ack.method, Method::Tag::Ack);
  EXPECT_EQ(ack.cseq, 5u);
  EXPECT_EQ(d.local_seq, 9u);
  EXPECT_EQ(ack.to, "<sip:bob@b.example>;tag=rtag");
  // Only the URI and the tag are written; the display name "Alice" from the INVITE is not carried
  // over.
  EXPECT_EQ(ack.from, "<sip:alice@a.example>;tag=ltag");
  ASSERT_EQ(ack.extra.size(), 3u);
  EXPECT_EQ(ack.extra[0].name, KnownName::Authorization);
  EXPECT_EQ(ack.extra[0].value, "Digest username=\"a1\"");
  EXPECT_EQ(ack.extra[1].value, "Digest username=\"a2\"");
  EXPECT_EQ(ack.extra[2].name, KnownName::ProxyAuthorization);
  EXPECT_EQ(ack.extra[2].value, "Digest username=\"p\"");
}

TEST(Dialog, ResponsesToItsInvites) {
  // 481 and 408 end even a confirmed dialog, while 488 only refuses that one INVITE and leaves a
  // confirmed dialog standing. An early dialog does end with 488, since nothing has been agreed
  // yet. A 200 does not bring a terminated dialog back.
  struct Case {
    std::string_view status;
    DialogState from, to;
  } cases[] = {
      {"481 Call/Transaction Does Not Exist", DialogState::Confirmed, DialogState::Terminated},
      {"408 Request Timeout", DialogState::Confirmed, DialogState::Terminated},
      {"488 Not Acceptable Here", DialogState::Confirmed, DialogState::Confirmed},
      {"488 Not Acceptable Here", DialogState::Early, DialogState::Terminated},
      {"180 Ringing", DialogState::Early, DialogState::Early},
      {"200 OK", DialogState::Terminated, DialogState::Terminated},
  };
  for (const Case& c : cases) {
    Dialog d = uac({"Contact: <sip:bob@198.51.100.7>"});
    // uac() gives a Confirmed dialog, so the starting state of the row is set by hand.
    d.state = c.from;
    EXPECT_EQ(d.on_response(answer(c.status, "rtag").view()), c.to) << c.status;
    EXPECT_EQ(d.state, c.to) << c.status;
  }
}

TEST(Dialog, A2xxRefreshesTheTargetAndConfirmsTheRouteSetOnce) {
  Dialog early = uac({"Contact: <sip:bob@198.51.100.7>", "Record-Route: <sip:early.example;lr>"}, "180 Ringing");
  EXPECT_EQ(texts(early.route_set), std::vector<std::string>{"sip:early.example;lr"});
  auto ok = answer("200 OK", "rtag",
                   {"Contact: <sip:bob@198.51.100.9>", "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>"});
  // The 2xx that confirms the dialog replaces the early route set as a whole, again in reverse
  // order. "early.example" must not survive, because the confirmed path may run through other
  // proxies.
  EXPECT_EQ(early.on_response(ok.view()), DialogState::Confirmed);
  EXPECT_EQ(early.remote_target.text(), "sip:bob@198.51.100.9");
  EXPECT_EQ(texts(early.route_set), (std::vector<std::string>{"sip:p2.example;lr", "sip:p1.example;lr"}));

  // A re-INVITE's 2xx moves the target and keeps the route set.
  auto again = answer("200 OK", "rtag", {"Contact: <sip:bob@203.0.113.5>", "Record-Route: <sip:other.example;lr>"});
  EXPECT_EQ(early.on_response(again.view()), DialogState::Confirmed);
  EXPECT_EQ(early.remote_target.text(), "sip:bob@203.0.113.5");
  EXPECT_EQ(texts(early.route_set), (std::vector<std::string>{"sip:p2.example;lr", "sip:p1.example;lr"}));

  // Without a Contact the target stays; a bad one changes nothing.
  EXPECT_EQ(early.on_response(answer("200 OK", "rtag", {}).view()), DialogState::Confirmed);
  EXPECT_EQ(early.remote_target.text(), "sip:bob@203.0.113.5");
  Dialog e2 = uac({"Contact: <sip:bob@198.51.100.7>"}, "180 Ringing");
  // The Contact is good but the Record-Route entry has no brackets. Both have to be read before
  // anything is stored, otherwise the dialog would be left with the new target and the old routes.
  auto bad = answer("200 OK", "rtag", {"Contact: <sip:bob@198.51.100.9>", "Record-Route: sip:bare.example"});
  EXPECT_FALSE(e2.on_response(bad.view()));
  EXPECT_EQ(e2.state, DialogState::Early);
  EXPECT_EQ(e2.remote_target.text(), "sip:bob@198.51.100.7");
  // An unreadable CSeq is an error even though the status is a plain 200.
  EXPECT_EQ(dialog_error_text(e2.on_response(answer("200 OK", "rtag", {}, "CSeq: x").view()).error()),
            "dialog field: malformed header field: CSeq is a number and a method");
  EXPECT_EQ(dialog_error_text(e2.on_response(placed_invite().view()).error()),
            "request where a response was expected, or the reverse");
}

TEST(Dialog, RequestsFromTheFarEnd) {
  Dialog d = uas();  // remote_seq 7
  // 6 is below the stored 7, so the request is reported as out of order and the stored number does
  // not go back.
  EXPECT_EQ(d.on_request(incoming("INFO", 6).view()), RequestOrder::OutOfOrder);
  EXPECT_EQ(d.remote_seq, 7u);
  // An equal number is still in order; only a lower one is refused.
  EXPECT_EQ(d.on_request(incoming("INFO", 7).view()), RequestOrder::InOrder);
  EXPECT_EQ(d.on_request(incoming("INFO", 8, {"Contact: <sip:moved@203.0.113.1>"}).view()), RequestOrder::InOrder);
  EXPECT_EQ(d.remote_seq, 8u);
  EXPECT_EQ(d.remote_target.text(), "sip:bob@198.51.100.7");  // INFO refreshes nothing
  // UPDATE moves the remote target to its Contact, while the INFO above carried the same Contact
  // without effect.
  EXPECT_EQ(d.on_request(incoming("UPDATE", 9, {"Contact: <sip:moved@203.0.113.1>"}).view()), RequestOrder::InOrder);
  EXPECT_EQ(d.remote_target.text(), "sip:moved@203.0.113.1");
  // An ACK carries its INVITE's number, which may be lower than the latest one. It is therefore
  // not checked against the stored 9 and does not change it.
  EXPECT_EQ(d.on_request(incoming("ACK", 1).view()), RequestOrder::InOrder);
  EXPECT_EQ(d.remote_seq, 9u);
  // The Contact fails, so the number 10 is not taken either. This lets the BYE below use 10 and
  // still be in order.
  EXPECT_FALSE(d.on_request(incoming("INVITE", 10, {"Contact: *"}).view()));
  EXPECT_EQ(d.remote_seq, 9u);
  EXPECT_EQ(d.on_request(incoming("BYE", 10).view()), RequestOrder::InOrder);
  EXPECT_EQ(d.state, DialogState::Terminated);

  // The placing side knows no remote number at first, so the far end's first request is in order
  // and sets it.
  Dialog u = uac({"Contact: <sip:bob@198.51.100.7>"});
  EXPECT_EQ(u.on_request(incoming("INFO", 1).view()), RequestOrder::InOrder);
  EXPECT_EQ(u.remote_seq, 1u);
}

TEST(DialogFields, UriFailuresAreUriErrors) {
  // The byte 0xff cannot occur in UTF-8, yet the message still parses; the fault appears only when
  // the From address is read. It then comes back as a URI error and not as a malformed field.
  auto m = build("SIP/2.0 200 OK", {"From: <sip:a\xff@a.example>;tag=1", "To: <bad>", "Call-ID: c"}, {});
  EXPECT_EQ(dialog_error_text(dialog_fields::address(m.view(), KnownName::From).error()), "dialog URI: not UTF-8");
  EXPECT_EQ(dialog_error_text(dialog_fields::address(m.view(), KnownName::To).error()), "dialog URI: missing or malformed scheme");
}

}  // namespace
}  // namespace tovrek::core
