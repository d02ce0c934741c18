// Text forms of the agent's events: every kind's name and fields in order,
// and the records nested inside them.
#include "tovrek-ua/event_text.hpp"

#include <gtest/gtest.h>

namespace tovrek::ua {
namespace {

// Completes a start line into the smallest message these tests need. The three headers and zero
// body length are what the printed form counts, so adding a header here changes kResponse and
// kRequest too.
core::RawMessage event_message(std::string_view start) {
  std::string s(start);
  s += "\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  std::vector<core::HeaderSpan> index;
  // The parse works over s and index, which are both local, so the function returns the shared
  // form and not the parsed view.
  auto v = core::RawMessage::parse(as_bytes(s), index, false, core::MessageLimits::written());
  // Throws because a gtest fatal assertion cannot be used in a function returning a value; a bad
  // start line then fails the calling test.
  if (!v) throw std::runtime_error("test message does not parse");
  return core::RawMessage::to_shared(*v);
}

// Dereferences the parse result unchecked, so pass only literals known to be valid. The same holds
// for addr below.
core::Uri event_uri(std::string_view text) { return *core::Uri::parse(text); }
SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }

// Written out by hand so that the nested message text is checked against something other than the
// printer's own output. A message prints as its kind, header count and body size, without its
// headers or URI.
const std::string kResponse = "RawMessage { kind: Response(StatusCode(200)), headers: 3, body: 0 }";
const std::string kRequest = "RawMessage { kind: Request(Invite), headers: 3, body: 0 }";

// Builds one event of each kind and compares its full text with a literal. Long nested records are
// composed once and spliced into the rows that contain them.
TEST(EventText, EveryKindPrintsItsNameAndFieldsInOrder) {
  const core::RawMessage ok = event_message("SIP/2.0 200 OK");
  const core::RawMessage invite = event_message("INVITE sip:bob@b.example SIP/2.0");
  // These come from the printer itself and are pasted into the expected rows. The two checks at
  // the end of the test tie them to the fixed literals, without which a broken message form would
  // match itself.
  const std::string req = text_form(invite);
  const std::string res = text_form(ok);
  // Shared by the CallAnnounced and AnnouncedCallMissing rows. The Instant is built from 5 seconds
  // and 20 nanoseconds, and the two parts print separately.
  const Announcement ann{9, 3, event_uri("sip:alice@a.example"), Instant::from_parts(5, 20)};
  const std::string ann_form =
      "Announcement { id: AnnouncementId(9), account: AccountId(3), caller: Uri(\"sip:alice@a.example\"), at: "
      "Instant { tv_sec: 5, tv_nsec: 20 } }";
  // Left as constructed: the outcome prints as Absent, the optional fields as None, and refused as
  // false.
  CallerVerification absent;
  const std::string absent_form =
      "CallerVerification { outcome: Absent, failure: None, detail: None, attestation: None, orig: None, origid: "
      "None, certificate_url: None, response: None, refused: false }";
  // The realm is held through a shared pointer, but its text is printed and not the pointer. The
  // closing true is the proxy flag.
  core::BearerChallenge bearer{std::make_shared<const std::string>("x"), std::nullopt, std::nullopt, std::nullopt,
                               true};
  const std::string bearer_form =
      "BearerChallenge { realm: \"x\", scope: None, authz_server: None, error: None, proxy: true }";
  // Appears in the ResolveNeeded row as dialog#2.7, a shorter form than the Name(number) used for
  // the other handles.
  const core::DialogHandle dialog{2, 7};

  struct Case {
    Event event;
    std::string form;
  };
  // Rows stand in the order of the alternatives of Event::Value, since the loop below compares
  // each row's index with kind(). A new event kind needs its row at the matching position, not at
  // the end. Optional fields print as Some(...) or None, so a bare value in the expected text
  // marks a field that is always present. Raw bytes print as decimal lists: 'v' and '=' become
  // [118, 61]. ReferralLapsed is given only a handle, so its 408 comes from the event's own
  // default.
  const std::vector<Case> cases = {
      {event::Registering{1}, "Registering { account: AccountId(1) }"},
      {event::Registered{1, Duration::from_secs(3600), Duration::from_secs(3570), ok, {}},
       "Registered { account: AccountId(1), expires: 3600s, refresh_in: 3570s, response: " + res +
           ", info: RegistrarInfo { service_route: [], public_gruu: None, temporary_gruu: None, associated: [] } }"},
      {event::Refreshing{1}, "Refreshing { account: AccountId(1) }"},
      {event::RegistrationFailed{1, RegistrationFailure::BadCredentials, core::StatusCode(403), Duration::from_secs(30),
                                 std::nullopt},
       "RegistrationFailed { account: AccountId(1), reason: BadCredentials, status: Some(StatusCode(403)), "
       "retry_in: Some(30s), response: None }"},
      {event::Unregistered{1}, "Unregistered { account: AccountId(1) }"},
      {event::Unverified{1}, "Unverified { account: AccountId(1) }"},
      {event::CallAnnounced{4, ann}, "CallAnnounced { call: CallHandle(4), announcement: " + ann_form + " }"},
      {event::AnnouncedCallMissing{ann, Duration::from_secs(32)},
       "AnnouncedCallMissing { announcement: " + ann_form + ", waited: 32s }"},
      {event::IncomingCall{4, std::nullopt, invite, std::nullopt},
       "IncomingCall { call: CallHandle(4), account: None, request: " + req + ", identity: None }"},
      {event::CertificateWanted{4, "https://cert.example/a.pem"},
       "CertificateWanted { call: CallHandle(4), url: \"https://cert.example/a.pem\" }"},
      {event::ChallengeDeclined{2, addr("192.0.2.1:5060"), {"a", "b"}, core::DeclineReason::NotTheAccountsRealm},
       "ChallengeDeclined { account: AccountId(2), from: 192.0.2.1:5060, realms: [\"a\", \"b\"], why: "
       "NotTheAccountsRealm }"},
      {event::TokenRequired{2, addr("[2001:db8::1]:5060"), bearer},
       "TokenRequired { account: AccountId(2), from: [2001:db8::1]:5060, challenge: " + bearer_form + " }"},
      {event::CallerVerified{4, 2, absent, invite},
       "CallerVerified { call: CallHandle(4), account: Some(AccountId(2)), verification: " + absent_form +
           ", request: " + req + " }"},
      {event::CallProgress{4, CallState::EarlyMedia, core::StatusCode(183), ok, true},
       "CallProgress { call: CallHandle(4), state: EarlyMedia, status: StatusCode(183), response: " + res +
           ", answer_wanted: true }"},
      {event::CallForked{3, 4}, "CallForked { call: CallHandle(3), sibling: CallHandle(4) }"},
      {event::CallConfirmed{4, std::nullopt, false},
       "CallConfirmed { call: CallHandle(4), response: None, answer_wanted: false }"},
      {event::SessionChanged{4, Hold{true, false}, std::make_shared<const Bytes>(Bytes{'v', '='}), std::nullopt},
       "SessionChanged { call: CallHandle(4), hold: Hold { local: true, remote: false }, local: Some([118, 61]), "
       "remote: None }"},
      {event::Reoffer{4, invite}, "Reoffer { call: CallHandle(4), request: " + req + " }"},
      {event::SessionChangeFailed{4, core::StatusCode(491), Duration::from_millis(2500), ok},
       "SessionChangeFailed { call: CallHandle(4), status: Some(StatusCode(491)), retry_in: Some(2.5s), response: "
       "Some(" +
           res + ") }"},
      {event::TransferRequested{4, event_uri("sip:carol@c.example"), true, invite},
       "TransferRequested { call: CallHandle(4), target: Uri(\"sip:carol@c.example\"), attended: true, request: " +
           req + " }"},
      {event::TransferProgress{4, core::StatusCode(180)},
       "TransferProgress { call: CallHandle(4), status: StatusCode(180) }"},
      {event::TransferDone{4, core::StatusCode(200)}, "TransferDone { call: CallHandle(4), status: StatusCode(200) }"},
      {event::ReferralRequested{5, 2, event_uri("sip:carol@c.example"), false, Bytes{'s', 'i', 'p'}, invite},
       "ReferralRequested { referral: CallHandle(5), account: AccountId(2), target: Uri(\"sip:carol@c.example\"), "
       "attended: false, referred_by: Some([115, 105, 112]), request: " +
           req + " }"},
      {event::ReferralLapsed{5}, "ReferralLapsed { referral: CallHandle(5), status: StatusCode(408) }"},
      {event::Subscribing{12, 2}, "Subscribing { subscription: SubscriptionHandle(12), account: AccountId(2) }"},
      {event::Subscribed{12, SubscriptionState::Pending, Duration::from_secs(600), Duration::from_secs(570)},
       "Subscribed { subscription: SubscriptionHandle(12), state: Pending, expires: 600s, refresh_in: 570s }"},
      {event::SubscriptionForked{12, 13},
       "SubscriptionForked { subscription: SubscriptionHandle(12), sibling: SubscriptionHandle(13) }"},
      {event::Notified{12, invite, DialogInfo{3, false, std::nullopt, {}}},
       "Notified { subscription: SubscriptionHandle(12), request: " + req +
           ", info: Some(DialogInfo { version: 3, full: false, entity: None, dialogs: [] }) }"},
      {event::SubscriptionEnded{12, SubscriptionEndReason::NoNotify, std::nullopt, std::nullopt, std::nullopt},
       "SubscriptionEnded { subscription: SubscriptionHandle(12), reason: NoNotify, status: None, retry_in: None, "
       "response: None }"},
      {event::MessageReceived{2, std::nullopt, invite},
       "MessageReceived { account: Some(AccountId(2)), call: None, request: " + req + " }"},
      {event::MessageSent{5, core::StatusCode(202), std::nullopt},
       "MessageSent { message: MessageHandle(5), status: StatusCode(202), response: None }"},
      {event::ServerProbed{4, 2, probe_outcome::Answered{core::StatusCode(200), Duration::from_millis(35)}},
       "ServerProbed { probe: ProbeHandle(4), account: AccountId(2), outcome: Answered { status: StatusCode(200), "
       "round_trip: 35ms } }"},
      {event::MessagesWaiting{12, true, std::nullopt, 2, 8, 0, 1},
       "MessagesWaiting { subscription: SubscriptionHandle(12), waiting: true, account: None, new: 2, old: 8, "
       "urgent_new: 0, urgent_old: 1 }"},
      {event::ConferenceChanged{12, ConferenceUpdate::AwaitingFullState},
       "ConferenceChanged { subscription: SubscriptionHandle(12), update: AwaitingFullState }"},
      {event::PresenceChanged{12, Presence::make("pres:bob@b.example")},
       "PresenceChanged { subscription: SubscriptionHandle(12), presence: Presence { entity: "
       "\"pres:bob@b.example\", tuples: [], notes: [], person: None } }"},
      {event::Publication{2, 1, publication_event::Removed{}},
       "Publication { publication: PublicationHandle(2), account: AccountId(1), event: Removed }"},
      {event::CallReplaced{6, 4}, "CallReplaced { call: CallHandle(6), replaced: CallHandle(4) }"},
      {event::CallEnded{4,
                        CallEndReason::RemoteHangup,
                        std::nullopt,
                        std::nullopt,
                        invite,
                        {Reason{{ReasonProtocol::Kind::Q850, {}}, 16, "Normal"}}},
       "CallEnded { call: CallHandle(4), reason: RemoteHangup, status: None, response: None, request: Some(" + req +
           "), causes: [Reason { protocol: Q850, cause: Some(16), text: Some(\"Normal\") }] }"},
      {event::DtmfSent{4, '#', core::StatusCode(200)},
       "DtmfSent { call: CallHandle(4), digit: '#', status: StatusCode(200) }"},
      {event::DtmfReceived{4, '5', 160}, "DtmfReceived { call: CallHandle(4), digit: '5', held_ms: Some(160) }"},
      {event::Lifecycle{LifecycleState::Recovering, RecoveryRung::WantTransport, Duration::from_secs(4)},
       "Lifecycle { state: Recovering, rung: Some(WantTransport), next_in: Some(4s) }"},
      {event::LookupWanted{2, Query{"_sip._udp.example.com", RecordType::Srv}},
       "LookupWanted { account: AccountId(2), query: Query { name: \"_sip._udp.example.com\", record: Srv } }"},
      {event::Located{2, {addr("192.0.2.1:5060"), addr("192.0.2.2:5080")}},
       "Located { account: AccountId(2), targets: [192.0.2.1:5060, 192.0.2.2:5080] }"},
      {event::LocateFailed{2, LocateFailure::Unanswered, Duration::from_secs(60)},
       "LocateFailed { account: AccountId(2), reason: Unanswered, retry_in: 60s }"},
      {event::CallAddressWanted{4}, "CallAddressWanted { call: CallHandle(4) }"},
      {event::RecoveryGaveUp{RecoveryRung::GiveUp, RecoveryFailure::NoTransport, 3},
       "RecoveryGaveUp { rung: GiveUp, reason: NoTransport, unverified: 3 }"},
      {event::TransportWanted{core::Transport::Tls, addr("192.0.2.1:5061"), 1400, 1300},
       "TransportWanted { protocol: Tls, destination: 192.0.2.1:5061, request_bytes: 1400, limit_bytes: 1300 }"},
      {event::ResolveNeeded{dialog, core::Host{core::Host::Kind::Name, "pbx.example", {}}, std::nullopt,
                            core::Transport::Udp},
       "ResolveNeeded { dialog: dialog#2.7, host: Name(\"pbx.example\"), port: None, protocol: Some(Udp) }"},
      {event::FlowFailed{1}, "FlowFailed { transport: TransportId(1) }"},
      {event::Overloaded{17}, "Overloaded { refused: 17 }"},
      {event::Unclaimed{core::endpoint_event::Provisional{{5, 2}, std::nullopt, core::StatusCode(180), ok}},
       "Unclaimed(Provisional { invite: INVITE client#5.2, dialog: None, status: StatusCode(180), response: " + res +
           " })"},
  };
  // Stops the test when an alternative has no row. Together with the index check below, equal
  // counts mean that each kind is visited exactly once.
  ASSERT_EQ(cases.size(), std::variant_size_v<Event::Value>);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Catches rows out of order, and also an alternative inserted in the middle of the variant
    // without moving the rows after it.
    EXPECT_EQ(c.event.kind(), i);
    EXPECT_EQ(to_string(c.event), c.form);
    // Reads the name back out of the printed text and compares it with the name taken from the
    // event, so the two ways of naming a kind cannot drift apart. "Overloaded { refused: 17 }"
    // must give Overloaded.
    EXPECT_EQ(kind_name_of(c.form), kind_name(c.event)) << c.form;
  }
  // Pins the two spliced message forms to the literals, which makes the rows containing them real
  // checks.
  EXPECT_EQ(res, kResponse);
  EXPECT_EQ(req, kRequest);
}

