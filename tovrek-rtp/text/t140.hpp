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
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    sink(step.scalar.value_or(kReplacementCharacter));
    i += step.length;
  }
}

}  // namespace tovrek::rtp
