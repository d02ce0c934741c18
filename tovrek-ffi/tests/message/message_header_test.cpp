// Header fields read out of a message the host holds, by position in its
// own buffer; the RFC 4475 torture messages are checked against the field
// lines Wireshark's SIP dissector finds in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "testing/source_paths.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;

// The tests below count on these exact lines: Via once in full and once as the compact v, an
// Accept list with an empty third piece, a comma inside Contact's quoted name, an extension header
// in lower case, and no Subject.
const std::string kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/TCP b.example.com;branch=z9hG4bK2\r\n"
    "To: <sip:bob@example.com>\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "Call-ID: abc@example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "x-conversation-id: 42\r\n"
    "Accept: application/sdp, text/plain,, application/pidf+xml\r\n"
    "Contact: \"Bob, Jr.\" <sip:bob@192.0.2.1>\r\n"
    "Content-Length: 0\r\n\r\n";

// The pointer is good only while the string lives unchanged, so callers pass strings that outlast
// the call.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Since text has two uses, status has to be checked before an empty text can be taken for an empty
// value.
struct Found {
  uint32_t status = TOVREK_STATUS_OK;
  std::string text;  // the value, or the last error on a refusal
};

// Reads one value by its zero-based index, either a whole field or, with `element`, one
// comma-separated piece. The export hands back a position, and the text is cut from the caller's
// own message.
Found field(const std::string& message, const std::string& name, size_t index, bool element = false) {
  size_t offset = 99, len = 99;
  // The two exports share a signature, so one pointer can stand for either.
  auto call = element ? tovrek_message_header_element : tovrek_message_header;
  uint32_t status = call(bytes_of(message), message.size(), name.data(), name.size(), index, &offset, &len);
  if (status != TOVREK_STATUS_OK) {
    // A refusal must leave the out value as it was, here at its starting 99.
    EXPECT_EQ(offset, 99u);
    return {status, last_error_text()};
  }
  EXPECT_LE(offset + len, message.size());
  return {status, message.substr(offset, len)};
}

// A name the message lacks is a success with a count of 0, so this helper expects TOVREK_STATUS_OK
// for it too.
size_t header_count_of(const std::string& message, const std::string& name, bool elements = false) {
  size_t count = 99;
  auto call = elements ? tovrek_message_header_element_count : tovrek_message_header_count;
  EXPECT_EQ(call(bytes_of(message), message.size(), name.data(), name.size(), &count), TOVREK_STATUS_OK)
      << last_error_text();
  return count;
}

