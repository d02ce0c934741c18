/*
 * Feeds whole bodies to DialogInfoReader::read and checks the DialogInfo that comes out, or the
 * DialogInfoError when a body is turned away. Most cases put a fragment inside wrap, then
 * only_dialog or read_dialog_error takes out the one dialog or the error. Broken markup, a passed
 * limit or a dialog without an id fails the whole read, while an unusable value in an attribute or
 * element just leaves a default or an absent field. The limits are tested from both sides, one
 * past in the error table and exactly at them in LimitsAtN.
 */
#include "tovrek-ua/subscription/dialog_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tovrek-ua/tests/print.hpp"

namespace tovrek::ua {
namespace {

using DialogKind = DialogInfoError::Kind;

// RFC 4235 section 4.2's sample notification body.
constexpr std::string_view kRfc4235Sample = R"(<?xml version="1.0" encoding="UTF-8"?>
<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="urn:ietf:params:xml:ns:dialog-info"
  version="1" state="full">
  <dialog id="123456">
     <state>confirmed</state>
     <duration>274</duration>
     <local>
       <identity display="Alice">sip:alice@example.com</identity>
       <target uri="sip:alice@pc33.example.com">
         <param pname="isfocus" pval="true"/>
         <param pname="class" pval="personal"/>
       </target>
     </local>
     <remote>
       <identity display="Bob">sip:bob@example.org</identity>
       <target uri="sip:bobster@phone21.example.org"/>
     </remote>
  </dialog>
</dialog-info>
)";

// Two dialogs of one entity, in the form of RFC 4235's examples.
constexpr std::string_view kTwoDialogs = R"(<?xml version="1.0"?>
<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info"
             version="3"
             state="full"
             entity="sip:alice@example.com">
    <dialog id="as7d900as8" call-id="a84b4c76e66710"
            local-tag="1928301774" remote-tag="hh76a"
            direction="initiator">
        <state>confirmed</state>
    </dialog>
    <dialog id="j7zgt54" call-id="ASDRRVASDRF"
            local-tag="123456789" remote-tag="EE345"
            direction="recipient">
        <state>early</state>
    </dialog>
</dialog-info>
)";

DialogInfoError read_dialog_error(std::string_view body) {
  auto r = DialogInfoReader::read(body);
  EXPECT_FALSE(r) << body.substr(0, 80);
  return r ? DialogInfoError{DialogKind::NotUtf8, "read succeeded"} : r.error();
}

// The head lands inside the start tag directly after the name, so it must begin with a space. The
// root gets no namespace unless the head brings one, so these cases also rely on the reader
// accepting a root without it.
std::string wrap(std::string_view inner, std::string_view head = "") {
  return "<dialog-info" + std::string(head) + ">" + std::string(inner) + "</dialog-info>";
}

// Unless there is exactly one dialog, this records a failure and returns a default dialog. Callers
// can then read fields without a check of their own, and dialogs[0] is never reached on an empty
// list.
WatchedDialog only_dialog(const Result<DialogInfo, DialogInfoError>& r) {
  const WatchedDialog none;
  EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
  if (!r || r->dialogs.size() != 1) {
    ADD_FAILURE() << "expected one dialog";
    return none;
  }
  return r->dialogs[0];
}

TEST(DialogInfo, ReadsTheRfc4235Sample) {
  auto r = DialogInfoReader::read(kRfc4235Sample);
  ASSERT_TRUE(r) << to_string(r.error());
  WatchedDialog d;
  d.id = "123456";
  d.phase = DialogPhase::Confirmed;
  d.duration = Duration::from_secs(274);
  // The third field is the uri of the target element. The param elements inside that target have
  // no counterpart here, so they must be skipped without an error.
  d.local = Participant{"sip:alice@example.com", "Alice", "sip:alice@pc33.example.com"};
  d.remote = Participant{"sip:bob@example.org", "Bob", "sip:bobster@phone21.example.org"};
  // Comparing whole values also proves what is absent: the sample has no call-id, tags, direction
  // or root entity, so these must keep their defaults.
  EXPECT_EQ(*r, (DialogInfo{1, true, std::nullopt, {d}}));
}

TEST(DialogInfo, ReadsTwoDialogs) {
  auto r = DialogInfoReader::read(kTwoDialogs);
  ASSERT_TRUE(r) << to_string(r.error());
  WatchedDialog a;
  a.id = "as7d900as8";
  a.call_id = "a84b4c76e66710";
  a.local_tag = "1928301774";
  a.remote_tag = "hh76a";
  // An initiator dialog was started by the watched side and maps to Locally; the recipient one
  // below maps to Remotely.
  a.direction = Side::Locally;
  a.phase = DialogPhase::Confirmed;
  WatchedDialog b;
  b.id = "j7zgt54";
  b.call_id = "ASDRRVASDRF";
  b.local_tag = "123456789";
  b.remote_tag = "EE345";
  b.direction = Side::Remotely;
  b.phase = DialogPhase::Early;
  EXPECT_EQ(*r, (DialogInfo{3, true, "sip:alice@example.com", {a, b}}));
}

