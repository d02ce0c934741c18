#pragma once
// The ABI description the library carries: every C struct of the ABI with its
// size and documentation, and every field's name, type and documentation. The
// table is written from include/tovrek.h by generate.py.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrek::ffi {

struct AbiField {
  std::string_view name;
  // In the description's notation: usize, u32, u64, f32, *const c_char,
  // *mut u8, Number<TovrekTransport>, or a struct or callback type name.
  std::string_view type;
  std::string_view documentation;
};

struct AbiStruct {
  std::string_view name;  // the CamelCase type name, TovrekStackConfig
  std::string_view documentation;
  std::span<const AbiField> fields;
  size_t size;
  bool is_union;
};

// The 70 structs in their fixed order.
std::span<const AbiStruct> abi_structs();

// A type name's C name with the _t suffix: TovrekStackConfig is
// tovrek_stack_config_t.
std::string abi_c_name(std::string_view type_name);

// The size of the struct whose C name with _t is exactly `c_name`.
std::optional<size_t> abi_struct_size(std::string_view c_name);

// How many entries begin with a member named size.
size_t abi_versioned_count();

}  // namespace tovrek::ffi
