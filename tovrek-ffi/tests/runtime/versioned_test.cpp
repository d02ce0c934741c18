/*
 * Checks how structs that begin with their own size cross the C boundary between callers and a
 * library of different ages. read_versioned judges the declared size, then copies what the caller
 * has into a current struct; write_back_versioned does the reverse and touches only what the
 * caller declared. The media packet tests run the same pair of steps on a real struct, with
 * write_media_packet filling the copy in between.
 */
#include "tovrek-ffi/runtime/versioned.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/runtime/media_packet.hpp"

namespace tovrek::ffi {
namespace {

// A size-first struct whose oldest version stops after `a`.
struct TestConfig {
  // The size comes first so that it can be read before anything is known about the rest. With
  // 8-byte members, a sits at offset 8 and b at 16, which the raw byte writes below rely on.
  size_t size;
  uint64_t a;
  uint64_t b;  // added by the current version
};
// 16 bytes cover size and a, the oldest layout; 24 add b, the current one.
constexpr VersionedStruct kTestConfig{"tovrek_test_config", 16, 24};

// The caller's struct as raw bytes of any declared size.
std::vector<uint8_t> caller_struct(size_t declared, size_t allocated) {
  // The declared size and the real allocation are separate, so a test can claim one size while
  // owning another.
  std::vector<uint8_t> bytes(allocated, 0);
  std::memcpy(bytes.data(), &declared, sizeof declared);
  return bytes;
}

TEST(VersionedStruct, OldestSizeReadsNewerMembersAsZero) {
  auto bytes = caller_struct(16, 16);
  uint64_t a = 7;
  std::memcpy(bytes.data() + 8, &a, 8);
  // Only 16 bytes exist behind this pointer. The read has to stop there and supply b as zero,
  // since copying a whole TestConfig would run past the allocation.
  auto read = read_versioned(kTestConfig, reinterpret_cast<const TestConfig*>(bytes.data()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, 16u);
  EXPECT_EQ(read->a, 7u);
  EXPECT_EQ(read->b, 0u);
}

TEST(VersionedStruct, RefusesNullAndSizesNoVersionHas) {
  auto null = read_versioned<TestConfig>(kTestConfig, nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error(), ApiError(TovrekStatus::InvalidArgument, "tovrek_test_config is null"));

  // One byte under the oldest size.
  auto small = caller_struct(15, 24);
  auto too_small = read_versioned(kTestConfig, reinterpret_cast<const TestConfig*>(small.data()));
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error(),
            ApiError(TovrekStatus::UnsupportedVersion,
                     "tovrek_test_config says it is 15 bytes and this build needs at least 16"));

  // One byte over 65536, the size the next test has accepted. Only 24 bytes are really there, so
  // the refusal must come from the number alone, before any tail is scanned.
  auto huge = caller_struct(65537, 24);
  auto too_big = read_versioned(kTestConfig, reinterpret_cast<const TestConfig*>(huge.data()));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            ApiError(TovrekStatus::UnsupportedVersion,
                     "tovrek_test_config says it is 65537 bytes, which is not a size any version of it has"));
}

TEST(VersionedStruct, LargerStructIsAcceptedWhileItsTailIsZero) {
  auto bytes = caller_struct(65536, 65536);
  uint64_t b = 9;
  std::memcpy(bytes.data() + 16, &b, 8);
  auto read = read_versioned(kTestConfig, reinterpret_cast<const TestConfig*>(bytes.data()));
  ASSERT_TRUE(read);
  // The copy says 24, the part this build knows, not the 65536 the caller declared. An older
  // caller's 16 is kept as it is, so the result is the smaller of the two.
  EXPECT_EQ(read->size, 24u);
  EXPECT_EQ(read->b, 9u);

  // The very last byte, so the scan has to reach the end. The unknown part is 65536 - 24 = 65512
  // bytes.
  bytes[65535] = 1;
  auto refused = read_versioned(kTestConfig, reinterpret_cast<const TestConfig*>(bytes.data()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            ApiError(TovrekStatus::NotSupported,
                     "tovrek_test_config carries 65512 bytes this build does not know, and they are not zero, so "
                     "something was set that nothing here reads"));
}

TEST(VersionedStruct, OneNonZeroByteJustPastTheCurrentSize) {
  // The smallest possible tail: 25 - 24 = 1 byte, at index 24.
  auto bytes = caller_struct(25, 25);
  bytes[24] = 0x80;
  auto refused = read_versioned(kTestConfig, reinterpret_cast<const TestConfig*>(bytes.data()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, TovrekStatus::NotSupported);
  EXPECT_NE(refused.error().message.find("carries 1 bytes"), std::string::npos);
}

TEST(VersionedStruct, WriteBackFillsWhatTheCallerHasAndZeroesTheTail) {
  TestConfig filled{0, 1, 2};

  // Declares 16 bytes but owns 24, so the last 8 stand for memory next to an old caller's struct.
  auto old_caller = caller_struct(16, 24);
  std::memset(old_caller.data() + 16, 0xAA, 8);  // not the caller's: must stay
  ASSERT_TRUE(write_back_versioned(kTestConfig, reinterpret_cast<TestConfig*>(old_caller.data()), filled));
  size_t size = 0;
  std::memcpy(&size, old_caller.data(), 8);
  EXPECT_EQ(size, 16u);
  // This reads the low byte of a, which comes first on a little-endian machine.
  EXPECT_EQ(old_caller[8], 1);
  EXPECT_EQ(old_caller[16], 0xAA);

  auto new_caller = caller_struct(40, 40);
  std::memset(new_caller.data() + 8, 0xEE, 32);
  ASSERT_TRUE(write_back_versioned(kTestConfig, reinterpret_cast<TestConfig*>(new_caller.data()), filled));
  std::memcpy(&size, new_caller.data(), 8);
  // The size handed back is 24 although the caller declared 40, which tells a newer caller how
  // much was really filled. Bytes 24 to 39 lose their 0xEE and become zero.
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(new_caller[16], 2);
  for (size_t i = 24; i < 40; ++i) EXPECT_EQ(new_caller[i], 0) << i;

  auto small = caller_struct(8, 24);
  auto refused = write_back_versioned(kTestConfig, reinterpret_cast<TestConfig*>(small.data()), filled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, TovrekStatus::UnsupportedVersion);
}

TEST(MediaPacket, ReadFillAndWriteBack) {
  uint8_t data[1500];
  char destination[TOVREK_ADDRESS_BYTES];
  TovrekMediaPacket caller{};
  caller.size = sizeof caller;
  caller.data = data;
  caller.capacity = sizeof data;
  caller.destination = destination;
  caller.destination_capacity = sizeof destination;

  // The copy carries the caller's pointers, so the payload and address land directly in the
  // caller's buffers. Lengths and protocol are set in the copy and reach the caller only through
  // write_back_media_packet.
  auto copy = read_versioned_media_packet(&caller);
  ASSERT_TRUE(copy);
  const uint8_t datagram[] = {0x80, 0x00, 0x12, 0x34};
  auto to = SocketAddress::parse("[2001:db8::7]:40000");
  ASSERT_TRUE(write_media_packet(*copy, *to, datagram, 1));
  ASSERT_TRUE(write_back_media_packet(&caller, *copy));
  EXPECT_EQ(caller.size, 64u);
  EXPECT_EQ(caller.len, 4u);
  EXPECT_EQ(std::memcmp(data, datagram, 4), 0);
  EXPECT_STREQ(destination, "[2001:db8::7]:40000");
  // The length is 19 and leaves out the NUL, though the text is terminated.
  EXPECT_EQ(caller.destination_len, std::strlen("[2001:db8::7]:40000"));
  EXPECT_EQ(caller.protocol, 1u);
  EXPECT_EQ(caller.reserved, 0u);
}

TEST(MediaPacket, NullDestinationGetsNoAddress) {
  uint8_t data[8];
  TovrekMediaPacket packet{};
  packet.size = 64;
  packet.data = data;
  packet.capacity = sizeof data;
  const uint8_t datagram[] = {1, 2, 3};
  // A null destination means the address is not wanted: the payload is still delivered and
  // destination_len stays 0.
  ASSERT_TRUE(write_media_packet(packet, *SocketAddress::parse("192.0.2.9:1"), datagram, 2));
  EXPECT_EQ(packet.len, 3u);
  EXPECT_EQ(packet.destination_len, 0u);
  EXPECT_EQ(packet.protocol, 2u);
}

TEST(MediaPacket, DatagramLongerThanTheBufferIsRefusedAndNothingWritten) {
  uint8_t data[2] = {0xAB, 0xAB};
  char destination[64] = "untouched";
  TovrekMediaPacket packet{};
  packet.size = 64;
  packet.data = data;
  packet.capacity = sizeof data;
  packet.destination = destination;
  packet.destination_capacity = sizeof destination;
  const uint8_t datagram[] = {1, 2, 3};
  auto refused = write_media_packet(packet, *SocketAddress::parse("192.0.2.9:1"), datagram, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(TovrekStatus::BufferTooSmall,
                                      "a datagram of 3 bytes is waiting and the packet buffer has room for 2"));
  // Three bytes do not fit in two, and the check comes before any write, so payload, length and
  // address all keep their old values.
  EXPECT_EQ(data[0], 0xAB);
  EXPECT_EQ(packet.len, 0u);
  EXPECT_STREQ(destination, "untouched");
}

TEST(MediaPacket, DestinationThatDoesNotFitTheGivenBufferIsRefused) {
  uint8_t data[16];
  char destination[8] = "";
  TovrekMediaPacket packet{};
  packet.size = 64;
  packet.data = data;
  packet.capacity = sizeof data;
  packet.destination = destination;
  packet.destination_capacity = sizeof destination;
  const uint8_t datagram[] = {1};
  auto refused = write_media_packet(packet, *SocketAddress::parse("192.0.2.9:5004"), datagram, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(TovrekStatus::BufferTooSmall, "the destination prints as 14 bytes"));
  EXPECT_EQ(packet.len, 0u);
}

TEST(MediaPacket, SizeRulesUseTheCName) {
  TovrekMediaPacket packet{};
  // One byte under the 64 that this packet needs. The message uses the C type's name, which is the
  // one the host's programmer knows.
  packet.size = 63;
  auto refused = read_versioned_media_packet(&packet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "tovrek_media_packet says it is 63 bytes and this build needs at least 64");
  auto null = read_versioned_media_packet(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "tovrek_media_packet is null");
}

}  // namespace
}  // namespace tovrek::ffi
