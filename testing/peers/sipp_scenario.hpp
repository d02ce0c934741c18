#pragma once
// SIPp scenario text from its recurring pieces: the file around the steps
// and the responses SIPp sends as a UAS, so that each test spells out only
// the steps that make its case.
#include <cstdint>
#include <string>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::testing::scenario {

// A whole scenario file of the given steps.
inline std::string file(std::string_view name, std::string_view steps) {
  std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"";
  out.append(name).append("\">\n").append(steps).append("</scenario>\n");
  return out;
}

// A step receiving a request of that method.
inline std::string recv(std::string_view method) {
  return std::string("  <recv request=\"").append(method).append("\" />\n");
}

// An <ereg> of a receive step's <action> that fails the run unless the
// expression matches the header's value, or the body when `header` is
// empty; the match goes to $name. The expression is escaped for the
// attribute it sits in.
inline std::string ereg(std::string_view header, std::string_view regexp, std::string_view name) {
  std::string escaped;
  for (char c : regexp) {
    if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '"') escaped += "&quot;";
    else if (c == '&') escaped += "&amp;";
    else escaped += c;
  }
  std::string where = header.empty() ? std::string("search_in=\"body\"")
                                     : "search_in=\"hdr\" header=\"" + std::string(header) + "\"";
  return "      <ereg regexp=\"" + escaped + "\" " + where + " check_it=\"true\" assign_to=\"" + std::string(name) +
         "\" />\n";
}

// A step waiting that long.
inline std::string pause(int ms) { return "  <pause milliseconds=\"" + std::to_string(ms) + "\" />\n"; }

// A response SIPp sends to the last request it received.
struct Reply {
  std::string_view status;  // "180 Ringing"
  // To carries SIPp's tag (a response of the dialog's INVITE); otherwise
  // the To of the request as it came (a CANCEL, PRACK or BYE, say).
  bool tag = true;
  // A response to the INVITE after another request came in between: its
  // CSeq is the INVITE's, not the last request's.
  bool to_invite = false;
  // Via and To are those of the INVITE, kept by an <ereg> of its receive
  // step in $via and $to; implies to_invite.
  bool saved_invite = false;
  bool contact = true;  // SIPp's own Contact
  // Further header lines, each ending "\n".
  std::string_view extra = {};
  // The label SIPp goes to once this is sent; the following step when empty.
  std::string_view next = {};
};

inline std::string send(const Reply& r) {
  const bool invite = r.to_invite || r.saved_invite;
  std::string out = "  <send";
  if (!r.next.empty()) out.append(" next=\"").append(r.next).append("\"");
  out.append("><![CDATA[\nSIP/2.0 ").append(r.status).append("\n");
  out.append(r.saved_invite ? "Via:[$via]\n" : "[last_Via:]\n");
  out.append("[last_From:]\n");
  out.append(r.saved_invite ? "To:[$to]" : "[last_To:]");
  out.append(r.tag ? ";tag=[pid]SIPpTag01[call_number]\n" : "\n");
  out.append("[last_Call-ID:]\n");
  out.append(invite ? "CSeq: 1 INVITE\n" : "[last_CSeq:]\n");
  out.append(r.extra);
  if (r.contact) out.append("Contact: <sip:sipp@[local_ip]:[local_port]>\n");
  out.append("Content-Length: 0\n\n]]></send>\n");
  return out;
}

// A request SIPp sends as a UAC to the remote address it was started with,
// all with the same Call-ID and From tag.
struct Request {
  std::string_view method;  // "INVITE"
  // The branch's last part: an ACK of a non-2xx and a CANCEL take their
  // INVITE's.
  std::string_view branch;
  bool last_to = false;  // the To of the last response (an ACK's)
  bool contact = false;  // SIPp's own Contact
  int retrans_ms = 0;    // SIPp's own resending over UDP, from this interval
};

inline std::string send(const Request& r) {
  std::string out = "  <send";
  if (r.retrans_ms > 0) out.append(" retrans=\"").append(std::to_string(r.retrans_ms)).append("\"");
  out.append("><![CDATA[\n").append(r.method).append(" sip:service@[remote_ip]:[remote_port] SIP/2.0\n");
  out.append(
         "Via: SIP/2.0/[transport] "
         "[local_ip]:[local_port];branch=z9hG4bK-[pid]-[call_number]-")
      .append(r.branch)
      .append("\n");
  out.append(
      "From: "
      "<sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n");
  out.append(r.last_to ? "[last_To:]\n" : "To: <sip:service@[remote_ip]:[remote_port]>\n");
  out.append("Call-ID: [call_id]\nCSeq: 1 ").append(r.method).append("\n");
  if (r.contact) out.append("Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n");
  out.append("Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n");
  return out;
}

// A request SIPp as carol, the caller of a call to sip:agent, sends in that
// call's dialog (a REFER, a BYE), with any further header lines.
inline std::string caller_in_dialog(std::string_view method, int cseq, std::string_view extra = {}) {
  return "  <send retrans=\"500\"><![CDATA[\n" + std::string(method) + " [next_url] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:agent@[remote_ip]:[remote_port]>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " +
         std::to_string(cseq) + " " + std::string(method) + "\n"
         "Contact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + std::string(extra) +
         "Content-Length: 0\n\n]]></send>\n";
}

// A step receiving a response of that status, waiting at most `timeout_ms`
// when given.
inline std::string recv_response(int status, int timeout_ms = 0) {
  std::string out = "  <recv response=\"" + std::to_string(status) + "\"";
  if (timeout_ms > 0) out.append(" timeout=\"").append(std::to_string(timeout_ms)).append("\"");
  return out.append(" />\n");
}

// The receive step of an INVITE whose Via and To later responses reuse
// (Reply::saved_invite), with any further <ereg> actions.
inline std::string recv_invite_saved(std::string_view more_actions = {}) {
  std::string out =
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" "
      "header=\"Via:\" assign_to=\"via\" />\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" "
      "header=\"To:\" assign_to=\"to\" />\n";
  out.append(more_actions).append("    </action>\n  </recv>\n");
  return out;
}

}  // namespace tovrek::testing::scenario

namespace tovrek::testing {

// An INVITE from `local` to SIPp at 127.0.0.1:sipp_port, for SIPp as a UAS.
inline core::RawMessage invite_to(uint16_t sipp_port, const SocketAddress& local, std::string_view branch) {
  std::string l = to_string(local);
  std::string m = "INVITE sip:service@127.0.0.1:" + std::to_string(sipp_port) + " SIP/2.0\r\n" +
                  "Via: SIP/2.0/UDP " + l + ";branch=" + std::string(branch) + ";rport\r\n" +
                  "Max-Forwards: 70\r\nFrom: <sip:alice@" + l + ">;tag=a1\r\nTo: <sip:service@127.0.0.1>\r\n" +
                  "Call-ID: loop-" + std::string(branch) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@" + l +
                  ">\r\nContent-Length: 0\r\n\r\n";
  return *core::RawMessage::from_bytes(Bytes(m.begin(), m.end()));
}

}  // namespace tovrek::testing
