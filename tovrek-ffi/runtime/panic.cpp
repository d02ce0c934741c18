#include "tovrek-ffi/runtime/panic.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tovrek::ffi {
namespace {

std::string with_text(std::string_view text) { return fmt::format("panic: {}", text); }

}  // namespace

std::string panic_message(std::exception_ptr payload) {
  constexpr std::string_view kNotAString = "panic with a payload that is not a string";
  if (!payload) return std::string(kNotAString);
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return with_text(e.what());
  } catch (const std::string& s) {
    return with_text(s);
  } catch (std::string_view s) {
    return with_text(s);
  } catch (const char* s) {
    if (s != nullptr) return with_text(s);
  } catch (...) {
  }
  return std::string(kNotAString);
}

}  // namespace tovrek::ffi
