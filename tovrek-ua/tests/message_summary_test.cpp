/*
 * Checks how a SIP message-summary body becomes a MessageSummary, or a SummaryError whose kind and
 * detail text are compared together. A body opens with the Messages-Waiting status line, then come
 * account and class lines until a blank line or the end of the text. The tests pin down each size
 * limit from both sides, the forgiving treatment of case and white space, and which line wins when
 * a name repeats. They share no state: each builds its body as a string and reads it in one call,
 * and two small helpers shorten the expected values.
 */
#include "tovrek-ua/subscription/message_summary.hpp"

#include <gtest/gtest.h>

#include "tovrek-ua/tests/print.hpp"

#include <string>

namespace tovrek::ua {
namespace {

using SummaryKind = SummaryError::Kind;

SummaryError read_summary_error(std::string_view body) {
  auto r = MessageSummaryReader::read(body);
  EXPECT_FALSE(r) << body.substr(0, 80);
  // EXPECT_FALSE does not stop the function, so a read that wrongly succeeds still needs a value
  // to return, and r.error() has none then. The stand-by error pairs NotUtf8 with a detail text
  // that no expected error here uses, so the caller's comparison fails too.
  return r ? SummaryError{SummaryKind::NotUtf8, "read succeeded"} : r.error();
}

// Builds an expected class in the order of the text, new/old (urgent new/urgent old). The urgent
// pair defaults to zero, so a line without parentheses is expected to equal one that says (0/0).
MessageClass cls(std::string name, uint32_t n, uint32_t o, uint32_t un = 0, uint32_t uo = 0) {
  return MessageClass{std::move(name), {n, o}, {un, uo}};
}

TEST(MessageSummary, ReadsTheRfc3842Notification) {
  // The body of RFC 3842's example NOTIFY.
  auto r = MessageSummaryReader::read(
      "Messages-Waiting: yes\r\n"
      "Message-Account: sip:alice@vmail.example.com\r\n"
      "Voice-Message: 2/8 (0/2)\r\n");
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(*r, (MessageSummary{{cls("Voice-Message", 2, 8, 0, 2)}, "sip:alice@vmail.example.com", true}));
  const MessageClass* voice = r->voice_messages();
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->counts, (MessageCounts{2, 8}));
  EXPECT_EQ(voice->urgent, (MessageCounts{0, 2}));
}

TEST(MessageSummary, ReadsTheRfc3842BodyWithMessageHeaders) {
  // RFC 3842's fuller body: further classes, then message headers after a blank line.
  auto r = MessageSummaryReader::read(
      "Messages-Waiting: yes\r\n"
      "Message-Account: sip:alice@vmail.example.com\r\n"
      "Voice-Message: 4/8 (1/2)\r\n"
      "Fax-Message: 1/1\r\n"
      "\r\n"
      "To: <alice@atlanta.example.com>\r\n"
      "From: <bob@biloxi.example.com>\r\n");
  // The To and From lines would be malformed as class lines, having no slash, so success here also
  // shows that nothing after the blank line is parsed.
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(*r, (MessageSummary{{cls("Voice-Message", 4, 8, 1, 2), cls("Fax-Message", 1, 1)},
                                "sip:alice@vmail.example.com",
                                true}));
}

// Each body breaks one rule by as little as possible. The status line is 18 bytes before its
// value, so 495 more make 513, one over the 512-byte line limit. A lone newline is a first line
// with no colon rather than an end of the read, and a second Messages-Waiting line is taken for a
// class line, so it fails for want of a slash.
TEST(MessageSummary, EveryErrorHasAMinimalInput) {
  std::string lines = "Messages-Waiting: no\n";
  // The limit of 64 lines does not count the status line, so 65 class lines are the smallest
  // excess.
  for (int i = 0; i < 65; ++i) lines += "a: 1/1\n";
  struct Case {
    std::string body;
    SummaryError error;
  } cases[] = {
      {std::string(16385, ' '), {SummaryKind::TooLarge, "document"}},
      {"Messages-Waiting: yes\n\xFF", {SummaryKind::NotUtf8, {}}},
      {"", {SummaryKind::Malformed, "empty body"}},
      {"Messages-Waiting: " + std::string(495, 'y'), {SummaryKind::TooLarge, "line"}},
      {"Messages-Waiting: yes\nab: 1/1" + std::string(506, ' '), {SummaryKind::TooLarge, "line"}},
      {lines, {SummaryKind::TooLarge, "lines"}},
      {"Messages-Waiting: yes\nMessage-Account: " + std::string(257, 'a'), {SummaryKind::TooLarge, "Message-Account"}},
      {"Messages-Waiting: yes\n" + std::string(65, 'c') + ": 1/1", {SummaryKind::TooLarge, "message-context-class"}},
      {"\n", {SummaryKind::Malformed, "a line with no colon"}},
      {"Messages-Waiting: yes\nVoice-Message 1/1", {SummaryKind::Malformed, "a line with no colon"}},
      {": yes", {SummaryKind::Malformed, "a line with no field name"}},
      {"Messages-Waiting: yes\n \t: 1/1", {SummaryKind::Malformed, "a line with no field name"}},
      {"Message-Waiting: yes", {SummaryKind::Malformed, "the first line is not Messages-Waiting"}},
      {"Messages-Waiting: maybe", {SummaryKind::Malformed, "msg-status is neither yes nor no"}},
      {"Messages-Waiting: yes\nMessages-Waiting: no", {SummaryKind::Malformed, "counts need a slash"}},
      {"Messages-Waiting: yes\nVoice-Message: 2/8 (0/2", {SummaryKind::Malformed, "the urgent counts never close"}},
      {"Messages-Waiting: yes\nVoice-Message: 2/8 (", {SummaryKind::Malformed, "the urgent counts never close"}},
      {"Messages-Waiting: yes\nVoice-Message: 28", {SummaryKind::Malformed, "counts need a slash"}},
      {"Messages-Waiting: yes\nVoice-Message: 2/8 (02)", {SummaryKind::Malformed, "counts need a slash"}},
      {"Messages-Waiting: yes\nVoice-Message: /8", {SummaryKind::Malformed, "not a message count"}},
      {"Messages-Waiting: yes\nVoice-Message: +1/2", {SummaryKind::Malformed, "not a message count"}},
      {"Messages-Waiting: yes\nVoice-Message: 1 2/3", {SummaryKind::Malformed, "not a message count"}},
      {"Messages-Waiting: yes\nVoice-Message: 1/", {SummaryKind::Malformed, "not a message count"}},
      {"Messages-Waiting: yes\nVoice-Message: 1234567890123/0", {SummaryKind::Malformed, "not a message count"}},
      {"Messages-Waiting: yes\nVoice-Message: 0/1234567890123", {SummaryKind::Malformed, "not a message count"}},
  };
  // The whole error is compared, so a body refused for another reason of the same kind still
  // fails. The body's start names the case, cut short because some bodies are thousands of bytes
  // long.
  for (const auto& c : cases) EXPECT_EQ(read_summary_error(c.body), c.error) << c.body.substr(0, 60);
}

TEST(MessageSummary, LimitsAtN) {
  std::string body = "Messages-Waiting: yes";
  body += std::string(16384 - body.size(), ' ');
  ASSERT_EQ(body.size(), 16384u);
  // 16384 bytes are read (the status line itself is then over 512: the size test comes first).
  EXPECT_EQ(read_summary_error(body), (SummaryError{SummaryKind::TooLarge, "line"}));
  std::string exact = "Messages-Waiting: yes\n";
  for (int i = 0; i < 10; ++i) exact += "Voice-Message: 1/1\n";
  exact += std::string(16384 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_EQ(MessageSummaryReader::read(exact).value().classes.size(), 10u);
  EXPECT_EQ(read_summary_error(exact + " "), (SummaryError{SummaryKind::TooLarge, "document"}));

  // 18 bytes of name, colon and space, 491 spaces and "yes" make exactly 512. The CRLF is not
  // counted towards the line.
  EXPECT_TRUE(MessageSummaryReader::read("Messages-Waiting: " + std::string(491, ' ') + "yes" + "\r\n"));
  EXPECT_EQ(read_summary_error("Messages-Waiting: " + std::string(492, ' ') + "yes"),
            (SummaryError{SummaryKind::TooLarge, "line"}));
  // Trailing spaces do count: 7 bytes of text and 505 spaces come to 512, and one more space gives
  // the failing case in the table above.
  EXPECT_TRUE(MessageSummaryReader::read("Messages-Waiting: yes\nab: 1/1" + std::string(505, ' ')));

  std::string lines = "Messages-Waiting: no\n";
  for (int i = 0; i < 64; ++i) lines += "a: 1/1\n";
  EXPECT_EQ(MessageSummaryReader::read(lines).value().classes.size(), 64u);
  EXPECT_EQ(read_summary_error(lines + "\n"), (SummaryError{SummaryKind::TooLarge, "lines"}));  // even a blank 65th

  // The 256-byte limit applies to the trimmed value, so the two leading spaces and the trailing
  // one cost nothing.
  auto account = MessageSummaryReader::read("Messages-Waiting: yes\nMessage-Account:  " + std::string(256, 'a') + " ");
  EXPECT_EQ(account.value().account, std::string(256, 'a'));
  auto name = MessageSummaryReader::read("Messages-Waiting: yes\n" + std::string(64, 'c') + ": 1/1");
  EXPECT_EQ(name.value().classes[0].name, std::string(64, 'c'));
  // Twelve digits is the longest count accepted, whatever its value. One too big for 32 bits is
  // held at 4294967295 instead of wrapping or failing, while thirteen digits are refused even when
  // the other count is fine.
  auto digits = MessageSummaryReader::read("Messages-Waiting: yes\nv: 123456789012/000000000000");
  EXPECT_EQ(digits.value().classes[0].counts, (MessageCounts{4294967295u, 0}));
}

TEST(MessageSummary, StatusLineOnly) {
  auto r = MessageSummaryReader::read("Messages-Waiting: yes");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MessageSummary{{}, std::nullopt, true}));
  // With no class of that name the lookup gives a null pointer, so callers must test it before
  // reading counts.
  EXPECT_EQ(r->voice_messages(), nullptr);
  // Names and yes/no ignore ASCII case; white space around them is dropped.
  EXPECT_EQ(MessageSummaryReader::read("messages-waiting:NO").value().waiting, false);
  // The bytes around "yes" are a no-break space and an ideographic space in UTF-8, so trimming
  // covers Unicode white space and not just ASCII.
  EXPECT_EQ(MessageSummaryReader::read(" Messages-Waiting \t:\xC2\xA0yes\xE3\x80\x80\r\n").value().waiting, true);
}

