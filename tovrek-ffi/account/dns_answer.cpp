/*
 * Turns the text of a host's DNS answer into typed records and passes them to the account's
 * location commands. The text is cut at commas into records and each record at blanks into fields,
 * whose number must match the type asked for before any is read by position. The first refusal
 * discards the whole answer, so the agent gets a complete set or nothing. All parsing is done
 * before the stack is entered; only the delivery of the finished answer runs inside the account
 * frame. Refusals count records and fields from 0.
 */
#include "tovrek-ffi/account/dns_answer.hpp"

#include <limits>
#include <string>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/locate/location_commands.hpp"

namespace tovrek::ffi {
namespace {

// The set is spelled out, so the result does not depend on the C locale and a char with a negative
// value is simply not blank.
bool dns_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of blanks count as one separator and blanks at either end are dropped, so no field is ever
// empty: "  300  10 " gives "300" and "10". The fields are views into the piece and must not
// outlive its text.
std::vector<std::string_view> dns_fields(std::string_view piece) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < piece.size()) {
    while (i < piece.size() && dns_blank(piece[i])) ++i;
    // After the skip this is either the first character of a field or the end of the piece.
    size_t start = i;
    while (i < piece.size() && !dns_blank(piece[i])) ++i;
    // Trailing blanks bring the loop here with nothing collected, and that must not count as a
    // field.
    if (i > start) out.push_back(piece.substr(start, i - start));
  }
  return out;
}

// Decimal digits after an optional plus sign, at most `largest`.
std::optional<uint64_t> dns_number(std::string_view text, uint64_t largest) {
  // Only one sign is dropped: "+5" reads as 5, "++5" fails at the digit check, and a lone "+"
  // fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // The limit is tested before multiplying, so the arithmetic cannot wrap even when the largest
    // value is that of uint64_t. With a largest of 65535 and a value of 6553, a next digit of 5
    // gives (65535 - 5) / 10 = 6553 and passes, while 6 gives 6552 and is refused. The subtraction
    // needs a largest of at least 9.
    if (value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The index is the field's position in the record, with the time-to-live at 0, so the host can
// find the faulty word in its own text.
ApiError dns_field_refusal(size_t record, std::string_view field, size_t index) {
  return api_error(TovrekStatus::InvalidArgument, "record {} of the answer has no {} a DNS record could carry at field {}",
                   record, field, index);
}

// Reads fields by position without a bounds check, so the field count must have been checked
// first. It keeps a reference to the vector, which has to outlive the reader.
struct DnsFieldReader {
  size_t record;
  const std::vector<std::string_view>& fields;

  Result<uint64_t, ApiError> number(size_t index, std::string_view name, uint64_t largest) const {
    auto value = dns_number(fields[index], largest);
    if (!value) return make_unexpected(dns_field_refusal(record, name, index));
    return *value;
  }
  Result<uint16_t, ApiError> u16(size_t index, std::string_view name) const {
    // The limit passed here is what lets the cast below lose nothing: 65536 is already refused as
    // text.
    auto value = number(index, name, std::numeric_limits<uint16_t>::max());
    if (!value) return make_unexpected(std::move(value.error()));
    return static_cast<uint16_t>(*value);
  }
};

// The counts include the time-to-live. SRV is 5: time-to-live, priority, weight, port and target.
size_t dns_field_count(core::RecordType type) {
  switch (type) {
    case core::RecordType::Naptr:
      return 6;
    case core::RecordType::Srv:
      return 5;
    // A and AAAA share this shape: a time-to-live and one address.
    default:
      return 2;
  }
}

// Reads one record, where n is its place in the answer and serves only to name it in refusals.
Result<core::DnsRecord, ApiError> read_dns_record(core::RecordType type, size_t n, std::string_view piece) {
  auto fields = dns_fields(piece);
  size_t wanted = dns_field_count(type);
  // The match must be exact, since every read below indexes the fields directly. An empty piece
  // has no fields, so a stray or trailing comma is refused here too.
  if (fields.size() != wanted) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "record {} of the answer is {}: {} fields, the time-to-live first, make one of "
                                     "the kind asked for",
                                     n, quoted(piece), wanted));
  }
  DnsFieldReader read{n, fields};
  // Seconds may be any value a uint64_t holds; no smaller cap is applied to the time-to-live.
  auto ttl_seconds = read.number(0, "time-to-live", std::numeric_limits<uint64_t>::max());
  if (!ttl_seconds) return make_unexpected(std::move(ttl_seconds.error()));
  Duration ttl = Duration::from_secs(*ttl_seconds);
  switch (type) {
    case core::RecordType::Naptr: {
      auto order = read.u16(1, "order");
      if (!order) return make_unexpected(std::move(order.error()));
      auto preference = read.u16(2, "preference");
      if (!preference) return make_unexpected(std::move(preference.error()));
      // The last three fields are copied as written with no check on their content. As blanks and
      // commas have already split the text, none of them can contain either.
      return core::DnsRecord(core::NaptrRecord{ttl, *order, *preference, std::string(fields[3]), std::string(fields[4]),
                                               std::string(fields[5])});
    }
    case core::RecordType::Srv: {
      auto priority = read.u16(1, "priority");
      if (!priority) return make_unexpected(std::move(priority.error()));
      auto weight = read.u16(2, "weight");
      if (!weight) return make_unexpected(std::move(weight.error()));
      auto port = read.u16(3, "port");
      if (!port) return make_unexpected(std::move(port.error()));
      // The target is copied as written; only the three numbers before it are checked.
      return core::DnsRecord(core::SrvRecord{ttl, *priority, *weight, *port, std::string(fields[4])});
    }
    default: {
      auto ip = IpAddress::parse(fields[1]);
      if (!ip) return make_unexpected(dns_field_refusal(n, "address", 1));
      // Only A and AAAA reach this branch, so anything other than A expects IPv6.
      bool want_v4 = type == core::RecordType::A;
      // An address that parses can still be of the wrong family, such as an IPv6 address in answer
      // to an A lookup, and is refused with its own message.
      if (ip->is_v4() != want_v4) {
        return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                         "record {} of the answer names {}, and an {} lookup answers with an {} address",
                                         n, to_string(*ip), want_v4 ? "A" : "AAAA", want_v4 ? "IPv4" : "IPv6"));
      }
      return core::DnsRecord(core::AddressRecord{ttl, *ip});
    }
  }
}

}  // namespace

