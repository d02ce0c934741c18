#include "tovrek-ffi/runtime/last_error.hpp"

#include <cstring>
#include <string>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ffi/runtime/thread_cell.hpp"

namespace tovrek::ffi {
namespace {

struct LastErrorText {
  std::string text;  // no terminating NUL of its own; keeps its capacity
};

using LastErrorCell = ThreadCell<LastErrorText>;

}  // namespace

void LastError::set(std::string_view message) {
  if (LastErrorText* slot = LastErrorCell::get()) slot->text.assign(message);
}

void LastError::clear() {
  if (LastErrorText* slot = LastErrorCell::get()) slot->text.clear();
}

std::string_view LastError::get() {
  const LastErrorText* slot = LastErrorCell::get();
  return slot ? std::string_view(slot->text) : std::string_view();
}

namespace {

// The thread's last error into the caller's buffer. It runs outside
// run_export, which would clear the very text it copies.
uint32_t copy_last_error(char* buffer, size_t capacity, size_t* needed) noexcept {
  try {
    if (buffer == nullptr && capacity != 0) return to_code(TovrekStatus::InvalidArgument);
    std::string_view text = LastError::get();
    size_t need = text.size() == SIZE_MAX ? SIZE_MAX : text.size() + 1;
    if (needed != nullptr) *needed = need;
    if (capacity < need) return to_code(TovrekStatus::BufferTooSmall);
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return to_code(TovrekStatus::Ok);
  } catch (...) {
    return to_code(TovrekStatus::Panic);
  }
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_last_error_message(char* buffer, size_t capacity, size_t* needed) {
  return tovrek::ffi::copy_last_error(buffer, capacity, needed);
}
