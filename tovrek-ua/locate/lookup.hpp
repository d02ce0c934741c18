#pragma once
// Server location through the host's name lookups: what the host is asked
// and why a location failed.
#include <cstdint>
#include <string>

namespace tovrek::ua {

enum class RecordType : uint8_t { Naptr, Srv, A, Aaaa };

// A name lookup the host is asked to answer.
struct Query {
  std::string name;
  RecordType record = RecordType::A;
  bool operator==(const Query&) const = default;
};

enum class LocateFailure : uint8_t { NotFound, Unanswered, Unsupported };

}  // namespace tovrek::ua
