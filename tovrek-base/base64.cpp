#include "tovrek-base/base64.hpp"

namespace tovrek {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

// The text without its padding, when the padding agrees with the rule.
std::optional<std::string_view> unpadded(std::string_view text, Base64Padding padding) {
  size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view body = text.substr(0, text.size() - pads);
  if (body.size() % 4 == 1) return std::nullopt;
  if (pads == 0) {
    if (padding == Base64Padding::Required && body.size() % 4 != 0) return std::nullopt;
    return body;
  }
  if (padding == Base64Padding::Absent) return std::nullopt;
  // Exactly the padding that completes the last quantum.
  if (body.size() % 4 == 0 || (body.size() + pads) % 4 != 0) return std::nullopt;
  return body;
}

}  // namespace

std::string base64_encode(ByteSpan bytes, Base64Alphabet alphabet, bool pad) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<size_t> base64_decoded_size(std::string_view text, Base64Padding padding) {
  auto body = unpadded(text, padding);
  if (!body) return std::nullopt;
  size_t n = body->size();
  return n / 4 * 3 + (n % 4 == 2 ? 1 : n % 4 == 3 ? 2 : 0);
}

std::optional<size_t> base64_decode_into(std::string_view text, std::span<uint8_t> out, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  auto body = unpadded(text, padding);
  if (!body) return std::nullopt;
  size_t n = body->size();
  size_t size = n / 4 * 3 + (n % 4 == 2 ? 1 : n % 4 == 3 ? 2 : 0);
  if (out.size() < size) return std::nullopt;
  uint32_t acc = 0;
  int bits = 0;
  size_t w = 0;
  for (char c : *body) {
    int v = sextet(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[w++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // The bits left over belong to no byte and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return w;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  auto size = base64_decoded_size(text, padding);
  if (!size) return std::nullopt;
  Bytes out(*size);
  auto n = base64_decode_into(text, out, alphabet, padding);
  if (!n) return std::nullopt;
  return out;
}

}  // namespace tovrek
