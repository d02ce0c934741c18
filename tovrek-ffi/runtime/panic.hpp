#pragma once
// Failures contained at the ABI boundary: whatever a body throws becomes
// status 8 and a last error made from what was thrown.
#include <exception>
#include <string>

namespace tovrek::ffi {

// "panic: {}" with the thrown text (a std::exception's what(), a string or a
// C string), else "panic with a payload that is not a string".
std::string panic_message(std::exception_ptr payload);

}  // namespace tovrek::ffi