TEST(DialogInfo, ATerminatedDialogSaysWhatEndedIt) {
  const auto d = only_dialog(DialogInfoReader::read(
      wrap("<dialog id='x'><state event='rejected' code='486'>terminated</state><duration>145</duration></dialog>",
           " version='0' state='partial'")));
  // One state element fills three fields: the phase comes from its text, the cause from event and
  // the status from code.
  EXPECT_EQ(d.phase, DialogPhase::Terminated);
  EXPECT_EQ(d.ended, EndCause::Rejected);
  EXPECT_EQ(d.code, 486);
  EXPECT_EQ(d.duration, Duration::from_secs(145));
}

TEST(DialogInfo, EveryErrorHasAMinimalInput) {
  // The root and seven open elements make eight levels, and the last element would be the ninth.
  // Nothing is closed, yet the nesting error is expected, so depth is judged before the missing
  // end tags are.
  std::string deep = "<dialog-info>";
  for (int i = 0; i < 7; ++i) deep += "<a>";
  deep += "<a/>";
  // The root's two tags and 8190 others make 8192 tokens, one more than allowed.
  std::string many_tokens = "<dialog-info>";
  for (int i = 0; i < 8190; ++i) many_tokens += "<x/>";
  many_tokens += "</dialog-info>";
  std::string many_dialogs;
  for (int i = 0; i < 513; ++i) many_dialogs += "<dialog id=''/>";
  // Kind and detail text are both compared, so rewording a message in the reader breaks its row.
  // The 65537 spaces contain no dialog-info either, but the size is reported, so it is judged
  // first. In the last rows the \xFF escape ends at the following < or quote, since neither is a
  // hex digit; a letter such as a placed there would become part of the escape.
  struct Case {
    std::string body;
    DialogInfoError error;
  } cases[] = {
      {std::string(65537, ' '), {DialogKind::TooLarge, "document"}},
      {deep, {DialogKind::TooLarge, "nesting"}},
      {many_tokens, {DialogKind::TooLarge, "element count"}},
      {wrap(many_dialogs), {DialogKind::TooLarge, "dialog count"}},
      {"<dialog-info></x>", {DialogKind::Malformed, "closing tag does not match"}},
      {"<dialog-info/></dialog-info>", {DialogKind::Malformed, "closing tag does not match"}},
      {"<dialog-info>", {DialogKind::Malformed, "an element never closed"}},
      {wrap("<dialog/>"), {DialogKind::Malformed, "a dialog with no id"}},
      {"", {DialogKind::NotDialogInfo, {}}},
      {"just text", {DialogKind::NotDialogInfo, {}}},
      {"<presence xmlns='urn:ietf:params:xml:ns:pidf' entity='e'/>", {DialogKind::NotDialogInfo, {}}},
      {"<dialog-info", {DialogKind::Malformed, "a tag that never ends"}},
      {wrap("<dialog id='&x;'/>"), {DialogKind::Refused, "an entity reference"}},
      {wrap("<![CDATA[x]]>"), {DialogKind::Refused, "a declaration or CDATA section"}},
      {"<dialog-info version/>", {DialogKind::Malformed, "attribute without a value"}},
      {wrap("<dialog id='a'><local><identity>\xFF</identity></local></dialog>"), {DialogKind::NotUtf8, {}}},
      {wrap("<dialog id='a'><duration>\xFF</duration></dialog>"), {DialogKind::NotUtf8, {}}},
      {wrap("<dialog id='\xFF'/>"), {DialogKind::NotUtf8, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_dialog_error(c.body), c.error) << c.body.substr(0, 60);
}

TEST(DialogInfo, LimitsAtN) {
  // The 27 is the length of the two root tags, 13 and 14, which brings the body to exactly 65536
  // bytes.
  std::string body = "<dialog-info>" + std::string(65536 - 27, ' ') + "</dialog-info>";
  ASSERT_EQ(body.size(), 65536u);
  EXPECT_TRUE(DialogInfoReader::read(body));

  // Eight levels are open at the deepest point, the root and seven more, which is the most the
  // reader takes.
  std::string deep = "<dialog-info>";
  for (int i = 0; i < 7; ++i) deep += "<a>";
  for (int i = 0; i < 7; ++i) deep += "</a>";
  EXPECT_TRUE(DialogInfoReader::read(deep + "</dialog-info>"));

  // 8191 tokens: the root's two tags and 8189 others.
  std::string tokens = "<dialog-info>";
  // A self-closing element counts once, while the root counts for its start and its end tag.
  for (int i = 0; i < 8189; ++i) tokens += "<x/>";
  EXPECT_TRUE(DialogInfoReader::read(tokens + "</dialog-info>"));

  std::string dialogs;
  // The dialogs all share the same empty id and are still counted as 512, so the reader does not
  // merge or reject duplicates.
  for (int i = 0; i < 512; ++i) dialogs += "<dialog id=''/>";
  EXPECT_EQ(DialogInfoReader::read(wrap(dialogs)).value().dialogs.size(), 512u);
}

TEST(DialogInfo, RootAttributes) {
  // The state word is matched without regard to case: PARTIAL gives full = false.
  auto r = DialogInfoReader::read(wrap("", " version='7' state='PARTIAL' entity='sip:a@example.com'"));
  EXPECT_EQ(r.value(), (DialogInfo{7, false, "sip:a@example.com", {}}));
  // With no attributes the version is 0 and the state is full.
  EXPECT_EQ(DialogInfoReader::read("<dialog-info/>").value(), (DialogInfo{0, true, std::nullopt, {}}));
  // A version that cannot be read becomes 0 instead of failing the document. 4294967296 is one
  // past the 32-bit maximum, and a leading space is not trimmed, though a leading plus sign is
  // accepted below.
  for (std::string_view v : {"abc", "-1", "4294967296", "", " 1"})
    EXPECT_EQ(DialogInfoReader::read(wrap("", " version='" + std::string(v) + "'")).value().version, 0u) << v;
  EXPECT_EQ(DialogInfoReader::read(wrap("", " version='+12'")).value().version, 12u);
  EXPECT_EQ(DialogInfoReader::read(wrap("", " version='4294967295'")).value().version, 4294967295u);
  // An unknown state word counts as full, the same as a missing one.
  EXPECT_TRUE(DialogInfoReader::read(wrap("", " state='bogus'")).value().full);
}

TEST(DialogInfo, DialogAttributes) {
  // An empty id is accepted, unlike a missing one, which fails the document as malformed.
  const auto d = only_dialog(DialogInfoReader::read(wrap("<dialog id='' direction='Initiator'/>")));
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.direction, Side::Locally);
  EXPECT_EQ(d.phase, DialogPhase::Unknown);
  // Direction ignores case but not spaces, so the leading blank leaves it absent.
  EXPECT_EQ(only_dialog(DialogInfoReader::read(wrap("<dialog id='x' direction=' recipient'/>"))).direction,
            std::nullopt);
}

TEST(DialogInfo, StateText) {
  auto phase = [](std::string_view state) {
    return only_dialog(DialogInfoReader::read(wrap("<dialog id='x'>" + std::string(state) + "</dialog>"))).phase;
  };
  // Element text is trimmed and matched in any case, unlike attribute values, where blanks count.
  EXPECT_EQ(phase("<state>\n  Confirmed \n</state>"), DialogPhase::Confirmed);
  EXPECT_EQ(phase("<state>TRYING</state>"), DialogPhase::Trying);
  EXPECT_EQ(phase("<state>proceeding</state>"), DialogPhase::Proceeding);
  // An unknown word gives the same phase as a dialog with no state element at all.
  EXPECT_EQ(phase("<state>ringing</state>"), DialogPhase::Unknown);
  EXPECT_EQ(phase(""), DialogPhase::Unknown);
  // A state element not directly inside a dialog is ignored, and so is its text.
  EXPECT_EQ(phase("<x><state>confirmed</state></x>"), DialogPhase::Unknown);
  // Element names are case-sensitive, although the state words inside them are not.
  EXPECT_EQ(phase("<STATE>confirmed</STATE>"), DialogPhase::Unknown);
  // The prefix is dropped and the namespace it is bound to makes no difference.
  EXPECT_EQ(phase("<p:state xmlns:p='urn:x'>early</p:state>"), DialogPhase::Early);
}

TEST(DialogInfo, StateAttributes) {
  auto dialog = [](std::string_view attrs) {
    return only_dialog(DialogInfoReader::read(wrap("<dialog id='x'><state" + std::string(attrs) + "/></dialog>")));
  };
  // The code is kept next to a cause other than rejected; the two attributes are read
  // independently.
  EXPECT_EQ(dialog(" event='local-bye' code='486'").ended, EndCause::LocalBye);
  EXPECT_EQ(dialog(" event='local-bye' code='486'").code, 486);
  EXPECT_EQ(dialog(" event='Remote-Bye'").ended, EndCause::RemoteBye);
  // The whole word has to match, so a known cause with a letter added is left absent.
  EXPECT_EQ(dialog(" event='timeoutx'").ended, std::nullopt);
  // 100 and 699 are the ends of the accepted range. Its neighbours 99 and 700 are dropped without
  // failing the read.
  EXPECT_EQ(dialog(" code='+100'").code, 100);
  EXPECT_EQ(dialog(" code='699'").code, 699);
  for (std::string_view code : {"99", "700", "abc", "65536", ""})
    EXPECT_EQ(dialog(" code='" + std::string(code) + "'").code, std::nullopt) << code;
}

TEST(DialogInfo, Duration) {
  auto duration = [](std::string_view text) {
    return only_dialog(DialogInfoReader::read(wrap("<dialog id='x'><duration>" + std::string(text) +
                                                   "</duration></dialog>")))
        .duration;
  };
  EXPECT_EQ(duration("120"), Duration::from_secs(120));
  // Duration text is trimmed and may carry a plus sign, but signs below zero and fractions leave
  // the field absent.
  EXPECT_EQ(duration(" +7 "), Duration::from_secs(7));
  EXPECT_EQ(duration("-5"), std::nullopt);
  EXPECT_EQ(duration("1.5"), std::nullopt);
  // This is 2 to the power 64, one past the largest 64-bit value; it must come out absent and not
  // wrap round to 0.
  EXPECT_EQ(duration("18446744073709551616"), std::nullopt);
}

TEST(DialogInfo, Participants) {
  // Identity and target outside local and remote are ignored.
  const auto outside = only_dialog(DialogInfoReader::read(
      wrap("<dialog id='x'><identity display='D'>sip:x@example.com</identity><target uri='sip:t'/></dialog>")));
  EXPECT_EQ(outside.local, Participant{});
  EXPECT_EQ(outside.remote, Participant{});
  // An identity without display clears a display read before for the same participant.
  const auto cleared = only_dialog(DialogInfoReader::read(
      wrap("<dialog id='x'><local><identity display='A'>sip:a@example.com</identity>"
           "<identity>sip:b@example.com</identity><target uri='sip:t1'/></local>"
           "<remote><target uri='sip:r'/></remote></dialog>")));
  // The second identity replaces both address and display, while the target comes from its own
  // element.
  EXPECT_EQ(cleared.local, (Participant{"sip:b@example.com", std::nullopt, "sip:t1"}));
  // A participant with only a target has an absent address, not an empty one.
  EXPECT_EQ(cleared.remote, (Participant{std::nullopt, std::nullopt, "sip:r"}));
  // References in identity text are resolved.
  const auto resolved = only_dialog(DialogInfoReader::read(
      wrap("<dialog id='x'><local><identity display='A &amp; B'> sip:a&amp;b@example.com </identity></local>"
           "</dialog>")));
  // The blanks around the address are trimmed, and &amp; becomes & in the text as well as in the
  // display attribute.
  EXPECT_EQ(resolved.local, (Participant{"sip:a&b@example.com", "A & B", std::nullopt}));
}

TEST(DialogInfo, PrefixedNamesAreReadAndOtherCasesAreNot) {
  // The capitalised Dialog is skipped like an unknown element, so one dialog remains. On the root
  // the same change of case refuses the document.
  auto r = DialogInfoReader::read(
      "<d:dialog-info xmlns:d='urn:ietf:params:xml:ns:dialog-info' version='2'>"
      "<d:dialog id='a'><d:state>early</d:state></d:dialog><Dialog id='b'/></d:dialog-info>");
  ASSERT_TRUE(r) << to_string(r.error());
  ASSERT_EQ(r->dialogs.size(), 1u);
  EXPECT_EQ(r->dialogs[0].phase, DialogPhase::Early);
  EXPECT_EQ(read_dialog_error("<Dialog-Info/>"), (DialogInfoError{DialogKind::NotDialogInfo, {}}));
}

TEST(DialogInfo, ADialogAfterTheRootIsStillRead) {
  // The root is already closed when the dialog comes, and the dialog is still added to the result.
  auto r = DialogInfoReader::read("<dialog-info/><dialog id='late'/>");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->dialogs.size(), 1u);
  EXPECT_EQ(r->dialogs[0].id, "late");
}

TEST(DialogInfo, ADialogDeeperDownCounts) {
  // A dialog may sit at other depths than directly under the root, whereas its state must be a
  // direct child of the dialog.
  auto r = DialogInfoReader::read(wrap("<x><y><dialog id='deep'><state>confirmed</state></dialog></y></x>"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->dialogs.size(), 1u);
  EXPECT_EQ(r->dialogs[0].phase, DialogPhase::Confirmed);
}

TEST(DialogInfo, ErrorsHaveATextForm) {
  // A detail text is put in quotes and parentheses after the kind; without one the kind stands
  // alone.
  EXPECT_EQ(to_string(DialogInfoError{DialogKind::Malformed, "a dialog with no id"}),
            "Malformed(\"a dialog with no id\")");
  EXPECT_EQ(to_string(DialogInfoError{DialogKind::NotDialogInfo, {}}), "NotDialogInfo");
}

}  // namespace
}  // namespace tovrek::ua
