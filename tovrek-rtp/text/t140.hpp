#pragma once
// The T.140 character layer: UTF-8 assembly of received bytes, the control
// characters a text user sees as marks, and the escape sequences that are
// swallowed. Decoded characters are Unicode scalars or one of four marks
// above the Unicode range.
#include <cstdint>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/text.hpp"

namespace tovrek::rtp {

inline constexpr char32_t kTextBackspace = 0x110000;
inline constexpr char32_t kTextNewLine = 0x110001;
inline constexpr char32_t kTextBell = 0x110002;
inline constexpr char32_t kTextLost = 0x110003;

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kByteOrderMark = 0xFEFF;
inline constexpr char32_t kLineSeparator = 0x2028;
inline constexpr char32_t kParagraphSeparator = 0x2029;

// Appends a Unicode scalar as UTF-8.

// Calls sink(scalar) for each scalar of text; ill-formed parts give U+FFFD.
template <typename Sink>
void decode_utf8(std::string_view text, Sink&& sink);

// Turns received bytes into characters and marks, keeping partial UTF-8 and
// escape state across blocks.
class T140Interpreter {
 public:
  template <typename Sink>
  void feed(uint8_t byte, Sink&& sink) {
    if (need_ > 0) {
      if (continues(byte)) {
        scalar_ = (scalar_ << 6) | (byte & 0x3F);
        ++have_;
        if (have_ == need_) {
          need_ = 0;
          scalar(scalar_, sink);
        }
        return;
      }
      need_ = 0;
      scalar(kReplacementCharacter, sink);  // cut short; the byte starts afresh
    }
    if (byte < 0x80) return scalar(byte, sink);
    if (byte >= 0xC2 && byte <= 0xDF) return start(byte, 1, byte & 0x1F);
    if (byte >= 0xE0 && byte <= 0xEF) return start(byte, 2, byte & 0x0F);
    if (byte >= 0xF0 && byte <= 0xF4) return start(byte, 3, byte & 0x07);
    scalar(kReplacementCharacter, sink);
  }

  // Forgets a partial UTF-8 sequence and any escape; a gap breaks both.
  void clear_partial() {
    need_ = 0;
    escape_ = Escape::None;
    escape_count_ = 0;
  }
  void clear() {
    clear_partial();
    after_cr_ = false;
  }

 private:
  enum class Escape : uint8_t { None, AfterEsc, Sequence };

  void start(uint8_t lead, uint8_t need, uint32_t bits) {
    lead_ = lead;
    need_ = need;
    have_ = 0;
    scalar_ = bits;
  }
  // The second byte of E0, ED, F0 and F4 sequences is narrower: no overlong
  // forms, no surrogates, nothing above U+10FFFF.
  bool continues(uint8_t byte) const {
    if ((byte & 0xC0) != 0x80) return false;
    if (have_ > 0) return true;
    switch (lead_) {
      case 0xE0: return byte >= 0xA0;
      case 0xED: return byte <= 0x9F;
      case 0xF0: return byte >= 0x90;
      case 0xF4: return byte <= 0x8F;
      default: return true;
    }
  }

  template <typename Sink>
  void scalar(char32_t c, Sink&& sink) {
    const bool after_cr = after_cr_;
    after_cr_ = false;
    if (escape_ == Escape::AfterEsc) {
      escape_ = c == U'[' ? Escape::Sequence : Escape::None;
      escape_count_ = 0;
      return;
    }
    if (escape_ == Escape::Sequence) {
      if ((c >= 0x40 && c <= 0x7E) || escape_count_ >= 32)
        escape_ = Escape::None;
      else
        ++escape_count_;
      return;
    }
    switch (c) {
      case 0x1B: escape_ = Escape::AfterEsc; return;
      case 0x07: sink(kTextBell); return;
      case 0x08: sink(kTextBackspace); return;
      case 0x0D:
        after_cr_ = true;
        sink(kTextNewLine);
        return;
      case 0x0A:
        if (!after_cr) sink(kTextNewLine);
        return;
      case kLineSeparator:
      case kParagraphSeparator: sink(kTextNewLine); return;
      case kByteOrderMark: return;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;  // other controls, TAB among them
    sink(c);
  }

  uint32_t scalar_ = 0;
  uint8_t lead_ = 0;
  uint8_t need_ = 0;
  uint8_t have_ = 0;
  Escape escape_ = Escape::None;
  uint8_t escape_count_ = 0;
  bool after_cr_ = false;
};

template <typename Sink>
void decode_utf8(std::string_view text, Sink&& sink) {
  // The interpreter's assembly without its control handling.
  size_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  while (i < n) {
    const uint8_t b = p[i];
    size_t need = 0;
    uint32_t c = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      sink(static_cast<char32_t>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      sink(kReplacementCharacter);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need && i + j < n; ++j) {
      const uint8_t t = p[i + j];
      if (t < (j == 1 ? lo : 0x80) || t > (j == 1 ? hi : 0xBF)) break;
      c = (c << 6) | (t & 0x3F);
    }
    if (j <= need) {
      sink(kReplacementCharacter);
      i += j;
      continue;
    }
    sink(static_cast<char32_t>(c));
    i += need + 1;
  }
}

}  // namespace tovrek::rtp
