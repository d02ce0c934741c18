#pragma once
// CSeq ("1 INVITE") and RAck ("1 2 INVITE").
#include <cstdint>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/method.hpp"

namespace tovrek::core {

struct CSeq {
  uint32_t number = 0;
  Method method = Method::Tag::Invite;
  static Result<CSeq, HeaderError> parse(std::string_view value);
  bool operator==(const CSeq&) const = default;
};

struct RAck {
  uint32_t rseq = 0;
  uint32_t cseq = 0;
  Method method = Method::Tag::Invite;
  static Result<RAck, HeaderError> parse(std::string_view value);
  bool operator==(const RAck&) const = default;
};

// All decimal digits (else "expected digits") within 32 bits (else OutOfRange).
Result<uint32_t, HeaderError> parse_u32_digits(std::string_view digits);

}  // namespace tovrek::core
