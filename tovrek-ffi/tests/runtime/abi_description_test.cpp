// The ABI description: its entries, their C names and what they document.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tovrek-ffi/abi/description.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi {
namespace {

// The totals are fixed on purpose: adding, removing or reordering structs at either end has to be
// matched here. The single union is counted among the 70 entries.
TEST(AbiDescription, HoldsSeventyStructsFortyOneOfThemSizeFirst) {
  auto structs = abi_structs();
  ASSERT_EQ(structs.size(), 70u);
  EXPECT_EQ(structs.front().name, "TovrekAbiVersion");
  EXPECT_EQ(structs.back().name, "TovrekNetworkTestConfig");
  EXPECT_EQ(abi_versioned_count(), 41u);
  size_t unions = 0;
  for (const AbiStruct& entry : structs) unions += entry.is_union ? 1 : 0;
  EXPECT_EQ(unions, 1u);
}

TEST(AbiDescription, EveryStructAndFieldIsNamedTypedAndDocumented) {
  std::set<std::string_view> names;
  for (const AbiStruct& entry : abi_structs()) {
    SCOPED_TRACE(std::string(entry.name));
    // insert reports false for a name already in the set, so this catches two entries sharing one
    // name.
    EXPECT_TRUE(names.insert(entry.name).second);
    EXPECT_FALSE(entry.documentation.empty());
    ASSERT_FALSE(entry.fields.empty());
    // A new set for each struct: field names must be unique within their struct, but different
    // structs may use the same one.
    std::set<std::string_view> fields;
    for (const AbiField& field : entry.fields) {
      EXPECT_TRUE(fields.insert(field.name).second) << field.name;
      EXPECT_FALSE(field.type.empty()) << field.name;
      EXPECT_FALSE(field.documentation.empty()) << field.name;
    }
  }
}

TEST(AbiDescription, FieldsUseTheDescriptionsTypeNotation) {
  auto structs = abi_structs();
  // The entry is picked by position, so the name is asserted first; a reordered table then fails
  // there and not in confusing field mismatches. The field count likewise guards the indexes used
  // below, the highest being 15.
  const AbiStruct& config = structs[3];
  ASSERT_EQ(config.name, "TovrekStackConfig");
  ASSERT_EQ(config.fields.size(), 67u);
  EXPECT_EQ(config.fields[0].name, "size");
  // Types are written in Rust notation, not C: usize for size_t, *mut c_void for void*, *const
  // c_char for const char*.
  EXPECT_EQ(config.fields[0].type, "usize");
  EXPECT_EQ(config.fields[1].type, "TovrekEventCallback");
  EXPECT_EQ(config.fields[2].type, "*mut c_void");
  EXPECT_EQ(config.fields[3].type, "Number<TovrekTransport>");
  EXPECT_EQ(config.fields[4].type, "*const c_char");
  EXPECT_EQ(config.fields[8].type, "*const u8");
  EXPECT_EQ(config.fields[10].type, "u64");
  EXPECT_EQ(config.fields[15].type, "u32");
  // The documented minimum of 368 is lower than the current size of 432 checked further down.
  EXPECT_EQ(config.fields[0].documentation, "bytes of the struct as the caller's header declares it; 368 to 65536");
}

TEST(AbiDescription, CNamesFollowTheTypeNames) {
  // Each capital that starts a word becomes an underscore and a lowercase letter, and _t is
  // appended: Tovrek, Stack, Config gives tovrek_stack_config_t.
  EXPECT_EQ(abi_c_name("TovrekStackConfig"), "tovrek_stack_config_t");
  EXPECT_EQ(abi_c_name("TovrekEventPayload"), "tovrek_event_payload_t");
  EXPECT_EQ(abi_c_name("TovrekAbiVersion"), "tovrek_abi_version_t");
  EXPECT_EQ(abi_c_name("TovrekNatRelayEvent"), "tovrek_nat_relay_event_t");
  // A run of capitals followed by a lowercase letter splits before its last capital.
  EXPECT_EQ(abi_c_name("TovrekSIPMessage"), "tovrek_sip_message_t");
  // Digits do not start a new word, so G729 stays whole, and the capital after them does.
  EXPECT_EQ(abi_c_name("TovrekG729Info"), "tovrek_g729_info_t");
}

TEST(AbiDescription, SizesAreFoundByExactCName) {
  EXPECT_EQ(abi_struct_size("tovrek_stack_config_t"), 432u);
  EXPECT_EQ(abi_struct_size("tovrek_event_t"), 384u);
  // Near misses return no value at all, so a caller cannot mistake them for a size: here the _t is
  // missing, then the type name is used in place of the C name, then a trailing space is added.
  EXPECT_EQ(abi_struct_size("tovrek_stack_config"), std::nullopt);
  EXPECT_EQ(abi_struct_size("TovrekStackConfig"), std::nullopt);
  EXPECT_EQ(abi_struct_size("tovrek_stack_config_t "), std::nullopt);
}

TEST(AbiDescription, TheSizeFirstStructsAreTheOnesTheFrameReads) {
  // Every struct the frame reads size-first is in the description with the
  // same current size.
  EXPECT_EQ(abi_struct_size("tovrek_call_config_t"), 160u);
  // The sizes are written out as numbers, so a struct that grows fails here until its new size is
  // entered.
  EXPECT_EQ(abi_struct_size("tovrek_media_packet_t"), 64u);
  EXPECT_EQ(abi_struct_size("tovrek_recording_options_t"), 32u);
  EXPECT_EQ(abi_struct_size("tovrek_transmit_t"), 88u);
  EXPECT_EQ(abi_struct_size("tovrek_account_config_t"), 496u);
  EXPECT_EQ(abi_struct_size("tovrek_abi_version_t"), 24u);
  EXPECT_EQ(abi_struct_size("tovrek_capabilities_t"), 24u);
  EXPECT_EQ(abi_struct_size("tovrek_codec_info_t"), 32u);
}

TEST(AbiStructSizeExport, RefusesInTheDocumentedOrder) {
  size_t size = 0;
  // The out-pointer comes first, before the name is looked at.
  EXPECT_EQ(tovrek_abi_struct_size(nullptr, 3, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(testing::last_error_text(), "out_size is null");
  // The byte 0xff cannot occur in UTF-8, so this name is refused as text.
  std::string bad = "tovrek_\xff";
  EXPECT_EQ(tovrek_abi_struct_size(bad.data(), bad.size(), &size), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(testing::last_error_text().find("name"), std::string::npos);
  // 14 is the length of tovrek_event_t without its terminator.
  EXPECT_EQ(tovrek_abi_struct_size("tovrek_event_t", 14, &size), TOVREK_STATUS_OK);
  EXPECT_EQ(size, 384u);
  // The refusal above left a message behind; a successful call must clear it.
  EXPECT_EQ(testing::last_error_text(), "");
}

}  // namespace
}  // namespace tovrek::ffi
