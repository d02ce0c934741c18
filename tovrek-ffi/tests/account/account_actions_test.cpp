// What an account sends on the host's behalf, through the C ABI with a host
// of real sockets: MESSAGE to a server the test plays and to SIPp, the
// account's presence published as PIDF (checked by xmllint and read back)
// and withdrawn, and announced calls on either side of the caller's INVITE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/peers/kamailio_presence.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"
#include "tovrek-ua/presence/pidf.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::body_of;
using testing::header_of;
using testing::HostEvent;
using testing::last_error_text;
using testing::registrar_response;

#ifdef TOVREK_XMLLINT
constexpr const char* kXmllint = TOVREK_XMLLINT;
#else
// With no path the pointer is null, and PresenceIsPublishedAsPidfAndWithdrawn skips itself on that
// before it reaches lint(), which puts the pointer into a command line unchecked.
constexpr const char* kXmllint = nullptr;
#endif

constexpr TovrekHandle kStaleAccount = 1ull << 32;  // kind 1, generation 0: no handle of this library

// The fixture pairs one host stack with one UDP socket that the test reads and writes by hand. The
// host does its work when it is turned, so the helpers that wait do so through host.run_until, or
// turn the host themselves. A plain blocking wait on the socket would keep the host from sending
// what is being waited for.
class AccountActionsTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so both sockets' ports are already known when
  // the account is configured.
  void SetUp() override { account = add_account(server.port()); }

  // The contact carries the host's own port and the registrar address carries server_port, which
  // is how one stack can hold accounts that talk to different servers. A function that returns a
  // value cannot use ASSERT, so a failed add is recorded by EXPECT and the caller still gets
  // whatever is in added, which starts as TOVREK_HANDLE_NONE.
  TovrekHandle add_account(uint16_t server_port) {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:alice@example.com");
    ACCOUNT_TEXT(texts, c, registrar, "sip:example.com");
    ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:" + std::to_string(host.port()));
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:" + std::to_string(server_port));
    c.expires_seconds = 300;
    TovrekHandle added = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(host.stack, &c, &added), TOVREK_STATUS_OK) << last_error_text();
    return added;
  }
  // The next request of that method the scripted server receives, the host
  // turning meanwhile; others (a REGISTER an announce sends) are answered 200.
  std::string next_request(std::string_view method) {
    // Stays empty if run_until gives up: the EXPECT records the failure and the caller carries on
    // with an empty string.
    std::string got;
    // The receive waits 0 ms so that control goes straight back to the host between polls. The
    // space after the method makes the match a whole word, and the comma expression stores the
    // text before yielding true. Text that starts with SIP/2.0 is a response and is dropped. A
    // request of another method is answered and consumed, so a later call cannot ask for it. The
    // matching request is not answered here; that is left to the caller.
    EXPECT_TRUE(host.run_until([&] {
      auto datagram = server.receive(std::chrono::milliseconds(0));
      if (!datagram) return false;
      std::string text(datagram->data.begin(), datagram->data.end());
      if (text.rfind(std::string(method) + " ", 0) == 0) return got = text, true;
      if (text.rfind("SIP/2.0", 0) != 0) answer(text, "200 OK", "Contact: " + header_of(text, "Contact") + ";expires=300\r\n");
      return false;
    })) << "no " << method << " reached the server";
    return got;
  }
  // The extra text is spliced in as whole header lines, so it has to end in CRLF, as the callers'
  // strings do.
  void answer(const std::string& request, std::string_view status, std::string_view extra = {}) {
    send(registrar_response(request, status, extra));
  }
  // Sends from the server's own socket, so the host sees the datagram come from the address it was
  // given as its registrar. The length is taken from the string, not from a terminator.
  void send(const std::string& text) {
    server.send_to(tovrek::testing::loopback(host.port()),
                   ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Requests of any method that reached the server since the last call.
  std::vector<std::string> requests_now() {
    // One turn first gives the host a chance to put out what it has pending; without it an empty
    // result would say little.
    host.turn(0);
    // The loop ends at the first 50 ms without a datagram. Tests that expect silence rely on that
    // short wait to catch a late datagram.
    std::vector<std::string> out;
    while (auto datagram = server.receive(std::chrono::milliseconds(50))) out.emplace_back(datagram->data.begin(), datagram->data.end());
    return out;
  }
  ::TovrekStatus message(const std::string& target, const std::string& type, const void* body, size_t len,
                       TovrekHandle* out) {
    // Forwards its arguments unchecked, pointer and length apart, so that a test can pass a null
    // body or one with zero bytes in it. It is tied to the fixture's account; a test with another
    // account calls the ABI itself.
    return tovrek_account_message(host.stack, account, target.data(), target.size(), type.data(), type.size(),
                                  static_cast<const uint8_t*>(body), len, out, host.now());
  }
  // Waits for the event that names this send and returns nothing if it does not come, so callers
  // assert on the result before reading it. Inside this function the parameter hides the fixture's
  // send().
  std::optional<HostEvent> message_sent(TovrekHandle send) {
    std::optional<HostEvent> found;
    host.run_until([&] {
      for (const HostEvent& e : host.events_of(TOVREK_EVENT_KIND_MESSAGE_SENT))
        if (e.named == send) found = e;
      return found.has_value();
    });
    return found;
  }

  AccountHost host;
  tovrek::testing::UdpSocket server;
  AccountTexts texts;
  TovrekHandle account = TOVREK_HANDLE_NONE;
};

// Pointers and lengths are separate fields so that a row can make them disagree, as with a null
// body said to be 3 bytes long.
struct RefusedMessage {
  const char* what;
  const char* target;
  size_t target_len;
  const char* type;
  size_t type_len;
  const uint8_t* body;
  size_t body_len;
  const char* error;
};

TEST_F(AccountActionsTest, MessageArgumentsAreRefusedBeforeTheStack) {
  // The first row is wrong twice, with a bad target and no content type, and the expected text
  // fixes which is reported. The last row claims 65537 bytes but points at a one-character
  // literal, so the length has to be refused before the body is read.
  const RefusedMessage cases[] = {
      {"not a URI, before the absent content type", "not a uri", 9, nullptr, 0, nullptr, 0,
       "target is \"not a uri\", which is not a URI"},
      {"no target", nullptr, 0, "text/plain", 10, nullptr, 0, "target is required and was not given"},
      {"no content type", "sip:bob@example.com", 19, nullptr, 0, nullptr, 0, "content_type is required and was not given"},
      {"a null body with a length", "sip:bob@example.com", 19, "text/plain", 10, nullptr, 3,
       "body is null and says it is 3 bytes long"},
      {"a body past the ABI's bound", "sip:bob@example.com", 19, "text/plain", 10,
       reinterpret_cast<const uint8_t*>("x"), 65537, "body says it is 65537 bytes, which is longer than this ABI accepts"},
  };
  TovrekHandle out = TOVREK_HANDLE_NONE;
  for (const RefusedMessage& c : cases) {
    // The stack handle is no handle at all: these refusals come first.
    EXPECT_EQ(tovrek_account_message(TOVREK_HANDLE_NONE, account, c.target, c.target_len, c.type, c.type_len, c.body,
                                     c.body_len, &out, 0),
              TOVREK_STATUS_INVALID_ARGUMENT)
        << c.what;
    EXPECT_EQ(last_error_text(), c.error) << c.what;
  }
  // Every other argument that is checked ahead of the stack is well formed here, so the null
  // output pointer is what gets reported.
  EXPECT_EQ(tovrek_account_message(TOVREK_HANDLE_NONE, account, "sip:b@x", 7, "t/p", 3, nullptr, 0, nullptr, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_message is null");
  // One variable served all the rows above, so this shows that none of the refusals wrote to it.
  EXPECT_EQ(out, TOVREK_HANDLE_NONE);
  EXPECT_TRUE(requests_now().empty());
}

TEST_F(AccountActionsTest, AnEmptyMessageGoesOutAndItsOutcomeNamesTheHandle) {
  // A null body and a non-null one of length 0 are both the empty body.
  const uint8_t nothing[1] = {0};
  // The second pointer refers to a real byte that must not be sent, since the length passed with
  // it is 0.
  const void* empties[] = {nullptr, nothing};
  std::vector<TovrekHandle> handles;
  for (const void* empty : empties) {
    TovrekHandle send = TOVREK_HANDLE_NONE;
    ASSERT_EQ(message("sip:bob@example.com", "text/plain", empty, 0, &send), TOVREK_STATUS_OK) << last_error_text();
    ASSERT_NE(send, TOVREK_HANDLE_NONE);
    std::string request = next_request("MESSAGE");
    EXPECT_EQ(request.rfind("MESSAGE sip:bob@example.com SIP/2.0\r\n", 0), 0u) << request;
    EXPECT_EQ(header_of(request, "Content-Type"), "text/plain");
    EXPECT_EQ(header_of(request, "Content-Length"), "0");
    EXPECT_EQ(body_of(request), "");
    // The answer has to end this send before the loop comes round again, because a second MESSAGE
    // to the same target is refused as busy while the first is waiting. 202 rather than 200 shows
    // that the event carries the server's own code.
    answer(request, "202 Accepted");
    auto sent = message_sent(send);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status_code, 202u);
    handles.push_back(send);
  }
  // The first send's handle was released with its event: the second is another.
  EXPECT_NE(handles[0], handles[1]);
}

TEST_F(AccountActionsTest, AMessageOverTheDatagramCeilingIsRefusedAndAnyBytesGoOut) {
  // One byte past the ceiling of 1300.
  std::string body(1301, 'x');
  TovrekHandle send = TOVREK_HANDLE_NONE;
  EXPECT_EQ(message("sip:bob@example.com", "text/plain", body.data(), body.size(), &send),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(),
            "the body is 1301 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
            "congestion-unsafe hop");
  EXPECT_EQ(send, TOVREK_HANDLE_NONE);
  EXPECT_TRUE(requests_now().empty());

  // The length is given because the first byte is a NUL: built from the bare literal, the string
  // would be empty. The CRLF inside the body checks that it is not taken for a line of the
  // message.
  const std::string binary("\0\r\n\xff", 4);
  ASSERT_EQ(message("sip:bob@example.com", "application/octet-stream", binary.data(), binary.size(), &send),
            TOVREK_STATUS_OK)
      << last_error_text();
  // The request is read but left unanswered, which keeps this send open for the busy check that
  // follows.
  EXPECT_EQ(body_of(next_request("MESSAGE")), binary);
  // A second to the same target while the first waits is busy, and leaves no handle.
  TovrekHandle second = TOVREK_HANDLE_NONE;
  EXPECT_EQ(message("sip:bob@example.com", "text/plain", "a", 1, &second), TOVREK_STATUS_BUSY);
  EXPECT_EQ(second, TOVREK_HANDLE_NONE);
}

// SIPp as the MESSAGE server: the body it checks is the host's, byte for byte.
TEST_F(AccountActionsTest, SippReceivesTheBodyVerbatim) {
  if (!tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The body pattern is anchored at both ends, so extra or missing bytes fail it. It is escaped
  // twice over: backslashes keep the brackets literal in the regular expression, and the entities
  // stand for < and & in XML. With check_it a mismatch fails the call, which the exit status then
  // shows. The Reference element is there because SIPp rejects a scenario that assigns variables
  // and never uses them.
  const std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"message\">\n"
      "  <recv request=\"MESSAGE\">\n"
      "    <action>\n"
      "      <ereg regexp=\"^Hello, \\[bob\\] &lt;1&amp;2&gt;; ok$\" search_in=\"body\" check_it=\"true\" assign_to=\"b\"/>\n"
      "      <ereg regexp=\"text/x-tovrek;q=1\" search_in=\"hdr\" header=\"Content-Type:\" check_it=\"true\" assign_to=\"t\"/>\n"
      "    </action>\n"
      "  </recv>\n"
      "  <Reference variables=\"b,t\"/>\n"
      "  <send><![CDATA[\n"
      "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n"
      "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
      "</scenario>\n";
  tovrek::testing::Sipp sipp(scenario, tovrek::testing::free_udp_port());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  // The fixture's account points at the scripted server, so this test adds a second one whose
  // registrar address is SIPp's port.
  TovrekHandle to_sipp = add_account(sipp.port());
  const std::string body = "Hello, [bob] <1&2>; ok";
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(sipp.port());
  TovrekHandle send = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_message(host.stack, to_sipp, target.data(), target.size(), "text/x-tovrek;q=1", 17,
                                   reinterpret_cast<const uint8_t*>(body.data()), body.size(), &send, host.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  auto sent = message_sent(send);
  ASSERT_TRUE(sent) << sipp.output();
  EXPECT_EQ(sent->status_code, 200u);
  // Starts at -1 so that the 0 expected below can only have come from ended(). The host goes on
  // turning while SIPp finishes.
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); })) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
}