// Fills a few fields at every level of the identity and leaves the rest untouched, so the expected
// text shows both set and default values at each depth: caller, privacy, history, verification and
// answering.
TEST(EventText, AnIncomingCallNestsItsIdentityInPlace) {
  CallIdentity id;
  id.from_uri = Bytes{'s', 'i', 'p'};
  // The single byte 't' prints as [116], and the empty display still prints, as [].
  id.caller.asserted.push_back(Party{Bytes{'t'}, {}});
  // Kind Other keeps the word it was given, so it prints as Other("odd") and not as a bare name.
  id.caller.verstat = VerificationStatus{VerificationStatus::Kind::Other, "odd"};
  id.caller.privacy.id = true;
  // The target is a pair inside an optional, which prints with double brackets: Some((Mapped,
  // "x")). The default Party shows both of its byte fields as [].
  id.caller.history.push_back(
      HistoryEntry{Party{}, "1.1", 302, std::nullopt, std::pair{HistoryTargetKind::Mapped, std::string("x")}});
  CallerVerification v;
  v.outcome = VerificationOutcome::Invalid;
  v.failure = identity::VerificationFailure::BadSignature;
  v.attestation = identity::Attestation::B;
  v.response = std::pair<uint16_t, std::string>{438, "Invalid Identity Header"};
  // Copied in only after its fields are set; a change to v below this line would not reach the
  // event.
  id.caller.verification = v;
  id.answering.answer_mode = AnswerModeField{AnswerMode{AnswerMode::Kind::Auto, {}}, true};
  id.answering.answer_after = Duration::from_secs(5);
  id.answering.source = Scope::External;
  // The apostrophe must come through unescaped, because strings are printed in double quotes. An
  // escaped form would break the comparison.
  id.answering.alert_names = {"it's"};
  Event e = event::IncomingCall{7, 1, event_message("INVITE sip:bob@b.example SIP/2.0"), id};
  // kRequest can stand for the request although the message was built afresh, because its form
  // shows only the method, header count and body size.
  EXPECT_EQ(to_string(e),
            "IncomingCall { call: CallHandle(7), account: Some(AccountId(1)), request: " + kRequest +
                ", identity: Some(CallIdentity { from_uri: [115, 105, 112], from_display: [], to_uri: [], call_id: "
                "[], caller: CallerIdentity { trusted: false, asserted: [Party { uri: [116], display: [] }], "
                "remote_party: [], verstat: Some(Other(\"odd\")), privacy: Privacy { header: false, session: false, "
                "user: false, id: true, critical: false, none: false }, diversions: [], history: [HistoryEntry { "
                "party: Party { uri: [], display: [] }, index: \"1.1\", cause: Some(302), reason: None, target: "
                "Some((Mapped, \"x\")) }], verification: Some(CallerVerification { outcome: Invalid, failure: "
                "Some(BadSignature), detail: None, attestation: Some(B), orig: None, origid: None, certificate_url: "
                "None, response: Some((438, \"Invalid Identity Header\")), refused: false }) }, answering: Answering "
                "{ answer_mode: Some(AnswerModeField { mode: Auto, required: true }), priv_answer_mode: None, "
                "answer_after: Some(5s), source: Some(External), alert_info: [], alert_names: [\"it's\"] } }) }");
}

