// What each field of the call config does to a placed call, seen through
// the exports on a stack no peer drives: the INVITE and where it goes, and
// what the stack sends when the far end forks or redirects the call.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"
#include "tovrek-ffi/tests/support/config_effects.hpp"

namespace tovrek::ffi::testing {
namespace {

// Port 40000 marks this description as the application's. Rows where the stack runs the media use
// ports from 20000 up, so the port in the INVITE tells which description was sent.
constexpr char kCallEffectsSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

// What a row looks at once its call is placed.
enum class CallLook : uint8_t {
  Invite,      // the INVITE, with where it went
  SecondFork,  // what answers a 200 of a second branch, once the first branch's 200 was taken
  Redirected   // what follows a 302 naming sip:carol@127.0.0.1:5098
};

class CallConfigEffects : public CallDialogFixture {
 protected:
  // The base class's SetUp is kept from running because each row of the table makes its own stack
  // through fresh_stack.
  void SetUp() override {}
  void fresh_stack() {
    if (handle != TOVREK_HANDLE_NONE) tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
    // Events are cleared after the old stack is gone, so neither the previous row nor its teardown
    // can leave a call-ended event that the Redirected look would take for its own.
    dialog.all.clear();
    start([](TovrekStackConfig&) {});
  }
  // Bob at 127.0.0.1:5099, offered the application's description.
  TovrekCallConfig base() {
    TovrekCallConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, target, "sip:bob@127.0.0.1:5099");
    ACCOUNT_TEXT(texts, c, destination, "127.0.0.1:5099");
    c.sdp = reinterpret_cast<const uint8_t*>(kCallEffectsSdp);
    // strlen leaves out the terminating null, which must not become part of the message body.
    c.sdp_len = std::strlen(kCallEffectsSdp);
    return c;
  }
  std::vector<HandedOut> taken() { return hand_out_all(handle); }
  // The first line of each request handed out.
  static std::string request_lines(const std::vector<HandedOut>& all) {
    std::string out;
    for (const HandedOut& h : all)
      if (h.bytes.rfind("SIP/2.0 ", 0) != 0) out += h.bytes.substr(0, h.bytes.find("\r\n")) + "\n";
    return out;
  }
  // The 200 of the branch `tag`, answering `invite` with PCMU.
  static std::string branch_ok(std::string invite, const std::string& tag) {
    std::string ok = far_response(invite, 200, "OK", far_offer());
    const std::string branch = ";tag=far-answer";
    // The To tag is what sets one branch's dialog apart from another's, so two 200s to the same
    // INVITE with different tags are two forks. If far_response stopped writing this tag, find
    // would return npos and replace would throw.
    ok.replace(ok.find(branch), branch.size(), ";tag=" + tag);
    return ok;
  }

