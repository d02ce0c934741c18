// Subscriptions through the C ABI with a host of real sockets: the config
// checks, the state by number, an end before any dialog against a server
// that never answers, and SIPp as the notifier of a dialog package (the
// dialogs, their texts and the busy lamp read back after each NOTIFY) and of
// a conference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::header_of;
using testing::last_error_text;

// The port given to add_account decides who hears the SUBSCRIBEs: `silent` for the tests that need
// a subscription stuck before its dialog, SIPp for those that need answers. Time moves only when a
// test turns `host`, so between two turns the state read through the exports stands still.
class SubscriptionExportsTest : public ::testing::Test {
 protected:
  // The contact carries the host's real port, since the notifier sends its NOTIFYs there. The
  // strings are kept in `texts`, because the config holds only pointers and lengths.
  TovrekHandle add_account(uint16_t server_port) {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:alice@example.com");
    ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:" + std::to_string(host.port()));
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:" + std::to_string(server_port));
    TovrekHandle added = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(host.stack, &c, &added), TOVREK_STATUS_OK) << last_error_text();
    return added;
  }
  // Returned by value, but its pointers lead into the fixture's `texts`, so a test may change the
  // copy and use it until the test ends. Fields not set here stay zero, which leaves expiry,
  // accept and destination to their defaults.
  TovrekSubscribeConfig config(std::string_view target, std::string_view package) {
    TovrekSubscribeConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, target, std::string(target));
    ACCOUNT_TEXT(texts, c, package, std::string(package));
    return c;
  }
  ::TovrekStatus subscribe(TovrekHandle account, const TovrekSubscribeConfig& c, TovrekHandle* out) {
    return tovrek_account_subscribe(host.stack, account, &c, out, host.now());
  }
  uint32_t state_of(TovrekHandle subscription) {
    // 99 is a marker: an export that answered OK without writing would show up as 99 and not pass
    // for state 0, which stands for no such subscription.
    uint32_t state = 99;
    EXPECT_EQ(tovrek_subscription_state(host.stack, subscription, &state), TOVREK_STATUS_OK) << last_error_text();
    return state;
  }
  // Requests that reached the silent server within a short wait.
  std::vector<std::string> heard() {
    std::vector<std::string> out;
    // The turn polls the stack and sends what it has queued; without it a request could still be
    // inside the stack while the socket is read. The loop then stops at the first 100 ms in which
    // nothing arrives, so a call that hears nothing costs that long.
    host.turn(0);
    while (auto datagram = silent.receive(std::chrono::milliseconds(100))) out.emplace_back(datagram->data.begin(), datagram->data.end());
    return out;
  }
  std::string dialog_text(TovrekHandle subscription, size_t index, uint32_t which) {
    char buffer[256];
    size_t needed = 0;
    EXPECT_EQ(tovrek_subscription_dialog_text(host.stack, subscription, index, which, buffer, sizeof buffer, &needed),
              TOVREK_STATUS_OK)
        << last_error_text();
    return std::string(buffer, needed - 1);
  }
  std::string conference_text(TovrekHandle subscription, size_t index, uint32_t which) {
    char buffer[256];
    size_t needed = 0;
    EXPECT_EQ(tovrek_subscription_conference_text(host.stack, subscription, index, which, buffer, sizeof buffer, &needed),
              TOVREK_STATUS_OK)
        << last_error_text();
    return std::string(buffer, needed - 1);
  }
  uint32_t lamp(TovrekHandle subscription) {
    // Preset to 99 so that a lamp that is off, answered as 0, can be told from a value never
    // written.
    uint32_t phase = 99;
    EXPECT_EQ(tovrek_subscription_lamp(host.stack, subscription, &phase), TOVREK_STATUS_OK) << last_error_text();
    return phase;
  }
  // Counts the NOTIFIED events of the whole host since it was made, not those of one subscription,
  // so the tests wait for 1, then 2, then 3.
  size_t notified() const { return host.events_of(TOVREK_EVENT_KIND_NOTIFIED).size(); }

  AccountHost host;
  tovrek::testing::UdpSocket silent;  // takes requests and never answers
  AccountTexts texts;
};

