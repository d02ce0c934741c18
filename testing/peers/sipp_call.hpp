#pragma once
// SIPp scenarios of a caller: an INVITE with a PCMU offer to `callee` (its
// Request-URI and To), then either the call until the far end hangs up, or
// the refusal the far end answers it with.
#include <string>
#include <string_view>

namespace tovrek::testing::scenario {

// The scenario's head and its INVITE.
inline std::string invite_with_pcmu(const std::string& callee) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller\">\n"
         "  <send retrans=\"500\"><![CDATA[\n"
         "INVITE " + callee + " SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <" + callee + ">\n"
         "Call-ID: [call_id]\n"
         "CSeq: 1 INVITE\n"
         "Contact: <sip:carol@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n"
         "Content-Type: application/sdp\n"
         "Content-Length: [len]\n\n"
         "v=0\no=carol 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
         "m=audio [auto_media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n]]></send>\n"
         "  <recv response=\"100\" optional=\"true\"/>\n"
         "  <recv response=\"180\" optional=\"true\"/>\n"
         "  <recv response=\"183\" optional=\"true\"/>\n";
}

// The ACK of the 200 along the dialog's route, and then nothing until the
// far end hangs up: the BYE is answered 200.
inline std::string call_until_bye(std::string_view callee_uri) {
  const std::string callee(callee_uri);
  return invite_with_pcmu(callee) +
         "  <recv response=\"200\" rrs=\"true\"/>\n"
         "  <send><![CDATA[\n"
         "ACK [next_url] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <" + callee + ">[peer_tag_param]\n"
         "Call-ID: [call_id]\n"
         "CSeq: 1 ACK\n"
         "[routes]\n"
         "Max-Forwards: 70\n"
         "Content-Length: 0\n\n]]></send>\n"
         "  <recv request=\"BYE\"/>\n"
         "  <send><![CDATA[\n"
         "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Content-Length: 0\n\n]]></send>\n"
         "</scenario>\n";
}

// The call ends with the far end's refusal `status` (its hop answers the ACK).
inline std::string call_refused(std::string_view callee_uri, int status) {
  return invite_with_pcmu(std::string(callee_uri)) + "  <recv response=\"" + std::to_string(status) +
         "\"/>\n</scenario>\n";
}

}  // namespace tovrek::testing::scenario
