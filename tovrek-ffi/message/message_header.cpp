// Reading header fields out of a SIP message the host holds: no stack, no
// lock, nothing kept. Each call parses the message anew and answers with
// positions inside the host's own buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"

namespace tovrek::ffi {
namespace {

// A value or an element: where it starts in the message and how long it is.
struct MessageSpan {
  size_t offset = 0;
  size_t length = 0;
};

// The message and the wanted name, checked and parsed.
struct ParsedMessage {
  // A view of the host's buffer and not a copy, so a ParsedMessage must not outlive the call it
  // was made for.
  std::string_view all;
  // Offsets into `all`, filled by the parser. matching_values checks them against the size of
  // `all` before using them.
  std::vector<core::HeaderSpan> index;
  // Via is only a starting value; parse_for_headers overwrites it with the name that was looked up
  // before it returns.
  core::HeaderName name = core::KnownName::Via;
  // Needed for error texts alone, when the wanted name is not one of the known ones.
  std::string_view name_as_given;
};

// Three refusals in a fixed order, so that each text fits its case: too long, then null with a
// length, then not given. Null with length 12 gets the second; length 0 gets the third, whether
// the pointer is null or not.
Result<void, ApiError> check_message_bytes(const uint8_t* message, size_t message_len) {
  if (message_len > kMaxArgumentBytes) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "{} says it is {} bytes, which is longer than this ABI accepts", "message",
                                     message_len));
  }
  if (message == nullptr && message_len != 0) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is null and says it is {} bytes long", "message", message_len));
  }
  // A null pointer that gets this far has length 0, so this is the plain "nothing was passed"
  // case.
  if (message == nullptr || message_len == 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "message is required and was not given"));
  }
  return {};
}

// The shared first half of all four exports. It checks the message, then the name, and parses
// last, so a bad name is reported even when the message would not parse either.
Result<ParsedMessage, ApiError> parse_for_headers(const uint8_t* message, size_t message_len, const char* name,
                                                  size_t name_len) {
  if (auto checked = check_message_bytes(message, message_len); !checked) return make_unexpected(checked.error());
  auto text = read_text_argument(name, name_len, "name");
  if (!text) return make_unexpected(std::move(text.error()));
  // The outer result says whether the argument could be read, the inner optional whether there was
  // one. A name left out is an error here, since there is nothing to search for.
  if (!*text) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is required and was not given", "name"));
  auto looked_up = core::HeaderName::lookup(**text);
  if (!looked_up) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "name is {}, which is not a token and so names no header field", quoted(**text)));
  }
  ParsedMessage parsed;
  parsed.all = std::string_view(reinterpret_cast<const char*>(message), message_len);
  parsed.name = *looked_up;
  parsed.name_as_given = **text;
  // The parser fills `parsed.index` as a side effect, and that is what later steps read; the
  // returned view serves only to tell success from failure.
  auto view = core::RawMessage::parse_default(ByteSpan(message, message_len), parsed.index, false);
  if (!view) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "message is not a SIP message: {}", to_string(view.error())));
  }
  // Returning by value is fine for `all`, because it points at the host's bytes and not into this
  // struct.
  return parsed;
}

// The values of the wanted name in message order, each a view into the
// message; an entry whose name lies outside the message or is no header
// name is passed over.
std::vector<std::string_view> matching_values(const ParsedMessage& m) {
  std::vector<std::string_view> values;
  const size_t size = m.all.size();
  for (const core::HeaderSpan& h : m.index) {
    // The order test comes first because the lengths are unsigned: a start of 10 and an end of 4
    // would make the subtraction below wrap to a huge number. The second test keeps substr from
    // being given a start past the end.
    if (h.name_start > h.name_end || h.name_end > size) continue;
    auto found = core::HeaderName::lookup(m.all.substr(h.name_start, h.name_end - h.name_start));
    // Names are compared as looked-up HeaderName values and not as raw text, so what counts as the
    // same field is decided by HeaderName's equality.
    if (!found || !(*found == m.name)) continue;
    // A value range that does not fit becomes an empty value instead of being dropped, so the
    // field still counts and later indexes do not shift. In a 100-byte message, 90 to 120 gives an
    // empty value at 90, and 120 to 130 gives an empty one at 100. Either way the view stays
    // inside the message, as header_span_in_message requires.
    size_t start = h.value_start <= size ? h.value_start : size;
    size_t end = h.value_end >= start && h.value_end <= size ? h.value_end : start;
    values.push_back(m.all.substr(start, end - start));
  }
  return values;
}

// Flattens the elements of all matching lines into one list, in message order. If the first line
// splits into two elements and the second into one, index 2 is the second line's element.
std::vector<std::string_view> matching_elements(const ParsedMessage& m) {
  std::vector<std::string_view> elements;
  for (std::string_view value : matching_values(m)) {
    // A new splitter for each value, so an element cannot run from one header line into the next.
    core::ListSplitter pieces(value);
    while (auto piece = pieces.next()) elements.push_back(*piece);
  }
  return elements;
}

// A known field is named by its own text in errors, any other by what the caller wrote.
std::string_view name_in_messages(const ParsedMessage& m) {
  return m.name.is_other() ? m.name_as_given : m.name.text();
}