TEST(MessageSummary, ClassLines) {
  auto r = MessageSummaryReader::read(
      "Messages-Waiting: yes\n"
      "Voice-Message: 2/8 (0/2)  \n"
      "Fax-Message: 2/8\n"
      "Pager-Message:  3 / 4 ( 5 / 6 ) \n"
      "Big-Message: 99999999999/0\n"
      "voice-message-extra: 7/7\n");
  ASSERT_TRUE(r) << to_string(r.error());
  // Classes keep the order of their lines and the spelling of their names. Spaces may stand around
  // the slash and inside the parentheses, and 99999999999 is held at the 32-bit maximum.
  EXPECT_EQ(r->classes,
            (std::vector<MessageClass>{cls("Voice-Message", 2, 8, 0, 2), cls("Fax-Message", 2, 8),
                                       cls("Pager-Message", 3, 4, 5, 6), cls("Big-Message", 4294967295u, 0),
                                       cls("voice-message-extra", 7, 7)}));
  // A name that merely begins with voice-message does not match.
  EXPECT_EQ(r->voice_messages(), &r->classes[0]);
}

TEST(MessageSummary, TheLaterVoiceMessageLineWins) {
  auto r = MessageSummaryReader::read("Messages-Waiting: yes\nVoice-Message: 1/1\nVOICE-MESSAGE: 3/4 (1/0)\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->classes.size(), 2u);
  // The lookup ignores case and returns the address of the last match inside classes, so the
  // pointer is good only while the summary lives unchanged. The earlier line stays in the list.
  EXPECT_EQ(r->voice_messages(), &r->classes[1]);
}

TEST(MessageSummary, ABlankLineEndsTheRead) {
  // Three spaces count as a blank line. Were the read to go on, the text after it would fail as a
  // line with no colon.
  auto r = MessageSummaryReader::read("Messages-Waiting: yes\nVoice-Message: 1/1\n   \nthis is not a field\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->classes, std::vector<MessageClass>{cls("Voice-Message", 1, 1)});
}

TEST(MessageSummary, LineEnds) {
  auto crlf = MessageSummaryReader::read("Messages-Waiting: yes\r\nMessage-Account: a\r\nVoice-Message: 1/2\r\n");
  auto lf = MessageSummaryReader::read("Messages-Waiting: yes\nMessage-Account: a\nVoice-Message: 1/2\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf, lf);
  // A bare carriage return does not end a line: here it is inside the status value.
  EXPECT_EQ(read_summary_error("Messages-Waiting: yes\rVoice-Message: 1/2\n"),
            (SummaryError{SummaryKind::Malformed, "msg-status is neither yes nor no"}));
}

TEST(MessageSummary, TheSecondAccountWins) {
  auto r = MessageSummaryReader::read("Messages-Waiting: no\nMessage-Account: a\nmessage-account:  b \n");
  // The field name matches without regard to case, and the later value replaces the earlier one
  // instead of being refused as a duplicate.
  EXPECT_EQ(r.value().account, "b");
}

TEST(MessageSummary, Counts) {
  EXPECT_EQ(MessageSummaryReader::counts(" 1 / 2 ").value(), (MessageCounts{1, 2}));
  // Only one slash separates the counts; with a second one, one of the two pieces still holds a
  // slash and is no number.
  EXPECT_EQ(MessageSummaryReader::counts("1/2/3").error(),
            (SummaryError{SummaryKind::Malformed, "not a message count"}));
  EXPECT_EQ(MessageSummaryReader::counts("x/").error(), (SummaryError{SummaryKind::Malformed, "not a message count"}));
}

TEST(MessageSummary, ErrorsHaveATextForm) {
  // The detail is quoted in parentheses, and the parentheses go too when there is no detail.
  EXPECT_EQ(to_string(SummaryError{SummaryKind::TooLarge, "line"}), "TooLarge(\"line\")");
  EXPECT_EQ(to_string(SummaryError{SummaryKind::NotUtf8, {}}), "NotUtf8");
}

}  // namespace
}  // namespace tovrek::ua