TEST(MessageHeader, FullCompactAndCapitalNamesFindTheSameFields) {
  for (std::string name : {"Via", "v", "VIA", "V"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(header_count_of(kInvite, name), 2u);
    EXPECT_EQ(field(kInvite, name, 0).text, "SIP/2.0/UDP a.example.com;branch=z9hG4bK1");
    EXPECT_EQ(field(kInvite, name, 1).text, "SIP/2.0/TCP b.example.com;branch=z9hG4bK2");
  }
  // Names outside the standard set also match without regard to case.
  EXPECT_EQ(field(kInvite, "X-Conversation-Id", 0).text, "42");
  EXPECT_EQ(header_count_of(kInvite, "Subject"), 0u);
}

TEST(MessageHeader, ElementsSplitOutsideQuotesAndKeepEmptyPieces) {
  // The pieces are application/sdp, text/plain, an empty one and application/pidf+xml. The empty
  // piece keeps its index, which puts the last at 3.
  EXPECT_EQ(header_count_of(kInvite, "Accept", true), 4u);
  EXPECT_EQ(field(kInvite, "Accept", 1, true).text, "text/plain");
  Found empty = field(kInvite, "Accept", 2, true);
  // The status tells an empty piece from a refusal.
  EXPECT_EQ(empty.status, TOVREK_STATUS_OK);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(field(kInvite, "Accept", 3, true).text, "application/pidf+xml");
  // The comma in "Bob, Jr." lies inside quotes and does not split the value.
  EXPECT_EQ(header_count_of(kInvite, "Contact", true), 1u);
  // The compact name m finds Contact for elements as v finds Via for fields.
  EXPECT_EQ(field(kInvite, "m", 0, true).text, "\"Bob, Jr.\" <sip:bob@192.0.2.1>");
  // Elements run on across the fields of a name.
  EXPECT_EQ(header_count_of(kInvite, "Via", true), 2u);
  // Index 1 is the first piece of the second Via line, as the first line holds just one.
  EXPECT_EQ(field(kInvite, "Via", 1, true).text, "SIP/2.0/TCP b.example.com;branch=z9hG4bK2");
}

TEST(MessageHeader, RefusalsNameTheirCause) {
  struct Case {
    std::string name;
    size_t index;
    bool element;
    std::string error;
  };
  // Each index is one past the last valid one where the name itself is sound. The error gives a
  // known header's full name, so v is reported as Via, and an unknown one as the caller spelt it.
  // The whole wording is compared, so changing a message means changing it here.
  const std::vector<Case> cases = {
      {"Via", 2, false, "index is 2, and Via is on 2 lines"},
      {"v", 2, false, "index is 2, and Via is on 2 lines"},
      {"Subject", 0, false, "index is 0, and Subject is on 0 lines"},
      {"x-unknown", 0, false, "index is 0, and x-unknown is on 0 lines"},
      {"Accept", 4, true, "index is 4, and Accept holds 4 values"},
      {"X Y", 0, false, "name is \"X Y\", which is not a token and so names no header field"},
      {"", 0, false, "name is required and was not given"},
      {"Via\n", 0, true, "name carries a control byte at offset 3, and a header field written from it would not be the "
                         "field the caller meant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Found f = field(kInvite, c.name, c.index, c.element);
    EXPECT_EQ(f.status, TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(f.text, c.error);
  }
}

TEST(MessageHeader, MessageLengthIsCheckedBeforeTheParse) {
  // 65536 bytes is the longest message let through to the parser, so this one fails as bad SIP,
  // while one byte more is refused for its length alone.
  std::string largest(65536, 'a');
  size_t offset = 0, len = 0, count = 0;
  EXPECT_EQ(tovrek_message_header(bytes_of(largest), largest.size(), "Via", 3, 0, &offset, &len),
            TOVREK_STATUS_INVALID_ARGUMENT);
  // Only the start is compared, because the parser's own reason follows it.
  EXPECT_TRUE(last_error_text().starts_with("message is not a SIP message: ")) << last_error_text();
  std::string over(65537, 'a');
  EXPECT_EQ(tovrek_message_header_count(bytes_of(over), over.size(), "Via", 3, &count), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message says it is 65537 bytes, which is longer than this ABI accepts");
  // Null with a length and a real pointer with length 0 are told apart: the first is a
  // contradiction, the second a missing argument.
  EXPECT_EQ(tovrek_message_header_count(nullptr, 5, "Via", 3, &count), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message is null and says it is 5 bytes long");
  EXPECT_EQ(tovrek_message_header_count(bytes_of(kInvite), 0, "Via", 3, &count), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message is required and was not given");
}

TEST(MessageHeader, MissingOutPointersWinOverEveryOtherFault) {
  // The message is null, its length too large and the name no token, yet the error speaks of the
  // out pointers, so those are checked first.
  EXPECT_EQ(tovrek_message_header(nullptr, 70000, "X Y", 3, 0, nullptr, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_offset and out_len are both required");
  size_t offset = 0;
  // One missing pointer of the two is enough for the refusal.
  EXPECT_EQ(tovrek_message_header_element(nullptr, 0, nullptr, 0, 0, &offset, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_offset and out_len are both required");
  EXPECT_EQ(tovrek_message_header_element_count(nullptr, 70000, "X Y", 3, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_count is null");
  // A success empties the last error.
  EXPECT_EQ(header_count_of(kInvite, "Via"), 2u);
  EXPECT_EQ(last_error_text(), "");
}

// --- RFC 4475 against Wireshark -------------------------------------------

std::string read_file(const std::string& path) {
  // Binary mode keeps each CR LF as it is, without which positions could shift against the
  // capture. A file that cannot be opened reads as an empty string, which the test below asserts
  // against.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A whole header line, from its name through its line end, counted from the start of the SIP
// message and not of the frame.
struct FieldLine {
  size_t start = 0;
  size_t size = 0;
};

// Each packet's header lines by name, in message order, as tshark's pdml
// places them (positions in the frame; Ethernet, IPv4 and UDP come first).
std::vector<std::map<std::string, std::vector<FieldLine>>> dissected_lines(const std::string& pdml) {
  // The groups are name, size and position. The raw string needs its own delimiter because the
  // pattern holds a parenthesis followed by a quote, which would end a plain one.
  static const std::regex kField(
      R"re(<field name="sip\.(Via|To|From|Call-ID|CSeq|Contact|Max-Forwards|Content-Length|Content-Type|Subject|Require|Route|Record-Route|Accept|Allow|Supported|Expires|Date|Organization|Proxy-Require|Event)" showname="[^"]*" size="(\d+)" pos="(\d+)")re");
  // 42 bytes of headers, with no IPv4 options. A field at frame position 78 thus starts at 36 in
  // the message, which is where the line after a 36-byte request line begins.
  constexpr size_t kFrameHead = 14 + 20 + 8;
  std::vector<std::map<std::string, std::vector<FieldLine>>> packets;
  std::istringstream in(pdml);
  for (std::string line; std::getline(in, line);) {
    // Each packet element opens a new map, even if no header is then found in it, so the result
    // keeps one entry per packet.
    if (line.find("<packet>") != std::string::npos) packets.emplace_back();
    std::smatch m;
    if (!packets.empty() && std::regex_search(line, m, kField)) {
      // A note tshark hangs on a field names the same line again.
      std::vector<FieldLine>& lines = packets.back()[m[1]];
      FieldLine found{std::stoul(m[3]) - kFrameHead, std::stoul(m[2])};
      // Only the latest line of that name is compared, which is enough for a repeat that follows
      // directly; a second Via has another start and is kept.
      if (lines.empty() || lines.back().start != found.start) lines.push_back(found);
    }
  }
  return packets;
}

// All messages go through tshark in one run, and then each line it names is matched with a value
// from the exports, with the text on both sides of that value checked.
TEST(MessageHeader, TortureMessagesAgreeWithWireshark) {
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  const std::vector<std::string> names = {"wsinv", "intmeth", "esc01", "escnull", "esc02", "lwsdisp", "longreq",
                                          "dblreq", "semiuri", "transports", "mpart01", "unreason", "noreason"};
  // One capture of every message, each a UDP datagram to port 5060.
  std::vector<std::string> messages;
  tovrek::testing::PcapWriter capture;
  for (const std::string& name : names) {
    messages.push_back(read_file(tovrek::testing::data_dir() + "/rfc4475/" + name + ".dat"));
    // An unreadable file would otherwise go into the capture as an empty datagram.
    ASSERT_FALSE(messages.back().empty()) << name;
    capture.udp(*SocketAddress::parse("192.0.2.1:5060"), *SocketAddress::parse("192.0.2.2:5060"),
                as_bytes(messages.back()), messages.size());
  }
  tovrek::testing::Tshark tshark;
  auto read = tshark.read(capture, {"-T", "pdml"});
  ASSERT_TRUE(read.ok()) << read.err;
  auto packets = dissected_lines(read.out);
  // Packets and messages are paired by index from here on, so their numbers must agree.
  ASSERT_EQ(packets.size(), messages.size());

  size_t compared = 0;
  for (size_t p = 0; p < messages.size(); ++p) {
    SCOPED_TRACE(names[p]);
    const std::string& message = messages[p];
    for (const auto& [name, lines] : packets[p]) {
      SCOPED_TRACE(name);
      // Where tshark names a field, one of ours of that name lies in its
      // line (tshark leaves a name it cannot read unnamed, so ours may be more).
      std::vector<std::pair<size_t, size_t>> ours;
      // The name is tshark's full one, while the message may write the header in compact form or
      // odd capitals; the export has to match them.
      const size_t fields = header_count_of(message, name);
      for (size_t i = 0; i < fields; ++i) {
        size_t offset = 0, len = 0;
        ASSERT_EQ(tovrek_message_header(bytes_of(message), message.size(), name.data(), name.size(), i, &offset, &len),
                  TOVREK_STATUS_OK)
            << last_error_text();
        ours.emplace_back(offset, len);
      }
      ASSERT_GE(ours.size(), lines.size());
      for (const FieldLine& l : lines) {
        auto inside = std::find_if(ours.begin(), ours.end(), [&](const auto& v) {
          // The start is strict because the name and colon come before the value; the end may
          // touch the line's end.
          return v.first > l.start && v.first + v.second <= l.start + l.size;
        });
        ASSERT_NE(inside, ours.end()) << message.substr(l.start, l.size);
        auto [offset, len] = *inside;
        // The value follows the name and its colon, and nothing but blanks
        // and the line's end follow the value.
        std::string head = message.substr(l.start, offset - l.start);
        // For a line "To: <sip:a>" the head is "To: " and the tail is the CR LF. Line ends are
        // allowed in both, since a folded header may break the line around its value.
        ASSERT_NE(head.find(':'), std::string::npos) << head;
        EXPECT_EQ(head.find_first_not_of(" \t\r\n", head.find(':') + 1), std::string::npos) << head;
        std::string tail = message.substr(offset + len, l.start + l.size - offset - len);
        EXPECT_EQ(tail.find_first_not_of(" \t\r\n"), std::string::npos) << tail;
        ++compared;
      }
    }
  }
  // Guards against a pass with little compared, as would happen if the pattern stopped matching
  // tshark's output and the maps came back empty.
  EXPECT_GT(compared, 80u);
}

}  // namespace
}  // namespace tovrek::ffi
