/*
 * Turns the pointer and length pairs a C caller passes into checked values, or into an error that
 * names the argument. The readers build on each other: the pointer check comes first, text then
 * has to pass the UTF-8 and control byte checks, required text must also be present, and URIs and
 * socket addresses are parsed from required text. Text and bytes come back as views of the
 * caller's memory, so they last no longer than that buffer.
 */
#include "tovrek-ffi/runtime/arguments.hpp"

#include <cstdint>
#include <cstring>

#include "tovrek-base/text.hpp"

namespace tovrek::ffi {
namespace {

// The checks text and bytes share: the length bound and a null pointer.
std::optional<ApiError> check_pointer_and_length(const void* pointer, size_t length, std::string_view name) {
  if (length > kMaxArgumentBytes) {
    return api_error(TovrekStatus::InvalidArgument, "{} says it is {} bytes, which is longer than this ABI accepts",
                     name, length);
  }
  // Null with length 0 passes, and the readers treat it as an argument that was not given.
  if (pointer == nullptr && length != 0) {
    return api_error(TovrekStatus::InvalidArgument, "{} is null and says it is {} bytes long", name, length);
  }
  return std::nullopt;
}

// Printable ASCII is UTF-8 without a control byte: the common text (an
// address, a name) passes eight bytes a step.
bool printable_ascii(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  uint64_t outside = 0;
  size_t i = 0;
  // Whole words first, then up to seven bytes one by one: a text of 21 bytes takes two words and
  // five single bytes.
  for (; i + 8 <= text.size(); i += 8) {
    // Per byte: 0x1F - 0x20 gives 0xFF, whose top bit survives the mask; 0x7F + 1 gives 0x80; 0x80
    // and above show in w itself. A borrow can mark a neighbour wrongly, but only when a lower
    // byte was already below 0x20, so the answer holds. memcpy is used because the text need not
    // be aligned.
    uint64_t w = 0;
    std::memcpy(&w, text.data() + i, sizeof w);
    // A byte below 0x20, or above 0x7E, sets its top bit in one of these.
    outside |= ((w - 0x20 * kOnes) & ~w) | (w + kOnes) | w;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return (outside & kTops) == 0;
}

}  // namespace

Result<std::optional<std::string_view>, ApiError> read_text_argument(const char* pointer, size_t length,
                                                                     std::string_view name) {
  if (auto refused = check_pointer_and_length(pointer, length, name)) return make_unexpected(std::move(*refused));
  // Length 0 means not given, even with a non-null pointer, so an empty text never comes back as a
  // value.
  if (length == 0) return std::optional<std::string_view>();
  std::string_view text(pointer, length);
  // A false here is no refusal, it only sends the text to the full checks: an accented letter in
  // valid UTF-8 fails this test and can still be accepted below.
  if (printable_ascii(text)) return std::optional<std::string_view>(text);
  if (!is_utf8(text)) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is not UTF-8", name));
  if (auto offset = first_control_byte(text)) {
    return make_unexpected(api_error(
        TovrekStatus::InvalidArgument,
        "{} carries a control byte at offset {}, and a header field written from it would not be the field the "
        "caller meant",
        name, *offset));
  }
  return std::optional<std::string_view>(text);
}

Result<std::optional<ByteSpan>, ApiError> read_bytes_argument(const uint8_t* pointer, size_t length,
                                                              std::string_view name) {
  if (auto refused = check_pointer_and_length(pointer, length, name)) return make_unexpected(std::move(*refused));
  if (length == 0) return std::optional<ByteSpan>();
  return std::optional<ByteSpan>(ByteSpan(pointer, length));
}

// The caller's limit takes the place of kMaxArgumentBytes, which is not applied here, so the bound
// may be set above or below the shared one.
Result<std::optional<ByteSpan>, ApiError> read_limited_bytes_argument(const uint8_t* pointer, size_t length,
                                                                      std::string_view name, size_t limit) {
  if (length > limit) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is {} bytes, and this ABI takes at most {}", name, length, limit));
  }
  if (pointer == nullptr && length != 0) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is null and says it is {} bytes long", name, length));
  }
  if (length == 0) return std::optional<ByteSpan>();
  return std::optional<ByteSpan>(ByteSpan(pointer, length));
}

Result<std::string_view, ApiError> read_required_text(const char* pointer, size_t length, std::string_view name) {
  auto text = read_text_argument(pointer, length, name);
  if (!text) return make_unexpected(std::move(text.error()));
  if (!*text) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is required and was not given", name));
  }
  // The first star opens the Result, the second the optional; both were checked above.
  return **text;
}

Result<core::Uri, ApiError> read_uri_argument(const char* pointer, size_t length, std::string_view name) {
  auto text = read_required_text(pointer, length, name);
  if (!text) return make_unexpected(std::move(text.error()));
  auto uri = core::Uri::parse(*text);
  if (!uri) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is {}, which is not a URI", name, quoted(*text)));
  }
  return std::move(*uri);
}

// Empty text is refused as not given before the parser sees it, so the parse error below is always
// about text that was there.
Result<SocketAddress, ApiError> read_address_argument(const char* pointer, size_t length, std::string_view name) {
  auto text = read_required_text(pointer, length, name);
  if (!text) return make_unexpected(std::move(text.error()));
  auto address = SocketAddress::parse(*text);
  if (!address) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is {}, which is not an address and a port",
                                     name, quoted(*text)));
  }
  return *address;
}

}  // namespace tovrek::ffi