// Turns a view back into a position by pointer difference. This works only while the lookups
// return views into the message itself; a lookup returning views of copied text would end in the
// Panic refusal. A view starting 40 bytes in and 5 long becomes offset 40, length 5.
Result<MessageSpan, ApiError> header_span_in_message(const ParsedMessage& m, std::string_view found) {
  const char* base = m.all.data();
  // The end may equal the end of the message, so an empty value at the very end is accepted.
  if (found.data() < base || found.data() + found.size() > base + m.all.size()) {
    return make_unexpected(
        ApiError(TovrekStatus::Panic, "a value the parser returned is not inside the message it parsed"));
  }
  return MessageSpan{static_cast<size_t>(found.data() - base), found.size()};
}

// Indexes start at 0, so an index equal to the count is already out of range. With Via on two
// lines, index 2 is answered "index is 2, and Via is on 2 lines"; for elements the text says
// "holds 2 values".
Result<MessageSpan, ApiError> pick_header_span(const ParsedMessage& m, const std::vector<std::string_view>& found, size_t index,
                                   bool elements) {
  // Also catches a field that is absent: the list is empty, so even index 0 is refused.
  if (index >= found.size()) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "index is {}, and {} {} {} {}", index,
                                     name_in_messages(m), elements ? "holds" : "is on", found.size(),
                                     elements ? "values" : "lines"));
  }
  return header_span_in_message(m, found[index]);
}

using HeaderLookup = std::vector<std::string_view> (*)(const ParsedMessage&);

// A value or an element by its position among those `lookup` finds.
Result<void, ApiError> header_span(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                                   size_t index, size_t* out_offset, size_t* out_len, HeaderLookup lookup,
                                   bool elements) {
  // Both outputs are checked before any parsing and written together at the end, so a refused call
  // changes neither.
  if (out_offset == nullptr || out_len == nullptr) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_offset and out_len are both required"));
  }
  auto parsed = parse_for_headers(message, message_len, name, name_len);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  // The vector from `lookup` is a temporary that lives to the end of this statement, which is long
  // enough because the span holds plain numbers.
  auto span = pick_header_span(*parsed, lookup(*parsed), index, elements);
  if (!span) return make_unexpected(std::move(span.error()));
  *out_offset = span->offset;
  *out_len = span->length;
  return {};
}

// An absent field is a success with a count of 0, where header_span would refuse index 0 for the
// same message and name.
Result<void, ApiError> header_count(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                                    size_t* out_count, HeaderLookup lookup) {
  if (out_count == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_count is null"));
  auto parsed = parse_for_headers(message, message_len, name, name_len);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  *out_count = lookup(*parsed).size();
  return {};
}

// Picks by header line: a line holding several elements comes back as one value.
Result<void, ApiError> message_header(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                                      size_t index, size_t* out_offset, size_t* out_len) {
  return header_span(message, message_len, name, name_len, index, out_offset, out_len, matching_values, false);
}

Result<void, ApiError> message_header_count(const uint8_t* message, size_t message_len, const char* name,
                                            size_t name_len, size_t* out_count) {
  return header_count(message, message_len, name, name_len, out_count, matching_values);
}

// Picks by list element, counting on across lines. An index from here does not fit message_header
// when a line holds more than one element.
Result<void, ApiError> message_header_element(const uint8_t* message, size_t message_len, const char* name,
                                              size_t name_len, size_t index, size_t* out_offset, size_t* out_len) {
  return header_span(message, message_len, name, name_len, index, out_offset, out_len, matching_elements, true);
}

Result<void, ApiError> message_header_element_count(const uint8_t* message, size_t message_len, const char* name,
                                                    size_t name_len, size_t* out_count) {
  return header_count(message, message_len, name, name_len, out_count, matching_elements);
}

}  // namespace
}  // namespace tovrek::ffi

// Valid indexes run from 0 to one less than what tovrek_message_header_count gives for the same
// message and name.
extern "C" TOVREK_API TovrekStatus tovrek_message_header(const uint8_t* message, size_t message_len, const char* name,
                                                         size_t name_len, size_t index, size_t* out_offset,
                                                         size_t* out_len) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::message_header(message, message_len, name, name_len, index, out_offset, out_len);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_message_header_count(const uint8_t* message, size_t message_len,
                                                               const char* name, size_t name_len, size_t* out_count) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::message_header_count(message, message_len, name, name_len, out_count); });
}

extern "C" TOVREK_API TovrekStatus tovrek_message_header_element(const uint8_t* message, size_t message_len,
                                                                 const char* name, size_t name_len, size_t index,
                                                                 size_t* out_offset, size_t* out_len) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::message_header_element(message, message_len, name, name_len, index, out_offset, out_len);
  });
}

// Gives the bound for tovrek_message_header_element, as the line count does for
// tovrek_message_header. The two counts differ as soon as one line splits into several elements.
extern "C" TOVREK_API TovrekStatus tovrek_message_header_element_count(const uint8_t* message, size_t message_len,
                                                                       const char* name, size_t name_len,
                                                                       size_t* out_count) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::message_header_element_count(message, message_len, name, name_len, out_count); });
}
