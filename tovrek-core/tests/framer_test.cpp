#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printers.hpp"
#include "tovrek-core/stream/framer.hpp"

namespace tovrek::core {
namespace {

std::string request(std::string_view body, std::string_view extra = "") {
  return "MESSAGE sip:bob@b SIP/2.0\r\nCall-ID: c\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What the owner of a connection sees: framed messages' bytes, rejections and
// the first framing error.
struct Seen {
  std::vector<std::string> framed;
  std::vector<std::string> rejected;  // "<error>/<total>"
  std::optional<ParseError> error;
  uint32_t pings = 0;
  uint32_t pongs = 0;
  bool operator==(const Seen&) const = default;
};

void drain(StreamFramer& f, Seen& seen, bool strict = true) {
  for (;;) {
    auto r = RawMessage::frame(f, strict);
    if (!r) {
      seen.error = r.error();
      return;
    }
    if (r->need_more()) break;
    if (auto* m = r->framed()) {
      RawMessage kept = RawMessage::to_shared(m->message);
      seen.framed.emplace_back(as_text(kept.bytes()));
    } else if (auto* j = r->rejected()) {
      seen.rejected.push_back(to_string(j->error) + "/" + std::to_string(j->total));
    }
  }
  seen.pings += f.take_pings();
  seen.pongs += f.take_pongs();
}

Seen feed(const std::vector<std::string>& chunks, MessageLimits limits = MessageLimits::defaults()) {
  StreamFramer f(limits);
  Seen seen;
  for (const auto& c : chunks) {
    auto p = f.push(as_bytes(c));
    if (!p) {
      seen.error = p.error();
      return seen;
    }
    drain(f, seen);
    if (seen.error) return seen;
  }
  return seen;
}

TEST(Framer, FramesMessagesAndCountsKeepAlives) {
  std::string a = request("hello"), b = request("");
  Seen s = feed({"\r\n\r\n" + a + "\r\n" + b + "\r\n\r\n\r\n"});
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.framed, (std::vector<std::string>{a, b}));
  // The odd CRLF between the messages is a pong; of the last three, two are a
  // ping and the third a pong that a later CRLF could still make a ping.
  EXPECT_EQ(s.pings, 2u);
  EXPECT_EQ(s.pongs, 2u);
}

TEST(Framer, LoneDoubleCrlfIsOnePing) {
  Seen s = feed({"\r\n\r\n"});
  EXPECT_TRUE(s.framed.empty());
  EXPECT_EQ(s.pings, 1u);
  EXPECT_EQ(s.pongs, 0u);
  Seen split = feed({"\r\n", "\r\n"});
  EXPECT_EQ(split.pongs, 1u);
  EXPECT_EQ(split.pings, 1u);
  Seen pong = feed({"\r\n", request("x")});
  EXPECT_EQ(pong.pongs, 1u);
  EXPECT_EQ(pong.pings, 0u);
  EXPECT_EQ(pong.framed.size(), 1u);
}

TEST(Framer, SplitAtEveryByteGivesTheSameMessages) {
  std::string stream = "\r\n\r\n" + request("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n") + "\r\n" +
                       "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP a\r\n  ;branch=z9hG4bK1\r\nl: 0\r\n\r\n" +
                       request("body", "Bad Line\r\n") + request("") + "\r\n\r\n";
  Seen whole = feed({stream});
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.framed.size(), 3u);
  ASSERT_EQ(whole.rejected.size(), 1u);
  EXPECT_EQ(whole.rejected[0], "malformed header line at 39/74");
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Seen two = feed({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(two.framed, whole.framed) << cut;
    EXPECT_EQ(two.rejected, whole.rejected) << cut;
    EXPECT_FALSE(two.error) << cut;
    // A double CRLF split in two counts as one pong and one ping.
    EXPECT_EQ(two.pings, whole.pings) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  Seen single = feed(bytes);
  EXPECT_EQ(single.framed, whole.framed);
  EXPECT_EQ(single.rejected, whole.rejected);
  EXPECT_FALSE(single.error);
}

TEST(Framer, WaitsForTheBody) {
  StreamFramer f;
  std::string m = request("0123456789");
  ASSERT_TRUE(f.push(as_bytes(m.substr(0, m.size() - 4))));
  auto r = RawMessage::frame(f, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->need_more());
  ASSERT_TRUE(f.push(as_bytes(m.substr(m.size() - 4))));
  r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->framed());
  EXPECT_EQ(r->framed()->message.body_text(), "0123456789");
}

TEST(Framer, MissingContentLengthLosesFraming) {
  Seen s = feed({"OPTIONS sip:a SIP/2.0\r\nCall-ID: c\r\n\r\n"});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(*s.error, ParseError::missing_content_length());
  Seen bad = feed({"OPTIONS sip:a SIP/2.0\r\nX y\r\n\r\n"});
  EXPECT_EQ(*bad.error, ParseError::missing_content_length());
  Seen malformed = feed({"OPTIONS sip:a SIP/2.0\r\nX y\r\nContent-Length: 1x\r\n\r\n"});
  EXPECT_EQ(*malformed.error, ParseError::bad_header_line(28));
  Seen conflict = feed({"OPTIONS sip:a SIP/2.0\r\nX y\r\nl: 1\r\nl: 2\r\n\r\nab"});
  EXPECT_EQ(*conflict.error, ParseError::conflicting_content_length(1, 2));
}

TEST(Framer, RejectsAMalformedMessageAndGoesOn) {
  std::string bad = "OPTIONS sip:a SIP/2.0\r\nBad Line\r\nContent-Length: 3\r\n\r\nabc";
  std::string good = request("ok");
  StreamFramer f;
  ASSERT_TRUE(f.push(as_bytes(bad + good)));
  auto r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->rejected());
  EXPECT_EQ(r->rejected()->error, ParseError::bad_header_line(23));
  EXPECT_EQ(r->rejected()->total, bad.size());
  EXPECT_EQ(as_text(r->rejected()->head), bad.substr(0, bad.size() - 3));
  EXPECT_EQ(f.unread(), good.size());
  r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->framed());
  EXPECT_EQ(as_text(r->framed()->message.bytes().first(r->framed()->message.body().end)), good);
  // The rejected head still holds what an error response needs.
  std::vector<HeaderSpan> index;
  EXPECT_TRUE(RawMessage::parse_for_reply(as_bytes(bad), index, 16));
}

