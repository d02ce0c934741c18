#include "tovrek-rtp/text/t140.hpp"

namespace tovrek::rtp {

namespace {
template <typename Out>
void put_utf8(char32_t c, Out& out) {
  using V = typename Out::value_type;
  if (c < 0x80) {
    out.push_back(static_cast<V>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<V>(0xC0 | (c >> 6)));
    out.push_back(static_cast<V>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<V>(0xE0 | (c >> 12)));
    out.push_back(static_cast<V>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<V>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<V>(0xF0 | (c >> 18)));
    out.push_back(static_cast<V>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<V>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<V>(0x80 | (c & 0x3F)));
  }
}
}  // namespace

void append_utf8(char32_t scalar, std::string& out) { put_utf8(scalar, out); }
void append_utf8(char32_t scalar, Bytes& out) { put_utf8(scalar, out); }

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace tovrek::rtp
