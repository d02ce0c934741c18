// Reason header values (RFC 3326): reading, writing and joining.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/call/reason.hpp"

namespace tovrek::ua {
namespace {

// Checks how Reason values pass between header text and struct, and what is lost on the way when
// the input is bad. Two helpers build expected values: this one for a protocol kept by its own
// token, reason_of for the known kinds. Parsing runs value by value from a table; writing, joining
// and reading a whole message follow, the last two sharing the rule that the first value of each
// protocol wins.
Reason other_reason(std::string token, std::optional<uint16_t> cause) {
  Reason r;
  r.protocol = ReasonProtocol{ReasonProtocol::Kind::Other, std::move(token)};
  r.cause = cause;
  return r;
}

Reason reason_of(ReasonProtocol::Kind kind, std::optional<uint16_t> cause, std::optional<std::string> text = {}) {
  Reason r;
  r.protocol.kind = kind;
  r.cause = cause;
  r.text = std::move(text);
  return r;
}

struct ParseCase {
  std::string_view value;
  std::optional<Reason> expected;
};
// gtest finds this overload by argument type and shows the header value in failure messages
// instead of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.value; }

class ReasonParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReasonParse, ReadsOneValue) { EXPECT_EQ(Reason::parse(GetParam().value), GetParam().expected); }

using ReasonKind = ReasonProtocol::Kind;
// Protocol and parameter names match in any case. 65535 is the last cause that fits uint16_t;
// 65536 loses the cause but keeps the Reason, while a protocol that is not a token loses the whole
// value. A bare text parameter gives an empty text, not none. Cases are named by index because the
// values hold characters that test names may not.
INSTANTIATE_TEST_SUITE_P(
    Values, ReasonParse,
    ::testing::Values(
        ParseCase{"SIP;cause=200;text=\"Call completed elsewhere\"",
                  reason_of(ReasonKind::Sip, 200, "Call completed elsewhere")},
        ParseCase{" SIP ;cause=486", reason_of(ReasonKind::Sip, 486)},
        ParseCase{"q.850;CAUSE=16", reason_of(ReasonKind::Q850, 16)},
        ParseCase{"Q.850;cause=+16", reason_of(ReasonKind::Q850, 16)},
        ParseCase{"Q.850;cause=0016", reason_of(ReasonKind::Q850, 16)},
        ParseCase{"Q.850;cause=65535", reason_of(ReasonKind::Q850, 65535)},
        // A cause that is not 0 to 65535 goes; the Reason stays.
        ParseCase{"Q.850;cause=65536", reason_of(ReasonKind::Q850, std::nullopt)},
        ParseCase{"Q.850;cause=1x", reason_of(ReasonKind::Q850, std::nullopt)},
        ParseCase{"Q.850;cause=-1", reason_of(ReasonKind::Q850, std::nullopt)},
        ParseCase{"Q.850;cause=", reason_of(ReasonKind::Q850, std::nullopt)},
        ParseCase{"Q.850;cause=+", reason_of(ReasonKind::Q850, std::nullopt)},
        ParseCase{"X-Carrier-2;cause=7", other_reason("X-Carrier-2", 7)},
        ParseCase{"SIP;text", reason_of(ReasonKind::Sip, std::nullopt, "")},
        ParseCase{"SIP;text=\"  spaced \"", reason_of(ReasonKind::Sip, std::nullopt, "spaced")},
        ParseCase{"two words;cause=1", std::nullopt},
        ParseCase{";cause=1", std::nullopt},
        ParseCase{"\"SIP\";cause=1", std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ReasonWrite, WritesTheFixedFormsWithoutSpaces) {
  EXPECT_EQ(Reason::write(Reason::sip(200, "Call completed elsewhere")),
            "SIP;cause=200;text=\"Call completed elsewhere\"");
  EXPECT_EQ(Reason::write(Reason::q850(16)), "Q.850;cause=16");
  EXPECT_EQ(Reason::write(other_reason("X-Carrier", std::nullopt)), "X-Carrier");
  EXPECT_EQ(Reason::write(reason_of(ReasonKind::Sip, std::nullopt, "")), "SIP;text=\"\"");
  // An empty text given to the constructor is no text.
  EXPECT_EQ(Reason::sip(487, "").text, std::nullopt);
}

TEST(ReasonWrite, TextCannotEndTheQuotedStringOrTheField) {
  // Quote and backslash are escaped, the tab becomes a space, and the line feed, 0x01 and 0x7F are
  // dropped, so d and e end up side by side. The UTF-8 bytes of the last letter pass unchanged.
  // The literal is split so that the c after \x7F is not read as a hex digit.
  Reason r = reason_of(ReasonKind::Sip, 480, "a\"b\\c\td\ne\x01\x7F" "caf\xC3\xA9");
  EXPECT_EQ(Reason::write(r), "SIP;cause=480;text=\"a\\\"b\\\\c de" "caf\xC3\xA9\"");
  // What was written reads back as the text without the dropped bytes.
  EXPECT_EQ(Reason::parse(Reason::write(r))->text, "a\"b\\c de" "caf\xC3\xA9");
}

TEST(ReasonJoin, KeepsTheFirstOfEachProtocol) {
  EXPECT_EQ(Reason::join({Reason::sip(200), Reason::sip(487), Reason::q850(16)}), "SIP;cause=200, Q.850;cause=16");
  // Other protocols are compared with exact case: X stays beside x, and the second x goes although
  // its cause differs.
  EXPECT_EQ(Reason::join({other_reason("x", 1), other_reason("X", 2), other_reason("x", 3)}),
            "x;cause=1, X;cause=2");
  EXPECT_EQ(Reason::join({}), std::nullopt);
}

TEST(ReasonReadAll, EveryFieldInOrderFirstOfEachProtocol) {
  // Two Reason fields, one with a lower-case name. In the first, 487 goes as a second SIP value,
  // and the malformed last item is skipped without spoiling the rest.
  std::string text =
      "BYE sip:a@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2;branch=z9hG4bK1\r\nFrom: <sip:b@h>;tag=1\r\n"
      "To: <sip:a@h>;tag=2\r\nCall-ID: c\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\n"
      "Reason: SIP;cause=200, SIP;cause=487, not a reason\r\nreason: Q.850;cause=16\r\nContent-Length: 0\r\n\r\n";
  auto message = core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(message);
  EXPECT_EQ(Reason::read_all(*message), (std::vector<Reason>{Reason::sip(200), Reason::q850(16)}));
}

}  // namespace
}  // namespace tovrek::ua