TEST(Framer, HeadLimitOnPush) {
  StreamFramer f;
  std::string head = "OPTIONS sip:a SIP/2.0\r\nX: ";
  // 65535 bytes without a blank line are still waited for; one more fails.
  ASSERT_TRUE(f.push(as_bytes(head + std::string(65535 - head.size(), 'x'))));
  EXPECT_TRUE(RawMessage::frame(f, true)->need_more());
  auto p = f.push(as_bytes(std::string("x")));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ParseError::message_too_large(65535));
  EXPECT_EQ(to_string(p.error()), "message exceeds 65535 bytes");
}

TEST(Framer, HeadEndingAtTheLimit) {
  std::string head = "OPTIONS sip:a SIP/2.0\r\nContent-Length: 0\r\nX: ";
  std::string tail = "\r\n\r\n";
  auto make = [&](size_t terminator_at) { return head + std::string(terminator_at - head.size(), 'x') + tail; };
  // The blank line found before the limit keeps the push going; at the limit it fails.
  StreamFramer ok;
  ASSERT_TRUE(ok.push(as_bytes(make(65534) + "tail")));
  StreamFramer over;
  EXPECT_EQ(over.push(as_bytes(make(65535) + "tail")).error(), ParseError::message_too_large(65535));
}

TEST(Framer, OversizeMessageIsRejectedAndItsRestDiscarded) {
  std::string body(70000 - 60, 'b');
  std::string head = "MESSAGE sip:a SIP/2.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string big = head + body;
  std::string next = request("next");
  StreamFramer f;
  ASSERT_TRUE(f.push(as_bytes(big.substr(0, 1000))));
  auto r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->rejected());
  EXPECT_EQ(r->rejected()->error, ParseError::message_too_large(65535));
  EXPECT_EQ(r->rejected()->total, big.size());
  EXPECT_EQ(f.discard(), big.size() - 1000);
  EXPECT_EQ(f.unread(), 0u);
  // The rest arrives in pieces and is dropped, never buffered.
  for (size_t at = 1000; at < big.size(); at += 4096) {
    ASSERT_TRUE(f.push(as_bytes(big.substr(at, 4096))));
    EXPECT_EQ(f.unread(), 0u);
    EXPECT_TRUE(RawMessage::frame(f, true)->need_more());
  }
  EXPECT_EQ(f.discard(), 0u);
  ASSERT_TRUE(f.push(as_bytes(next)));
  r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->framed());
  EXPECT_EQ(r->framed()->message.body_text(), "next");
}

