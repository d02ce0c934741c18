// What each field of the account config does, seen through the exports on
// a stack no peer drives: the REGISTER, INVITE, PUBLISH or handshake the
// account's requests become, the answer a received call gets, the lookups
// and keep-alives the account asks for, all on the host's clock readings.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-base/base64.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"
#include "tovrek-ffi/tests/support/config_effects.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"

namespace tovrek::ffi::testing {
namespace {

// Runs a table of account configs, each row on a newly made stack, and checks which texts the
// resulting traffic does and does not contain. A row's adjust edits a base config, the account is
// added, and look() plays out one scenario and boils the outgoing datagrams and recorded events
// down to a single string, which expect_seen() compares with the row's two lists. Events arrive
// through record_account_event() in the fixture's seen vector, while datagrams are collected by
// taken(). The stack must exist before a row adjusts its config, because some rows bind a
// transport or set the clock on it first. Time is a plain number handed to each call, and only the
// keep-alive scenario moves it past 0.
struct SeenAccountEvent {
  uint32_t kind = 0;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  uint32_t record = 0;  // kind 55
  std::string name;     // kind 55; kind 18's destination
};

// user_data must be the vector of SeenAccountEvent that fresh_stack() registers. The texts are
// copied out of the event, so a record stays readable after the callback returns. Each payload
// member is read only under the kind it belongs to; for other kinds record stays 0 and name stays
// empty.
void record_account_event(const TovrekEvent* event, void* user_data) {
  SeenAccountEvent e{event->kind, event->call, 0, {}};
  if (event->kind == TOVREK_EVENT_KIND_LOOKUP_WANTED) {
    e.record = event->payload.locate.record;
    e.name.assign(event->payload.locate.name, event->payload.locate.name_len);
  }
  // A transport can be wanted without a destination. The pointer is tested first, and the name
  // then stays empty.
  if (event->kind == TOVREK_EVENT_KIND_TRANSPORT_WANTED && event->payload.transport_wanted.destination != nullptr)
    e.name.assign(event->payload.transport_wanted.destination, event->payload.transport_wanted.destination_len);
  static_cast<std::vector<SeenAccountEvent>*>(user_data)->push_back(std::move(e));
}

// What a row looks at once its account is added.
enum class AccountLook : uint8_t {
  Register,        // the first REGISTER
  Challenged,      // the REGISTER that answers a 401 for realm example.com
  Keepalives,      // the double CRLFs of the ten seconds after a granted REGISTER
  Lookups,         // the names the registration asks the host to look up
  WebSocket,       // what goes out on a WebSocket transport bound to the server
  Invite,          // the INVITE of a call with the application's offer
  Passport,        // that INVITE's PASSporT, its header and claims decoded
  MediaInvite,     // the INVITE of a call whose media the stack runs
  Incoming,        // the final answer to a received INVITE, and whether the host heard of the call
  QualityReport,   // what a media call's hang-up sends beside its BYE
  RecordingInvite  // the INVITE that records an SDES call to a server
};

constexpr char kAccountEffectsSdp[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

// The far end's offer of SDES-keyed PCMU.
std::string far_sdes_offer() {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42002 RTP/SAVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n"
         "a=sendrecv\r\n";
}

class AccountConfigEffects : public StackFixture {
 protected:
  // Deliberately empty, so that StackFixture's own set-up does not run: the test makes one stack
  // per row through fresh_stack().
  void SetUp() override {}

  // Replaces the previous row's stack. The old one is destroyed before seen is cleared, so events
  // recorded up to and during the destruction cannot leak into the next row. texts is left alone
  // and simply grows from row to row.
  void fresh_stack() {
    if (handle != TOVREK_HANDLE_NONE) tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
    seen.clear();
    TovrekStackConfig config = stack_test_config(record_account_event, &seen);
    // Port 41000, the media address that sent_invite() and answered() give, lies in this range.
    config.rtp_port_min = 41000;
    config.rtp_port_max = 41008;
    // A recording INVITE outgrows 1300 bytes; nothing here sends it to a real network.
    config.path_mtu = 65535;
    make(config);
  }
  TovrekAccountConfig base() { return alice_on_example_com(texts, "127.0.0.1:5070"); }
  void feed(const std::string& message, uint64_t now = 0, uint32_t transport = TOVREK_TRANSPORT_MAIN) {
    EXPECT_EQ(tovrek_stack_receive_datagram(handle, transport, reinterpret_cast<const uint8_t*>(message.data()),
                                            message.size(), "127.0.0.1:5070", 14, nullptr, 0, now),
              TOVREK_STATUS_OK)
        << last_error_text();
    poll(now);
  }
  void poll(uint64_t now = 0) {
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(handle, now, &result), TOVREK_STATUS_OK) << last_error_text();
  }
  std::vector<HandedOut> taken() { return hand_out_all(handle); }
  std::string sent_register(TovrekHandle account) {
    EXPECT_EQ(tovrek_account_register(handle, account, 0), TOVREK_STATUS_OK) << last_error_text();
    poll();
    return first_routed(taken(), "REGISTER ");
  }
  // Places a call from `account`; its INVITE.
  std::string sent_invite(TovrekHandle account, bool media) {
    TovrekCallConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, target, "sip:bob@127.0.0.1:5070");
    // The two kinds of call differ only here: a media address lets the stack write the offer and
    // run the audio, while otherwise the application's own SDP is handed over as bytes and a
    // length.
    if (media) {
      ACCOUNT_TEXT(texts, c, media_address, "127.0.0.1:41000");
    } else {
      c.sdp = reinterpret_cast<const uint8_t*>(kAccountEffectsSdp);
      c.sdp_len = std::strlen(kAccountEffectsSdp);
    }
    TovrekHandle call = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_call_place(handle, account, &c, &call, 0), TOVREK_STATUS_OK) << last_error_text();
    // No poll comes between placing the call and collecting its INVITE, unlike a REGISTER, which
    // is polled for.
    return first_routed(taken(), "INVITE ");
  }
  // A received call answered with media on 127.0.0.1:41000 and acknowledged.
  TovrekHandle answered(const std::string& call_id, const std::string& offer) {
    feed(far_request("INVITE", call_id, 1, "", "", offer));
    TovrekHandle call = TOVREK_HANDLE_NONE;
    // The loop runs to the end without a break, so the latest incoming call wins if seen holds
    // several.
    for (const auto& e : seen)
      if (e.kind == TOVREK_EVENT_KIND_INCOMING_CALL) call = e.call;
    EXPECT_NE(call, TOVREK_HANDLE_NONE);
    // Drops what the INVITE has drawn so far, so that the 200 below is looked for only in what the
    // answering sends.
    taken();
    EXPECT_EQ(tovrek_call_answer_media(handle, call, "127.0.0.1:41000", 15, 0), TOVREK_STATUS_OK)
        << last_error_text();
    const std::string ok = first_routed(taken(), "SIP/2.0 200 ");
    const std::string to = field_of(ok, "To");
    // The ACK has to carry the tag the stack put on its 200, or it would not belong to the dialog.
    // Five is the length of ";tag=", so a To ending in ";tag=ab12" yields "ab12".
    feed(far_request("ACK", call_id, 1, to.substr(to.find(";tag=") + 5)));
    taken();
    return call;
  }