// ---- presence ----

TovrekPresence presence_of(uint32_t basic, uint32_t activity, std::string_view note = {}) {
  // The struct points into the caller's note and does not copy it, so the note has to outlive the
  // returned value. An empty note becomes a null pointer with length 0.
  TovrekPresence p{};
  p.size = sizeof p;
  p.basic = basic;
  p.activity = activity;
  p.note = note.empty() ? nullptr : note.data();
  p.note_len = note.size();
  return p;
}

// Returns an empty string for a well-formed document and the tool's complaint otherwise, so that
// comparing with "" prints the reason on failure. The scratch directory has to live until the run
// is over, and kXmllint must not be null.
std::string lint(const std::string& document) {
  tovrek::testing::ScratchDir dir("tovrek-ffi-pidf");
  dir.write("presence.xml", as_bytes(std::string_view(document)));
  auto r = tovrek::testing::run({kXmllint, "--noout", dir.path("presence.xml")});
  return r.ok() ? std::string() : "status " + std::to_string(r.status) + ": " + r.err;
}

TEST_F(AccountActionsTest, PresenceStructsAreReadBeforeTheStack) {
  // 31 is one byte short of the 32 this build needs. The 40-byte row is a larger struct whose byte
  // 36 lies in the 8 bytes this build does not know.
  struct Case {
    size_t size;
    size_t poked;  // a byte past 32 set to 1; 0 for none
    ::TovrekStatus status;
    const char* error;
  } cases[] = {
      {31, 0, TOVREK_STATUS_UNSUPPORTED_VERSION, "tovrek_presence says it is 31 bytes and this build needs at least 32"},
      {65537, 0, TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_presence says it is 65537 bytes, which is not a size any version of it has"},
      {40, 36, TOVREK_STATUS_NOT_SUPPORTED,
       "tovrek_presence carries 8 bytes this build does not know, and they are not zero, so something was set that "
       "nothing here reads"},
  };
  for (const Case& c : cases) {
    // Larger than the struct and zeroed, so the 40-byte row has real bytes behind its tail. The
    // 65537 row claims far more than the buffer holds, so that size has to be refused before
    // anything beyond it is read.
    uint8_t bytes[40] = {};
    TovrekPresence p = presence_of(TOVREK_BASIC_OPEN, 0);
    p.size = c.size;
    std::memcpy(bytes, &p, sizeof p);
    if (c.poked) bytes[c.poked] = 1;
    EXPECT_EQ(tovrek_account_publish_presence(TOVREK_HANDLE_NONE, account, reinterpret_cast<TovrekPresence*>(bytes), 0),
              c.status)
        << c.size;
    EXPECT_EQ(last_error_text(), c.error);
  }
  EXPECT_EQ(tovrek_account_publish_presence(TOVREK_HANDLE_NONE, account, nullptr, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_presence is null");
}

TEST_F(AccountActionsTest, PresenceFieldsAreReadAfterTheAccount) {
  TovrekPresence no_basic = presence_of(0, 0);
  // A bad account is reported before the field.
  EXPECT_EQ(tovrek_account_publish_presence(host.stack, kStaleAccount, &no_basic, host.now()),
            TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(tovrek_account_publish_presence(host.stack, account, &no_basic, host.now()), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "basic is 0, and a published presence is open (1) or closed (2)");
  TovrekPresence other = presence_of(TOVREK_BASIC_OPEN, TOVREK_ACTIVITY_OTHER);
  EXPECT_EQ(tovrek_account_publish_presence(host.stack, account, &other, host.now()), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "activity is 6, which is not one this ABI can publish");
  // U+FFFE is UTF-8 that no XML document may carry: the host's to change.
  TovrekPresence unwritable = presence_of(TOVREK_BASIC_OPEN, 0, "\xEF\xBF\xBE");
  EXPECT_EQ(tovrek_account_publish_presence(host.stack, account, &unwritable, host.now()), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "cannot publish it: cannot be written: a character XML cannot carry");
  // The refusals above left nothing published, so there is nothing to withdraw, and the check
  // after this one shows that none of these calls sent a request.
  EXPECT_EQ(tovrek_account_unpublish_presence(host.stack, account, host.now()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this account has published no presence");
  EXPECT_TRUE(requests_now().empty());
}

TEST_F(AccountActionsTest, PresenceIsPublishedAsPidfAndWithdrawn) {
  if (kXmllint == nullptr) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  struct Case {
    uint32_t basic;
    uint32_t activity;
    std::string note;
    size_t size;  // 40: zeros past the 32 this build knows
  } cases[] = {
      {TOVREK_BASIC_OPEN, TOVREK_ACTIVITY_NONE, "", 32},
      {TOVREK_BASIC_CLOSED, TOVREK_ACTIVITY_VACATION, "<&\"", 40},
  };
  for (const Case& c : cases) {
    // In the 40-byte case the tail stays zero, and the struct is accepted;
    // PresenceStructsAreReadBeforeTheStack has the same size refused for one non-zero byte there.
    uint8_t bytes[40] = {};
    TovrekPresence p = presence_of(c.basic, c.activity, c.note);
    p.size = c.size;
    std::memcpy(bytes, &p, sizeof p);
    ASSERT_EQ(tovrek_account_publish_presence(host.stack, account, reinterpret_cast<TovrekPresence*>(bytes), host.now()),
              TOVREK_STATUS_OK)
        << last_error_text();
    std::string publish = next_request("PUBLISH");
    EXPECT_EQ(header_of(publish, "Event"), "presence");
    EXPECT_EQ(header_of(publish, "Content-Type"), "application/pidf+xml");
    // Publishing again replaces the document of the one publication.
    EXPECT_EQ(header_of(publish, "SIP-If-Match"), c.size == 40 ? "e32" : "");
    std::string document = body_of(publish);
    // xmllint judges the document on its own before the library's reader does, so a mistake shared
    // by the library's writer and reader does not pass unnoticed.
    EXPECT_EQ(lint(document), "") << document;
    auto read = ua::PidfReader::read(std::string_view(document));
    ASSERT_TRUE(read) << document;
    EXPECT_EQ(read->entity, "sip:alice@example.com");
    ASSERT_EQ(read->tuples.size(), 1u);
    EXPECT_EQ(read->tuples[0].id, "t1");
    EXPECT_EQ(read->tuples[0].basic, c.basic == TOVREK_BASIC_OPEN ? ua::Basic::Open : ua::Basic::Closed);
    if (c.note.empty()) {
      EXPECT_TRUE(read->tuples[0].notes.empty());
    } else {
      // The note holds characters that XML must escape, and it has to come back as the same three.
      ASSERT_EQ(read->tuples[0].notes.size(), 1u);
      EXPECT_EQ(read->tuples[0].notes[0].text, c.note);
    }
    // With no activity the document carries no person element at all, rather than an empty one.
    if (c.activity == TOVREK_ACTIVITY_NONE) {
      EXPECT_FALSE(read->person) << document;
    } else {
      ASSERT_TRUE(read->person) << document;
      EXPECT_EQ(read->person->id, "p1");
      EXPECT_EQ(read->person->activities, std::vector<ua::Activity>{ua::Activity::named(ua::Activity::Kind::Vacation)});
    }
    // The entity tag is built from the case's size, which lets the requests be told apart. The
    // first PUBLISH has no SIP-If-Match and is given e32; the second sends e32 and is given e40;
    // the withdrawal after the loop sends e40.
    answer(publish, "200 OK", "SIP-ETag: e" + std::to_string(c.size) + "\r\nExpires: 600\r\n");
    ASSERT_TRUE(host.run_until([&] { return host.events_of(TOVREK_EVENT_KIND_PRESENCE_CHANGED).size() == c.size / 32; }));
  }
  auto published = host.events_of(TOVREK_EVENT_KIND_PRESENCE_CHANGED);
  EXPECT_EQ(published.back().presence_kind, TOVREK_PRESENCE_KIND_PUBLICATION);
  // An event about the account's own publication names no handle, unlike a watched one, which
  // names its subscription.
  EXPECT_EQ(published.back().named, TOVREK_HANDLE_NONE);

  ASSERT_EQ(tovrek_account_unpublish_presence(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  std::string withdrawal = next_request("PUBLISH");
  EXPECT_EQ(header_of(withdrawal, "Expires"), "0");
  EXPECT_EQ(header_of(withdrawal, "SIP-If-Match"), "e40");
}

// kamailio as the presence server: alice publishes, bob (another account of
// the same stack) watches her and is told what she published.
TEST_F(AccountActionsTest, KamailioTellsAWatcherWhatTheAccountPublished) {
  if (!tovrek::testing::Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  tovrek::testing::KamailioPresence presence;
  ASSERT_TRUE(presence.server().wait_ready()) << presence.server().output();
  // One config serves both accounts: the lambda captures it by reference and overwrites the user's
  // three texts, while the fields it does not set stay zero.
  TovrekAccountConfig c{};
  c.size = sizeof c;
  auto account_at_kamailio = [&](const std::string& user) {
    ACCOUNT_TEXT(texts, c, aor, "sip:" + user + "@example.com");
    ACCOUNT_TEXT(texts, c, contact, "sip:" + user + "@127.0.0.1:" + std::to_string(host.port()));
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:" + std::to_string(presence.server().port()));
    TovrekHandle added = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(host.stack, &c, &added), TOVREK_STATUS_OK) << last_error_text();
    return added;
  };
  TovrekHandle alice = account_at_kamailio("alice");
  TovrekHandle bob = account_at_kamailio("bob");

  const std::string note = "in a meeting <&\"> until 3";
  TovrekPresence p = presence_of(TOVREK_BASIC_OPEN, TOVREK_ACTIVITY_MEETING, note);
  ASSERT_EQ(tovrek_account_publish_presence(host.stack, alice, &p, host.now()), TOVREK_STATUS_OK) << last_error_text();
  // Waiting for the publication's event before subscribing means the server has accepted alice's
  // document by the time bob asks for it.
  ASSERT_TRUE(host.run_until([&] { return !host.events_of(TOVREK_EVENT_KIND_PRESENCE_CHANGED).empty(); }))
      << presence.server().output();
  ASSERT_EQ(host.events_of(TOVREK_EVENT_KIND_PRESENCE_CHANGED).front().presence_kind, TOVREK_PRESENCE_KIND_PUBLICATION);

  TovrekSubscribeConfig watch{};
  watch.size = sizeof watch;
  ACCOUNT_TEXT(texts, watch, target, std::string("sip:alice@example.com"));
  ACCOUNT_TEXT(texts, watch, package, std::string("presence"));
  TovrekHandle subscription = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_subscribe(host.stack, bob, &watch, &subscription, host.now()), TOVREK_STATUS_OK)
      << last_error_text();
  // Alice's own publication raises the same kind of event, so the kind and the subscription handle
  // are both checked. Requiring the open state passes over a notification that does not yet carry
  // what she published.
  auto told = [&] {
    for (const HostEvent& e : host.events_of(TOVREK_EVENT_KIND_PRESENCE_CHANGED))
      if (e.presence_kind == TOVREK_PRESENCE_KIND_WATCHED && e.named == subscription && e.state == TOVREK_BASIC_OPEN)
        return std::optional<HostEvent>(e);
    return std::optional<HostEvent>();
  };
  ASSERT_TRUE(host.run_until([&] { return told().has_value(); })) << presence.server().output();
  EXPECT_EQ(told()->note, note);
  uint32_t state = 0;
  ASSERT_EQ(tovrek_subscription_state(host.stack, subscription, &state), TOVREK_STATUS_OK);
  EXPECT_EQ(state, TOVREK_SUBSCRIPTION_STATE_ACTIVE);
}

// ---- announced calls ----

std::string invite_from(std::string_view caller, uint16_t from_port, uint16_t to_port, std::string_view call_id) {
  // The sender's port goes into both Via and Contact, so it should be the port of the socket that
  // sends the text; otherwise replies go elsewhere. The branch starts with the cookie SIP requires
  // and ends with the Call-ID, so a different call_id also makes a different transaction. To has
  // no tag, which makes this the start of a new dialog, and there is no body, hence no SDP offer.
  const std::string from = "127.0.0.1:" + std::to_string(from_port);
  return "INVITE sip:alice@127.0.0.1:" + std::to_string(to_port) + " SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + from + ";branch=z9hG4bK-" + std::string(call_id) + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <" + std::string(caller) + ">;tag=c1\r\n"
         "To: <sip:alice@example.com>\r\n"
         "Call-ID: " + std::string(call_id) + "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:caller@" + from + ">\r\n"
         "Content-Length: 0\r\n\r\n";
}

TEST_F(AccountActionsTest, AnnounceArgumentsAreRefusedBeforeTheStack) {
  // Starting at 5 rather than TOVREK_HANDLE_NONE lets the last two checks tell an untouched output
  // from one that was cleared.
  TovrekHandle announcement = 5, call = 5;
  EXPECT_EQ(tovrek_account_announce(TOVREK_HANDLE_NONE, account, "sip:c@x", 7, nullptr, &call, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_announcement and out_call are both written and neither may be null");
  EXPECT_EQ(tovrek_account_announce(TOVREK_HANDLE_NONE, account, "c x", 3, &announcement, &call, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "caller is \"c x\", which is not a URI");
  EXPECT_EQ(tovrek_account_announce(TOVREK_HANDLE_NONE, account, nullptr, 0, &announcement, &call, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "caller is required and was not given");
  EXPECT_EQ(announcement, 5u);
  EXPECT_EQ(call, 5u);
}

TEST_F(AccountActionsTest, AnAnnouncementBeforeTheInviteIsResolvedByIt) {
  // The 5 shows that a successful announce writes the call output too, clearing it while no call
  // has arrived.
  TovrekHandle announcement = TOVREK_HANDLE_NONE, call = 5;
  ASSERT_EQ(tovrek_account_announce(host.stack, account, "sip:carol@example.com", 21, &announcement, &call, host.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_NE(announcement, TOVREK_HANDLE_NONE);
  EXPECT_EQ(call, TOVREK_HANDLE_NONE);
  next_request("REGISTER");  // the binding is refreshed so that the call can reach this end

  // The INVITE's From is the same URI that was announced.
  send(invite_from("sip:carol@example.com", server.port(), host.port(), "announced-1"));
  ASSERT_TRUE(host.run_until([&] { return !host.events_of(TOVREK_EVENT_KIND_CALL_ANNOUNCED).empty(); }));
  HostEvent announced = host.events_of(TOVREK_EVENT_KIND_CALL_ANNOUNCED).front();
  EXPECT_EQ(announced.named, announcement);
  EXPECT_NE(announced.call, TOVREK_HANDLE_NONE);
  // Resolved: its handle is released with the event.
  EXPECT_EQ(tovrek_announcement_forget(host.stack, announcement), TOVREK_STATUS_STALE_HANDLE);
}

TEST_F(AccountActionsTest, AnAnnouncementAfterTheInviteNamesTheCall) {
  send(invite_from("sip:dave@example.com", server.port(), host.port(), "arrived-1"));
  ASSERT_TRUE(host.run_until([&] { return !host.events_of(TOVREK_EVENT_KIND_INCOMING_CALL).empty(); }));
  // Kept so that the handle announce returns can be compared with the one the host was already
  // told about.
  TovrekHandle arrived = host.events_of(TOVREK_EVENT_KIND_INCOMING_CALL).front().call;

  // The starting values are the reverse of the test before: here the announcement has to be
  // cleared and the call filled in. Of the two outputs, the one that names something tells the
  // host which side of the INVITE it was on.
  TovrekHandle announcement = 5, call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_announce(host.stack, account, "sip:dave@example.com", 20, &announcement, &call, host.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(announcement, TOVREK_HANDLE_NONE);
  EXPECT_EQ(call, arrived);
}

TEST_F(AccountActionsTest, AForgottenAnnouncementWaitsNoLonger) {
  TovrekHandle announcement = TOVREK_HANDLE_NONE, call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_announce(host.stack, account, "sip:erin@example.com", 20, &announcement, &call, host.now()),
            TOVREK_STATUS_OK);
  // Forgetting differs from being resolved by a call: a resolved announcement's handle is stale
  // afterwards, while a forgotten one is still recognised and gives the wrong state.
  EXPECT_EQ(tovrek_announcement_forget(host.stack, announcement), TOVREK_STATUS_OK) << last_error_text();
  // The handle stays: forgetting it again is told why, every time.
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(tovrek_announcement_forget(host.stack, announcement), TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error_text(),
              "this announcement had already been answered by a call or had already run out of time");
  }
  // A live handle of another kind is reported as invalid, with a text that says what it does name.
  EXPECT_EQ(tovrek_announcement_forget(host.stack, account), TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(), "this handle names an account, and that is not what was asked for here");
}

}  // namespace
}  // namespace tovrek::ffi
