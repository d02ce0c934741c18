#pragma once
// Base64 of RFC 4648: the standard alphabet (section 4) and the URL-safe one
// (section 5), written with or without "=" padding and read strictly: only the
// alphabet's characters, no white space, and the unused low bits of the last
// character must be zero, so every text has exactly one reading.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"

namespace tovrek {

enum class Base64Alphabet : uint8_t { Standard, Url };

// How "=" padding is treated when reading.
enum class Base64Padding : uint8_t {
  Required,  // the length is a multiple of 4, padded exactly as written
  Absent,    // no "=" at all; a length of 1 modulo 4 is refused
  Optional,  // either of the above
};

std::string base64_encode(ByteSpan bytes, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true);

// The number of bytes `text` decodes to when it is well formed, else nullopt.
std::optional<size_t> base64_decoded_size(std::string_view text, Base64Padding padding = Base64Padding::Required);

// Decodes into `out`, which must hold base64_decoded_size(text) bytes; answers the
// number of bytes written, or nullopt (nothing meaningful written) when the text is
// malformed or `out` is too small. Lets secrets be decoded straight into wiping storage.
std::optional<size_t> base64_decode_into(std::string_view text, std::span<uint8_t> out,
                                         Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         Base64Padding padding = Base64Padding::Required);

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                   Base64Padding padding = Base64Padding::Required);

}  // namespace tovrek
