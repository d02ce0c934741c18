#pragma once
// The host's answers to the stack's name lookups, as text: records
// separated by commas, fields by white space, the time-to-live first.
#include <cstdint>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/locate/locator.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// The most records one answer carries.
inline constexpr size_t kMaxDnsRecords = 64;

// TOVREK_DNS_RECORD 1..4 (NAPTR, SRV, A, AAAA); refuses anything else.
Result<core::RecordType, ApiError> read_dns_record_type(uint32_t record);

// `answer` 1 (records), 2 (nothing) or 3 (the resolver failed); `records` is
// absent when not given. Records are read as `type` asks, numbered from 0.
Result<core::DnsAnswer, ApiError> read_dns_answer(core::RecordType type, uint32_t answer,
                                                  std::optional<std::string_view> records);

}  // namespace tovrek::ffi
