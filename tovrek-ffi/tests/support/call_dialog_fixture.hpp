#pragma once
// A stack with calls from a scripted far end at 127.0.0.1:5070, fed and
// drained through the ABI: an incoming INVITE answered with the
// application's description or with media the stack runs, requests inside
// the dialog, and the events of the calls with their payloads copied.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"

namespace tovrek::ffi::testing {

struct DialogEvent {
  uint32_t kind = 0;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  uint32_t status_code = 0;  // call kinds; transfer kinds 11-12; referral 41
  uint32_t digit = 0;        // kind 27
  uint32_t held_here = 0;    // kind 7
  std::string target;        // kinds 10 and 41
};

struct DialogEvents {
  std::vector<DialogEvent> all;
  std::vector<DialogEvent> of(uint32_t kind) const {
    std::vector<DialogEvent> out;
    for (const DialogEvent& e : all) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

inline void record_dialog_event(const TovrekEvent* event, void* user_data) {
  DialogEvent e;
  e.kind = event->kind;
  e.call = event->call;
  const TovrekEventPayload& p = event->payload;
  if (e.kind == TOVREK_EVENT_KIND_TRANSFER_REQUESTED || e.kind == TOVREK_EVENT_KIND_TRANSFER_PROGRESS ||
      e.kind == TOVREK_EVENT_KIND_TRANSFER_DONE) {
    e.status_code = p.transfer.status_code;
    if (p.transfer.target != nullptr) e.target.assign(p.transfer.target, p.transfer.target_len);
  } else if (e.kind == TOVREK_EVENT_KIND_REFERRAL) {
    e.status_code = p.referral.status_code;
    if (p.referral.target != nullptr) e.target.assign(p.referral.target, p.referral.target_len);
  } else if ((e.kind >= TOVREK_EVENT_KIND_INCOMING_CALL && e.kind <= TOVREK_EVENT_KIND_SESSION_CHANGE_FAILED) ||
             e.kind == TOVREK_EVENT_KIND_CALL_ENDED || e.kind == TOVREK_EVENT_KIND_DTMF_SENT) {
    e.status_code = p.call.status_code;
    e.digit = p.call.digit;
    e.held_here = p.call.held_here;
  }
  static_cast<DialogEvents*>(user_data)->all.push_back(std::move(e));
}

// An offer of PCMU from the far end; each version moves its port, so a
// re-offer changes the session and is not answered as a mere refresh.
inline std::string far_offer(uint32_t version = 1, std::string_view direction = "sendrecv") {
  return "v=0\r\no=- 1 " + std::to_string(version) +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(42000 + 2 * version) +
         " RTP/AVP 0 101\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=" +
         std::string(direction) + "\r\n";
}

// A re-offer that changes the session (PCMA put first), which the stack
// leaves to the host on a call the application describes.
inline std::string far_changed_offer(uint32_t version, std::string_view direction = "sendrecv") {
  return "v=0\r\no=- 1 " + std::to_string(version) +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42000 RTP/AVP 8 0\r\n"
         "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=" +
         std::string(direction) + "\r\n";
}

// This end's own description, as an application would write it.
inline std::string own_sdp(std::string_view direction = "sendrecv") {
  return "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=" +
         std::string(direction) + "\r\n";
}

// A request of the far end `name`, to alice at the stack, inside the dialog
// `call_id` once `to_tag` is known.
inline std::string far_request(std::string_view method, std::string_view call_id, uint32_t cseq,
                               std::string_view to_tag = "", std::string_view extra = "", std::string_view body = "",
                               std::string_view content_type = "application/sdp") {
  std::string text = std::string(method) + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
  // An ACK is a transaction of its own (it follows a 2xx here).
  text += "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-" + std::string(call_id) + "-" + std::to_string(cseq) +
          (method == "ACK" ? "-ack" : "") + "\r\n";
  text += "From: <sip:bob@127.0.0.1:5070>;tag=far-" + std::string(call_id) + "\r\n";
  text += "To: <sip:alice@127.0.0.1:5060>";
  if (!to_tag.empty()) text += ";tag=" + std::string(to_tag);
  text += "\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) +
          "\r\nContact: <sip:bob@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n";
  text += extra;
  if (!body.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

// The value of the first header field `name` (as written) in `message`.
inline std::string field_of(const std::string& message, std::string_view name) {
  const std::string prefix = "\r\n" + std::string(name) + ": ";
  size_t at = message.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return message.substr(at, message.find("\r\n", at) - at);
}

// A response to `request` with `status`, from the far end, with its own tag.
inline std::string far_response(const std::string& request, uint16_t status, std::string_view reason = "OK",
                                std::string_view body = "", std::string_view extra = "") {
  std::string text = "SIP/2.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (std::string_view name : {"Via", "From"}) text += std::string(name) + ": " + field_of(request, name) + "\r\n";
  std::string to = field_of(request, "To");
  if (to.find(";tag=") == std::string::npos) to += ";tag=far-answer";
  text += "To: " + to + "\r\nCall-ID: " + field_of(request, "Call-ID") + "\r\nCSeq: " + field_of(request, "CSeq") +
          "\r\nContact: <sip:bob@127.0.0.1:5070>\r\n";
  text += extra;
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

class CallDialogFixture : public StackFixture {
 protected:
  void SetUp() override { start([](TovrekStackConfig&) {}); }
  template <class Adjust>
  void start(Adjust&& adjust) {
    TovrekStackConfig config = stack_test_config(record_dialog_event, &dialog);
    config.rtp_port_min = 20000;
    config.rtp_port_max = 20100;
    config.referrals = TOVREK_TOGGLE_ON;
    adjust(config);
    make(config);
    TovrekAccountConfig a{};
    a.size = sizeof a;
    ACCOUNT_TEXT(texts, a, aor, "sip:alice@127.0.0.1");
    ACCOUNT_TEXT(texts, a, contact, "sip:alice@127.0.0.1:5060");
    ACCOUNT_TEXT(texts, a, registrar_address, "127.0.0.1:5070");
    ASSERT_EQ(tovrek_account_add(handle, &a, &account), TOVREK_STATUS_OK) << last_error_text();
  }
  // The far end's message, as a datagram or, once stream_from names the
  // stream transport it arrives on, as that stream's bytes (its Via naming
  // the stream's protocol).
  void feed(const std::string& message) {
    if (!far_stream) return receive_and_poll(message, "127.0.0.1:5070");
    std::string bytes = message;
    if (size_t via = bytes.find("SIP/2.0/UDP "); via != std::string::npos) bytes.replace(via + 8, 3, far_stream->protocol);
    EXPECT_EQ(tovrek_stack_receive_stream(handle, far_stream->transport, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), host_ms),
              TOVREK_STATUS_OK)
        << last_error_text();
    poll_stack();
  }
  // The far end's connection to 127.0.0.1:5061 as the host accepted it.
  void stream_from(uint32_t transport, uint32_t protocol) {
    static constexpr std::string_view kLocal = "127.0.0.1:5061", kFar = "127.0.0.1:5070";
    uint32_t bound = 0;
    ASSERT_EQ(tovrek_stack_transport_bind(handle, transport, protocol, kLocal.data(), kLocal.size(), kFar.data(),
                                          kFar.size(), host_ms, &bound),
              TOVREK_STATUS_OK)
        << last_error_text();
    far_stream = Stream{bound, protocol == TOVREK_TRANSPORT_TLS ? "TLS" : "TCP"};
  }
  void poll() { poll_stack(); }
  // What the stack queued since the last look.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (;;) {
      ::TovrekStatus status = TOVREK_STATUS_OK;
      auto taken = hand_out(tovrek_stack_poll_transmit, handle, status);
      if (status != TOVREK_STATUS_OK || taken.bytes.empty()) break;
      out.push_back(taken.bytes);
    }
    return out;
  }
  // The one message queued since the last look that starts with `start`.
  std::string sent_one(std::string_view start) {
    std::string found;
    size_t count = 0;
    for (const std::string& m : sent()) {
      if (m.rfind(start, 0) == 0) {
        found = m;
        ++count;
      }
    }
    EXPECT_EQ(count, 1u) << "messages starting " << start;
    return found;
  }
  // The far end's INVITE with `offer`; the handle the stack gave it.
  TovrekHandle incoming(const std::string& call_id, const std::string& offer = far_offer(),
                        std::string_view extra = "") {
    const size_t before = dialog.of(TOVREK_EVENT_KIND_INCOMING_CALL).size();
    feed(far_request("INVITE", call_id, 1, "", extra, offer));
    auto calls = dialog.of(TOVREK_EVENT_KIND_INCOMING_CALL);
    EXPECT_EQ(calls.size(), before + 1);
    sent();
    return calls.size() == before + 1 ? calls.back().call : TOVREK_HANDLE_NONE;
  }
  // The answer's 200 is acknowledged; the To tag this end chose.
  std::string acknowledge(const std::string& call_id, const std::string& ok) {
    const std::string to = field_of(ok, "To");
    const std::string tag = to.substr(to.find(";tag=") + 5);
    feed(far_request("ACK", call_id, 1, tag));
    return tag;
  }
  // An incoming call answered with the application's description.
  TovrekHandle answered_with_sdp(const std::string& call_id, std::string& tag, std::string_view extra = "") {
    TovrekHandle call = incoming(call_id, far_offer(), extra);
    const std::string sdp = own_sdp();
    EXPECT_EQ(tovrek_call_answer(handle, call, reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size(), 0),
              TOVREK_STATUS_OK)
        << last_error_text();
    tag = acknowledge(call_id, sent_one("SIP/2.0 200 "));
    return call;
  }
  // An incoming call answered with media on `media`, which the stack describes.
  TovrekHandle answered_with_media(const std::string& call_id, std::string& tag,
                                   const std::string& media = "127.0.0.1:20000") {
    TovrekHandle call = incoming(call_id);
    EXPECT_EQ(tovrek_call_answer_media(handle, call, media.data(), media.size(), host_ms), TOVREK_STATUS_OK)
        << last_error_text();
    tag = acknowledge(call_id, sent_one("SIP/2.0 200 "));
    return call;
  }

  struct Stream {
    uint32_t transport = 0;
    std::string protocol;  // as a Via names it
  };
  std::optional<Stream> far_stream;
  DialogEvents dialog;
  AccountTexts texts;
  TovrekHandle account = TOVREK_HANDLE_NONE;  // alice, whose calls these are
};

}  // namespace tovrek::ffi::testing
