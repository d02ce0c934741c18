#pragma once
// The text-form convention: a type T with `std::string to_string(const T&)` in
// its namespace prints through fmt as that text, so fmt::format("{}", x) works.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tovrek {

template <class T>
concept HasTextForm = !std::is_arithmetic_v<T> && !std::is_pointer_v<T> &&
                      !std::convertible_to<const T&, std::string_view> &&
                      !std::convertible_to<const T&, fmt::string_view> && requires(const T& v) {
                        { to_string(v) } -> std::convertible_to<std::string>;
                      };

}  // namespace tovrek

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<tovrek::HasTextForm<T>>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    std::string text = to_string(value);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
