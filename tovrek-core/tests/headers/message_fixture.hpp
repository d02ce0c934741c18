#pragma once
// Test helper: a message made from header lines, kept as a shared RawMessage.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core::testing {

inline RawMessage message(std::string_view start, std::initializer_list<std::string_view> fields,
                          std::string_view body = {}) {
  std::string s(start);
  s += "\r\n";
  for (auto f : fields) {
    s += f;
    s += "\r\n";
  }
  s += "\r\n";
  s += body;
  std::vector<HeaderSpan> index;
  auto v = RawMessage::parse(as_bytes(s), index, false, MessageLimits::written());
  if (!v) throw std::runtime_error("test message does not parse: " + to_string(v.error()));
  return RawMessage::to_shared(*v);
}

inline RawMessage request(std::initializer_list<std::string_view> fields, std::string_view start =
                                                                              "INVITE sip:bob@b.example SIP/2.0") {
  return message(start, fields);
}

inline std::string text_of(const HeaderError& e) { return to_string(e); }

}  // namespace tovrek::core::testing

namespace tovrek::core {
inline void PrintTo(const HeaderError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const FieldError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const BuildError& e, std::ostream* os) { *os << to_string(e); }
}  // namespace tovrek::core
