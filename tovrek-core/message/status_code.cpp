#include "tovrek-core/message/status_code.hpp"

#include <array>

namespace tovrek::core {
namespace {

struct PhraseEntry {
  uint16_t code;
  std::string_view phrase;
};

constexpr PhraseEntry kPhrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {422, "Session Interval Too Small"},
    {423, "Interval Too Brief"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {500, "Server Internal Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"},
};
static_assert(std::size(kPhrases) == 52);

constexpr uint16_t kFirst = 100;
constexpr uint16_t kLast = 606;

// Indexed by code minus 100; entry 0 means no phrase, else position plus 1.
constexpr std::array<uint8_t, kLast - kFirst + 1> kIndex = [] {
  std::array<uint8_t, kLast - kFirst + 1> t{};
  for (size_t i = 0; i < std::size(kPhrases); ++i) t[kPhrases[i].code - kFirst] = static_cast<uint8_t>(i + 1);
  return t;
}();

}  // namespace

std::optional<std::string_view> StatusCode::reason_phrase(uint16_t code) {
  if (code < kFirst || code > kLast) return std::nullopt;
  uint8_t slot = kIndex[code - kFirst];
  if (slot == 0) return std::nullopt;
  return kPhrases[slot - 1].phrase;
}

std::string to_string(StatusCode code) { return std::to_string(code.code()); }

std::string debug_string(StatusCode code) { return "StatusCode(" + std::to_string(code.code()) + ")"; }

}  // namespace tovrek::core