TEST(Framer, LargestContentLengthIsDiscardedAsItArrives) {
  std::string head = "MESSAGE sip:a SIP/2.0\r\nContent-Length: 4294967295\r\n\r\n";
  StreamFramer f;
  ASSERT_TRUE(f.push(as_bytes(head + "abc")));
  auto r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->rejected());
  EXPECT_EQ(r->rejected()->error, ParseError::message_too_large(65535));
  EXPECT_EQ(r->rejected()->total, head.size() + 4294967295ull);
  EXPECT_EQ(f.discard(), 4294967295ull - 3);
  // Four gigabytes pass through without being kept.
  std::string chunk(1 << 20, 'z');
  uint64_t left = f.discard();
  while (left > chunk.size()) {
    ASSERT_TRUE(f.push(as_bytes(chunk)));
    left -= chunk.size();
    ASSERT_EQ(f.unread(), 0u);
  }
  std::string next = request("after");
  ASSERT_TRUE(f.push(as_bytes(std::string(left, 'z') + next)));
  EXPECT_EQ(f.discard(), 0u);
  r = RawMessage::frame(f, true);
  ASSERT_TRUE(r && r->framed());
  EXPECT_EQ(r->framed()->message.body_text(), "after");
}

TEST(Framer, ManyMessagesBeyondTheLimitInOneChunk) {
  std::string body(30000, 'q');
  std::string m = request(body);
  std::string stream = m + m + m;
  Seen s = feed({stream});
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.framed, (std::vector<std::string>{m, m, m}));
}

TEST(Framer, ATerminatorBeforeTheUnreadBytesIsNotAHeadEnd) {
  // "\r\n" is taken as a pong, leaving "\n" plus a line that never ends: the
  // "\n\n" straddling the consumed pong must not count as a finished head.
  StreamFramer f;
  ASSERT_TRUE(f.push(as_bytes(std::string("\r\n\nOPTIONS"))));
  auto r = RawMessage::frame(f, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->need_more());
  auto p = f.push(as_bytes(std::string(70000, 'x')));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ParseError::message_too_large(65535));
}

TEST(Framer, LenientModeAcceptsBareLineFeeds) {
  std::string m = "OPTIONS sip:a SIP/2.0\nContent-Length: 2\n\nok";
  StreamFramer f;
  ASSERT_TRUE(f.push(as_bytes(m)));
  auto r = RawMessage::frame(f, false);
  ASSERT_TRUE(r && r->framed());
  EXPECT_EQ(r->framed()->message.body_text(), "ok");
  StreamFramer strict;
  ASSERT_TRUE(strict.push(as_bytes(m)));
  r = RawMessage::frame(strict, true);
  ASSERT_TRUE(r && r->rejected());
  EXPECT_EQ(r->rejected()->error, ParseError::bad_start_line(0));
}

}  // namespace
}  // namespace tovrek::core
