/*
 * Checks how a pointer and a length passed in by a C caller become text, bytes or a socket
 * address. The text and bytes readers return two layers: the outer one carries a refusal, and the
 * inner one is empty when the argument was left out. Both refuse a null pointer with a length and
 * anything over 65536 bytes, while text must also be UTF-8 without control bytes. The address
 * reader applies the text checks first, then needs a literal address with a port, and treats a
 * missing argument as an error.
 */
#include "tovrek-ffi/runtime/arguments.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovrek::ffi {
namespace {

// If the read wrongly succeeds, the failure is recorded and a default error is returned, because a
// successful result has no error to ask for.
ApiError text_refusal(const char* pointer, size_t length) {
  auto result = read_text_argument(pointer, length, "user_agent");
  EXPECT_FALSE(result.has_value());
  return result ? ApiError() : result.error();
}

TEST(TextArgument, ReadsUpToTheLengthBound) {
  // The bound is inclusive: 65536 bytes pass and 65537 are refused.
  std::string at_bound(65536, 'a');
  auto read = read_text_argument(at_bound.data(), at_bound.size(), "user_agent");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(read->value().size(), 65536u);

  std::string over(65537, 'a');
  EXPECT_EQ(text_refusal(over.data(), over.size()),
            ApiError(TovrekStatus::InvalidArgument,
                     "user_agent says it is 65537 bytes, which is longer than this ABI accepts"));
}

TEST(TextArgument, ZeroLengthIsAbsentAndNullWithLengthIsRefused) {
  // The length alone decides absence, so a valid pointer with length 0 is treated the same as a
  // null one.
  auto absent = read_text_argument("ignored", 0, "user_agent");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto null_absent = read_text_argument(nullptr, 0, "user_agent");
  ASSERT_TRUE(null_absent.has_value());
  EXPECT_FALSE(null_absent->has_value());

  EXPECT_EQ(text_refusal(nullptr, 3),
            ApiError(TovrekStatus::InvalidArgument, "user_agent is null and says it is 3 bytes long"));
}

TEST(TextArgument, RefusesWhatIsNotUtf8) {
  // 0xc3 opens a two-byte sequence, and the text ends before its second byte.
  EXPECT_EQ(text_refusal("caf\xc3", 4), ApiError(TovrekStatus::InvalidArgument, "user_agent is not UTF-8"));
}

TEST(TextArgument, RefusesControlBytesAtTheFirstOffset) {
  // Offsets count from zero, and the first control byte is the one reported: the text starting
  // with 0x01 also ends in a tab, yet the answer is 0. DEL, 0x7f, counts as a control byte too.
  // The last literal is split because the digits after \x1f would otherwise be read as part of the
  // escape.
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {{"a\tb", 1},           {"abc\x7f", 3},           {"\x01x\t", 0},          {"ok\r\n", 2},
               {" ~\x1f", 2},         {"abcdefg\x7fxyz", 7}, {"0123456789ab\x1f", 12}, {"\x1f" "123456789", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(text_refusal(c.text.data(), c.text.size()).message,
              fmt::format("user_agent carries a control byte at offset {}, and a header field written from it would "
                          "not be the field the caller meant",
                          c.offset));
  }
  // Space and tilde are the lowest and highest printable ASCII characters, right beside the
  // refused 0x1f and 0x7f.
  for (std::string_view edges : {" ~", "~ 0123456789 ~!", "0123456~"}) {
    auto read = read_text_argument(edges.data(), edges.size(), "user_agent");
    ASSERT_TRUE(read && read->has_value()) << edges;
  }
  // The broken sequence is tried at the end of the text and in the middle, where an ordinary
  // letter follows 0xc3.
  for (std::string_view broken : {"abcdefgh\xc3", "abc\xc3" "defgh"})
    EXPECT_EQ(text_refusal(broken.data(), broken.size()),
              ApiError(TovrekStatus::InvalidArgument, "user_agent is not UTF-8"));
  // A complete two-byte character passes, so bytes above 0x7f are not taken for control bytes.
  auto fine = read_text_argument("caf\xc3\xa9 ok", 8, "user_agent");
  ASSERT_TRUE(fine && fine->has_value());
  EXPECT_EQ(**fine, "caf\xc3\xa9 ok");
}

TEST(BytesArgument, TakesAnyBytesWithinTheBound) {
  const uint8_t raw[] = {0x00, 0x7f, 0xff, 0x09};
  auto read = read_bytes_argument(raw, sizeof raw, "entropy");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->size(), 4u);
  auto absent = read_bytes_argument(raw, 0, "entropy");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto null = read_bytes_argument(nullptr, 32, "entropy");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "entropy is null and says it is 32 bytes long");
  // The array holds just 4 bytes, so the length has to be refused before anything is read through
  // the pointer.
  auto too_long = read_bytes_argument(raw, 65537, "entropy");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "entropy says it is 65537 bytes, which is longer than this ABI accepts");
}

TEST(AddressArgument, ParsesAddressAndPortOnly) {
  auto v4 = read_address_argument("192.0.2.1:5060", 14, "bind_address");
  ASSERT_TRUE(v4);
  EXPECT_EQ(to_string(*v4), "192.0.2.1:5060");
  std::string v6 = "[2001:db8::1]:5061";
  auto six = read_address_argument(v6.data(), v6.size(), "bind_address");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->port(), 5061);

  auto absent = read_address_argument(nullptr, 0, "bind_address");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), ApiError(TovrekStatus::InvalidArgument, "bind_address is required and was not given"));

  // A host name is refused, not resolved, even with a port behind it.
  auto name = read_address_argument("example.com:5060", 16, "bind_address");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "bind_address is \"example.com:5060\", which is not an address and a port");

  auto no_port = read_address_argument("192.0.2.1", 9, "bind_address");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().status, TovrekStatus::InvalidArgument);

  // Text checks come first.
  auto control = read_address_argument("1.2.3.4:5\t", 10, "bind_address");
  ASSERT_FALSE(control);
  EXPECT_NE(control.error().message.find("control byte at offset 9"), std::string::npos);
}

}  // namespace
}  // namespace tovrek::ffi
