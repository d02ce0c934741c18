#pragma once
// What decides where a log line or traced SIP message is cut or rewritten
// before it leaves the stack. Credentials and keys always become "REDACTED";
// in pseudonym mode identities, numbers and addresses also become keyed
// pseudonyms, while the diagnostic trace keeps them readable.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-diag/redact/pseudonym.hpp"

namespace tovrek::diag {

inline constexpr std::string_view kRedacted = "REDACTED";

struct CredentialCut {
  std::string_view kept;
  std::string_view line_end;
};

// None when the line holds no credential; otherwise what to keep of it.
std::optional<CredentialCut> scrub_credentials(std::string_view line);
// Appends the text with the password of every sip or sips URI replaced.
void scrub_uri_passwords(std::string_view text, std::string& out);
// Diagnostic-trace mode for a log text of any number of lines.
std::string scrub_log_line(std::string_view text);
// Pseudonym mode for a log text of any number of lines.
std::string redact_log_line(Redactor& redactor, std::string_view text);
// The user parts of sip, sips and tel URIs and every IP address replaced by
// pseudonyms; nothing is cut.
std::string pseudonymize_identities(Redactor& redactor, std::string_view text);
// One SDP line carrying keying material, rewritten; none for any other line.
std::optional<std::string> redact_sdp_keys(std::string_view line);
// Diagnostic-trace mode for a whole SIP message.
Bytes scrub_sip_message(ByteSpan message);

struct NotParsed {
  bool operator==(const NotParsed&) const = default;
};
std::string to_string(const NotParsed&);

}  // namespace tovrek::diag