  // Expects a stack fresh from fresh_stack() with the row's account just added. WebSocket,
  // Incoming, QualityReport and RecordingInvite never use `account`; they depend on that account
  // being there to shape what happens. Expectations inside the scenarios do not stop them, so a
  // failed step still ends in a text for the row to be compared with.
  std::string look(AccountLook what, TovrekHandle account) {
    switch (what) {
      case AccountLook::Register: return sent_register(account);
      case AccountLook::Challenged: {
        const std::string first = sent_register(account);
        // Cuts off the routing line, because the response has to be built from the bare request.
        const std::string request = first.substr(first.find('\n') + 1);
        // The realm here is what the rows about realms turn on: an account limited to
        // other.example has to leave this challenge unanswered, while one that lists example.com
        // answers it.
        feed(registrar_response(request, "401 Unauthorized",
                                "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5\r\n"));
        return first_routed(taken(), "REGISTER ");
      }
      case AccountLook::Keepalives: {
        const std::string first = sent_register(account);
        feed(registrar_response(first.substr(first.find('\n') + 1), "200 OK",
                                "Contact: <sip:alice@127.0.0.1:5060>;expires=3600\r\n"));
        // Clears out what is left of the registration before the clock starts to move.
        taken();
        std::vector<uint64_t> at;
        // The clock moves in steps of 100 ms, so a keep-alive is noted at the first step at or
        // after its due time: one due at 850 is seen at 900. A measured gap can thus differ from
        // the real one by just under 100 ms.
        for (uint64_t now = 100; now <= 10000; now += 100) {
          poll(now);
          for (const HandedOut& h : taken())
            if (h.bytes == "\r\n\r\n") at.push_back(now);
        }
        if (at.empty()) return "no keep-alive in ten seconds";
        std::string out = "keep-alives " + std::to_string(at.size());
        uint64_t last = 0;
        // Nine is the fewest that fit the widest gap accepted below: nine gaps of 1100 ms end at
        // 9900, inside the ten seconds. Fewer means that the keep-alives stopped or came too
        // slowly.
        bool paced = at.size() >= 9;
        for (uint64_t t : at) {
          // The bounds are 800 and 1000 ms, widened by one 100 ms step on each side for the coarse
          // clock. last starts at 0, the reading at which the registration was granted, so the
          // first gap is measured as well.
          paced = paced && t - last >= 700 && t - last <= 1100;
          last = t;
        }
        // The count is there for whoever reads a failure. The keepalive_ms row matches only the
        // part after it, since the number may vary with the pacing.
        return out + (paced ? ", each 0.8 to 1 s after the one before" : ", unevenly");
      }
      case AccountLook::Lookups: {
        // The returned text is not used: what counts is the lookup events that trying to register
        // leaves in seen.
        sent_register(account);
        std::string out;
        // One line per lookup, in the order asked for. Rows expect "lookup 2
        // _sip._udp.example.com" for a service name and "lookup 1 example.com" when the domain
        // itself is asked about first.
        for (const auto& e : seen)
          if (e.kind == TOVREK_EVENT_KIND_LOOKUP_WANTED) out += "lookup " + std::to_string(e.record) + " " + e.name + "\n";
        return out;
      }
      case AccountLook::WebSocket: {
        EXPECT_EQ(tovrek_stack_transport_bind(handle, 4, TOVREK_TRANSPORT_WS, "127.0.0.1:5061", 14, "127.0.0.1:5070",
                                              14, 0, nullptr),
                  TOVREK_STATUS_OK)
            << last_error_text();
        poll();
        return first_routed(taken(), "GET ");
      }
      case AccountLook::Invite: return sent_invite(account, false);
      case AccountLook::Passport: {
        const std::string invite = sent_invite(account, false);
        const std::string identity = header_of(invite, "Identity");
        if (identity.empty()) return "no Identity";
        // The Identity value begins with a token of three parts joined by dots: header, claims and
        // signature. In "aaa.bbb.ccc" the dots are at 3 and 7, so the second part starts at 4 and
        // is 7 - 3 - 1 = 3 long. The signature is neither decoded nor checked.
        const size_t dot = identity.find('.'), second = identity.find('.', dot + 1);
        std::string out;
        for (std::string_view part : {std::string_view(identity).substr(0, dot),
                                      std::string_view(identity).substr(dot + 1, second - dot - 1)}) {
          // The parts use the URL alphabet without padding, as tokens of this form do. A part that
          // does not decode becomes a line of its own, so the row fails on a readable text.
          auto decoded = base64_decode(part, Base64Alphabet::Url, Base64Padding::Absent);
          out += decoded ? std::string(decoded->begin(), decoded->end()) + "\n" : "not base64url\n";
        }
        return out;
      }
      case AccountLook::MediaInvite: return sent_invite(account, true);
      case AccountLook::Incoming: {
        feed(far_request("INVITE", "incoming-1", 1, "", "", far_offer()));
        std::string out;
        // Keeps the status line of final answers only. Provisional ones start with "SIP/2.0 1" and
        // are skipped, so a call that merely rings adds nothing, while a refusal gives a line
        // starting "SIP/2.0 428 ".
        for (const HandedOut& h : taken())
          if (h.bytes.rfind("SIP/2.0 ", 0) == 0 && h.bytes.rfind("SIP/2.0 1", 0) != 0)
            out += h.bytes.substr(0, h.bytes.find("\r\n")) + "\n";
        // Refusing a call and telling the host about it are separate effects, so both go into the
        // text and a row can demand one without the other.
        for (const auto& e : seen)
          if (e.kind == TOVREK_EVENT_KIND_INCOMING_CALL) out += "the host heard of the call\n";
        return out;
      }
      case AccountLook::QualityReport: {
        const TovrekHandle call = answered("quality-1", far_offer());
        // A report needs audio that arrived: five PCMU packets from the far end's address.
        TovrekHandle media = TOVREK_HANDLE_NONE;
        EXPECT_EQ(tovrek_call_media(handle, call, &media), TOVREK_STATUS_OK) << last_error_text();
        for (uint16_t n = 1; n <= 5; ++n) {
          // A 12-byte RTP header and 160 bytes of PCMU, which is 20 ms at 8000 samples a second.
          // The fill of 0xFF also stays in header bytes 2, 4 and 5, so the sequence numbers run
          // from 0xFF01 to 0xFF05.
          std::vector<uint8_t> rtp(12 + 160, 0xFF);
          // RTP version 2 with no padding, extension or contributing sources; the 0 in the next
          // byte is the payload type of PCMU.
          rtp[0] = 0x80;
          rtp[1] = 0;
          rtp[3] = static_cast<uint8_t>(n);
          // The timestamp grows by 160 samples a packet, high byte first. For n = 5 it is 800, or
          // 0x0320, so byte 6 is 0x03 and byte 7 is 0x20.
          rtp[6] = static_cast<uint8_t>(160 * n >> 8);
          rtp[7] = static_cast<uint8_t>(160 * n);
          // The same SSRC in each packet makes the five one stream.
          rtp[8] = 0x12, rtp[9] = 0x34, rtp[10] = 0x56, rtp[11] = 0x78;
          uint32_t outcome = 0;
          EXPECT_EQ(tovrek_media_receive(media, rtp.data(), rtp.size(), "127.0.0.1:42002", 15, 0, &outcome),
                    TOVREK_STATUS_OK)
              << last_error_text();
        }
        // The media handle belongs to the test and is given back once the packets are in; the
        // hang-up needs only the call.
        tovrek_media_release(media);
        EXPECT_EQ(tovrek_call_hangup(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
        poll();
        // The call ends, and its report leaves, once the far end answers the BYE.
        std::vector<HandedOut> out = taken();
        const std::string bye = first_routed(out, "BYE ");
        // Only a text that starts with a routing line holds a request to answer. Without a BYE
        // this step is skipped and the result shows what did leave.
        if (bye.rfind("to ", 0) == 0) {
          const std::string request = bye.substr(bye.find('\n') + 1);
          std::string ok = "SIP/2.0 200 OK\r\n";
          // A SIP response is matched to its request by these fields, so they are copied unchanged
          // from the BYE. The To already carries a tag, since the BYE is sent within the dialog.
          for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
            ok += std::string(name) + ": " + header_of(request, name) + "\r\n";
          feed(ok + "Content-Length: 0\r\n\r\n");
          for (HandedOut& h : taken()) out.push_back(std::move(h));
        }
        return first_routed(out, "PUBLISH ");
      }
      case AccountLook::RecordingInvite: {
        const TovrekHandle call = answered("recorded-1", far_sdes_offer());
        TovrekRecordConfig rc{};
        rc.size = sizeof rc;
        ACCOUNT_TEXT(texts, rc, server, "sip:srs@127.0.0.1:5070");
        ACCOUNT_TEXT(texts, rc, destination, "127.0.0.1:5070");
        // One address for each side of the call. They turn up as separate media lines of the
        // recording's offer, on ports 7100 and 7102.
        ACCOUNT_TEXT(texts, rc, this_end, "127.0.0.1:7100");
        ACCOUNT_TEXT(texts, rc, far_end, "127.0.0.1:7102");
        TovrekHandle recording = TOVREK_HANDLE_NONE;
        EXPECT_EQ(tovrek_call_record_to(handle, call, &rc, &recording, 0), TOVREK_STATUS_OK) << last_error_text();
        // The longer prefix picks the INVITE to the recording server by its request URI.
        return first_routed(taken(), "INVITE sip:srs@");
      }
    }
    // Reached only by a value outside the enum, since each enumerator has a case that returns.
    return {};
  }

  // The stack's callback writes here through a raw pointer, so the vector is cleared between rows
  // and never replaced.
  std::vector<SeenAccountEvent> seen;
  // Owns the strings that configs point to. The config structs hold bare pointers and lengths, so
  // the texts must outlive the calls that read them.
  AccountTexts texts;
};

using AccountAdjust = std::function<void(TovrekAccountConfig&, AccountTexts&, TovrekHandle stack)>;

// alice answers challenges with "secret", for the realms given (one per
// line) or, with none, the default.
void challenged_as_alice(TovrekAccountConfig& c, AccountTexts& t, const std::string& realms = {}) {
  ACCOUNT_TEXT(t, c, auth_user, "alice");
  c.auth_password = reinterpret_cast<const uint8_t*>(t("secret"));
  // The length of "secret", given by hand because the password is passed as bytes and not through
  // ACCOUNT_TEXT.
  c.auth_password_len = 6;
  // With no realms the field stays null, which is how a config asks for the default.
  if (realms.empty()) return;
  c.realms = reinterpret_cast<const uint8_t*>(t(realms));
  c.realms_len = realms.size();
}

// The account signs as the bare P-256 scalar 1, 2, .. 32 whose chain is at
// https://cert.example.com/chain.pem, on a stack that knows the wall clock.
void signing_account(TovrekAccountConfig& c, AccountTexts& t, TovrekHandle stack) {
  // The config holds only a pointer to the key, and the account is added after this function has
  // returned, so the array has to be static.
  static const std::array<uint8_t, 32> scalar = [] {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
    return k;
  }();
  TovrekStirConfig stir{};
  stir.size = sizeof stir;
  // Shows up again as the "iat" claim of the PASSporT. The time has to be set before the account
  // is added, because a signing account is refused on a stack without a wall clock.
  stir.unix_seconds = 1'800'000'000;
  EXPECT_EQ(tovrek_stack_stir(stack, &stir, 0), TOVREK_STATUS_OK) << last_error_text();
  // A telephone number in place of alice, since the "orig" claim is taken from it: +12025550100 is
  // signed as 12025550100.
  ACCOUNT_TEXT(t, c, aor, "sip:+12025550100@example.com");
  c.stir_key = scalar.data();
  c.stir_key_len = scalar.size();
  ACCOUNT_TEXT(t, c, stir_certificate_url, "https://cert.example.com/chain.pem");
}

// One row of the table. field is only a label for failure messages, so it may name several fields
// or a default. present and absent hold pieces of the text look() returns, not whole messages.
struct AccountEffect {
  const char* field;
  AccountAdjust adjust;
  AccountLook look;
  std::vector<std::string> present;
  std::vector<std::string> absent = {};
};

TEST_F(AccountConfigEffects, EachFieldShowsInWhatTheAccountSends) {
  // For the rows that show what happens when a field is left as base() has it.
  const AccountAdjust none = [](TovrekAccountConfig&, AccountTexts&, TovrekHandle) {};
  const std::vector<AccountEffect> effects = {
      {"aor", [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, aor, "sip:carol@example.com"); }, AccountLook::Register,
       {"\r\nFrom: <sip:carol@example.com>;tag=", "\r\nTo: <sip:carol@example.com>\r\n"}},
      {"registrar", [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, registrar, "sip:reg.example.com"); },
       AccountLook::Register, {"REGISTER sip:reg.example.com SIP/2.0\r\n"}},
      {"registrar absent", [](auto& c, auto&, auto) { c.registrar_len = 0; }, AccountLook::Invite,
       {"to 127.0.0.1:5070 on 0\nINVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"}},
      {"contact", [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, contact, "sip:alice@127.0.0.1:5060;ob"); },
       AccountLook::Register, {"\r\nContact: <sip:alice@127.0.0.1:5060;ob>"}},
      {"registrar_address", [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, registrar_address, "127.0.0.1:5099"); },
       AccountLook::Register, {"to 127.0.0.1:5099 on 0\n"}},
      {"display_name", [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, display_name, "Alice Smith"); },
       AccountLook::Invite, {"\r\nFrom: \"Alice Smith\" <sip:alice@example.com>;tag="}},
      {"auth_user and auth_password",
       [](auto& c, auto& t, auto) { challenged_as_alice(c, t); },
       AccountLook::Challenged, {"\r\nAuthorization: Digest username=\"alice\", realm=\"example.com\""}},
      {"realms naming the challenge's",
       [](auto& c, auto& t, auto) { challenged_as_alice(c, t, "other.example\nexample.com"); },
       AccountLook::Challenged, {"\r\nAuthorization: Digest username=\"alice\", realm=\"example.com\""}},
      {"realms not naming it",
       [](auto& c, auto& t, auto) { challenged_as_alice(c, t, "other.example"); },
       AccountLook::Challenged, {"no REGISTER went out"}},
      {"instance_id",
       [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, instance_id, "urn:uuid:00000000-0000-1000-8000-000a95a0e128"); },
       AccountLook::Register, {";+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000a95a0e128>\""}},
      {"expires_seconds default", none, AccountLook::Register, {"\r\nExpires: 3600\r\n"}},
      {"expires_seconds", [](auto& c, auto&, auto) { c.expires_seconds = 120; }, AccountLook::Register,
       {"\r\nExpires: 120\r\n"}},
      {"headers",
       [](auto& c, auto& t, auto) {
         // Static because the config keeps a pointer to it beyond the end of this lambda; 6 and 1
         // are the lengths of the name and the value.
         static TovrekHeader line{"X-Line", 6, "7", 1};
         (void)t;
         c.headers = &line;
         c.headers_len = 1;
       },
       AccountLook::Register, {"\r\nX-Line: 7\r\n"}},
      {"transport",
       [](auto& c, auto&, TovrekHandle stack) {
         // The transport has to be bound before the account is added, since naming one the stack
         // does not have is refused.
         bind_third_transport(stack);
         c.transport = 3;
       },
       AccountLook::Register, {"to 127.0.0.1:5070 on 3\n"}},
      {"push_provider, push_prid and push_param",
       [](auto& c, auto& t, auto) {
         // push_wakes_itself is left at zero, which is why "+sip.pnsreg" has to be missing here
         // and present in the next row.
         ACCOUNT_TEXT(t, c, push_provider, "apns");
         ACCOUNT_TEXT(t, c, push_prid, "device1");
         ACCOUNT_TEXT(t, c, push_param, "topic1");
       },
       AccountLook::Register, {";pn-provider=apns", ";pn-prid=device1", ";pn-param=topic1"}, {"+sip.pnsreg"}},
      {"push_wakes_itself",
       [](auto& c, auto& t, auto) {
         ACCOUNT_TEXT(t, c, push_provider, "fcm");
         ACCOUNT_TEXT(t, c, push_prid, "device2");
         c.push_wakes_itself = 1;
       },
       AccountLook::Register, {";pn-provider=fcm", "+sip.pnsreg"}},
      {"quality_report_uri absent", none, AccountLook::QualityReport, {"no PUBLISH went out"}},
      {"quality_report_uri",
       [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, quality_report_uri, "sip:collector@example.com"); },
       AccountLook::QualityReport,
       {"to 127.0.0.1:5070 on 0\nPUBLISH sip:collector@example.com SIP/2.0\r\n", "\r\nEvent: vq-rtcpxr\r\n"}},
      {"session_timer default", none, AccountLook::Invite, {"\r\nSession-Expires: 1800\r\n"}},
      {"session_timer none",
       [](auto& c, auto&, auto) {
         c.session_timer = TOVREK_SESSION_TIMER_NONE;
         // An interval is given on purpose, to show that it has no effect without the timer:
         // Session-Expires must be missing while "Supported: timer" remains.
         c.session_interval_seconds = 600;
       },
       AccountLook::Invite, {"\r\nSupported: timer"}, {"Session-Expires"}},
      {"session_interval_seconds",
       [](auto& c, auto&, auto) {
         c.session_timer = TOVREK_SESSION_TIMER_INTERVAL;
         // 90 is the lowest interval an account may ask for; 89 is refused.
         c.session_interval_seconds = 90;
       },
       AccountLook::Invite, {"\r\nSession-Expires: 90\r\n"}},
      {"privacy absent", none, AccountLook::Invite, {"\r\nFrom: <sip:alice@example.com>;tag="}, {"Privacy"}},
      {"privacy", [](auto& c, auto&, auto) { c.privacy = TOVREK_PRIVACY_ID | TOVREK_PRIVACY_CRITICAL; },
       AccountLook::Invite, {"\r\nPrivacy: id;critical\r\n"}},
      {"srtp", [](auto& c, auto&, auto) { c.srtp = TOVREK_SRTP_OFFERED; }, AccountLook::MediaInvite,
       {"m=audio 41000 RTP/SAVP ", "a=crypto:1 AEAD_AES_256_GCM inline:", "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:"}},
      {"srtp_suites",
       [](auto& c, auto& t, auto) {
         c.srtp = TOVREK_SRTP_OFFERED;
         // Naming one suite replaces the default list, so neither the GCM suite nor a second
         // crypto line may appear.
         ACCOUNT_TEXT(t, c, srtp_suites, "AES_CM_128_HMAC_SHA1_32");
       },
       AccountLook::MediaInvite, {"a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:"}, {"AEAD_AES_256_GCM", "a=crypto:2"}},
      {"stir_verification default", none, AccountLook::Incoming, {"the host heard of the call"}, {"SIP/2.0 4"}},
      {"stir_verification refusing", [](auto& c, auto&, auto) { c.stir_verification = TOVREK_STIR_VERIFICATION_REFUSE; },
       AccountLook::Incoming, {"SIP/2.0 428 "}, {"the host heard of the call"}},
      {"stir_key absent", none, AccountLook::Passport, {"no Identity"}},
      {"stir_key and stir_certificate_url", signing_account, AccountLook::Passport,
       {"\"alg\":\"ES256\"", "\"x5u\":\"https://cert.example.com/chain.pem\"",
        "\"orig\":{\"tn\":\"12025550100\"}", "\"attest\":\"A\"", "\"iat\":1800000000"}},
      {"stir_orig",
       [](auto& c, auto& t, TovrekHandle stack) {
         // Signing is set up first and one field then changed. The number given wins over the one
         // in the aor, and its plus sign and spaces are dropped: "+1 202 555 0199" becomes
         // 12025550199.
         signing_account(c, t, stack);
         ACCOUNT_TEXT(t, c, stir_orig, "+1 202 555 0199");
       },
       AccountLook::Passport, {"\"orig\":{\"tn\":\"12025550199\"}"}},
      {"stir_origid",
       [](auto& c, auto& t, TovrekHandle stack) {
         signing_account(c, t, stack);
         ACCOUNT_TEXT(t, c, stir_origid, "123e4567-e89b-12d3-a456-426614174000");
       },
       AccountLook::Passport, {"\"origid\":\"123e4567-e89b-12d3-a456-426614174000\""}},
      {"stir_attestation",
       [](auto& c, auto& t, TovrekHandle stack) {
         signing_account(c, t, stack);
         // Without this the claim is "A", as the stir_key row shows.
         c.stir_attestation = TOVREK_ATTESTATION_C;
       },
       AccountLook::Passport, {"\"attest\":\"C\""}},
      {"recording_in_clear default", [](auto& c, auto&, auto) { c.srtp = TOVREK_SRTP_OFFERED; },
       AccountLook::RecordingInvite, {"m=audio 7100 RTP/SAVP 0\r\n", "a=crypto:"}},
      {"recording_in_clear",
       [](auto& c, auto&, auto) {
         c.srtp = TOVREK_SRTP_OFFERED;
         // The call itself stays keyed; only the copy to the recording server loses its keys, on
         // both media lines.
         c.recording_in_clear = TOVREK_TOGGLE_ON;
       },
       AccountLook::RecordingInvite, {"m=audio 7100 RTP/AVP 0\r\n", "m=audio 7102 RTP/AVP 0\r\n"}, {"a=crypto:"}},
      {"keepalive_ms absent", none, AccountLook::Keepalives, {"no keep-alive in ten seconds"}},
      {"keepalive_ms", [](auto& c, auto&, auto) { c.keepalive_ms = 1000; }, AccountLook::Keepalives,
       {", each 0.8 to 1 s after the one before"}},
      {"server_uri",
       [](auto& c, auto& t, auto) {
         // registrar_address and server_uri are refused together, so the address from base() has
         // to go. A length of zero is enough to make a text absent.
         c.registrar_address_len = 0;
         ACCOUNT_TEXT(t, c, server_uri, "sip:example.com");
       },
       AccountLook::Lookups, {"lookup 2 _sip._udp.example.com\n"}, {"lookup 1 "}},
      {"server_naptr",
       [](auto& c, auto& t, auto) {
         c.registrar_address_len = 0;
         ACCOUNT_TEXT(t, c, server_uri, "sip:example.com");
         // Asks about the domain itself before any service name. The row above leaves this off and
         // must show no "lookup 1 ".
         c.server_naptr = TOVREK_TOGGLE_ON;
       },
       AccountLook::Lookups, {"lookup 1 example.com\n"}},
      {"stream_protocol", [](auto& c, auto&, auto) { c.stream_protocol = TOVREK_TRANSPORT_TCP; }, AccountLook::Register,
       {"no REGISTER went out"}},
      {"websocket_host and websocket_resource",
       [](auto& c, auto& t, auto) {
         // The host and resource are accepted only for an account whose stream protocol is a
         // WebSocket one.
         c.stream_protocol = TOVREK_TRANSPORT_WS;
         ACCOUNT_TEXT(t, c, websocket_host, "sip.example.com");
         ACCOUNT_TEXT(t, c, websocket_resource, "/sip?line=1");
       },
       AccountLook::WebSocket, {"GET /sip?line=1 HTTP/1.1\r\n", "\r\nHost: sip.example.com\r\n"}},
      {"websocket defaults", [](auto& c, auto&, auto) { c.stream_protocol = TOVREK_TRANSPORT_WS; }, AccountLook::WebSocket,
       {"GET /ws HTTP/1.1\r\n", "\r\nHost: 127.0.0.1:5070\r\n"}},
  };
  for (const AccountEffect& e : effects) {
    SCOPED_TRACE(e.field);
    // A stack per row keeps accounts, calls and bound transports of one row out of the next.
    fresh_stack();
    TovrekAccountConfig c = base();
    e.adjust(c, texts, handle);
    TovrekHandle account = TOVREK_HANDLE_NONE;
    // Without an account there is nothing to look at, so a refused config ends the whole test,
    // rows still to come included.
    ASSERT_EQ(tovrek_account_add(handle, &c, &account), TOVREK_STATUS_OK) << last_error_text();
    const std::string seen_text = look(e.look, account);
    expect_seen(seen_text, e.present, e.absent);
  }
}

}  // namespace
}  // namespace tovrek::ffi::testing
