#pragma once
// Masking secrets in recorded SIP text before it is stored: the credentials
// of Authorization and Proxy-Authorization fields (a digest response, any
// other scheme's credentials such as a bearer token), the keys of SDP
// a=crypto lines and a=ice-pwd values. Each secret byte is replaced by one
// ASCII byte ('0' in a digest response, 'A' elsewhere), so lengths, framing
// (Content-Length) and the grammar of every line stay as they were and the
// recording still replays; only the secrets are gone.
#include <cstdint>
#include <span>
#include <string>

namespace tovrek::core {

// A byte-at-a-time masker; one per datagram, one per stream connection so
// that a secret cut across two reads is still found.
class SecretMask {
 public:
  // Masks the secrets in `text` in place, carrying state to the next call.
  void apply(std::span<char> text);
  void reset() { *this = SecretMask(); }

 private:
  enum class Line : uint8_t { Start, Other, Credentials, Crypto, IcePwd };
  enum class Cred : uint8_t { BeforeScheme, Scheme, OtherScheme, ParamName, ValueStart, Quoted, QuotedEscape, Token,
                              AfterValue };

  void start_field();
  void step(char& c);
  void step_credentials(char& c);

  Line line_ = Line::Start;
  Cred cred_ = Cred::BeforeScheme;
  std::string word_;        // the field name, scheme or parameter name being read (lower case, bounded)
  bool word_overflow_ = false;
  bool masking_value_ = false;  // inside the value of a digest response
  bool last_was_credentials_ = false;  // a folded line continues that field
  uint8_t inline_match_ = 0;    // how much of "inline:" an a=crypto line has shown
  bool in_key_ = false;
};

}  // namespace tovrek::core