  std::string look(CallLook what, const std::string& invite) {
    switch (what) {
      case CallLook::Invite: return invite;
      case CallLook::SecondFork: {
        // The far end answers the message alone, so the leading "to ..." line is cut off up to its
        // newline.
        const std::string request = invite.substr(invite.find('\n') + 1);
        feed(branch_ok(request, "first"));
        // The answer to the first 200 is discarded; otherwise its ACK would mix with what the
        // second branch gets.
        taken();
        // By default the second branch is acknowledged and at once hung up, giving an ACK and then
        // a BYE. With keep_all_forks set to 1 only the ACK is seen.
        feed(branch_ok(request, "second"));
        return request_lines(taken());
      }
      case CallLook::Redirected: {
        const std::string request = invite.substr(invite.find('\n') + 1);
        std::string moved = far_response(request, 302, "Moved Temporarily");
        const std::string bob = "Contact: <sip:bob@127.0.0.1:5070>";
        // The ready-made response names Bob as its contact. Naming Carol at another port makes a
        // followed redirect visible, since the new INVITE then carries her address.
        moved.replace(moved.find(bob), bob.size(), "Contact: <sip:carol@127.0.0.1:5098>");
        // The 302 is acknowledged at the INVITE's own address, port 5099. The call then either
        // ends, which is the default, or goes on with an INVITE to Carol.
        feed(moved);
        std::string out = request_lines(taken());
        // The event is turned into a line of text so that a row can require it or rule it out in
        // the same way as a message.
        if (!dialog.of(TOVREK_EVENT_KIND_CALL_ENDED).empty()) out += "the call ended\n";
        return out;
      }
    }
    // Each CallLook returns inside the switch. Having no default there lets compilers warn when a
    // new look is added and not handled.
    return {};
  }

};

using CallAdjust = std::function<void(TovrekCallConfig&, AccountTexts&, TovrekHandle stack)>;

// One row of the table: `adjust` changes the base config, `look` picks the text to examine, and
// the two lists say what that text must and must not hold. `absent` may be left out of a row.
struct CallEffect {
  const char* field;
  CallAdjust adjust;
  CallLook look;
  std::vector<std::string> present;
  std::vector<std::string> absent = {};
};

// Media the stack runs on `at`, in its RTP range, in place of the application's offer.
void stack_media(TovrekCallConfig& c, AccountTexts& t, const std::string& at = "127.0.0.1:20000") {
  c.sdp = nullptr;
  c.sdp_len = 0;
  ACCOUNT_TEXT(t, c, media_address, at);
}

TEST_F(CallConfigEffects, EachFieldShowsInThePlacedCall) {
  // Used by rows that check what the base config or a default already does.
  const CallAdjust none = [](TovrekCallConfig&, AccountTexts&, TovrekHandle) {};
  const std::vector<CallEffect> effects = {
      {"target", [](auto& c, auto& t, auto) { ACCOUNT_TEXT(t, c, target, "sip:carol@example.com"); }, CallLook::Invite,
       {"\nINVITE sip:carol@example.com SIP/2.0\r\n", "\r\nTo: <sip:carol@example.com>\r\n"}},
      {"sdp", none, CallLook::Invite,
       {"\r\nContent-Type: application/sdp\r\n", std::string("\r\n\r\n") + kCallEffectsSdp}},
      {"destination", none, CallLook::Invite, {"to 127.0.0.1:5099 on 0\n"}},
      {"destination absent", [](auto& c, auto&, auto) { c.destination_len = 0; }, CallLook::Invite,
       {"to 127.0.0.1:5070 on 0\n"}},
      {"transport",
       [](auto& c, auto&, TovrekHandle stack) {
         // The third transport has to exist on this row's own stack before the call is placed,
         // which is why adjust is given the stack handle.
         bind_third_transport(stack);
         c.transport = 3;
       },
       CallLook::Invite, {"to 127.0.0.1:5099 on 3\n"}},
      {"keep_all_forks default", none, CallLook::SecondFork, {"ACK sip:bob@127.0.0.1:5070 SIP/2.0\nBYE "}},
      {"keep_all_forks", [](auto& c, auto&, auto) { c.keep_all_forks = 1; }, CallLook::SecondFork,
       {"ACK sip:bob@127.0.0.1:5070 SIP/2.0\n"}, {"BYE"}},
      {"media_address", [](auto& c, auto& t, auto) { stack_media(c, t); }, CallLook::Invite,
       {"\r\nc=IN IP4 127.0.0.1\r\n", "\r\nm=audio 20000 RTP/AVP 96 9 0 8 "}, {"m=audio 40000"}},
      {"headers",
       [](auto& c, auto&, auto) {
         // The config keeps a pointer to this array and is used after the lambda has returned, so
         // the array is static. The numbers are the lengths of the texts before them.
         static TovrekHeader fields[] = {{"X-Case", 6, "9", 1}, {"Subject", 7, "Lunch", 5}};
         c.headers = fields;
         c.headers_len = 2;
       },
       CallLook::Invite, {"\r\nX-Case: 9\r\nSubject: Lunch\r\n"}},
      {"srtp",
       [](auto& c, auto& t, auto) {
         // Encryption applies to media the stack runs. The next row sets the same field without a
         // media address, and the application's description goes out unchanged with no crypto
         // line.
         stack_media(c, t);
         c.srtp = TOVREK_SRTP_OFFERED;
       },
       CallLook::Invite, {"m=audio 20000 RTP/SAVP ", "a=crypto:1 AEAD_AES_256_GCM inline:"}},
      {"srtp without media_address", [](auto& c, auto&, auto) { c.srtp = TOVREK_SRTP_OFFERED; }, CallLook::Invite,
       {"m=audio 40000 RTP/AVP 0"}, {"crypto"}},
      {"codecs",
       [](auto& c, auto& t, auto) {
         stack_media(c, t);
         // Names are matched whatever their case, and the list order becomes the payload order:
         // PCMA is 8 and PCMU is 0, hence "8 0", with telephone events added after them as 96.
         ACCOUNT_TEXT(t, c, codecs, "pcma,PCMU");
       },
       CallLook::Invite, {"\r\nm=audio 20000 RTP/AVP 8 0 96\r\n", "a=rtpmap:96 telephone-event/8000"}, {"opus"}},
      {"ice",
       [](auto& c, auto& t, auto) {
         // The loopback address set here is replaced below, but the call is still needed because
         // it also removes the application's description.
         stack_media(c, t);
         // ICE gathers no loopback candidate.
         ACCOUNT_TEXT(t, c, media_address, "10.1.2.3:20002");
         c.ice = TOVREK_ICE_OFFERED;
       },
       CallLook::Invite, {"\r\na=ice-ufrag:", "\r\na=candidate:", " 10.1.2.3 20002 typ host", "\r\na=rtcp-mux\r\n"}},
      {"text_address",
       [](auto& c, auto& t, auto) {
         stack_media(c, t);
         // Text runs as a second media stream, so it has a port of its own beside the audio's
         // 20000.
         ACCOUNT_TEXT(t, c, text_address, "127.0.0.1:20004");
       },
       CallLook::Invite, {"\r\nm=text 20004 RTP/AVP ", " t140/1000\r\n", " red/1000\r\n"}},
      {"feedback",
       [](auto& c, auto& t, auto) {
         stack_media(c, t);
         c.feedback = TOVREK_TOGGLE_ON;
       },
       CallLook::Invite, {"\r\nm=audio 20000 RTP/AVPF ", " nack\r\n", "\r\na=rtcp-rsize\r\n"}},
      {"feedback off",
       [](auto& c, auto& t, auto) {
         stack_media(c, t);
         // Off is set explicitly here and not left at 0, so the row tests the setting and not the
         // default.
         c.feedback = TOVREK_TOGGLE_OFF;
       },
       CallLook::Invite, {"\r\nm=audio 20000 RTP/AVP "}, {"AVPF", "nack", "rtcp-rsize"}},
      {"focus", [](auto& c, auto&, auto) { c.focus = 1; }, CallLook::Invite,
       {"\r\nContact: <sip:alice@127.0.0.1:5060>;isfocus\r\n"}},
      {"focus off", none, CallLook::Invite, {"\r\nContact: <sip:alice@127.0.0.1:5060>\r\n"}, {"isfocus"}},
      {"follow_redirects default", none, CallLook::Redirected, {"ACK sip:bob@127.0.0.1:5099 SIP/2.0\n", "the call ended"},
       {"INVITE"}},
      {"follow_redirects", [](auto& c, auto&, auto) { c.follow_redirects = 1; }, CallLook::Redirected,
       {"INVITE sip:carol@127.0.0.1:5098 SIP/2.0\n"}, {"the call ended"}},
  };
  for (const CallEffect& e : effects) {
    SCOPED_TRACE(e.field);
    // A new stack for each row keeps one row's calls, transactions and queued messages out of the
    // next.
    fresh_stack();
    TovrekCallConfig c = base();
    e.adjust(c, texts, handle);
    TovrekHandle call = TOVREK_HANDLE_NONE;
    // A failure here ends the whole test, so the rows after it do not run. The trace above names
    // the row that failed.
    ASSERT_EQ(tovrek_call_place(handle, account, &c, &call, 0), TOVREK_STATUS_OK) << last_error_text();
    // taken() empties the queue before look feeds any response, so the INVITE is not counted again
    // among the requests that follow.
    expect_seen(look(e.look, first_routed(taken(), "INVITE ")), e.present, e.absent);
  }
}

}  // namespace
}  // namespace tovrek::ffi::testing
