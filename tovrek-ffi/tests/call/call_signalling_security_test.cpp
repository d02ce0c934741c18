// Whether a received call's SDES keys travel in encrypted signalling: judged
// by the stream its INVITE came in on, as a host hands the stack what it
// read from a TLS or TCP connection; a transfer it asks for is judged by
// that and by the transport the new INVITE goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::far_request;
using testing::last_error_text;

constexpr std::string_view kInClear = "its SDES keys travel in signalling that is not encrypted";

std::string sdes_offer() {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42002 RTP/SAVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";
}

void keep_line(const TovrekLogRecord* record, void* user_data) {
  static_cast<std::vector<std::string>*>(user_data)->emplace_back(record->message, record->message_len);
}

class CallSignallingSecurity : public testing::CallDialogFixture {
 protected:
  void SetUp() override {}
  // A stack whose calls offer SDES, its warnings kept.
  void begin() {
    start([](TovrekStackConfig& config) { config.srtp = TOVREK_SRTP_OFFERED; });
    ASSERT_EQ(tovrek_stack_log(handle, TOVREK_LOG_LEVEL_WARN, keep_line, &lines), TOVREK_STATUS_OK);
  }
  size_t warnings() const {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(kInClear) != std::string::npos ? 1 : 0;
    return n;
  }

  std::vector<std::string> lines;
};

TEST_F(CallSignallingSecurity, ACallReceivedOverTlsKeepsItsKeysOutOfTheWarning) {
  struct Case {
    const char* name;
    uint32_t protocol;        // of the stream the far end's requests come in on
    bool referred_on_stream;  // the transferred call's INVITE goes on that stream, else on UDP
    size_t answer_warnings;
    size_t transfer_warnings;
  };
  for (const Case& c : {Case{"TLS", TOVREK_TRANSPORT_TLS, true, 0, 0}, Case{"TCP", TOVREK_TRANSPORT_TCP, true, 1, 1},
                        Case{"TLS, transferred over UDP", TOVREK_TRANSPORT_TLS, false, 0, 1}}) {
    SCOPED_TRACE(c.name);
    begin();
    stream_from(7, c.protocol);
    const std::string id = std::string("secure-") + std::to_string(c.protocol) + (c.referred_on_stream ? "s" : "u");
    const TovrekHandle call = incoming(id, sdes_offer());
    const std::string media = "127.0.0.1:20000";
    ASSERT_EQ(tovrek_call_answer_media(handle, call, media.data(), media.size(), host_ms), TOVREK_STATUS_OK)
        << last_error_text();
    const std::string ok = sent_one("SIP/2.0 200 ");
    EXPECT_NE(ok.find("a=crypto:"), std::string::npos) << ok;
    EXPECT_EQ(warnings(), c.answer_warnings);

    const std::string tag = acknowledge(id, ok);
    feed(far_request("REFER", id, 2, tag, "Refer-To: <sip:dave@127.0.0.1:5099>\r\n"));
    ASSERT_EQ(dialog.of(TOVREK_EVENT_KIND_TRANSFER_REQUESTED).size(), 1u);
    sent();
    TovrekCallConfig config{};
    config.size = sizeof config;
    const std::string address = "127.0.0.1:20010", destination = "127.0.0.1:5070";
    config.media_address = address.data();
    config.media_address_len = address.size();
    config.destination = destination.data();
    config.destination_len = destination.size();
    config.transport = c.referred_on_stream ? far_stream->transport : TOVREK_TRANSPORT_MAIN;
    TovrekHandle placed = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_call_accept_transfer(handle, call, &config, &placed, host_ms), TOVREK_STATUS_OK)
        << last_error_text();
    EXPECT_EQ(warnings(), c.answer_warnings + c.transfer_warnings);

    tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
    far_stream.reset();
    dialog.all.clear();
    lines.clear();
  }
}

}  // namespace
}  // namespace tovrek::ffi