// Covers records that the row-per-kind test leaves out or shows empty: a publish request with a
// body, a presence document with a tuple and a person, and a watched dialog.
TEST(EventText, PublicationsAndPresenceNestTheirRecords) {
  // A Modify names the earlier publication by its entity tag, which prints under if_match. The
  // one-byte body '<' prints as [60].
  PublishRequest req{PublishKind::Modify, "presence", Duration::from_secs(3600), std::string("etag-1"),
                     Document{"application/pidf+xml", Bytes{'<'}}};
  Event challenged = event::Publication{2, 1, publication_event::Challenged{req, core::StatusCode(401)}};
  EXPECT_EQ(to_string(challenged),
            "Publication { publication: PublicationHandle(2), account: AccountId(1), event: Challenged { request: "
            "PublishRequest { kind: Modify, event: \"presence\", expires: 3600s, if_match: Some(\"etag-1\"), body: "
            "Some(Document { content_type: \"application/pidf+xml\", body: [60] }) }, status: StatusCode(401) } }");
  // The failure carries no status, which must print as None and not be left out of the text.
  Event failed = event::Publication{2, 1, publication_event::Failed{PublishFailure::IntervalTooBrief, std::nullopt}};
  EXPECT_EQ(to_string(failed),
            "Publication { publication: PublicationHandle(2), account: AccountId(1), event: Failed { reason: "
            "IntervalTooBrief, status: None } }");

  // Starts from an entity alone, as in the PresenceChanged row, then adds one tuple and one person
  // so that the lists and the optional person are no longer empty.
  Presence p = Presence::make("pres:a@b");
  Tuple t = Tuple::make("t1", Basic::Open);
  // The priority is an integer here and prints unscaled, as Some(800).
  t.contact = Contact{"sip:a@b", 800};
  // The double quotes inside the note must be escaped, since they would otherwise end the printed
  // string early. Compare the apostrophe in the identity test, which is left alone.
  t.notes.push_back(Note{"on \"holiday\"", std::string("en")});
  p.tuples.push_back(t);
  // A known activity prints as its bare name, while an unlisted one keeps the text it was given:
  // Unlisted("dancing").
  p.person = Person{"p1", {Activity::named(Activity::Kind::OnThePhone), Activity::unlisted("dancing")}};
  EXPECT_EQ(text_form(p),
            "Presence { entity: \"pres:a@b\", tuples: [Tuple { id: \"t1\", basic: Some(Open), contact: Some(Contact "
            "{ uri: \"sip:a@b\", priority: Some(800) }), notes: [Note { text: \"on \\\"holiday\\\"\", lang: "
            "Some(\"en\") }], timestamp: None }], notes: [], person: Some(Person { id: \"p1\", activities: "
            "[OnThePhone, Unlisted(\"dancing\")] }) }");

  // Only some fields are set, so unset ones such as call_id and code print as None. Setting just
  // the local identity shows that the two participants are printed separately: the remote one
  // stays None throughout.
  WatchedDialog w;
  w.id = "d1";
  w.direction = Side::Remotely;
  w.phase = DialogPhase::Terminated;
  w.ended = EndCause::Replaced;
  // A duration under a second prints in milliseconds, 250ms, whereas 2500 ms in the
  // SessionChangeFailed row prints as 2.5s.
  w.duration = Duration::from_millis(250);
  w.local.identity = "sip:a@b";
  EXPECT_EQ(text_form(w),
            "WatchedDialog { id: \"d1\", call_id: None, local_tag: None, remote_tag: None, direction: "
            "Some(Remotely), phase: Terminated, ended: Some(Replaced), code: None, duration: Some(250ms), local: "
            "Participant { identity: Some(\"sip:a@b\"), display: None, target: None }, remote: Participant { "
            "identity: None, display: None, target: None } }");
}

// Shows how a printed event is cut down to a kind name, and a printed handle to its number, from
// the text alone.
TEST(EventText, LogLinesReduceToKindNamesAndIds) {
  // Unclaimed wraps another event in round brackets, not braces. The name must stop at the
  // bracket, giving the outer kind and not the Cancelled inside it.
  Event unclaimed = event::Unclaimed{core::endpoint_event::Cancelled{{5, 2}}};
  EXPECT_EQ(kind_name_of(to_string(unclaimed)), "Unclaimed");
  // named() joins a type name to a plain number, which prints as CallHandle(7); digits_of then
  // leaves "7".
  EXPECT_EQ(digits_of(text_form(named("CallHandle", CallHandle{7}))), "7");
  // A default-constructed event must still print with a readable kind name, even though no field
  // was filled in.
  Event ended = event::CallEnded{};
  EXPECT_EQ(kind_name_of(to_string(ended)), "CallEnded");
}

}  // namespace
}  // namespace tovrek::ua
