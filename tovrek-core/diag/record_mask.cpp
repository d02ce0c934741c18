/*
 * Overwrites secret bytes in SIP and SDP text through two nested state machines fed one byte at a
 * time. The outer one, step, reads the name at the start of a line and picks how the rest of that
 * line is treated. For credential fields it passes each byte on to step_credentials, which tracks
 * the scheme, parameter names and values. Both share word_, so start_field must empty it before
 * another name is collected. State lives in the object, so split input must be applied in order to
 * the same mask.
 */
#include "tovrek-core/diag/record_mask.hpp"

#include <string_view>

#include "tovrek-base/text.hpp"

namespace tovrek::core {
namespace {

constexpr size_t kMaxWord = 32;
constexpr std::string_view kInline = "inline:";

constexpr bool is_space(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_line_end(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void SecretMask::apply(std::span<char> text) {
  for (char& c : text) step(c);
}

void SecretMask::start_field() {
  word_.clear();
  word_overflow_ = false;
}

void SecretMask::step(char& c) {
  if (c == '\n') {
    // Remembered across the line end because only the next line's first byte tells whether the
    // field goes on.
    last_was_credentials_ = line_ == Line::Credentials;
    line_ = Line::Start;
    start_field();
    return;
  }
  switch (line_) {
    case Line::Start:
      // Only the very first byte of a line can mark a fold. cred_ is left alone, so parsing
      // resumes where the previous line stopped.
      if (word_.empty() && !word_overflow_ && is_space(c) && last_was_credentials_) {
        line_ = Line::Credentials;  // a folded continuation of a credentials field
        step_credentials(c);
        return;
      }
      last_was_credentials_ = false;
      if (c == ':') {
        std::string_view name = word_;
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        line_ = Line::Other;
        // A name longer than kMaxWord was stored cut short, so it is not compared and the line
        // stays Other.
        if (!word_overflow_) {
          if (name == "authorization" || name == "proxy-authorization") {
            line_ = Line::Credentials;
            cred_ = Cred::BeforeScheme;
            start_field();
          } else if (name == "a=crypto") {
            line_ = Line::Crypto;
            inline_match_ = 0;
            in_key_ = false;
          } else if (name == "a=ice-pwd") {
            line_ = Line::IcePwd;
          }
        }
        return;
      }
      if (c == '\r') return;
      if (word_.size() < kMaxWord)
        word_ += ascii_lower(c);
      else
        word_overflow_ = true;
      return;
    case Line::Other: return;
    case Line::IcePwd:
      if (!is_space(c) && !is_line_end(c)) c = 'A';
      return;
    case Line::Crypto:
      if (in_key_) {
        // The key ends here, so what follows '|' stays readable: "inline:abcd|2^20" becomes
        // "inline:AAAA|2^20". Clearing the match lets a second key on the same line be found.
        if (c == '|' || c == ';' || is_space(c) || is_line_end(c)) {
          in_key_ = false;
          inline_match_ = 0;
        } else {
          c = 'A';
        }
        return;
      }
      if (ascii_lower(c) == kInline[inline_match_]) {
        if (++inline_match_ == kInline.size()) in_key_ = true;
      } else {
        inline_match_ = ascii_lower(c) == kInline[0] ? 1 : 0;
      }
      return;
    case Line::Credentials: step_credentials(c); return;
  }
}

void SecretMask::step_credentials(char& c) {
  if (c == '\r') return;
  switch (cred_) {
    case Cred::BeforeScheme:
      if (is_space(c)) return;
      cred_ = Cred::Scheme;
      start_field();
      [[fallthrough]];
    case Cred::Scheme:
      if (!is_space(c)) {
        if (word_.size() < kMaxWord) word_ += ascii_lower(c);
        return;
      }
      // Digest parameters are examined one by one; after another scheme the rest is masked, so
      // "Bearer abc" becomes "Bearer AAA".
      cred_ = word_ == "digest" ? Cred::ParamName : Cred::OtherScheme;
      start_field();
      return;
    case Cred::OtherScheme:
      // Bearer tokens, Basic credentials and anything else: all of it.
      if (!is_space(c)) c = 'A';
      return;
    case Cred::ParamName:
      if (c == '=') {
        // Only this parameter's value is overwritten: response="1a2b" becomes response="0000",
        // while username or nonce stay as received.
        masking_value_ = word_ == "response";
        cred_ = Cred::ValueStart;
      } else if (c == ',' || is_space(c)) {
        if (c == ',') start_field();
      } else if (word_.size() < kMaxWord) {
        word_ += ascii_lower(c);
      }
      return;
    case Cred::ValueStart:
      if (is_space(c)) return;
      if (c == '"') {
        cred_ = Cred::Quoted;
        return;
      }
      cred_ = Cred::Token;
      [[fallthrough]];
    case Cred::Token:
      if (c == ',') {
        cred_ = Cred::ParamName;
        start_field();
      } else if (is_space(c)) {
        cred_ = Cred::AfterValue;
      } else if (masking_value_) {
        c = '0';
      }
      return;
    case Cred::Quoted:
      if (c == '"') {
        cred_ = Cred::AfterValue;
        return;
      }
      // The backslash must be tested before the next line may overwrite it; otherwise an escaped
      // quote would seem to end the value.
      if (c == '\\') cred_ = Cred::QuotedEscape;
      if (masking_value_) c = '0';
      return;
    case Cred::QuotedEscape:
      cred_ = Cred::Quoted;
      if (masking_value_) c = '0';
      return;
    case Cred::AfterValue:
      if (c == ',') {
        cred_ = Cred::ParamName;
        start_field();
      }
      return;
  }
}

}  // namespace tovrek::core