// The refused calls pass no stack handle, and still the error names the argument or the struct.
// That fixes the order: a null out pointer, a null config and a wrong size are all reported before
// the stack is looked up.
TEST_F(SubscriptionExportsTest, TheConfigStructIsReadBeforeTheStack) {
  TovrekHandle account = add_account(silent.port());
  TovrekHandle out = TOVREK_HANDLE_NONE;
  TovrekSubscribeConfig c = config("sip:bob@example.com", "dialog");
  EXPECT_EQ(tovrek_account_subscribe(TOVREK_HANDLE_NONE, account, &c, nullptr, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_subscription is null");
  EXPECT_EQ(tovrek_account_subscribe(TOVREK_HANDLE_NONE, account, nullptr, &out, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_subscribe_config is null");

  // Room for the 88 bytes of the struct and 8 more, the way a caller built against a longer struct
  // would pass it.
  uint8_t bytes[96] = {};
  std::memcpy(bytes, &c, sizeof c);
  const auto* wide = reinterpret_cast<const TovrekSubscribeConfig*>(bytes);
  size_t size = 80;
  // The size is the first field, so writing over the front of the buffer changes what the struct
  // claims and leaves the rest of the config valid. 80 is below the 88 needed, so the call is
  // refused as a version and no other field is judged.
  std::memcpy(bytes, &size, sizeof size);
  EXPECT_EQ(tovrek_account_subscribe(TOVREK_HANDLE_NONE, account, wide, &out, 0), TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_subscribe_config says it is 80 bytes and this build needs at least 88");
  size = 96;
  std::memcpy(bytes, &size, sizeof size);
  // With a claimed size of 96 the unknown tail is bytes 88 to 95, and byte 90 lies inside it. One
  // nonzero byte there is enough for a refusal, as the caller asked for something this build would
  // otherwise drop without a word.
  bytes[90] = 1;
  EXPECT_EQ(tovrek_account_subscribe(TOVREK_HANDLE_NONE, account, wide, &out, 0), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error_text(),
            "tovrek_subscribe_config carries 8 bytes this build does not know, and they are not zero, so something was "
            "set that nothing here reads");
  // None of the refusals above handed out a handle.
  EXPECT_EQ(out, TOVREK_HANDLE_NONE);

  // Zeros past the 88 bytes this build knows are accepted.
  bytes[90] = 0;
  ASSERT_EQ(tovrek_account_subscribe(host.stack, account, wide, &out, host.now()), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(state_of(out), TOVREK_SUBSCRIPTION_STATE_REQUESTING);
}

TEST_F(SubscriptionExportsTest, FieldsAreCheckedAfterTheAccount) {
  TovrekHandle account = add_account(silent.port());
  // Each row spoils one thing and leaves the others valid, so the exact text shows which check
  // spoke. A null destination means the field is not set at all, and transport 0 is the main one.
  // "::1:5060" is refused because an IPv6 address without brackets cannot be told apart from its
  // port.
  struct Case {
    const char* target;
    const char* package;
    const char* destination;
    uint32_t transport;
    const char* error;
  } cases[] = {
      {"bob", "dialog", nullptr, 0, "target is \"bob\", which is not a URI"},
      {"sip:bob@example.com", "", nullptr, 0, "package is required and was not given"},
      {"sip:bob@example.com", "dia log", nullptr, 0, "package is \"dia log\", and an event package is one token"},
      {"sip:bob@example.com", "caf\xC3\xA9", nullptr, 0, "package is \"caf\xC3\xA9\", and an event package is one token"},
      {"sip:bob@example.com", "dialog", nullptr, 1,
       "transport is read together with destination; a subscription with no destination override already goes out "
       "on its account's own transport"},
      {"sip:bob@example.com", "dialog", "127.0.0.1", 0, "destination is \"127.0.0.1\", which is not an address and a port"},
      {"sip:bob@example.com", "dialog", "::1:5060", 0, "destination is \"::1:5060\", which is not an address and a port"},
      {"sip:bob@example.com", "dialog", "127.0.0.1:5060", 9,
       "transport 9 is not one this stack has; tovrek_stack_transport_bind is what adds one, and 0 is "
       "TOVREK_TRANSPORT_MAIN, which every stack has from its creation"},
  };
  for (const Case& c : cases) {
    TovrekSubscribeConfig given = config(c.target, c.package);
    // Set only when the row names one: in the zeroed config a null destination is what makes
    // transport 1 an error in the fifth row. The macro is a do-while block, so it can stand under
    // an if without braces.
    if (c.destination) ACCOUNT_TEXT(texts, given, destination, std::string(c.destination));
    given.transport = c.transport;
    TovrekHandle out = TOVREK_HANDLE_NONE;
    EXPECT_EQ(subscribe(account, given, &out), TOVREK_STATUS_INVALID_ARGUMENT) << c.error;
    EXPECT_EQ(last_error_text(), c.error);
    EXPECT_EQ(out, TOVREK_HANDLE_NONE);
  }
  // A refused subscription must leave nothing queued in the stack. Reading here also empties the
  // socket, so the single request counted below can only be the one sent after it.
  EXPECT_TRUE(heard().empty());

  // A package of any printable bytes goes out as written, with the Accept
  // and the expiry asked for, to the destination given on the main transport.
  TovrekSubscribeConfig odd = config("sip:bob@example.com", "x-Odd.pkg!%~");
  ACCOUNT_TEXT(texts, odd, accept, std::string("application/x-odd"));
  ACCOUNT_TEXT(texts, odd, destination, "127.0.0.1:" + std::to_string(silent.port()));
  // A nonzero value goes into the Expires header as it is; 0 would have asked for 3600.
  odd.expires_seconds = 120;
  TovrekHandle out = TOVREK_HANDLE_NONE;
  ASSERT_EQ(subscribe(account, odd, &out), TOVREK_STATUS_OK) << last_error_text();
  auto sent = heard();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header_of(sent[0], "Event"), "x-Odd.pkg!%~");
  EXPECT_EQ(header_of(sent[0], "Accept"), "application/x-odd");
  EXPECT_EQ(header_of(sent[0], "Expires"), "120");
}

// With a server that never answers, the subscription stays without a dialog for the whole test.
// Ending it then has nobody to tell: the stack forgets it at once, state 0, and a second end finds
// no such subscription.
TEST_F(SubscriptionExportsTest, StateAnswersEveryHandleAndEndBeforeADialogSendsNothing) {
  TovrekHandle account = add_account(silent.port());
  TovrekHandle subscription = TOVREK_HANDLE_NONE;
  ASSERT_EQ(subscribe(account, config("sip:bob@example.com", "dialog"), &subscription), TOVREK_STATUS_OK);
  auto first = heard();
  // Exactly one, as AccountHost sets the first retransmission timer to 4000 ms and the wait here
  // is far shorter; a repeat would otherwise count as a second request.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(header_of(first[0], "Expires"), "3600");  // 0 asks for an hour
  EXPECT_EQ(state_of(subscription), TOVREK_SUBSCRIPTION_STATE_REQUESTING);

  // Still requesting: nothing to read yet.
  size_t count = 7;
  // `count` starts at 7 and must still be 7 afterwards: a refused read leaves the caller's
  // variable alone.
  EXPECT_EQ(tovrek_subscription_dialog_count(host.stack, subscription, &count), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error_text(),
            "this subscription has no dialog state: either it is not a `dialog` subscription, or it is not live and "
            "what it had been told is no longer evidence about anything");
  TovrekConference conference{};
  conference.size = sizeof conference;
  EXPECT_EQ(tovrek_subscription_conference(host.stack, subscription, &conference), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(count, 7u);

  // Handles that name no subscription of this stack are answered with 0.
  AccountHost other;
  uint32_t state = 99;
  // No handle at all, and a live handle of another kind. Both are answered OK with 0 and not with
  // an error.
  for (TovrekHandle handle : {TOVREK_HANDLE_NONE, account}) {
    EXPECT_EQ(state_of(handle), 0u);
  }
  // The same handle means a subscription in `host` and nothing in `other`: the answer depends on
  // the stack it is asked of.
  EXPECT_EQ(tovrek_subscription_state(other.stack, subscription, &state), TOVREK_STATUS_OK);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(tovrek_subscription_state(host.stack, subscription, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_state is null");

  ASSERT_EQ(tovrek_subscription_end(host.stack, subscription, host.now()), TOVREK_STATUS_OK) << last_error_text();
  // Expires 0 is how a SUBSCRIBE ends a subscription, and that must not go out here. A repeat of
  // the first request, still carrying 3600, would be let through, and hearing nothing passes too.
  for (const std::string& request : heard()) EXPECT_NE(header_of(request, "Expires"), "0") << request;
  EXPECT_EQ(state_of(subscription), 0u);
  EXPECT_EQ(tovrek_subscription_end(host.stack, subscription, host.now()), TOVREK_STATUS_NOT_SENT);
  EXPECT_EQ(last_error_text(), "no such subscription");
}

// ---- SIPp as the notifier ----

// One NOTIFY inside the subscription's dialog and SIPp's wait for its 200.
std::string notify_step(uint16_t agent_port, std::string_view package, std::string_view state, std::string_view type,
                        std::string_view body, int cseq) {
  // To is filled from `from`, the From header the scenario saved off the SUBSCRIBE, so it brings
  // the host's tag back. From carries the tag that ok_to_subscribe added. Both have to match for
  // the host to find the dialog. SIPp works out [len] itself, and with an empty body the
  // Content-Type line is left out.
  return "  <send><![CDATA[\n"
         "NOTIFY sip:alice@127.0.0.1:" + std::to_string(agent_port) + " SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
         "To: [$from]\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " NOTIFY\n"
         "Contact: <sip:bob@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n"
         "Event: " + std::string(package) + "\n"
         "Subscription-State: " + std::string(state) + "\n" +
         (body.empty() ? std::string() : "Content-Type: " + std::string(type) + "\n") +
         "Content-Length: [len]\n\n" + std::string(body) + "]]></send>\n"
         "  <recv response=\"200\"/>\n";
}

// The [last_...] words copy the headers of the request just received, which ties the answer to its
// transaction. The tag put on To is spelled as in notify_step's From; change one and the NOTIFYs
// no longer belong to the dialog made here.
std::string ok_to_subscribe() {
  return "  <send><![CDATA[\n"
         "SIP/2.0 200 OK\n"
         "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Expires: 600\n"
         "Contact: <sip:bob@[local_ip]:[local_port]>\n"
         "Content-Length: 0\n\n]]></send>\n";
}

// Accepts the SUBSCRIBE, sends each document in a NOTIFY, then takes the
// host's end (a SUBSCRIBE with Expires 0) and confirms it with a terminated
// NOTIFY.
std::string notifier_scenario(uint16_t agent_port, std::string_view package, std::string_view type,
                              const std::vector<std::string>& documents) {
  // The ereg action keeps the whole From value of the first SUBSCRIBE in `from`; each later
  // notify_step reads it.
  std::string steps =
      "  <recv request=\"SUBSCRIBE\">\n"
      "    <action><ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/></action>\n"
      "  </recv>\n" +
      ok_to_subscribe();
  // CSeq has to rise within a dialog. With three documents the NOTIFYs are 1, 2 and 3, and the
  // closing one takes 4.
  int cseq = 1;
  for (const std::string& d : documents) steps += notify_step(agent_port, package, "active;expires=600", type, d, cseq++);
  // check_it makes the call fail unless Expires is 0, so a host that refreshed instead of ending
  // gives SIPp a nonzero exit status. The pattern lets spaces stand before the 0. `e` is read
  // nowhere, and SIPp rejects a scenario with a variable used only once, hence the Reference.
  steps += "  <recv request=\"SUBSCRIBE\">\n"
           "    <action><ereg regexp=\"^ *0$\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" assign_to=\"e\"/></action>\n"
           "  </recv>\n"
           "  <Reference variables=\"e\"/>\n" +
           ok_to_subscribe() + notify_step(agent_port, package, "terminated;reason=timeout", type, "", cseq);
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"notifier\">\n" + steps + "</scenario>\n";
}

// state="full" makes each document the complete list, so a dialog it leaves out is gone. The
// version has to go up from one document to the next, as the tests do with 1, 2, 3.
std::string dialog_info(int version, const std::string& dialogs) {
  return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
         std::to_string(version) + "\" state=\"full\" entity=\"sip:bob@example.com\">" + dialogs + "</dialog-info>";
}

// Three documents, one lamp each: d1 early and d2 confirmed give CONFIRMED, d1 rejected and d3
// trying give TRYING, d1 rejected alone gives 0. The second leaves out d2, which was never
// reported as terminated, so it vanishes at once and the count of 2 is then d1 and d3.
TEST_F(SubscriptionExportsTest, SippNotifiesDialogsThatTheLampAndTextsShow) {
  if (!tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const std::string early =
      "<dialog id=\"d1\" call-id=\"c1@example.com\" local-tag=\"lt\" remote-tag=\"rt\" direction=\"initiator\">"
      "<state>early</state><local><identity display=\"Bob B\">sip:bob@example.com</identity>"
      "<target uri=\"sip:bob@192.0.2.5\"/></local><remote><identity>sip:carol@example.com</identity></remote></dialog>";
  const std::string confirmed =
      "<dialog id=\"d2\" direction=\"recipient\"><state>confirmed</state><duration>12</duration></dialog>";
  const std::string rejected =
      "<dialog id=\"d1\"><state event=\"rejected\" code=\"486\">terminated</state></dialog>";
  const std::string trying = "<dialog id=\"d3\"><state>trying</state></dialog>";
  tovrek::testing::Sipp sipp(notifier_scenario(host.port(), "dialog", "application/dialog-info+xml",
                                               {dialog_info(1, early + confirmed), dialog_info(2, rejected + trying),
                                                dialog_info(3, rejected)}),
                             tovrek::testing::free_udp_port());
  // A SUBSCRIBE sent before SIPp listens would be lost, and with the host's slow timers its repeat
  // comes only seconds later.
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  TovrekHandle account = add_account(sipp.port());
  TovrekHandle subscription = TOVREK_HANDLE_NONE;
  ASSERT_EQ(subscribe(account, config("sip:bob@example.com", "dialog"), &subscription), TOVREK_STATUS_OK);

  // The host takes one NOTIFY a turn and SIPp sends the next only once the
  // last one was answered: each document is read before the next arrives.
  ASSERT_TRUE(host.run_until([&] { return notified() == 1; })) << sipp.output();
  EXPECT_EQ(state_of(subscription), TOVREK_SUBSCRIPTION_STATE_ACTIVE);
  size_t count = 0;
  ASSERT_EQ(tovrek_subscription_dialog_count(host.stack, subscription, &count), TOVREK_STATUS_OK);
  ASSERT_EQ(count, 2u);
  // The confirmed dialog wins although the early one stands first in the document.
  EXPECT_EQ(lamp(subscription), TOVREK_DIALOG_PHASE_CONFIRMED);

  // A struct larger than this build's gets 32 bytes and zeros after them.
  uint8_t bytes[40];
  // Filled with 0xAB first, so the zeros checked in bytes 32 to 39 must have been written by the
  // call. The caller claims 40 bytes and reads back 32, the part this build really filled.
  std::memset(bytes, 0xAB, sizeof bytes);
  size_t size = 40;
  std::memcpy(bytes, &size, sizeof size);
  auto* wide = reinterpret_cast<TovrekWatchedDialog*>(bytes);
  ASSERT_EQ(tovrek_subscription_dialog_at(host.stack, subscription, 1, wide), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(wide->size, 32u);
  EXPECT_EQ(wide->phase, TOVREK_DIALOG_PHASE_CONFIRMED);
  // The 2 comes from direction="recipient". The document's duration is in seconds, so its 12 reads
  // as 12000 ms below.
  EXPECT_EQ(wide->direction, 2u);
  EXPECT_EQ(wide->ended, 0u);
  EXPECT_EQ(wide->duration_ms, 12000u);
  for (size_t i = 32; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << i;
  TovrekWatchedDialog d{};
  d.size = sizeof d;
  // Indexes start at 0: with two dialogs held, 2 is the first one out of range.
  EXPECT_EQ(tovrek_subscription_dialog_at(host.stack, subscription, 2, &d), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "there is no dialog 2; this subscription has been told about 2");

  // The pieces are numbered from 1, hence the `which - 1` below. What the document does not give,
  // as in the sixth and eighth, reads as an empty text with OK and not as an error.
  const std::vector<std::string> texts_of_d1 = {"d1", "c1@example.com", "sip:bob@example.com", "Bob B",
                                                "sip:carol@example.com", "", "sip:bob@192.0.2.5", ""};
  for (uint32_t which = 1; which <= 8; ++which) EXPECT_EQ(dialog_text(subscription, 0, which), texts_of_d1[which - 1]) << which;
  size_t needed = 0;
  // No buffer and length 0 is the way to ask for the size: the call reports too small but still
  // writes `needed`, 14 characters and the closing zero.
  EXPECT_EQ(tovrek_subscription_dialog_text(host.stack, subscription, 0, 2, nullptr, 0, &needed),
            TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 15u);
  // The numbers just outside 1 to 8, on either side.
  for (uint32_t which : {0u, 9u}) {
    // Refused before the stack handle is looked at.
    EXPECT_EQ(tovrek_subscription_dialog_text(TOVREK_HANDLE_NONE, subscription, 0, which, nullptr, 0, &needed),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), std::to_string(which) + " is not a piece of text a watched dialog has");
  }
  // A dialog subscription holds no conference.
  TovrekConference conference{};
  conference.size = sizeof conference;
  EXPECT_EQ(tovrek_subscription_conference(host.stack, subscription, &conference), TOVREK_STATUS_NOT_SUPPORTED);

  // A terminated dialog is kept until the next document, so the host reads
  // how it ended; it never lights the lamp: the trying one is all that does,
  // and with only a terminated one it is off.
  ASSERT_TRUE(host.run_until([&] { return notified() == 2; })) << sipp.output();
  EXPECT_EQ(lamp(subscription), TOVREK_DIALOG_PHASE_TRYING);
  ASSERT_EQ(tovrek_subscription_dialog_count(host.stack, subscription, &count), TOVREK_STATUS_OK);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(tovrek_subscription_dialog_at(host.stack, subscription, 0, &d), TOVREK_STATUS_OK);
  EXPECT_EQ(d.phase, TOVREK_DIALOG_PHASE_TERMINATED);
  // How it ended comes from the event attribute and 486 from the code attribute of the same state
  // element.
  EXPECT_EQ(d.ended, TOVREK_DIALOG_ENDED_REJECTED);
  EXPECT_EQ(d.status_code, 486u);
  EXPECT_EQ(dialog_text(subscription, 0, 1), "d1");
  ASSERT_EQ(tovrek_subscription_dialog_at(host.stack, subscription, 1, &d), TOVREK_STATUS_OK);
  EXPECT_EQ(d.phase, TOVREK_DIALOG_PHASE_TRYING);
  EXPECT_EQ(dialog_text(subscription, 1, 1), "d3");
  ASSERT_TRUE(host.run_until([&] { return notified() == 3; })) << sipp.output();
  EXPECT_EQ(lamp(subscription), 0u);
  ASSERT_EQ(tovrek_subscription_dialog_count(host.stack, subscription, &count), TOVREK_STATUS_OK);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(tovrek_subscription_dialog_at(host.stack, subscription, 0, &d), TOVREK_STATUS_OK);
  EXPECT_EQ(d.phase, TOVREK_DIALOG_PHASE_TERMINATED);

  // This time there is a dialog, so the end goes out as a SUBSCRIBE with Expires 0, which SIPp is
  // waiting for.
  ASSERT_EQ(tovrek_subscription_end(host.stack, subscription, host.now()), TOVREK_STATUS_OK) << last_error_text();
  int status = -1;
  // Both are awaited, as SIPp's exit and the host's handling of the last NOTIFY are separate
  // events. Exit status 0 means that each step of the scenario matched, the Expires check
  // included.
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status) && state_of(subscription) == 0; })) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  // Ended: what it had been told is no longer read.
  uint32_t phase = 99;
  // The refusal must not touch `phase`, which keeps its 99.
  EXPECT_EQ(tovrek_subscription_lamp(host.stack, subscription, &phase), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(phase, 99u);
}

// The document says user-count 5 but lists two users, so the count the server claims and the
// number of users held cannot be taken for one another.
TEST_F(SubscriptionExportsTest, SippNotifiesAConferencePicture) {
  if (!tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const std::string document =
      "<?xml version=\"1.0\"?>\n<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
      "entity=\"sip:conf@example.com\" state=\"full\" version=\"3\">"
      "<conference-description><display-text>Weekly</display-text><subject>Plans</subject></conference-description>"
      "<conference-state><user-count>5</user-count><active>true</active><locked>false</locked></conference-state>"
      "<users><user entity=\"sip:bob@example.com\"><display-text>Bob</display-text>"
      "<endpoint entity=\"sip:bob@192.0.2.5\"><status>connected</status>"
      "<media id=\"1\"><type>audio</type></media><media id=\"2\"><type>video</type></media></endpoint></user>"
      "<user entity=\"sip:carol@example.com\"/></users></conference-info>";
  tovrek::testing::Sipp sipp(
      notifier_scenario(host.port(), "conference", "application/conference-info+xml", {document}),
      tovrek::testing::free_udp_port());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  TovrekHandle account = add_account(sipp.port());
  TovrekHandle subscription = TOVREK_HANDLE_NONE;
  ASSERT_EQ(subscribe(account, config("sip:conf@example.com", "conference"), &subscription), TOVREK_STATUS_OK);
  ASSERT_TRUE(host.run_until([&] { return notified() == 1; })) << sipp.output();

  TovrekConference c{};
  c.size = sizeof c;
  ASSERT_EQ(tovrek_subscription_conference(host.stack, subscription, &c), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(c.size, 32u);
  EXPECT_EQ(c.version, 3u);
  EXPECT_EQ(c.users, 2u);
  EXPECT_EQ(c.has_user_count, 1u);
  EXPECT_EQ(c.user_count, 5u);
  EXPECT_EQ(c.active, 1u);
  // A flag given as true reads 1 and one given as false reads 2, so a false differs from the 0 of
  // a zeroed struct.
  EXPECT_EQ(c.locked, 2u);

  // Bob's one endpoint is connected, read as status 6, and has two media. Carol has an entity and
  // nothing else, so her numbers are 0 and her other texts empty.
  struct UserCase {
    uint32_t endpoints, status, media;
    std::string entity, display, endpoint;
  } users[] = {{1, 6, 2, "sip:bob@example.com", "Bob", "sip:bob@192.0.2.5"}, {0, 0, 0, "sip:carol@example.com", "", ""}};
  for (size_t i = 0; i < 2; ++i) {
    TovrekConferenceUser u{};
    u.size = sizeof u;
    ASSERT_EQ(tovrek_subscription_conference_user_at(host.stack, subscription, i, &u), TOVREK_STATUS_OK);
    EXPECT_EQ(u.endpoints, users[i].endpoints) << i;
    EXPECT_EQ(u.status, users[i].status) << i;
    EXPECT_EQ(u.media, users[i].media) << i;
    // Pieces 4 to 6 belong to the user at the index; 1 to 3, read further down, belong to the
    // conference.
    EXPECT_EQ(conference_text(subscription, i, 4), users[i].entity);
    EXPECT_EQ(conference_text(subscription, i, 5), users[i].display);
    EXPECT_EQ(conference_text(subscription, i, 6), users[i].endpoint);
  }
  // The conference's own texts whatever the index; a user's only for a user held.
  for (size_t index : {size_t{0}, size_t{99}}) {
    EXPECT_EQ(conference_text(subscription, index, 1), "sip:conf@example.com");
    EXPECT_EQ(conference_text(subscription, index, 2), "Plans");
    EXPECT_EQ(conference_text(subscription, index, 3), "Weekly");
  }
  char buffer[64];
  // Piece 4 needs a user, and index 2 is one past the last. The size pointer may be null here.
  EXPECT_EQ(tovrek_subscription_conference_text(host.stack, subscription, 2, 4, buffer, sizeof buffer, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "there is no user 2; the conference holds 2");
  TovrekConferenceUser u{};
  u.size = sizeof u;
  EXPECT_EQ(tovrek_subscription_conference_user_at(host.stack, subscription, 2, &u), TOVREK_STATUS_INVALID_ARGUMENT);
  // 7 is one past the last piece. With no stack handle given, the error still names the piece, so
  // that check comes first; the struct size in the next call is judged before the stack in the
  // same way.
  EXPECT_EQ(tovrek_subscription_conference_text(TOVREK_HANDLE_NONE, subscription, 0, 7, buffer, sizeof buffer, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "7 is not a piece of text a conference has");
  u.size = 16;
  EXPECT_EQ(tovrek_subscription_conference_user_at(TOVREK_HANDLE_NONE, subscription, 0, &u),
            TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_conference_user says it is 16 bytes and this build needs at least 24");

  ASSERT_EQ(tovrek_subscription_end(host.stack, subscription, host.now()), TOVREK_STATUS_OK) << last_error_text();
  int status = -1;
  // SIPp's last step is the 200 to its terminated NOTIFY, so its exit with status 0 shows that the
  // host answered the close as well.
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); })) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
}

}  // namespace
}  // namespace tovrek::ffi