Result<core::RecordType, ApiError> read_dns_record_type(uint32_t record) {
  if (record < 1 || record > 4) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "{} is {}, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA",
                                     "record", record));
  }
  // The ABI counts from 1 and the enum from 0, so 1 becomes the enumerator with value 0 and 4 the
  // one with value 3. This holds only while the enum keeps the order NAPTR, SRV, A, AAAA.
  return static_cast<core::RecordType>(record - 1);
}

Result<core::DnsAnswer, ApiError> read_dns_answer(core::RecordType type, uint32_t answer,
                                                  std::optional<std::string_view> records) {
  // Both of these carry their whole meaning in the number, so records given beside them are a
  // contradiction and are refused, not ignored.
  if (answer == 2 || answer == 3) {
    if (records) {
      return make_unexpected(
          api_error(TovrekStatus::InvalidArgument, "answer is {}, which carries no records, and records were given", answer));
    }
    return answer == 2 ? core::DnsAnswer::nothing() : core::DnsAnswer::resolver_failed();
  }
  if (answer != 1) {
    return make_unexpected(api_error(
        TovrekStatus::InvalidArgument,
        "answer is {}, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed", answer));
  }
  // An answer of 1 without records is accepted and becomes an empty record set.
  if (!records) return core::DnsAnswer::of({});
  std::vector<std::string_view> pieces;
  std::string_view rest = *records;
  // A text with k commas yields k + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b".
  // Even an empty text gives one piece, which then fails the field count.
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma the position is npos, and substr then takes the whole remainder as
    // the last piece.
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Checked before any record is parsed: 64 pieces pass and 65 are refused, even if some are
  // empty.
  if (pieces.size() > kMaxDnsRecords) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "the answer has {} records, and one carries at most {}",
                                     pieces.size(), kMaxDnsRecords));
  }
  std::vector<core::DnsRecord> out;
  out.reserve(pieces.size());
  for (size_t n = 0; n < pieces.size(); ++n) {
    auto record = read_dns_record(type, n, pieces[n]);
    // One bad record refuses the answer; those already read are dropped with the local vector.
    if (!record) return make_unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return core::DnsAnswer::of(std::move(out));
}

namespace {

Result<void, ApiError> account_looked_up(TovrekHandle stack, TovrekHandle account, const char* name, size_t name_len,
                                         uint32_t record, uint32_t answer, const char* records, size_t records_len,
                                         uint64_t now_ms) {
  auto asked = read_text_argument(name, name_len, "name");
  if (!asked) return make_unexpected(std::move(asked.error()));
  // The reader tells a malformed argument (an error) from one not given (an empty optional), and
  // here the second is refused as well.
  if (!*asked) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "name is required and was not given"));
  auto type = read_dns_record_type(record);
  if (!type) return make_unexpected(std::move(type.error()));
  auto text = read_text_argument(records, records_len, "records");
  if (!text) return make_unexpected(std::move(text.error()));
  // Records that were not given stay an empty optional, so read_dns_answer decides whether the
  // answer number allows that.
  auto parsed = read_dns_answer(*type, answer, *text);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         // The name goes along with the records, as the account handle alone does
                         // not say which lookup is being answered.
                         auto done = s.inner().stack.location_commands().looked_up(id, **asked, *parsed, *frame.now);
                         if (!done) return make_unexpected(agent_error_to_status(done.error()));
                         return {};
                       });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_looked_up(TovrekHandle stack, TovrekHandle account, const char* name,
                                                            size_t name_len, uint32_t record, uint32_t answer,
                                                            const char* records, size_t records_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::account_looked_up(stack, account, name, name_len, record, answer, records, records_len, now_ms);
  });
}
