#include "tovrek-ffi/abi/description.hpp"

#include <cctype>

namespace tovrek::ffi {
namespace {
#include "tovrek-ffi/abi/description_table.inc"
}  // namespace

std::span<const AbiStruct> abi_structs() { return kAbiStructs; }

std::string abi_c_name(std::string_view type_name) {
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::string out;
  out.reserve(type_name.size() + 8);
  for (size_t i = 0; i < type_name.size(); ++i) {
    char c = type_name[i];
    if (is_upper(c) && i > 0) {
      char before = type_name[i - 1];
      bool ends_run = is_upper(before) && i + 1 < type_name.size() && type_name[i + 1] >= 'a' &&
                      type_name[i + 1] <= 'z';
      if (is_lower_or_digit(before) || ends_run) out.push_back('_');
    }
    out.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  out += "_t";
  return out;
}

std::optional<size_t> abi_struct_size(std::string_view c_name) {
  for (const AbiStruct& entry : kAbiStructs) {
    if (abi_c_name(entry.name) == c_name) return entry.size;
  }
  return std::nullopt;
}

size_t abi_versioned_count() {
  size_t count = 0;
  for (const AbiStruct& entry : kAbiStructs) {
    if (!entry.fields.empty() && entry.fields.front().name == "size") ++count;
  }
  return count;
}

}  // namespace tovrek::ffi
